#!/usr/bin/python3
"""Draws the comparison figure of `lx compare` from compare.csv and
compare_prefix.csv: left, each instance's final online and greedy costs over
the offline optimum; right, online(K) / OPT(K) and greedy(K) / OPT(K) at the
prefix points K, one line per instance and their mean, where OPT(K) is the
optimum of the first K requests. The title names the folder, the instance
count, n (the largest K, unless --n), delta (--delta, else read from the
result file names <i>_LX_<delta>_Real_Eu_<dim>dim.csv beside the table) and
the point family (--family; "not recorded" without it).
The image is written whole or not at all (temporary file, then rename).
Exits with status 3 when matplotlib is not available."""
import argparse
import os
import re
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(3)

from plot_common import UnreadableFile, csv_rows, field, save_atomically  # noqa: E402


def read_table(path):
    """(instance names, online ratios, greedy ratios) of compare.csv."""
    instances, online, greedy = [], [], []
    for line, row in csv_rows(path, ("instance", "online_ratio", "greedy_ratio")):
        instances.append(row["instance"])
        online.append(field(row, line, "online_ratio", float))
        greedy.append(field(row, line, "greedy_ratio", float))
    return instances, online, greedy


def read_prefix(path):
    """(instance, k, online cost, greedy cost, prefix optimum) rows of compare_prefix.csv."""
    rows = []
    for line, row in csv_rows(path, ("instance", "k", "online_cost", "greedy_cost", "prefix_optimum")):
        rows.append((row["instance"], field(row, line, "k", int), field(row, line, "online_cost", float),
                     field(row, line, "greedy_cost", float), field(row, line, "prefix_optimum", float)))
    return rows


RESULT_NAME = re.compile(r"^(\d+)_LX_(.+)_Real_Eu_(\d+)dim\.csv$")


def deltas_beside(table, instances):
    """The deltas in the names of the result files of these instances in the
    table's folder, as written there ("0.001000" becomes "0.001")."""
    folder = os.path.dirname(os.path.abspath(table))
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found = set()
    for name in names:
        m = RESULT_NAME.match(name)
        if m and m.group(1) in instances:
            try:
                found.add("%g" % float(m.group(2)))
            except ValueError:
                found.add(m.group(2))
    return sorted(found)


def describe(args, instances, prefix):
    """One title line: folder, instances, n, delta and family."""
    if args.n:
        n_text = str(args.n)
    else:
        ns = sorted({max(r[1] for r in prefix if r[0] == i) for i in instances if any(r[0] == i for r in prefix)})
        n_text = "/".join(str(n) for n in ns) or "?"
    deltas = [args.delta] if args.delta else deltas_beside(args.table, set(instances))
    delta_text = ", ".join(deltas) if deltas else "not recorded"
    family = args.family or "not recorded"
    folder = os.path.dirname(args.table) or "."
    return ("Online matcher and greedy against the offline optimum: %s, %d instance%s, n = %s requests, "
            "delta = %s, points: %s" % (folder, len(instances), "" if len(instances) == 1 else "s", n_text,
                                        delta_text, family))


def ratio(cost, optimum):
    if optimum != 0.0:
        return cost / optimum
    return 1.0 if cost == 0.0 else float("inf")


EXCESS_FLOOR = 1e-5  # excess over the optimum drawn at the bottom of the log axis (0.001 %)


def ratio_panel(ax, instances, values, name, colour, marker):
    """One ratio per instance as a dot, the mean as a line, on a scale fitted
    to the values (its range in the title), each dot labelled."""
    xs = list(range(len(instances)))
    finite = [v for v in values if v != float("inf")]
    ax.plot(xs, values, marker, color=colour, markersize=7, linestyle="None", label=name)
    for x, v in zip(xs, values):
        ax.annotate("%.3f" % v, (x, v), textcoords="offset points", xytext=(0, 7), ha="center", fontsize=7)
    if finite:
        mean = sum(finite) / len(finite)
        ax.axhline(mean, color=colour, linewidth=1.0, linestyle="--", label="mean %.3f" % mean)
        low, high = min(finite), max(finite)
        pad = max(high - low, 0.002) * 0.25
        ax.set_ylim(low - pad, high + 1.6 * pad)
        ax.set_title("%s per instance: %.3f to %.3f (this panel's own scale)" % (name, low, high), fontsize=9)
    ax.set_xticks(xs)
    ax.set_xticklabels(instances)
    ax.set_xlim(-0.6, len(xs) - 0.4)
    ax.set_ylabel("final cost / optimum")
    ax.ticklabel_format(axis="y", useOffset=False)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, loc="upper left", ncol=2)


def percent(x, _pos=None):
    return ("%.4g" % (100 * x)) + " %"


def draw(args, instances, online, greedy, prefix):
    """Left: the final ratios, online and greedy, each on a scale that shows
    the spread over the instances. Right: the excess over the prefix optimum
    at the checkpoints K on a log scale, dots only (nothing is measured
    between two checkpoints)."""
    from matplotlib.ticker import FuncFormatter
    fig = plt.figure(figsize=(14, 6.5))
    grid = fig.add_gridspec(2, 2, width_ratios=[1, 1.15])
    top, bottom = fig.add_subplot(grid[0, 0]), fig.add_subplot(grid[1, 0])
    right = fig.add_subplot(grid[:, 1])
    fig.suptitle(describe(args, instances, prefix), fontsize=11)
    ratio_panel(top, instances, greedy, "greedy / optimum", "tab:orange", "s")
    ratio_panel(bottom, instances, online, "online / optimum", "tab:blue", "o")
    bottom.set_xlabel("instance")

    by_k_online, by_k_greedy = {}, {}
    for instance in instances:
        for r in (r for r in prefix if r[0] == instance):
            by_k_online.setdefault(r[1], []).append(ratio(r[2], r[4]))
            by_k_greedy.setdefault(r[1], []).append(ratio(r[3], r[4]))
    ks = sorted(by_k_online)
    step = 0.006 * ((max(ks) - min(ks)) if len(ks) > 1 else 1)

    def excess(v):
        return max(v - 1.0, EXCESS_FLOOR)

    for by_k, colour, marker, dx, name in ((by_k_online, "tab:blue", "o", -1, "online(K)"),
                                          (by_k_greedy, "tab:orange", "s", 1, "greedy(K)")):
        xs = [k + dx * step for k in ks for _ in by_k[k]]
        right.plot(xs, [excess(v) for k in ks for v in by_k[k]], marker, color=colour, markersize=3.5,
                   alpha=0.45, linestyle="None", label="%s / OPT(K), one instance" % name)
        means = [sum(by_k[k]) / len(by_k[k]) for k in ks]
        right.plot([k + dx * 2.5 * step for k in ks], [excess(v) for v in means], marker, color="black",
                   markerfacecolor=colour, markersize=8, linestyle="None",
                   label="%s / OPT(K), mean over %d instance%s" % (name, len(instances),
                                                                  "" if len(instances) == 1 else "s"))
        for k, v in zip(ks, means):
            # Greedy's labels above its points, online's below, so neighbours never collide.
            right.annotate("%.4f" % v, (k + dx * 2.5 * step, excess(v)), textcoords="offset points",
                           xytext=(0, 8 * dx), ha="center", va="bottom" if dx > 0 else "top", fontsize=8)
    right.set_yscale("log")
    low, high = right.get_ylim()
    right.set_ylim(min(low, EXCESS_FLOOR / 3), high * 3)
    right.yaxis.set_major_formatter(FuncFormatter(percent))
    if ks:
        span = max(ks) - min(ks) + 1
        right.set_xlim(min(ks) - 0.12 * span, max(ks) + 0.12 * span)
        right.set_xticks(ks)
    right.set_xlabel("K: first K requests (the checkpoints; nothing is measured between them)")
    right.set_ylabel("cost after K requests over the optimum of those K: excess (log)")
    right.set_title("Excess over the prefix optimum at the checkpoints K, log scale\n(labels: the mean ratio; "
                    "1.0025 is 0.25 %%; %s or less is drawn at %s)" % (percent(EXCESS_FLOOR), percent(EXCESS_FLOOR)),
                    fontsize=9)
    right.legend(fontsize=8, loc="lower right")
    right.grid(alpha=0.3)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    return fig


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--table", required=True, help="compare.csv")
    parser.add_argument("--prefix", required=True, help="compare_prefix.csv")
    parser.add_argument("--dir", help="ignored (kept for older callers)")
    parser.add_argument("--out", required=True, help="image to write")
    parser.add_argument("--n", type=int, help="requests per instance, for the title (default: the largest K)")
    parser.add_argument("--delta", help="delta of the runs, for the title (default: from the result file names)")
    parser.add_argument("--family", help="what the points are, for the title (e.g. 'uniform in [0, 100)^2')")
    args = parser.parse_args()

    try:
        path = args.table
        instances, online, greedy = read_table(path)
        path = args.prefix
        prefix = read_prefix(path)
    except UnreadableFile as e:
        print("plot_compare.py: %s: %s" % (path, e), file=sys.stderr)
        return 1

    fig = draw(args, instances, online, greedy, prefix)
    save_atomically(fig, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
