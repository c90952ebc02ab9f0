#!/usr/bin/python3
"""Fits online/OPT against the level-0 grid unit over the point spacing.

Reads every report under docs/ (as docs/check_study.py does: each run
once), keeps the uniform and clustered runs at the default hand-over
threshold with a final omega (every delta and scale), and fits by least
squares, with u = the level-0 unit, final omega / (10 n) in the point
file's units (a scaled run's omega divided by its scale), s = the mean
distance from a request to its nearest server (50 / sqrt(n) uniform,
sqrt(2 pi 20 / n) clustered; see study_runs.spacing) and x = log2(u / s):

    A  online_opt = a + b log2(final omega / (scale n))       (the earlier model)
    B  online_opt = a + b x                                   per delta and over all
    C  online_opt = a + b x + c log2(delta)                   delta as a second variable
    D  online_opt = a + b x + c log2(delta) + d x log2(delta) its slope depending on delta
    E  log2(online_opt - 1) = a + b x + c log2(delta)          the excess as a power of u / s

(per delta, the models without their delta terms). Run with --from 10000
for the sizes at which the last rebuild makes most of the excess.

For each: runs, coefficients, R^2 (of online_opt, also for E), the RMS and
largest absolute residual, and the RMS on the even instances of a fit to
the odd ones. Then the residuals of the best model by (family, n, delta),
and its 15 largest. --spacing DIR measures the mean request-to-server
nearest-neighbour distance of instance 1 of each (family, n) in a sweep
folder's points/ (needs numpy and scipy) against the formula.
"""
import argparse
import glob
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import study_runs as sr  # noqa: E402

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")


def solve(rows, ys):
    """Least-squares coefficients for rows (lists of regressors, a 1 included) by the normal equations."""
    k = len(rows[0])
    m = [[sum(r[i] * r[j] for r in rows) for j in range(k)] + [sum(r[i] * y for r, y in zip(rows, ys))]
         for i in range(k)]
    for c in range(k):
        p = max(range(c, k), key=lambda i: abs(m[i][c]))
        m[c], m[p] = m[p], m[c]
        if abs(m[c][c]) < 1e-12:
            return None
        for i in range(k):
            if i != c:
                f = m[i][c] / m[c][c]
                m[i] = [a - f * b for a, b in zip(m[i], m[c])]
    return [m[i][k] / m[i][i] for i in range(k)]


class Model:
    def __init__(self, name, terms, log_excess=False):
        self.name, self.terms, self.log_excess = name, terms, log_excess

    def regressors(self, r):
        return [1.0] + [t(r) for t in self.terms]

    def target(self, r):
        return math.log2(r["online_opt"] - 1.0) if self.log_excess else r["online_opt"]

    def usable(self, r):
        return r["online_opt"] > 1.0 or not self.log_excess

    def fit(self, runs):
        runs = [r for r in runs if self.usable(r)]
        return solve([self.regressors(r) for r in runs], [self.target(r) for r in runs]) if runs else None

    def predict(self, coef, r):
        v = sum(c * x for c, x in zip(coef, self.regressors(r)))
        return 1.0 + 2.0 ** v if self.log_excess else v


def x_unit(r):
    return math.log2(sr.unit_over_spacing(r))


def x_omega(r):
    return math.log2(r["final_omega"] / (r["factor"] * r["n"]))


def log_delta(r):
    return math.log2(float(r["delta"]))


MODELS = {
    "A": Model("A  a + b log2(omega/(F n))", [x_omega]),
    "B": Model("B  a + b log2(u/s)", [x_unit]),
    "C": Model("C  a + b log2(u/s) + c log2(delta)", [x_unit, log_delta]),
    "D": Model("D  C + d log2(u/s) log2(delta)", [x_unit, log_delta, lambda r: x_unit(r) * log_delta(r)]),
    "E": Model("E  log2(ratio-1) = a + b log2(u/s) + c log2(delta)", [x_unit, log_delta], log_excess=True),
}
# Within one delta the delta terms are constant: these are fitted per delta instead.
PER_DELTA = {"A": MODELS["A"], "B": MODELS["B"], "E": Model("E  per delta", [x_unit], log_excess=True)}


def stats(model, coef, runs):
    res = [r["online_opt"] - model.predict(coef, r) for r in runs]
    my = sum(r["online_opt"] for r in runs) / len(runs)
    sst = sum((r["online_opt"] - my) ** 2 for r in runs)
    sse = sum(e * e for e in res)
    return (1.0 - sse / sst if sst > 0 else float("nan")), math.sqrt(sse / len(runs)), max(abs(e) for e in res)


def assess(model, runs):
    """(coefficients, R^2, RMS, largest |residual|, held-out RMS) of the model over runs, or None."""
    coef = model.fit(runs)
    if coef is None:
        return None
    r2, rms, worst = stats(model, coef, runs)
    train = [r for r in runs if r["instance"] % 2 == 1]
    test = [r for r in runs if r["instance"] % 2 == 0]
    held = model.fit(train) if train and test else None
    held_rms = stats(model, held, test)[1] if held else float("nan")
    return coef, r2, rms, worst, held_rms


def selected(runs, smallest=0):
    """The runs the models are fitted to: uniform and clustered, hand-over at 50, with a final omega."""
    return [r for r in runs if r["family"] in ("uniform", "clustered") and r["handover_free"] == sr.DEFAULT_HANDOVER
            and r["final_omega"] is not None and r["n"] >= smallest]


def report(label, model, runs):
    got = assess(model, runs)
    if got is None:
        return "%-44s runs %4d  (no fit: a variable is constant)" % (label, len(runs)), None
    coef, r2, rms, worst, held_rms = got
    names = "abcd"
    text = "%-44s runs %4d  %s  R^2 %6.3f  rms %.4f  max %.3f  held-out rms %.4f" % (
        label, len(runs), " ".join("%s %+8.4f" % (names[i], c) for i, c in enumerate(coef)).ljust(44),
        r2, rms, worst, held_rms)
    return text, coef


def measure_spacing(folder):
    try:
        import numpy as np
        from scipy.spatial import cKDTree
    except ImportError:
        print("--spacing needs numpy and scipy", file=sys.stderr)
        return
    print("\nmean distance from a request to its nearest server, instance 1 (measured / formula):")
    for path in sorted(glob.glob(os.path.join(folder, "points", "*_1_*.csv"))):
        family, n = os.path.basename(path).split("_")[:2]
        n = int(n)
        if n > 316228:
            continue
        pts = np.loadtxt(path, delimiter=",", skiprows=1)
        d, _ = cKDTree(pts[:, 0:2]).query(pts[:, 2:4])
        s = sr.spacing(family, n)
        print("  %-18s %7d  measured %.5f  formula %s" % (
            family, n, d.mean(), "%.5f  ratio %.3f" % (s, d.mean() / s) if s else "-"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", default=DOCS, help="the folder with excess/ and growth/")
    parser.add_argument("--from", dest="smallest", type=int, default=0, metavar="N",
                        help="only runs with at least N points (from 10000 on the last rebuild dominates)")
    parser.add_argument("--spacing", metavar="SWEEP_DIR", help="measure the spacing in this sweep folder's points")
    args = parser.parse_args()
    try:
        runs, files = sr.load(args.docs)
    except sr.Unreadable as e:
        print("fit_study.py: %s" % e, file=sys.stderr)
        return 1
    runs = selected(runs, args.smallest)
    if not runs:
        print("fit_study.py: no uniform or clustered run with a final omega under %s" % args.docs, file=sys.stderr)
        return 1
    deltas = sorted({r["delta"] for r in runs}, key=float)
    print("runs: %d (uniform and clustered, hand-over at 50, every delta and scale%s, from %d report files)" % (
        len(runs), ", n >= %d" % args.smallest if args.smallest else "", len(files)))
    print("u = final omega / (10 n scale), s = mean request-to-server nearest distance, x = log2(u / s)")
    print("held-out: fitted on the odd instances, RMS of the even ones\n")
    fitted = {}
    for key, model in MODELS.items():
        print(model.name)
        for fam in ("all", "uniform", "clustered"):
            group = [r for r in runs if fam == "all" or r["family"] == fam]
            text, coef = report("  " + fam, model, group)
            print(text)
            if fam == "all":
                fitted[key] = coef
        if key in PER_DELTA:
            for d in deltas:
                text, _ = report("  delta %s" % d, PER_DELTA[key], [r for r in runs if r["delta"] == d])
                print(text)
        print()
    best = min((k for k in fitted if fitted[k]), key=lambda k: stats(MODELS[k], fitted[k], runs)[1])
    model, coef = MODELS[best], fitted[best]
    print("residuals of model %s over all runs, by family, n and delta (mean, largest |res|, runs):" % best)
    cells = {}
    for r in runs:
        cells.setdefault((r["family"], r["n"], r["delta"]), []).append(r["online_opt"] - model.predict(coef, r))
    for (fam, n, d) in sorted(cells, key=lambda k: (k[0], k[1], float(k[2]))):
        v = cells[(fam, n, d)]
        print("  %-10s %7d  delta %-6s  mean %+.3f  max %.3f  (%d)" % (
            fam, n, d, sum(v) / len(v), max(abs(e) for e in v), len(v)))
    print("\nits 15 largest residuals:")
    print("  %-10s %7s %4s %6s %8s %7s %7s %8s %8s" % ("family", "n", "inst", "delta", "scale", "x", "ratio", "fit",
                                                       "residual"))
    for r in sorted(runs, key=lambda r: -abs(r["online_opt"] - model.predict(coef, r)))[:15]:
        f = model.predict(coef, r)
        print("  %-10s %7d %4d %6s %8s %7.3f %7.3f %8.3f %+8.3f" % (
            r["family"], r["n"], r["instance"], r["delta"], r["scale"], x_unit(r), r["online_opt"], f,
            r["online_opt"] - f))
    if args.spacing:
        measure_spacing(args.spacing)
    return 0


if __name__ == "__main__":
    sys.exit(main())
