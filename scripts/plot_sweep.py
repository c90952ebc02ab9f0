#!/usr/bin/python3
"""Draws the figure of `lx sweep report` from sweep.csv (and runs.csv).

One panel per family, each with its own vertical scale, whose range its
title gives: the ratio of the final cost to the offline optimum against n
(log axis), one line per delta for the online matcher (its own marker, line
style and colour) and a grey dashed line for greedy (greedy does not depend
on delta). Points are means over instances with their 95% confidence
interval; the deltas sit a little apart at each n (never as far as the next
n), so no line hides another. A family of your own point files (runs.csv
without a seed) has one slot per size, named by its files, and no lines:
its files are not a series. The title gives the instances
per point and the seed; combinations with no complete instance are named
under it (from runs.csv).
The image is written whole or not at all (temporary file, then rename).
Exits with status 3 when matplotlib is not available, 1 (one line) when a
table cannot be read."""
import argparse
import math
import sys
import textwrap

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


def setting(r):
    """The row's delta, with its research variant when it has one
    ("0.001 scale=2^0.25"): each setting is drawn as a delta of its own."""
    words = [r["delta"]] + ["%s=%s" % (key, r[key]) for key, plain in (("scale", "1"), ("handover_free", "50"))
                            if r.get(key, plain) not in (plain, "")]
    return " ".join(words)


def read_table(path):
    rows = []
    for line, r in csv_rows(path, TABLE_COLUMNS):
        row = {"family": r["family"], "delta": setting(r), "n": field(r, line, "n", int),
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
    runs = []
    for _, r in csv_rows(path, RUN_COLUMNS):
        r["delta"] = setting(r)
        runs.append(r)
    return runs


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
    text = "Final cost / offline optimum: mean over the instances, bars the 95%% interval of the mean; %s" % inst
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

    fig = draw(rows, runs, args.instances)
    save_atomically(fig, args.out, dpi=100)


def own_families(runs):
    """Families whose every run is of an own point file (no seed)."""
    seeded = {r["family"] for r in runs if r["seed"]}
    return {r["family"] for r in runs} - seeded


def file_names(runs, family, n):
    """The names of the own point files of (family, n), in runs.csv order."""
    names = []
    for r in runs:
        if r["family"] == family and int(r["n"]) == n:
            name = r.get("point_file", "").replace("\\", "/").rsplit("/", 1)[-1]
            if name and name not in names:
                names.append(name)
    return names


def tick_text(n, names):
    text = "n = %d" % n
    if names:
        shown = ", ".join(names[:2]) + (" +%d" % (len(names) - 2) if len(names) > 2 else "")
        text += "\n" + "\n".join(textwrap.wrap(shown, 18))
    return text


SMALL_SPAN = 0.05  # a panel whose whole vertical range is below this says so in its title


def scale_note(ax):
    """For a panel whose own scale spans little, that span and its ends, in
    digits that tell them apart (a span of 0.0006 must not pass for 0.6)."""
    low, high = ax.get_ylim()
    span = high - low
    if span >= SMALL_SPAN:
        return ""
    digits = max(2, min(8, 2 - int(math.floor(math.log10(span))) if span > 0 else 4))
    return "\nnote the scale: the whole panel spans only %.2g (%.*f to %.*f)" % (span, digits, low, digits, high)


def draw(rows, runs, instances):
    families = list(dict.fromkeys(r["family"] for r in rows))
    deltas = list(dict.fromkeys(r["delta"] for r in rows))
    title = title_of(rows, runs)
    if instances:
        title = title.replace("interval of the mean;", "interval of the mean, dots the single instances;", 1)
    if not families:
        fig, ax = plt.subplots(figsize=(8, 3))
        ax.axis("off")
        ax.text(0.5, 0.5, "No (family, n, delta) has a complete instance yet.", ha="center", va="center")
        fig.suptitle(title, fontsize=10)
        return fig

    own = own_families(runs)
    columns = min(len(families), 2 if len(families) == 4 else 3)
    lines = (len(families) + columns - 1) // columns
    width = 6.5 * columns
    # The title wrapped to the figure's width (about 9 characters per inch at this size).
    title = "\n".join(textwrap.fill(part, int(width * 9.5)) for part in title.split("\n"))
    title_lines = title.count("\n") + 1
    height = 4.6 * lines + 0.9 + 0.25 * title_lines
    fig, axes = plt.subplots(lines, columns, figsize=(width, height), squeeze=False)
    slots = deltas + ["greedy"]
    handles = {}
    for k, family in enumerate(families):
        ax = axes[k // columns][k % columns]
        mine = [r for r in rows if r["family"] == family]
        sizes = sorted({r["n"] for r in mine})
        if family in own:
            # Own files are not one series: each size is a slot of its own,
            # named by its files, and nothing joins two slots.
            slot = {n: j for j, n in enumerate(sizes)}

            def place(n, what, extra=0.0):
                return slot[n] + 0.13 * (slots.index(what) - (len(slots) - 1) / 2) + extra
            style_of = lambda style: "None"  # noqa: E731
        else:
            # Deltas side by side at each n, a little apart on the log axis,
            # never as far as the next size.
            span = sizes[-1] / sizes[0] if sizes[0] > 0 else 1.0
            spread = 1.0 + 0.02 * max(1.0, min(span, 100.0)) ** 0.5
            closest = min((b / a for a, b in zip(sizes, sizes[1:])), default=spread ** 4)
            spread = min(spread, closest ** (1.0 / (2 * len(slots) + 1)))

            def place(n, what, extra=0.0):
                return n * spread ** (slots.index(what) - (len(slots) - 1) / 2 + extra)
            style_of = lambda style: style  # noqa: E731
        for di, delta in enumerate(deltas):
            pts = sorted((r for r in mine if r["delta"] == delta), key=lambda r: r["n"])
            if not pts:
                continue
            marker, style, colour = DELTA_STYLES[di % len(DELTA_STYLES)]
            xs = [place(p["n"], delta) for p in pts]
            h = ax.errorbar(xs, [p["online_opt"] for p in pts],
                            yerr=bars(pts, "online_opt"), marker=marker, linestyle=style_of(style), color=colour,
                            capsize=3, markersize=6, markerfacecolor="white" if di % 2 else colour)
            handles.setdefault("online, delta %s" % delta, h)
            if instances:
                singles = [r for r in runs if r["family"] == family and r["delta"] == delta and r["status"] == "ok"
                           and r.get("online_opt", "") != "" and int(r["n"]) in sizes]
                if singles:
                    d = ax.scatter([place(int(r["n"]), delta, 0.35 if family not in own else 0.04)
                                    for r in singles],
                                   [float(r["online_opt"]) for r in singles], s=9, color=colour, alpha=0.45,
                                   linewidths=0)
                    handles.setdefault("one instance, online, delta %s" % delta, d)
            mark_upper_ends(ax, xs, pts, "online_opt", colour, handles)
        by_n = {}
        for r in mine:
            by_n.setdefault(r["n"], r)
        pts = [by_n[n] for n in sizes]
        xs = [place(p["n"], "greedy") for p in pts]
        h = ax.errorbar(xs, [p["greedy_opt"] for p in pts], yerr=bars(pts, "greedy_opt"),
                        marker="x", linestyle=style_of((0, (4, 3))), color="0.35", capsize=3)
        handles.setdefault("greedy", h)
        mark_upper_ends(ax, xs, pts, "greedy_opt", "0.35", handles)
        if family in own:
            ax.set_xticks(range(len(sizes)))
            ax.set_xticklabels([tick_text(n, file_names(runs, family, n)) for n in sizes], fontsize=8)
            ax.set_xlim(-0.6, len(sizes) - 0.4)
            ax.set_xlabel("your point files (n = servers = requests)")
        else:
            ax.set_xscale("log")
            ax.set_xticks(sizes)
            crowded = any(b / a < 1.5 for a, b in zip(sizes, sizes[1:]))
            ax.set_xticklabels([str(n) for n in sizes], rotation=35 if crowded else 0,
                               ha="right" if crowded else "center")
            ax.minorticks_off()
            ax.set_xlabel("n (servers = requests)")
        ax.set_ylabel("final cost / optimum")
        ax.ticklabel_format(axis="y", useOffset=False)
        ax.grid(True, alpha=0.3)
        ax.set_title(family + scale_note(ax), fontsize=10)
    for k in range(len(families), lines * columns):
        axes[k // columns][k % columns].axis("off")
    fig.suptitle(title, fontsize=11)
    legend_columns = min(len(handles), 5 if columns > 1 else 3)
    legend_rows = (len(handles) + legend_columns - 1) // legend_columns
    fig.legend(list(handles.values()), list(handles.keys()), loc="lower center",
               ncol=legend_columns, fontsize=9, bbox_to_anchor=(0.5, 0.0))
    top = 1.0 - (0.15 + 0.2 * title_lines) / height
    fig.tight_layout(rect=(0, (0.1 + 0.25 * legend_rows) / height, 1, top))
    return fig

if __name__ == "__main__":
    main()
