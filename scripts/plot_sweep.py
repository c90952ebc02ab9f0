#!/usr/bin/python3
"""Draws the figure of `lx sweep report` from sweep.csv.

Left: the ratio of the final cost to the offline optimum against n (log
axis), one solid line per family and delta for the online matcher and one
dashed line per family for greedy (greedy does not depend on delta), error
bars of one standard deviation over instances. Right: the same means as the
excess over the optimum (ratio - 1) on a log axis, which separates the
families whose ratios all lie close to 1.
The image is written whole or not at all (temporary file, then rename).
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

from plot_common import save_atomically  # noqa: E402


def series(rows, family, delta):
    """(n, mean, sd) of the online runs of one family and delta, by n."""
    return sorted((int(r["n"]), float(r["online_opt_mean"]), float(r["online_opt_sd"]))
                  for r in rows if r["family"] == family and r["delta"] == delta)


def greedy_series(rows, family):
    by_n = {}
    for r in rows:
        if r["family"] == family:
            by_n.setdefault(int(r["n"]), (float(r["greedy_opt_mean"]), float(r["greedy_opt_sd"])))
    return sorted((n, m, s) for n, (m, s) in by_n.items())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--table", required=True, help="sweep.csv")
    parser.add_argument("--out", required=True, help="PNG to write")
    args = parser.parse_args()

    with open(args.table, newline="") as f:
        rows = [r for r in csv.DictReader(f) if int(r["instances"]) > 0]

    families = list(dict.fromkeys(r["family"] for r in rows))
    deltas = list(dict.fromkeys(r["delta"] for r in rows))
    sizes = sorted({int(r["n"]) for r in rows})
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    markers = ["o", "s", "^", "D", "v", "P"]
    # Deltas side by side at each n (a little apart on the log axis) so that
    # their error bars do not hide each other.
    span = (sizes[-1] / sizes[0]) if sizes and sizes[0] > 0 else 1.0
    spread = 1.0 + 0.015 * max(1.0, min(span, 100.0)) ** 0.5
    shift = {d: spread ** (i - (len(deltas) - 1) / 2) for i, d in enumerate(deltas)}

    fig, (ax, ex) = plt.subplots(1, 2, figsize=(14, 6))
    for fi, family in enumerate(families):
        colour = colours[fi % len(colours)]
        for di, delta in enumerate(deltas):
            pts = series(rows, family, delta)
            if not pts:
                continue
            xs = [p[0] * shift[delta] for p in pts]
            style = dict(color=colour, marker=markers[di % len(markers)], linestyle="-",
                         alpha=1.0 if di == 0 else 0.6)
            ax.errorbar(xs, [p[1] for p in pts], yerr=[p[2] for p in pts], capsize=3,
                        label=f"{family}, online, delta {delta}", **style)
            ex.plot(xs, [max(p[1] - 1.0, 1e-7) for p in pts], **style)
        pts = greedy_series(rows, family)
        if pts:
            style = dict(color=colour, marker="x", linestyle="--")
            ax.errorbar([p[0] for p in pts], [p[1] for p in pts], yerr=[p[2] for p in pts],
                        capsize=3, label=f"{family}, greedy", **style)
            ex.plot([p[0] for p in pts], [max(p[1] - 1.0, 1e-7) for p in pts], **style)
    for a in (ax, ex):
        a.set_xscale("log")
        a.set_xticks(sizes)
        a.set_xticklabels([str(n) for n in sizes])
        a.minorticks_off()
        a.set_xlabel("n (servers = requests)")
        a.grid(True, which="both", alpha=0.3)
    ax.set_ylabel("final cost / offline optimum")
    ax.set_title("Ratio to the optimum (mean ± 1 sd over instances)")
    ex.set_yscale("log")
    ex.set_ylabel("ratio - 1 (log)")
    ex.set_title("Excess over the optimum (means)")
    fig.legend(*ax.get_legend_handles_labels(), fontsize=8, loc="lower center",
               ncol=max(1, len(families)), bbox_to_anchor=(0.5, 0.0))
    fig.tight_layout(rect=(0, 0.02 + 0.035 * (len(deltas) + 1), 1, 1))
    save_atomically(fig, args.out, dpi=100)


if __name__ == "__main__":
    main()
