"""The runs of the study's reports, read once and counted once.

Every report folder under docs/ holds a runs.csv (`lx sweep report`): the
excess study's plans in docs/excess/<plan>/ and the growth plans in
docs/growth/<plan>/ (or one folder deeper). A run is one task: the point
file (family, n, instance, seed) with one delta, scale and hand-over
setting. Plans that share a sweep folder report the same task more than
once; such rows must agree on the costs, and they are merged into one run
that remembers every file it was read from. Standard library only.
"""
import csv
import glob
import math
import os

# Columns without which a runs.csv is not a report.
NEEDED = ("family", "n", "delta", "instance", "status", "online_cost", "optimum", "online_opt", "greedy_opt")
# Columns a repeated row must agree on (exact text: the reports write full precision).
SAME = ("online_cost", "optimum", "greedy_cost")
DEFAULT_SCALE = "1"
DEFAULT_HANDOVER = "50"
# The generated families' own parameters (the plans keep the defaults).
SIDE = 100.0
CLUSTERS = 20
CLUSTER_SD = 1.0


class Unreadable(Exception):
    """A report that cannot be read, or two reports that disagree; the message says which and why."""


def report_files(docs):
    """Every runs.csv of the study under the folder docs, in a fixed order."""
    pattern = [os.path.join(docs, "excess", "*", "runs.csv"),
               os.path.join(docs, "growth", "*", "runs.csv"),
               os.path.join(docs, "growth", "*", "*", "runs.csv")]
    return sorted({p for pat in pattern for p in glob.glob(pat)})


def parse_scale(text):
    """A scale factor as plans write it ("1.5", "2^0.25"), or None."""
    try:
        if "^" in text:
            base, exponent = text.split("^", 1)
            value = float(base) ** float(exponent)
        else:
            value = float(text)
    except (ValueError, OverflowError):
        return None
    return value if value > 0 and math.isfinite(value) else None


def delta_text(text):
    """Delta in one spelling ("0.0010" and "1e-3" are "0.001")."""
    return repr(float(text))


def spacing(family, n):
    """The mean distance from a request to its nearest server, in point-file
    units, when servers and requests are n points of the family's
    distribution (a Poisson approximation: 1 / (2 sqrt(density)), averaged
    over where the requests fall); None for a family without one.
    Uniform in a square of side 100: 50 / sqrt(n). A mixture of `clusters`
    Gaussians of sd s, n / clusters points each: s sqrt(2 pi clusters / n).
    Uniform servers with clustered requests: the uniform value."""
    if family in ("uniform", "uniform-clustered"):
        return 0.5 * SIDE / math.sqrt(n)
    if family == "clustered":
        return CLUSTER_SD * math.sqrt(2.0 * math.pi * CLUSTERS / n)
    return None


def _number(path, line, row, name, convert=float):
    try:
        value = convert(row[name])
    except (ValueError, TypeError):
        raise Unreadable("%s: line %d: %s is not a number: %.40r" % (path, line, name, row.get(name))) from None
    return value


def read_file(path, needed=NEEDED):
    """The ok rows of one runs.csv, each a dict with typed fields added (None
    for an empty or absent number); Unreadable when a column of needed is
    missing or a number cannot be read."""
    rows = []
    try:
        with open(path, newline="", encoding="utf-8") as f:
            reader = csv.DictReader(f)
            missing = [c for c in needed if c not in (reader.fieldnames or [])]
            if missing:
                raise Unreadable("%s: no column %s in the header" % (path, ", ".join(missing)))
            for row in reader:
                if row["status"] != "ok":
                    continue
                line = reader.line_num
                r = dict(row)
                r["n"] = _number(path, line, row, "n", int)
                r["instance"] = _number(path, line, row, "instance", int)
                r["delta"] = delta_text(row["delta"]) if row.get("delta") else ""
                r["scale"] = row.get("scale") or DEFAULT_SCALE
                r["handover_free"] = row.get("handover_free") or DEFAULT_HANDOVER
                r["factor"] = parse_scale(r["scale"])
                if r["factor"] is None:
                    raise Unreadable("%s: line %d: scale is not a factor: %.40r" % (path, line, r["scale"]))
                for name in ("online_opt", "greedy_opt", "time_mean_ms", "final_omega", "largest_jump_excess",
                             "largest_jump_opt"):
                    r[name] = _number(path, line, row, name) if row.get(name) else None
                for name in ("largest_jump_request", "last_rebuild_request"):
                    r[name] = _number(path, line, row, name, int) if row.get(name) else None
                r["bounded"] = row.get("bounded", "0") not in ("", "0")
                rows.append(r)
    except (OSError, UnicodeDecodeError, csv.Error) as e:
        raise Unreadable("%s: %s" % (path, e)) from None
    return rows


def run_key(r):
    """What makes a run: the point file's family, n, instance and seed, and the run's settings."""
    return (r["family"], r["n"], r["delta"], r["instance"], r["scale"], r["handover_free"], r.get("seed", ""))


def load(docs):
    """(runs, files): every distinct ok run of the reports under docs, each
    with run["sources"] the files it was read from (paths relative to docs),
    and the files read. A field empty in one file is taken from another
    (older reports lack the omega columns). Unreadable when a file cannot
    be read, or two files give one run different costs."""
    files = report_files(docs)
    runs = {}
    for path in files:
        name = os.path.relpath(path, docs)
        for r in read_file(path):
            if r["online_opt"] is None or r["greedy_opt"] is None:
                raise Unreadable("%s: an ok run without online_opt or greedy_opt: %s n=%d instance %d" % (
                    path, r["family"], r["n"], r["instance"]))
            key = run_key(r)
            old = runs.get(key)
            if old is None:
                r["sources"] = [name]
                runs[key] = r
                continue
            for c in SAME:
                if old.get(c, "") != r.get(c, ""):
                    raise Unreadable("%s and %s disagree on %s of %s n=%d delta=%s instance %d: %s against %s" % (
                        old["sources"][0], name, c, r["family"], r["n"], r["delta"], r["instance"],
                        old.get(c), r.get(c)))
            for c, v in r.items():
                if old.get(c) in (None, "") and v not in (None, ""):
                    old[c] = v
            old["sources"].append(name)
    ordered = sorted(runs.values(), key=lambda r: (r["family"], r["n"], float(r["delta"] or 0), r["factor"],
                                                   r["handover_free"], r["instance"]))
    return ordered, [os.path.relpath(p, docs) for p in files]


def unit_over_spacing(r):
    """The level-0 grid unit (final omega / (10 n), in the units of the run's
    own coordinates, so divided by the scale for the point file's) over the
    point spacing; None without a final omega or a spacing."""
    s = spacing(r["family"], r["n"])
    if r.get("final_omega") is None or s is None:
        return None
    return r["final_omega"] / (10.0 * r["n"] * r["factor"]) / s


def median(values):
    v = sorted(values)
    k = len(v)
    return (v[(k - 1) // 2] + v[k // 2]) / 2.0


def percentile(values, q):
    """The q-quantile (0 <= q <= 1) with linear interpolation between order statistics."""
    v = sorted(values)
    pos = q * (len(v) - 1)
    lo = int(math.floor(pos))
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)
