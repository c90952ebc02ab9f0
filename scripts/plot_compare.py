#!/usr/bin/python3
"""Draws the comparison figure of `lx compare`: left, the online and greedy
costs over the optimum per instance; right, each instance's online cost after
every request with the prefix optimum at the checkpoints.
Exits with status 3 when matplotlib is not available."""
import argparse
import csv
import os
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(3)

RESULT_SUFFIX = "_LX_0.001000_Real_Eu_2dim.csv"


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def online_curve(directory, instance):
    rows = read_rows(os.path.join(directory, str(instance) + RESULT_SUFFIX))
    return [int(r["n"]) for r in rows], [float(r["cost"]) for r in rows]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--table", required=True, help="compare.csv")
    parser.add_argument("--prefix", required=True, help="compare_prefix.csv")
    parser.add_argument("--dir", required=True, help="directory of the result files")
    parser.add_argument("--out", required=True, help="image to write")
    args = parser.parse_args()

    table = read_rows(args.table)
    prefix = read_rows(args.prefix)
    instances = [int(r["instance"]) for r in table]

    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5))
    xs = range(len(instances))
    width = 0.4
    left.bar([x - width / 2 for x in xs], [float(r["online_ratio"]) for r in table], width,
             label="online / optimum")
    left.bar([x + width / 2 for x in xs], [float(r["greedy_ratio"]) for r in table], width,
             label="greedy / optimum")
    left.axhline(1.0, color="black", linewidth=0.8)
    tallest = max([float(r["online_ratio"]) for r in table] + [float(r["greedy_ratio"]) for r in table] + [1.0])
    left.set_ylim(0.0, tallest * 1.25)
    left.set_xticks(list(xs))
    left.set_xticklabels([str(i) for i in instances])
    left.set_xlabel("instance")
    left.set_ylabel("cost ratio")
    left.set_title("Final cost over the offline optimum")
    left.legend(loc="upper right")

    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for j, instance in enumerate(instances):
        colour = colours[j % len(colours)]
        ns, costs = online_curve(args.dir, instance)
        right.plot(ns, costs, color=colour, linewidth=0.8, label="online %d" % instance)
        ks = [int(r["k"]) for r in prefix if int(r["instance"]) == instance]
        opt = [float(r["prefix_optimum"]) for r in prefix if int(r["instance"]) == instance]
        right.plot(ks, opt, "o", color=colour, markersize=4)
    right.plot([], [], "o", color="gray", markersize=4, label="prefix optimum")
    right.set_xlabel("requests")
    right.set_ylabel("total cost")
    right.set_title("Online cost after each request, prefix optimum")
    right.legend(fontsize="small", ncol=2)

    fig.tight_layout()
    fig.savefig(args.out, dpi=120)
    return 0


if __name__ == "__main__":
    sys.exit(main())
