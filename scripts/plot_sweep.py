#!/usr/bin/python3
"""Draws the figure of `lx sweep report` from sweep.csv (and runs.csv).

One panel per family, each with its own vertical scale: the ratio of the
final cost to the offline optimum against n (log axis), one line per delta
for the online matcher (its own marker, line style and colour) and a grey
dashed line for greedy (greedy does not depend on delta). Points are means
over instances with their 95% confidence interval; the deltas sit a little
apart at each n, so no line hides another. The title gives the instances
per point and the seed; combinations with no complete instance are named
under it (from runs.csv).
The image is written whole or not at all (temporary file, then rename).
Exits with status 3 when matplotlib is not available, 1 (one line) when a
table cannot be read."""
import argparse
import math
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(3)

from plot_common import UnreadableFile, csv_rows, field, save_atomically  # noqa: E402

TABLE_COLUMNS = ["family", "n", "delta", "instances", "online_opt_mean", "greedy_opt_mean"]
RUN_COLUMNS = ["family", "n", "delta", "instance", "seed", "status"]
DELTA_STYLES = [("o", "-", "tab:blue"), ("s", "--", "tab:orange"), ("^", "-.", "tab:green"),
                ("D", ":", "tab:red"), ("v", "-", "tab:purple"), ("P", "--", "tab:brown")]


def number(text):
    """A float, NaN for an empty field (an interval that does not exist)."""
    return float(text) if text != "" else math.nan


def read_table(path):
    rows = []
    for line, r in csv_rows(path, TABLE_COLUMNS):
        row = {"family": r["family"], "delta": r["delta"], "n": field(r, line, "n", int),
               "instances": field(r, line, "instances", int)}
        for key in ("online_opt", "greedy_opt"):
            row[key] = field(r, line, key + "_mean", float)
            row[key + "_lo"] = field(r, line, key + "_ci_low", number) if key + "_ci_low" in r else math.nan
            row[key + "_hi"] = field(r, line, key + "_ci_high", number) if key + "_ci_high" in r else math.nan
            # Bounded rows: the mean of the ratios' upper ends (older tables have none).
            row[key + "_up"] = field(r, line, key + "_high_mean", float) if r.get("bounded") else row[key]
        row["bounded"] = field(r, line, "bounded", int) if r.get("bounded") else 0
        rows.append(row)
    return rows


def read_runs(path):
    return [r for _, r in csv_rows(path, RUN_COLUMNS)]


def mark_upper_ends(ax, xs, points, key, colour, handles):
    """A dotted line from the mean ratio up to the mean of its upper ends, where a row is bounded."""
    up = [(x, p) for x, p in zip(xs, points) if p["bounded"] > 0]
    if not up:
        return
    ax.vlines([x for x, _ in up], [p[key] for _, p in up], [p[key + "_up"] for _, p in up], colors=colour,
              linestyles=":", linewidth=1.5)
    h = ax.scatter([x for x, _ in up], [p[key + "_up"] for _, p in up], marker="^", s=45, facecolors="none",
                   edgecolors=colour, linewidths=1.3)
    handles.setdefault("upper end where the optimum is bounded", h)


def bars(points, key):
    """Error bars (below, above) of the confidence interval; none where it is missing."""
    lo = [0.0 if math.isnan(p[key + "_lo"]) else p[key] - p[key + "_lo"] for p in points]
    hi = [0.0 if math.isnan(p[key + "_hi"]) else p[key + "_hi"] - p[key] for p in points]
    return [lo, hi]


def title_of(rows, runs):
    counts = sorted({r["instances"] for r in rows})
    inst = "no complete instance" if not counts else (
        "%d instances per point" % counts[0] if len(counts) == 1
        else "%d-%d instances per point" % (counts[0], counts[-1]))
    seeds = sorted({r["seed"] for r in runs if r["seed"]})
    text = "Final cost / offline optimum (mean, 95%% CI over instances); %s" % inst
    if seeds:
        text += "; seed %s" % ", ".join(seeds)
    if any(not r["seed"] for r in runs):
        text += "; own point files"
    present = {(r["family"], r["n"], r["delta"]) for r in rows}
    gone = []
    for r in runs:
        key = (r["family"], int(r["n"]), r["delta"])
        if key not in present and key not in gone:
            gone.append(key)
    if gone:
        shown = ", ".join("%s n=%d delta=%s" % k for k in gone[:4])
        more = " and %d more" % (len(gone) - 4) if len(gone) > 4 else ""
        text += "\nmissing (no complete instance, not drawn): %s%s" % (shown, more)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--table", required=True, action="append",
                        help="sweep.csv; given more than once, the rows of every table are drawn together "
                             "(such as sweeps of the same families at different sizes)")
    parser.add_argument("--runs", action="append", default=[],
                        help="runs.csv (seed, missing combinations); may be given once per table")
    parser.add_argument("--out", required=True, help="PNG to write")
    parser.add_argument("--instances", action="store_true",
                        help="also draw each instance's online ratio (small dots, from the runs.csv files)")
    args = parser.parse_args()

    try:
        rows, seen = [], {}
        for table in args.table:
            for r in read_table(table):
                key = (r["family"], r["n"], r["delta"])
                if key in seen:
                    raise UnreadableFile("%s: %s n=%d delta=%s is also in %s" % (table, key[0], key[1], key[2],
                                                                                   seen[key]))
                seen[key] = table
                if r["instances"] > 0:
                    rows.append(r)
        runs = [r for path in args.runs for r in read_runs(path)]
    except UnreadableFile as e:
        print("plot_sweep: %s" % e, file=sys.stderr)
        sys.exit(1)

    families = list(dict.fromkeys(r["family"] for r in rows))
    deltas = list(dict.fromkeys(r["delta"] for r in rows))
    sizes = sorted({r["n"] for r in rows})
    title = title_of(rows, runs)
    if args.instances:
        title = title.replace("over instances)", "over instances; dots: single instances)", 1)
    if not families:
        fig, ax = plt.subplots(figsize=(8, 3))
        ax.axis("off")
        ax.text(0.5, 0.5, "No (family, n, delta) has a complete instance yet.", ha="center", va="center")
        fig.suptitle(title, fontsize=10)
        save_atomically(fig, args.out, dpi=100)
        return

    columns = min(len(families), 2 if len(families) == 4 else 3)
    lines = (len(families) + columns - 1) // columns
    fig, axes = plt.subplots(lines, columns, figsize=(6.5 * columns, 4.3 * lines + 1.2), squeeze=False)
    # Deltas side by side at each n (a little apart on the log axis).
    span = (sizes[-1] / sizes[0]) if sizes[0] > 0 else 1.0
    spread = 1.0 + 0.02 * max(1.0, min(span, 100.0)) ** 0.5
    slots = deltas + ["greedy"]
    shift = {d: spread ** (i - (len(slots) - 1) / 2) for i, d in enumerate(slots)}
    handles = {}
    for k, family in enumerate(families):
        ax = axes[k // columns][k % columns]
        mine = [r for r in rows if r["family"] == family]
        for di, delta in enumerate(deltas):
            pts = sorted((r for r in mine if r["delta"] == delta), key=lambda r: r["n"])
            if not pts:
                continue
            marker, style, colour = DELTA_STYLES[di % len(DELTA_STYLES)]
            h = ax.errorbar([p["n"] * shift[delta] for p in pts], [p["online_opt"] for p in pts],
                            yerr=bars(pts, "online_opt"), marker=marker, linestyle=style, color=colour,
                            capsize=3, markersize=6, markerfacecolor="white" if di % 2 else colour)
            handles.setdefault("online, delta %s" % delta, h)
            if args.instances:
                own = [r for r in runs if r["family"] == family and r["delta"] == delta and r["status"] == "ok"
                       and r.get("online_opt", "") != ""]
                if own:
                    d = ax.scatter([int(r["n"]) * shift[delta] * spread ** 0.35 for r in own],
                                   [float(r["online_opt"]) for r in own], s=9, color=colour, alpha=0.45,
                                   linewidths=0)
                    handles.setdefault("one instance (online)", d)
            mark_upper_ends(ax, [p["n"] * shift[delta] for p in pts], pts, "online_opt", colour, handles)
        by_n = {}
        for r in mine:
            by_n.setdefault(r["n"], r)
        pts = [by_n[n] for n in sorted(by_n)]
        h = ax.errorbar([p["n"] * shift["greedy"] for p in pts], [p["greedy_opt"] for p in pts],
                        yerr=bars(pts, "greedy_opt"),
                        marker="x", linestyle=(0, (4, 3)), color="0.35", capsize=3)
        handles.setdefault("greedy", h)
        mark_upper_ends(ax, [p["n"] * shift["greedy"] for p in pts], pts, "greedy_opt", "0.35", handles)
        ax.set_xscale("log")
        ax.set_xticks(sorted(by_n))
        ax.set_xticklabels([str(n) for n in sorted(by_n)])
        ax.minorticks_off()
        ax.set_title(family)
        ax.set_xlabel("n (servers = requests)")
        ax.set_ylabel("final cost / optimum")
        ax.ticklabel_format(axis="y", useOffset=False)
        ax.grid(True, alpha=0.3)
    for k in range(len(families), lines * columns):
        axes[k // columns][k % columns].axis("off")
    fig.suptitle(title, fontsize=11)
    fig.legend(list(handles.values()), list(handles.keys()), loc="lower center",
               ncol=len(handles), fontsize=9, bbox_to_anchor=(0.5, 0.0))
    top = 1.0 - (0.55 if "\n" in title else 0.35) / (4.3 * lines + 1.2)
    fig.tight_layout(rect=(0, 0.06 * 5.5 / (4.3 * lines + 1.2), 1, top))
    save_atomically(fig, args.out, dpi=100)


if __name__ == "__main__":
    main()
