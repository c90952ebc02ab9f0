#!/usr/bin/python3
"""Draws the figure of `lx sweep report`: the ratio of the final cost to the
offline optimum against n (log axis), one solid line per family and delta
for the online matcher and one dashed line per family for greedy (greedy does
not depend on delta), error bars of one standard deviation over instances.
Exits with status 3 when matplotlib is not available."""
import argparse
import csv
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(3)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--table", required=True, help="sweep.csv")
    parser.add_argument("--out", required=True, help="PNG to write")
    args = parser.parse_args()

    with open(args.table, newline="") as f:
        rows = [r for r in csv.DictReader(f) if int(r["instances"]) > 0]

    families = list(dict.fromkeys(r["family"] for r in rows))
    deltas = list(dict.fromkeys(r["delta"] for r in rows))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    markers = ["o", "s", "^", "D", "v", "P"]

    fig, ax = plt.subplots(figsize=(9, 5.5))
    for fi, family in enumerate(families):
        colour = colours[fi % len(colours)]
        for di, delta in enumerate(deltas):
            pts = sorted((int(r["n"]), float(r["online_opt_mean"]), float(r["online_opt_sd"]))
                         for r in rows if r["family"] == family and r["delta"] == delta)
            if not pts:
                continue
            ax.errorbar([p[0] for p in pts], [p[1] for p in pts], yerr=[p[2] for p in pts],
                        color=colour, marker=markers[di % len(markers)], linestyle="-",
                        capsize=3, label=f"{family}, online, delta {delta}")
        by_n = {}
        for r in rows:
            if r["family"] == family:
                by_n.setdefault(int(r["n"]), (float(r["greedy_opt_mean"]), float(r["greedy_opt_sd"])))
        pts = sorted((n, m, s) for n, (m, s) in by_n.items())
        if pts:
            ax.errorbar([p[0] for p in pts], [p[1] for p in pts], yerr=[p[2] for p in pts],
                        color=colour, marker="x", linestyle="--", capsize=3,
                        label=f"{family}, greedy")
    ax.set_xscale("log")
    ax.set_xlabel("n (servers = requests)")
    ax.set_ylabel("final cost / offline optimum")
    ax.set_title("Online matcher and greedy against the optimum (mean ± 1 sd over instances)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="center left", bbox_to_anchor=(1.01, 0.5))
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)


if __name__ == "__main__":
    main()
