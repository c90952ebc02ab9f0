#!/usr/bin/python3
"""Draws the study's pictures from the reports under docs/ (and one run's files).

    plot_study.py ratio [--out docs/excess/study_ratio.png]
        online/OPT against n, one panel per family: the median over
        instance x phase (or over the instances where one phase ran) with the
        range of the middle 95 % of the runs, at delta 0.001, delta 0.11 and
        with the last 5 % of the servers handed over, and greedy.
    plot_study.py model [--out docs/excess/study_model.png]
        online/OPT against log2(level-0 unit / point spacing), every uniform
        and clustered run at the default hand-over, coloured by family and
        delta, with model E of fit_study.py fitted from 10^4 points on.
    plot_study.py curve RESULT.csv RESULT.meta GREEDY.csv [--optimum X]
                  [--prefix prefix.csv] [--title T] [--out FILE]
        one run: the online cost after every request (a result file of a
        sweep), greedy's (`lx greedy POINTS --out GREEDY.csv`), the optimum
        at n (taken from the reports by the result file's name unless given)
        and the prefix optima when a prefix.csv has them, and a line at each
        rebuild labelled with the omega after it (from the .meta record).

Every image is written whole or not at all. Exits 3 without matplotlib, 1
(one line) when an input cannot be read.
"""
import argparse
import math
import os
import re
import sys

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(3)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fit_study  # noqa: E402
import study_runs as sr  # noqa: E402
from plot_common import UnreadableFile, csv_rows, field, save_atomically  # noqa: E402

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")
FAMILIES = ("uniform", "clustered")


def ratio_picture(runs, out):
    series = [
        ("online, delta 0.001", "tab:blue", "o", "-",
         lambda r: r["delta"] == "0.001" and r["handover_free"] == "50", "online_opt"),
        ("online, delta 0.11", "tab:green", "^", "-.",
         lambda r: r["delta"] == "0.11" and r["handover_free"] == "50" and r["scale"] == "1", "online_opt"),
        ("online, last 5 % of servers handed over", "tab:red", "s", ":",
         lambda r: r["delta"] == "0.001" and r["handover_free"] == "5%" and r["scale"] == "1", "online_opt"),
        ("greedy", "0.45", "D", "--",
         lambda r: r["delta"] == "0.001" and r["handover_free"] == "50", "greedy_opt"),
    ]
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.2))
    for ax, family in zip(axes, FAMILIES):
        mine = [r for r in runs if r["family"] == family]
        for k, (label, colour, marker, style, keep, key) in enumerate(series):
            cells, phases = {}, {}
            for r in mine:
                if keep(r):
                    cells.setdefault(r["n"], []).append(r[key])
                    phases.setdefault(r["n"], set()).add(r["scale"])
            ns = sorted(n for n in cells if len(cells[n]) >= 3)
            if not ns:
                continue
            shift = 10 ** ((k - 1.5) * 0.018)  # the series side by side at each n
            xs = [n * shift for n in ns]
            med = [sr.median(cells[n]) for n in ns]
            lo = [sr.percentile(cells[n], 0.025) for n in ns]
            hi = [sr.percentile(cells[n], 0.975) for n in ns]
            ax.errorbar(xs, med, yerr=[[m - l for m, l in zip(med, lo)], [h - m for m, h in zip(med, hi)]],
                        color=colour, marker=marker, linestyle=style, capsize=3, markersize=5, label=label)
            if key == "online_opt" and k == 0:
                # Sizes the phase plan has not covered: the median is over the instances of one phase.
                one = [(x, m) for x, m, n in zip(xs, med, ns) if len(phases[n]) == 1]
                if one:
                    ax.plot([x for x, _ in one], [m for _, m in one], marker=marker, markersize=7,
                            linestyle="none", markerfacecolor="white", markeredgecolor=colour, zorder=5,
                            label="delta 0.001 at one phase only (scale 1)")
        ax.set_xscale("log")
        ax.set_xlabel("n (servers = requests)")
        ax.set_ylabel("final cost / optimum")
        ax.set_title(family)
        ax.grid(True, which="major", alpha=0.3)
        ax.axhline(1.0, color="black", linewidth=0.6)
    legend = {}
    for ax in axes:
        for h, l in zip(*ax.get_legend_handles_labels()):
            legend.setdefault(l, h)
    order = sorted(legend, key=lambda l: [s[0] for s in series].index(l) if l in [s[0] for s in series] else 0.5)
    fig.legend([legend[l] for l in order], order, loc="lower center", ncol=5, frameon=False, fontsize=9)
    fig.suptitle("online/OPT against n: medians, bars over the middle 95 % of runs "
                 "(instance x phase at delta 0.001 where the phase plan ran)", fontsize=11)
    fig.tight_layout(rect=(0, 0.07, 1, 0.95))
    save_atomically(fig, out)


def model_picture(runs, out):
    runs = [r for r in runs if r["family"] in FAMILIES and r["handover_free"] == "50" and r["final_omega"]]
    deltas = sorted({r["delta"] for r in runs}, key=float)
    fitted = [r for r in runs if r["n"] >= 10000]
    model = fit_study.MODELS["E"]
    coef = model.fit(fitted)
    cmaps = {"uniform": plt.get_cmap("Blues"), "clustered": plt.get_cmap("Oranges")}
    markers = {"uniform": "o", "clustered": "s"}
    fig, ax = plt.subplots(figsize=(10, 6.2))
    for family in FAMILIES:
        for i, d in enumerate(deltas):
            pts = [r for r in runs if r["family"] == family and r["delta"] == d]
            if not pts:
                continue
            colour = cmaps[family](0.35 + 0.65 * (len(deltas) - 1 - i) / max(1, len(deltas) - 1))
            big = [r for r in pts if r["n"] >= 10000]
            small = [r for r in pts if r["n"] < 10000]
            ax.scatter([fit_study.x_unit(r) for r in big], [r["online_opt"] for r in big], s=14, alpha=0.8,
                       color=colour, marker=markers[family], edgecolors="none",
                       label="%s, delta %s" % (family, d))
            ax.scatter([fit_study.x_unit(r) for r in small], [r["online_opt"] for r in small], s=14, alpha=0.8,
                       facecolors="none", edgecolors=[colour], marker=markers[family], linewidths=0.8)
    # Each end delta's own fit, drawn over the range of its own runs: the
    # all-delta fit's log2 delta term moves the level only, and would draw
    # delta 0.11 rising where its runs stay flat.
    per_delta = fit_study.PER_DELTA["E"]
    for d, style in ((deltas[0], "-"), (deltas[-1], "--")):
        own = [r for r in fitted if r["delta"] == d]
        if len(own) < 3:
            continue
        c = per_delta.fit(own)
        xs = [fit_study.x_unit(r) for r in own]
        grid = [min(xs) + (max(xs) - min(xs)) * k / 200 for k in range(201)]
        ys = [1.0 + 2.0 ** (c[0] + c[1] * x) for x in grid]
        ax.plot(grid, ys, color="black", linestyle=style, linewidth=1.2,
                label="fit at delta %s alone: exponent %.2f" % (d, c[1]))
    ax.plot([], [], marker="o", linestyle="none", markerfacecolor="none", markeredgecolor="0.3",
            label="n < 10^4 (hollow; not in the fit)")
    r2, rms, _ = fit_study.stats(model, coef, fitted)
    ax.set_yscale("log")
    ax.set_yticks([1, 1.1, 1.25, 1.5, 2, 3, 4, 6])
    ax.get_yaxis().set_major_formatter(matplotlib.ticker.ScalarFormatter())
    ax.get_yaxis().set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xlabel("x = log2(level-0 unit / point spacing);  unit = final omega / (10 n scale),"
                  "  spacing = mean request-to-server nearest distance")
    ax.set_ylabel("final cost / optimum (log scale)")
    ax.set_title("online/OPT against the level-0 unit over the point spacing: %d runs, 1000 to %d points\n"
                 "fit on the %d runs from 10^4 on: ratio = 1 + 2^(%.2f %+.2f x %+.3f log2 delta), R^2 %.2f, rms %.2f"
                 % (len(runs), max(r["n"] for r in runs), len(fitted), coef[0], coef[1], coef[2], r2, rms),
                 fontsize=10)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, ncol=2, loc="upper left")
    fig.tight_layout()
    save_atomically(fig, out)


def read_series(path):
    """(requests, costs) of a result file."""
    ns, costs = [], []
    try:
        for line, r in csv_rows(path, ["n", "cost"]):
            ns.append(field(r, line, "n", int))
            costs.append(field(r, line, "cost", float))
    except UnreadableFile as e:
        raise UnreadableFile("%s: %s" % (path, e)) from None
    if not ns:
        raise UnreadableFile("%s: no data line" % path)
    return ns, costs


def read_meta(path):
    try:
        with open(path, encoding="utf-8") as f:
            meta = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)
    except (OSError, UnicodeDecodeError) as e:
        raise UnreadableFile("%s: %s" % (path, e)) from None
    try:
        reqs = [int(v) for v in meta.get("rebuild_requests", "").split(",") if v]
        omegas = [float(v) for v in meta.get("rebuild_omegas", "").split(",") if v]
    except ValueError:
        raise UnreadableFile("%s: rebuild_requests or rebuild_omegas is not a list of numbers" % path) from None
    if len(reqs) != len(omegas):
        raise UnreadableFile("%s: rebuild_requests and rebuild_omegas differ in length (a record without omegas?)"
                             % path)
    return meta, list(zip(reqs, omegas))


def omega_text(w):
    k = math.log2(w)
    return "2^%d" % k if k == int(k) else "%g" % w


def find_run(docs, result):
    """The report row of a result file (by its name: <stem>_LX_<delta>[_variant].csv)."""
    m = re.match(r"(.+)_LX_([0-9.e-]+)(?:_(.*))?\.csv$", os.path.basename(result))
    if not m:
        return None
    stem, delta = m.group(1), sr.delta_text(m.group(2))
    runs, _ = sr.load(docs)
    for r in runs:
        if os.path.basename(r.get("point_file", "")) == stem + ".csv" and r["delta"] == delta and \
                r["scale"] == "1" and r["handover_free"] == "50" and not m.group(3):
            return r
    return None


def curve_picture(args):
    ns, online = read_series(args.result)
    gn, greedy = read_series(args.greedy)
    meta, rebuilds = read_meta(args.meta)
    run = find_run(args.docs, args.result)
    optimum = args.optimum if args.optimum is not None else (float(run["optimum"]) if run else None)
    prefix = []
    if args.prefix and run:
        try:
            for line, r in csv_rows(args.prefix, ["family", "n", "delta", "instance", "k", "prefix_optimum"]):
                if (r["family"], r["n"], sr.delta_text(r["delta"]), r["instance"]) == \
                        (run["family"], str(run["n"]), run["delta"], str(run["instance"])) and \
                        r.get("scale", "1") == "1" and r.get("handover_free", "50") == "50":
                    prefix.append((field(r, line, "k", int), field(r, line, "prefix_optimum", float)))
        except UnreadableFile as e:
            raise UnreadableFile("%s: %s" % (args.prefix, e)) from None
    n = ns[-1]
    tail = max(1, int(n * 0.95))
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 9))
    for ax, lo in ((top, 1), (bottom, tail)):
        i0 = next(i for i, v in enumerate(ns) if v >= lo)
        g0 = next(i for i, v in enumerate(gn) if v >= lo)
        ax.plot(ns[i0:], online[i0:], color="tab:blue", linewidth=1.1, label="online (delta %s)" %
                (run["delta"] if run else "?"))
        ax.plot(gn[g0:], greedy[g0:], color="0.4", linestyle="--", linewidth=1.1, label="greedy")
        if optimum is not None:
            ax.axhline(optimum, color="tab:green", linewidth=1.0, linestyle=":", label="optimum of all n requests (star at n)")
            ax.plot([n], [optimum], marker="*", color="tab:green", markersize=12, linestyle="none")
        if prefix:
            ax.plot([k for k, _ in prefix if k >= lo], [v for k, v in prefix if k >= lo], "o", color="tab:green",
                    label="optimum of the first k requests")
        shown = [(q, w) for q, w in rebuilds if q >= lo]
        last_x = None
        for j, (q, w) in enumerate(shown):
            ax.axvline(q, color="tab:red", linewidth=0.7, alpha=0.6,
                       label="rebuild (omega after it)" if j == 0 else None)
            # On a log axis the labels of close rebuilds would overlap: those get no label.
            pos = math.log10(q) if ax is top else q / n
            gap = 0.12 if ax is top else 0.0025
            if last_x is None or pos - last_x > gap:
                ax.annotate(omega_text(w), xy=(q, 1.0), xycoords=("data", "axes fraction"),
                            xytext=(2, -4), textcoords="offset points", rotation=90, va="top", ha="left",
                            fontsize=8, color="tab:red")
                last_x = pos
        # The record counts the hand-over from 0 (-1 for none); requests count from 1.
        handover = int(meta.get("handover", "-1") or -1) + 1
        if handover >= max(lo, 1):
            ax.axvline(handover, color="tab:purple", linewidth=0.9, linestyle="-.",
                       label="hand-over to the residual-graph matcher (request %d)" % handover)
        ax.set_ylabel("total cost after the request (coordinate units)")
        ax.grid(True, alpha=0.3)
    top.set_xscale("log")
    top.set_yscale("log")
    top.set_xlabel("request (log scale)")
    top.set_title("the whole run; rebuilds at requests %s" % ", ".join(str(q) for q, _ in rebuilds), fontsize=9)
    bottom.set_xlim(tail, n * 1.0005)
    bottom.set_xlabel("request (the last 5 %)")
    ratio = online[-1] / optimum if optimum else float("nan")
    bottom.set_title("the last 5 %%: online ends at %.3f x the optimum, greedy at %.3f x; final omega %s" % (
        ratio, greedy[-1] / optimum if optimum else float("nan"),
        omega_text(float(meta["final_omega"])) if meta.get("final_omega") else "?"), fontsize=9)
    top.legend(fontsize=8, loc="lower right")
    fig.suptitle(args.title or os.path.basename(args.result), fontsize=11)
    fig.tight_layout()
    save_atomically(fig, args.out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", default=DOCS)
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("ratio")
    p.add_argument("--out", default=os.path.join(DOCS, "excess", "study_ratio.png"))
    p = sub.add_parser("model")
    p.add_argument("--out", default=os.path.join(DOCS, "excess", "study_model.png"))
    p = sub.add_parser("curve")
    p.add_argument("result")
    p.add_argument("meta")
    p.add_argument("greedy")
    p.add_argument("--optimum", type=float)
    p.add_argument("--prefix")
    p.add_argument("--title")
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        if args.what == "curve":
            curve_picture(args)
        else:
            runs, _ = sr.load(args.docs)
            (ratio_picture if args.what == "ratio" else model_picture)(runs, args.out)
    except (sr.Unreadable, UnreadableFile) as e:
        print("plot_study.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
