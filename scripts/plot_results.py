#!/usr/bin/python3
"""Draws DIR/results.png from the result files DIR/<i>_LX_<delta>_Real_Eu_<dim>dim.csv:
the cost after each request, the time of each matching step, both again
zoomed on the last requests (from ZOOM_BEFORE requests, or --zoom-before,
before the hand-over on), and the distribution of the times per instance (median, 99th
percentile, maximum).
Rebuild requests (omega doubled; triangles on the cost and the time) and the
hand-over to the residual-graph matcher are marked from the events files beside the results
(<i>_LX_..._Real_Eu_<dim>dim.events, lines "rebuild,<n>" / "handover,<n>").
The image is written whole or not at all (temporary file, then rename)."""
import argparse
import math
import os
import re
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from plot_common import UnreadableFile, csv_rows, field, save_atomically  # noqa: E402

WINDOW = 101  # requests per rolling median of the time series
ZOOM_BEFORE = 100  # requests before the first hand-over shown in the zoomed panels
RESULT_NAME = re.compile(r"^(\d+)_LX_(.+)_Real_Eu_(\d+)dim\.csv$")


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
    for line, row in csv_rows(path, ("n", "cost", "run_time")):
        ns.append(field(row, line, "n", int))
        costs.append(field(row, line, "cost", float))
        times.append(field(row, line, "run_time", float))
    return np.array(ns, dtype=int), np.array(costs, dtype=float), np.array(times, dtype=float)


def read_events(path):
    """(rebuild request numbers, hand-over request number or None), or None
    without a file; UnreadableFile when the file does not hold events.
    Events of other kinds are left out."""
    if not os.path.lexists(path):
        return None
    rebuilds, handover = [], None
    for line, row in csv_rows(path, ("event", "request")):
        if row["event"] not in ("rebuild", "handover"):
            continue
        request = field(row, line, "request", int)
        if row["event"] == "rebuild":
            rebuilds.append(request)
        else:
            handover = request
    return rebuilds, handover


def read_omegas(path):
    """{request: omega after it} of the rebuild lines of an events file that
    has the omega column, and the final omega (or None); ({}, None) for the
    two-column form, a damaged file or none."""
    try:
        if not os.path.lexists(path):
            return {}, None
        omegas, final = {}, None
        for line, row in csv_rows(path, ("event", "request", "omega")):
            if row["event"] == "rebuild":
                omegas[field(row, line, "request", int)] = field(row, line, "omega", float)
            elif row["event"] == "end":
                final = field(row, line, "omega", float)
        return omegas, final
    except UnreadableFile:
        return {}, None


def power_of_two(omega):
    """omega as 2^k when it is one, else its number."""
    k = math.frexp(omega)[1] - 1
    return "2^%d" % k if omega == 2.0 ** k else "%g" % omega


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("dir", help="folder of the result files")
    parser.add_argument("--parallel", type=int, help="instances that ran at once")
    parser.add_argument("--machine", default="", help="a few words on the machine, for the title")
    parser.add_argument("--out", help="image to write (default: DIR/results.png)")
    parser.add_argument("--zoom-before", type=int, default=ZOOM_BEFORE,
                        help="requests before the first hand-over shown in the zoomed panels "
                             "(default %d; more shows the last rebuilds of a long run)" % ZOOM_BEFORE)
    parser.add_argument("--costs-only", action="store_true",
                        help="the cost panels only, for one long run: the whole run, the zoom, and a zoom "
                             "centred on the last rebuild; every rebuild numbered")
    parser.add_argument("--optimum", type=float,
                        help="offline optimum of the whole run, drawn as a horizontal line (--costs-only)")
    parser.add_argument("--greedy", metavar="CSV",
                        help="result CSV of `lx greedy` on the same point file, drawn as a grey line "
                             "(--costs-only)")
    args = parser.parse_args()

    directory = args.dir
    files = []
    for name in os.listdir(directory):
        m = RESULT_NAME.match(name)
        if m:
            files.append((int(m.group(1)), m.group(2), os.path.join(directory, name)))
    files.sort()
    if not files:
        print("No result files in " + directory, file=sys.stderr)
        return 1
    try:
        fig = draw_costs(files, args) if args.costs_only else draw(files, args)
    except UnreadableFile as e:
        print("plot_results.py: %s" % e, file=sys.stderr)
        return 1
    out = args.out or os.path.join(directory, "results.png")
    save_atomically(fig, out)
    print(out)
    return 0


def read_run(path):
    """(ns, costs, times, events or None) of one result file; a damaged events
    file is named on standard error and left out."""
    try:
        ns, costs, times = read_result(path)
    except UnreadableFile as e:
        raise UnreadableFile("%s: %s" % (path, e)) from None
    events_path = os.path.splitext(path)[0] + ".events"
    try:
        events = read_events(events_path)
    except UnreadableFile as e:
        print("plot_results.py: %s: %s; its rebuilds are not marked" % (events_path, e), file=sys.stderr)
        events = None
    return ns, costs, times, events


def draw(files, args):
    """The figure of several runs: costs, times, the zoom on the last
    requests, the distribution of the times."""
    deltas = sorted({d for _, d, _ in files})

    fig = plt.figure(figsize=(11, 17))
    grid = fig.add_gridspec(4, 2, height_ratios=[3, 3, 2.6, 2])
    ax_cost = fig.add_subplot(grid[0, :])
    ax_time = fig.add_subplot(grid[1, :])
    zoom_cost = fig.add_subplot(grid[2, 0])
    zoom_time = fig.add_subplot(grid[2, 1])
    ax_dist = fig.add_subplot(grid[3, :])
    runs = []  # (colour, ns, costs, times, rebuild indices) per instance
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    sizes, stats, labels = set(), [], []
    missing_events = 0
    handovers = set()
    for j, (instance, delta, path) in enumerate(files):
        colour = colours[j % len(colours)]
        ns, costs, times, events = read_run(path)
        sizes.add(len(ns))
        label = "instance %d" % instance + ("" if len(deltas) == 1 else " (delta %s)" % delta)
        labels.append(label)
        ax_cost.plot(ns, costs, linewidth=0.9, color=colour, label=label)
        ax_time.plot(ns, times, linewidth=0.3, alpha=0.15, color=colour)
        ax_time.plot(ns, rolling_median(times, WINDOW), linewidth=1.0, color=colour)
        idx = []
        if events is None:
            missing_events += 1
        else:
            rebuilds, handover = events
            idx = [k - 1 for k in rebuilds if 0 < k <= len(ns)]
            ax_time.plot(ns[idx], times[idx], "v", color=colour, markersize=4, markeredgecolor="black",
                         markeredgewidth=0.3)
            ax_cost.plot(ns[idx], costs[idx], "v", color=colour, markersize=4, markeredgecolor="black",
                         markeredgewidth=0.3)
            if handover is not None:
                handovers.add(handover)
        runs.append((colour, ns, costs, times, idx))
        if len(times):
            stats.append((np.median(times), np.percentile(times, 99), np.max(times)))
        else:
            stats.append((np.nan, np.nan, np.nan))
    for h in sorted(handovers):
        for ax in (ax_cost, ax_time, zoom_cost, zoom_time):
            ax.axvline(h, color="black", linestyle=":", linewidth=1.0)
        ax_cost.annotate("hand-over at request %d" % h, (h, ax_cost.get_ylim()[1]), xytext=(-5, -12),
                         textcoords="offset points", ha="right", fontsize=8)

    # The last requests, where the full-length panels have no room.
    last = max((int(r[1][-1]) for r in runs if len(r[1])), default=0)
    before = max(1, args.zoom_before)
    if handovers:
        first = max(1, min(handovers) - before)
        zoom_text = "from %d requests before the hand-over" % before
    else:
        first = max(1, last - max(before, last // 50))
        zoom_text = "the last %d requests" % (last - first + 1)
    for colour, ns, costs, times, idx in runs:
        keep = ns >= first
        zoom_cost.plot(ns[keep], costs[keep], linewidth=0.9, color=colour)
        zoom_time.plot(ns[keep], times[keep], "o", markersize=2.2, color=colour, alpha=0.6, markeredgewidth=0)
        zi = [i for i in idx if ns[i] >= first]
        zoom_time.plot(ns[zi], times[zi], "v", color=colour, markersize=5, markeredgecolor="black",
                       markeredgewidth=0.3)
        zoom_cost.plot(ns[zi], costs[zi], "v", color=colour, markersize=5, markeredgecolor="black",
                       markeredgewidth=0.3)
    # The median over the instances of each request's time.
    by_request = {}
    for _, ns, _, times, _ in runs:
        for n, t in zip(ns[ns >= first], times[ns >= first]):
            by_request.setdefault(int(n), []).append(t)
    if by_request and len(runs) > 1:
        zs = sorted(by_request)
        zoom_time.plot(zs, [np.median(by_request[z]) for z in zs], color="black", linewidth=1.0,
                       label="median over the instances")
        zoom_time.legend(fontsize=7, loc="upper right")
    shown = [t for _, ns, _, times, _ in runs for t in times[ns >= first] if t > 0]
    if shown:
        # The legend sits in a band above every dot and triangle (two decades
        # of headroom on the log axis), so it hides no rebuild.
        zoom_time.set_ylim(min(shown) / 2, max(shown) * 100)
    if last >= first:
        for ax in (ax_cost, ax_time):
            ax.axvspan(first, last, color="grey", alpha=0.12, linewidth=0)
        for ax in (zoom_cost, zoom_time):
            ax.set_xlim(first - 0.5, last + 0.5)
    zoom_cost.set_title("Zoom on requests %d to %d (shaded above): cost" % (first, last), fontsize=9)
    zoom_cost.set_xlabel("request")
    zoom_cost.set_ylabel("total cost after the request")
    zoom_cost.grid(alpha=0.3)
    zoom_time.set_yscale("log")
    zoom_time.set_title("Zoom: time of each matching step (dots), %s" % zoom_text, fontsize=8)
    zoom_time.set_xlabel("request")
    zoom_time.set_ylabel("time (ms, log)")
    zoom_time.grid(alpha=0.3)

    n_text = "/".join(str(s) for s in sorted(sizes))
    title = "Online matching: %d instance%s of n = %s requests, delta = %s" % (
        len(files), "" if len(files) == 1 else "s", n_text, ", ".join(deltas))
    if args.parallel:
        title += ("\n%d instances ran at once" % args.parallel if args.parallel > 1
                  else "\nthe instance ran alone")
        if args.machine:
            title += " on %s" % args.machine
        title += ": the times include waiting for a shared core"
    fig.suptitle(title, fontsize=11)

    ax_cost.set_ylabel("total cost after the request\n(sum of Euclidean distances, coordinate units)")
    ax_cost.legend(fontsize=7, ncol=2, loc="upper left")
    ax_cost.grid(alpha=0.3)
    ax_cost.set_title("Cost of the matching after each request%s" % (
        "" if missing_events == len(files) else "; triangles: rebuilds (omega doubled)"), fontsize=9)

    ax_time.set_yscale("log")
    ax_time.set_xlabel("request")
    ax_time.set_ylabel("time of the matching step (ms, log)")
    marks = "triangles: requests whose quota check doubled omega and rebuilt the matching"
    if missing_events:
        marks = "rebuilds not marked for %d of %d instances (no readable .events file)" % (
            missing_events, len(files))
    ax_time.set_title("faint: every request; solid: rolling median over %d requests; %s; dotted: hand-over"
                      % (WINDOW, marks), fontsize=8)
    ax_time.grid(alpha=0.3)

    xs = np.arange(len(files))
    med = [s[0] for s in stats]
    p99 = [s[1] for s in stats]
    mx = [s[2] for s in stats]
    ax_dist.vlines(xs, med, mx, color="gray", linewidth=1.0)
    ax_dist.plot(xs, med, "o", color="tab:blue", label="median")
    ax_dist.plot(xs, p99, "s", color="tab:orange", label="99th percentile")
    ax_dist.plot(xs, mx, "^", color="tab:red", label="maximum")
    for x, a, b, c in zip(xs, med, p99, mx):
        for v, dy in ((a, -12), (b, 5), (c, 5)):
            if np.isfinite(v):
                ax_dist.annotate("%.3g" % v, (x, v), textcoords="offset points", xytext=(6, dy), fontsize=7,
                                 annotation_clip=False)
    ax_dist.set_yscale("log")
    finite = [v for v in med + mx if np.isfinite(v) and v > 0]
    if finite:
        # Room below the lowest median for its label, above the largest maximum for the legend.
        ax_dist.set_ylim(min(finite) / 12, max(finite) * 60)
    # Room right of the last instance for its labels.
    ax_dist.set_xlim(-0.6, len(files) - 0.4 + 0.04 * max(len(files), 5))
    ax_dist.set_xticks(xs)
    ax_dist.set_xticklabels([lab.replace("instance ", "") for lab in labels], fontsize=8)
    ax_dist.set_xlabel("instance")
    ax_dist.set_ylabel("time per request (ms, log)")
    ax_dist.set_title("Distribution of the per-request times", fontsize=9)
    ax_dist.legend(fontsize=8, loc="upper left", ncol=3)
    ax_dist.grid(alpha=0.3)

    fig.tight_layout(rect=(0, 0, 1, 0.97 if args.parallel else 0.985))
    return fig


def thousands(x, _pos=None):
    """A request number as a whole number with thousands separators (999,778)."""
    return "{:,}".format(int(round(x)))


def request_axis(ax, first, last, ticks=6):
    """The request axis from first to last: whole request numbers, no offset."""
    from matplotlib.ticker import FuncFormatter, MaxNLocator
    ax.set_xlim(first - 0.5, last + 0.5)
    ax.xaxis.set_major_locator(MaxNLocator(ticks, integer=True))
    ax.xaxis.set_major_formatter(FuncFormatter(thousands))
    ax.set_xlabel("request")


def draw_costs(files, args):
    """The figure of one long run: its cost after each request, with the
    optimum and greedy as references, over the whole run, the last requests
    (from --zoom-before requests before the hand-over) and a window that
    centres the last rebuild; every rebuild numbered in order."""
    if len(files) != 1:
        raise UnreadableFile("--costs-only draws one result file, the folder holds %d" % len(files))
    instance, delta, path = files[0]
    ns, costs, times, events = read_run(path)
    if not len(ns):
        raise UnreadableFile("%s: no data line" % path)
    greedy = None
    if args.greedy:
        try:
            gns, gcosts, _ = read_result(args.greedy)
        except UnreadableFile as e:
            raise UnreadableFile("%s: %s" % (args.greedy, e)) from None
        greedy = (gns, gcosts)
    rebuilds, handover = events if events else ([], None)
    rebuilds = [k for k in rebuilds if 0 < k <= len(ns)]
    last = int(ns[-1])
    start = max(1, (handover if handover else last) - max(1, args.zoom_before))
    windows = [(1, last, "whole run"), (start, last, "from %s requests before the hand-over" % thousands(
        args.zoom_before) if handover else "the last %s requests" % thousands(last - start + 1))]
    if rebuilds:
        r = rebuilds[-1]
        # The last rebuild at two thirds of the width, the end of the run at the right.
        lo = max(1, r - 2 * max(last - r, 20))
        windows.append((lo, last, "around the last rebuild (request %s)" % thousands(r)))

    fig, axes = plt.subplots(len(windows), 1, figsize=(11, 4.2 * len(windows) + 1.0))
    title = "Online matching: instance %d, n = %s requests, delta = %s: cost after each request" % (
        instance, thousands(last), delta)
    if events is None:
        title += "\n(no readable .events file: rebuilds not marked)"
    elif rebuilds:
        omegas, final = read_omegas(os.path.splitext(path)[0] + ".events")
        listing = ", ".join("%d: %s%s" % (n, thousands(k), " (omega %s)" % power_of_two(omegas[k]) if k in omegas
                                            else "") for n, k in enumerate(rebuilds, 1))
        title += "\n%d rebuilds, at requests %s%s" % (len(rebuilds), listing, "; final omega %s" % power_of_two(
            final) if final else "")
        title = "\n".join(textwrap.fill(line, 130) for line in title.split("\n"))
    fig.suptitle(title, fontsize=10)
    for ax, (first, end, what) in zip(axes, windows):
        keep = (ns >= first) & (ns <= end)
        ax.plot(ns[keep], costs[keep], color="tab:blue", linewidth=1.1, label="online (this run)")
        if greedy is not None:
            gk = (greedy[0] >= first) & (greedy[0] <= end)
            ax.plot(greedy[0][gk], greedy[1][gk], color="0.45", linewidth=1.0, linestyle=(0, (4, 3)),
                    label="greedy on the same points (final %s)" % thousands(greedy[1][-1]))
        if args.optimum:
            ax.axhline(args.optimum, color="black", linewidth=1.0,
                       label="offline optimum of all %s requests (%s)" % (thousands(last), thousands(args.optimum)))
        if handover:
            ax.axvline(handover, color="black", linestyle=":", linewidth=1.0,
                       label="hand-over (request %s)" % thousands(handover))
        for number, k in enumerate(rebuilds, 1):
            if first <= k <= end:
                ax.plot(k, costs[k - 1], "v", color="tab:red", markersize=6, markeredgecolor="black",
                        markeredgewidth=0.4, label="rebuild (omega doubled), numbered in order"
                        if number == next(j for j, q in enumerate(rebuilds, 1) if first <= q <= end) else None)
        # Numbers beside the triangles, where they do not crowd each other.
        placed = []
        width = end - first + 1
        for number, k in enumerate(rebuilds, 1):
            if first <= k <= end and all(abs(k - q) > 0.025 * width for q in placed):
                ax.annotate(str(number), (k, costs[k - 1]), textcoords="offset points", xytext=(-4, 6),
                            ha="right", fontsize=8, color="tab:red")
                placed.append(k)
        request_axis(ax, first, end)
        ax.set_ylabel("total cost after the request")
        ax.grid(alpha=0.3)
        inside = [n for n, k in enumerate(rebuilds, 1) if first <= k <= end]
        ax.set_title("%s: requests %s to %s; rebuilds shown: %s" % (
            what, thousands(first), thousands(end),
            "none" if not inside else ("%d to %d of %d" % (inside[0], inside[-1], len(rebuilds))
                                       if len(inside) > 1 else "%d of %d" % (inside[0], len(rebuilds)))),
            fontsize=9)
        if handover and first <= handover <= end:
            ax.annotate("hand-over", (handover, 0.5), xycoords=("data", "axes fraction"), rotation=90,
                        xytext=(-3, 0), textcoords="offset points", ha="right", va="center", fontsize=8)
    axes[0].legend(fontsize=8, loc="upper left")
    fig.tight_layout(rect=(0, 0, 1, 1.0 - 0.5 / (4.2 * len(windows) + 1.0)))
    return fig


if __name__ == "__main__":
    sys.exit(main())
