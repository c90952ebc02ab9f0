#!/usr/bin/python3
"""Draws DIR/results.png from the result files DIR/*_LX_*.csv: the cost after
each request and the time per request, one line per instance."""
import csv
import glob
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

WINDOW = 101  # requests per rolling median of the time series


def rolling_median(values, window):
    values = np.asarray(values, dtype=float)
    if len(values) < window:
        return values
    half = window // 2
    padded = np.pad(values, half, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, window)
    return np.median(windows, axis=1)


def read_result(path):
    ns, costs, times = [], [], []
    with open(path, newline="") as f:
        reader = csv.DictReader(f)
        for row in reader:
            ns.append(int(row["n"]))
            costs.append(float(row["cost"]))
            times.append(float(row["run_time"]))
    return ns, costs, times


def instance_number(path):
    m = re.match(r"(\d+)_LX_", os.path.basename(path))
    return int(m.group(1)) if m else 0


def main():
    if len(sys.argv) != 2:
        print("usage: plot_results.py DIR", file=sys.stderr)
        return 2
    directory = sys.argv[1]
    files = sorted(glob.glob(os.path.join(directory, "*_LX_*.csv")), key=instance_number)
    if not files:
        print("No result files in " + directory, file=sys.stderr)
        return 1
    fig, (ax_cost, ax_time) = plt.subplots(2, 1, figsize=(10, 9), sharex=True)
    for path in files:
        ns, costs, times = read_result(path)
        label = "instance %d" % instance_number(path)
        line, = ax_cost.plot(ns, costs, linewidth=0.9, label=label)
        ax_time.plot(ns, times, linewidth=0.3, alpha=0.15, color=line.get_color())
        ax_time.plot(ns, rolling_median(times, WINDOW), linewidth=1.0, color=line.get_color(), label=label)
    ax_cost.set_ylabel("total cost after request")
    ax_cost.set_title("Online matching, " + os.path.basename(os.path.normpath(directory)) + " points")
    ax_cost.legend(fontsize=7, ncol=2)
    ax_cost.grid(alpha=0.3)
    ax_time.set_yscale("log")
    ax_time.set_xlabel("request")
    ax_time.set_ylabel("time of matching step (ms, log)")
    ax_time.set_title("faint: every request; solid: rolling median over %d requests" % WINDOW, fontsize=9)
    ax_time.grid(alpha=0.3)
    fig.tight_layout()
    out = os.path.join(directory, "results.png")
    fig.savefig(out, dpi=120)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
