#!/usr/bin/python3
"""Fits the online/OPT ratio of a sweep's runs against log2(final omega / n).

Reads one or more runs.csv files (from `lx sweep report`), keeps the runs
with status ok, and fits by least squares

    online_opt = a + b * log2(final_omega / n)

per family and over all runs together. The final omega sets the level-0 grid
unit (omega / (10 n) coordinate units), so x = log2(final omega / n) is the
log2 of ten times that unit. A run of a scaled variant (a scale column other
than 1) measured omega in scaled units: its x is log2(final omega / (F n)),
in the units of the point file. A run listed in several files (the same
point file, delta, scale and hand-over setting, with the same ratio and
final omega) counts once. Prints one line per fit (runs, a, b, R^2 and
the residuals' RMS and largest absolute value), then with --residuals every
run's residual, largest first. With --holdout the model is fitted on the
odd-numbered instances and tested on the even ones: the test line gives
the RMS of the residuals of runs the fit did not see.

Exits 1 after one line on standard error when a file cannot be read, lacks
a column, or no run with a final omega is left.
"""
import argparse
import math
import sys

from study_runs import Unreadable, read_file

NEEDED = ("family", "n", "instance", "status", "online_opt", "final_omega")


def read_runs(path):
    """The ok runs of one runs.csv that have a final omega, as dicts with x and y added."""
    runs = []
    for row in read_file(path, NEEDED):
        if row["final_omega"] is None or row["online_opt"] is None:
            continue
        if row["n"] <= 0 or not row["final_omega"] > 0 or not math.isfinite(row["online_opt"]):
            raise Unreadable("%s: n, final_omega or online_opt out of range in %s n=%d instance %d" % (
                path, row["family"], row["n"], row["instance"]))
        row["x"] = math.log2(row["final_omega"] / (row["factor"] * row["n"]))
        row["y"] = row["online_opt"]
        runs.append(row)
    return runs


def distinct(runs):
    """The runs without repeats of one task (the same point file, settings and results)."""
    seen, out = set(), []
    for r in runs:
        key = (r.get("point_file"), r.get("delta"), r.get("scale", "1"), r.get("handover_free", "50"), r["family"],
               r["n"], r["instance"], r["online_opt"], r["final_omega"])
        if key not in seen:
            seen.add(key)
            out.append(r)
    return out


def fit(runs):
    """(a, b) of the least-squares line through the runs; b = 0 when every x is the same."""
    k = len(runs)
    mx = sum(r["x"] for r in runs) / k
    my = sum(r["y"] for r in runs) / k
    sxx = sum((r["x"] - mx) ** 2 for r in runs)
    sxy = sum((r["x"] - mx) * (r["y"] - my) for r in runs)
    b = sxy / sxx if sxx > 0 else 0.0
    return my - b * mx, b


def summary(name, runs, a, b):
    res = [r["y"] - (a + b * r["x"]) for r in runs]
    my = sum(r["y"] for r in runs) / len(runs)
    sst = sum((r["y"] - my) ** 2 for r in runs)
    sse = sum(e * e for e in res)
    r2 = 1.0 - sse / sst if sst > 0 else float("nan")
    rms = math.sqrt(sse / len(runs))
    worst = max(abs(e) for e in res)
    return "%-22s runs %4d  a %8.4f  b %8.4f  R^2 %6.3f  rms %.4f  max |res| %.4f" % (
        name, len(runs), a, b, r2, rms, worst)


def variant(row):
    parts = ["%s=%s" % (c, row[c]) for c in ("scale", "handover_free") if row.get(c) not in (None, "", "1", "50")]
    return " ".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="+", help="runs.csv files")
    parser.add_argument("--residuals", action="store_true", help="every run's residual, largest first")
    parser.add_argument("--holdout", action="store_true",
                        help="fit on odd instances, report the residuals of the even ones")
    args = parser.parse_args()
    try:
        listed = [r for path in args.runs for r in read_runs(path)]
    except Unreadable as e:
        print("fit_ratio.py: %s" % e, file=sys.stderr)
        return 1
    runs = distinct(listed)
    if not runs:
        print("fit_ratio.py: no run with status ok and a final omega in %s" % ", ".join(args.runs), file=sys.stderr)
        return 1
    print("model: online_opt = a + b * log2(final_omega / (scale n)); %d runs%s" % (
        len(runs), "" if len(runs) == len(listed) else " (%d repeated rows left out)" % (len(listed) - len(runs))))
    groups = [("all", runs)] + [(f, [r for r in runs if r["family"] == f])
                                for f in sorted({r["family"] for r in runs})]
    fits = {}
    for name, group in groups:
        a, b = fit(group)
        fits[name] = (a, b)
        print(summary(name, group, a, b))
    if args.holdout:
        train = [r for r in runs if int(r["instance"]) % 2 == 1]
        test = [r for r in runs if int(r["instance"]) % 2 == 0]
        if train and test:
            a, b = fit(train)
            print(summary("fit on odd instances", train, a, b))
            print(summary("test on even instances", test, a, b))
        else:
            print("holdout: needs both odd and even instances")
    if args.residuals:
        a, b = fits["all"]
        print("%-18s %7s %4s %6s %8s %8s %8s %9s  %s" % ("family", "n", "inst", "delta", "x", "ratio", "fit",
                                                        "residual", "variant"))
        for r in sorted(runs, key=lambda r: -abs(r["y"] - (a + b * r["x"]))):
            f = a + b * r["x"]
            print("%-18s %7s %4s %6s %8.3f %8.4f %8.4f %+9.4f  %s" % (
                r["family"], r["n"], r["instance"], r.get("delta", ""), r["x"], r["y"], f, r["y"] - f, variant(r)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
