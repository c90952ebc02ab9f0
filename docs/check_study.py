#!/usr/bin/python3
"""Checks the README's study section against the reports it comes from.

Reads every report under docs/ (docs/excess/*/runs.csv, docs/growth/*/runs.csv
and one folder deeper), counts each run once (a run is its family, n,
delta, instance, seed, scale and hand-over setting; repeated rows must agree
on the costs), and computes the section's tables and figures from them.
A report folder added later is read without any change here, and a new
size, delta or setting becomes new rows and figures.

The section lies between <!-- study:begin --> and <!-- study:end --> in
README.md and in docs/excess_study.md (or the pages --readme names). In it:
  - each table lies between <!-- study-table:NAME --> and <!-- /study-table -->
    and must equal the computed table NAME line for line;
  - each figure the prose quotes is followed by its name, as in
    1.28<!-- =rises.uniform.100000.median:2 --> (":2" rounds to 2 decimals;
    without it the figure's own precision is used), and must equal it;
  - a decimal number in the prose without a name is an error, unless it is a
    plan setting that the reports hold (a delta such as 0.11, a scale such
    as 2^0.25, a hand-over setting such as 0.1%).
Figures and tables are named after what they hold: rises.<family>.<n>.median,
delta.<family>.<n>.<delta>, ...; `--figures` lists them all.

    docs/check_study.py              check; one line per mismatch, exit 1
    docs/check_study.py --print      every table as markdown, in its markers
    docs/check_study.py --update     rewrite the README's tables and named
                                     figures from the reports (the prose stays)
    docs/check_study.py --figures    every figure's name and value
    docs/check_study.py --sources    which report files each table cell came from

Exit status 0 when the README agrees, 1 on a mismatch (one line each), 2 when
a report or the README cannot be read. Standard library only.
"""
import argparse
import difflib
import math
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))

import fit_study  # noqa: E402
import study_runs as sr  # noqa: E402

BEGIN, END = "<!-- study:begin -->", "<!-- study:end -->"
TABLE_OPEN = re.compile(r"^<!-- study-table:([\w.-]+) -->$")
TABLE_CLOSE = "<!-- /study-table -->"
TAGGED = re.compile(r"(-?\d[\d,]*(?:\.\d+)?)<!-- =([\w.%^-]+?)(?::(\d))? -->")
DECIMAL = re.compile(r"(?<![\w.^])\d+\.\d+(?![\w.])")
FAMILY_ORDER = ("uniform", "clustered", "uniform-clustered", "clustered-uniform")
DEFAULT_DELTA = "0.001"
HIGH_DELTA = "0.11"
LAST_REBUILD_FROM = 10000


class Figures:
    """Named figures: a value and the decimals it is written with (None for a count or text)."""

    def __init__(self):
        self.values = {}
        self.sources = {}

    def put(self, name, value, decimals=None, sources=()):
        self.values[name] = (value, decimals)
        self.sources[name] = sorted({s for s in sources})

    def text(self, name, decimals=None):
        value, own = self.values[name]
        d = own if decimals is None else decimals
        if d is None or isinstance(value, str):
            return str(value)
        return "%.*f" % (d, value)


def family_key(f):
    return (FAMILY_ORDER.index(f) if f in FAMILY_ORDER else len(FAMILY_ORDER), f)


def cell_sources(runs):
    return {os.path.dirname(s) for r in runs for s in r["sources"]}


def interval(values):
    return sr.percentile(values, 0.025), sr.percentile(values, 0.975)


def ratio_cells(fig, prefix, runs, key="online_opt"):
    """Median and middle-95 % range of a ratio over runs, as figures and as table text."""
    values = [r[key] for r in runs]
    med = sr.median(values)
    lo, hi = interval(values)
    src = cell_sources(runs)
    fig.put(prefix + ".median", med, 3, src)
    fig.put(prefix + ".lo", lo, 3, src)
    fig.put(prefix + ".hi", hi, 3, src)
    return "%.3f" % med, "[%.3f, %.3f]" % (lo, hi)


def default_runs(runs):
    """Runs at the experiment's own delta and hand-over threshold (any scale)."""
    return [r for r in runs if r["delta"] == DEFAULT_DELTA and r["handover_free"] == sr.DEFAULT_HANDOVER]


def groups(runs, key):
    out = {}
    for r in runs:
        out.setdefault(key(r), []).append(r)
    return out


def runs_text(cell):
    """"10 x 4" for 10 instances in 4 phases each, else the count; "bounded" when any is."""
    instances = {r["instance"] for r in cell}
    scales = {r["scale"] for r in cell}
    full = len(cell) == len(instances) * len(scales)
    text = "%d x %d" % (len(instances), len(scales)) if full and len(scales) > 1 else "%d" % len(cell)
    bounded = sum(r["bounded"] for r in cell)
    return text + (", %d bounded" % bounded if bounded else "")


def table(header, align, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(align) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines


def rises_table(runs, fig):
    """Online and greedy over the optimum by family and n, over instance x phase."""
    rows = []
    cells = groups(default_runs(runs), lambda r: (r["family"], r["n"]))
    for (family, n) in sorted(cells, key=lambda k: (family_key(k[0]), k[1])):
        cell = cells[(family, n)]
        p = "rises.%s.%d" % (family, n)
        med, rng = ratio_cells(fig, p, cell)
        gmed, grng = ratio_cells(fig, p + ".greedy", cell, "greedy_opt")
        above = sum(r["online_opt"] > r["greedy_opt"] for r in cell)
        fig.put(p + ".above", above, sources=cell_sources(cell))
        fig.put(p + ".runs", len(cell), sources=cell_sources(cell))
        fig.put(p + ".phases", len({r["scale"] for r in cell}), sources=cell_sources(cell))
        rows.append([family, str(n), runs_text(cell), "**%s**" % med, rng, gmed, grng,
                     "%d of %d" % (above, len(cell))])
    plain = [r["greedy_opt"] for r in default_runs(runs) if r["family"] in ("uniform", "clustered")]
    if plain:
        fig.put("rises.greedy.min", min(plain), 2)
        fig.put("rises.greedy.max", max(plain), 2)
    return table(["family", "n", "runs (instances x phases)", "online/OPT median", "95 % of runs",
                  "greedy/OPT median", "95 % of runs", "online above greedy"],
                 ["---", "---:", "---:", "---:", "---:", "---:", "---:", "---:"], rows)


def why_table(runs, fig):
    """Final omega, the last rebuild and the phase by family and n."""
    rows = []
    base = [r for r in default_runs(runs) if r["family"] in ("uniform", "clustered")]
    cells = groups(base, lambda r: (r["family"], r["n"]))
    every_last = [0, 0]
    omega_n_all, unit_all = {}, {}
    for (family, n) in sorted(cells, key=lambda k: (family_key(k[0]), k[1])):
        cell = cells[(family, n)]
        p = "why.%s.%d" % (family, n)
        src = cell_sources(cell)
        known = [r for r in cell if r["final_omega"] is not None]
        row = [family, str(n)]
        if known:
            omega_n = [r["final_omega"] / (r["factor"] * n) for r in known]
            units = [r["final_omega"] / (10.0 * n * r["factor"]) for r in known]
            ratio = [sr.unit_over_spacing(r) for r in known]
            fig.put(p + ".omega_n.min", min(omega_n), 2, src)
            fig.put(p + ".omega_n.max", max(omega_n), 2, src)
            fig.put(p + ".unit.median", sr.median(units), 3, src)
            fig.put(p + ".unit_spacing.median", sr.median(ratio), 2, src)
            row += ["%d" % len(known), "%.2f to %.2f" % (min(omega_n), max(omega_n)), "%.3f" % sr.median(units),
                    "%.2f" % sr.median(ratio)]
            if n >= LAST_REBUILD_FROM:
                omega_n_all.setdefault(family, []).extend(omega_n)
                unit_all.setdefault(family, []).extend(units)
        else:
            row += ["0", "-", "-", "-"]
        jumps = [r for r in cell if r["largest_jump_request"] is not None and r["last_rebuild_request"] is not None]
        last = [r for r in jumps if r["largest_jump_request"] == r["last_rebuild_request"]]
        if jumps:
            fig.put(p + ".last_rebuild", len(last), sources=src)
            fig.put(p + ".last_rebuild.runs", len(jumps), sources=src)
            share = [r["largest_jump_excess"] for r in jumps if r["largest_jump_excess"] is not None]
            row.append("%d of %d" % (len(last), len(jumps)))
            if share:
                fig.put(p + ".excess_share.median", sr.median(share), 2, src)
                row.append("%.2f" % sr.median(share))
            else:
                row.append("-")
            if n >= LAST_REBUILD_FROM:
                every_last[0] += len(last)
                every_last[1] += len(jumps)
        else:
            row += ["-", "-"]
        spread = phase_spread(cell)
        if spread:
            fig.put(p + ".phase_range.median", sr.median(spread), 3, src)
            fig.put(p + ".phase_range.max", max(spread), 3, src)
            row.append("%.3f, %.3f" % (sr.median(spread), max(spread)))
        else:
            row.append("-")
        rows.append(row)
    fig.put("why.last_rebuild", every_last[0])
    fig.put("why.last_rebuild.runs", every_last[1])
    fig.put("why.last_rebuild.from", LAST_REBUILD_FROM)
    for family in omega_n_all:
        fig.put("why.%s.omega_n.min" % family, min(omega_n_all[family]), 2)
        fig.put("why.%s.omega_n.max" % family, max(omega_n_all[family]), 2)
        fig.put("why.%s.unit.min" % family, min(unit_all[family]), 2)
        fig.put("why.%s.unit.max" % family, max(unit_all[family]), 2)
    return table(["family", "n", "runs with omega", "final omega / n", "level-0 unit (median)",
                  "unit / spacing (median)", "largest rise at the last rebuild", "its share of the excess (median)",
                  "phase range of one instance (median, largest)"],
                 ["---", "---:", "---:", "---:", "---:", "---:", "---:", "---:", "---:"], rows)


def phase_spread(cell):
    """Per instance with more than one phase: the largest minus the smallest ratio over its phases."""
    by = groups(cell, lambda r: r["instance"])
    return [max(r["online_opt"] for r in v) - min(r["online_opt"] for r in v)
            for v in by.values() if len({r["scale"] for r in v}) > 1]


def delta_table(runs, fig):
    """The ratio at each delta (scale 1, default hand-over) by family and n, with the time it costs."""
    plain = [r for r in runs if r["scale"] == sr.DEFAULT_SCALE and r["handover_free"] == sr.DEFAULT_HANDOVER
             and r["family"] in ("uniform", "clustered")]
    by_delta = groups(plain, lambda r: (r["family"], r["n"]))
    deltas = sorted({r["delta"] for r in plain}, key=float)
    rows = []
    for (family, n) in sorted(by_delta, key=lambda k: (family_key(k[0]), k[1])):
        cell = by_delta[(family, n)]
        here = groups(cell, lambda r: r["delta"])
        if HIGH_DELTA not in here or DEFAULT_DELTA not in here:
            continue
        row = [family, str(n), str(len(here[DEFAULT_DELTA]))]
        for d in deltas:
            if d in here:
                p = "delta.%s.%d.%s" % (family, n, d)
                med, rng = ratio_cells(fig, p, here[d])
                row.append(med if d != HIGH_DELTA else "%s %s" % (med, rng))
            else:
                row.append("")
        times = {d: [r["time_mean_ms"] for r in here[d] if r["time_mean_ms"] is not None] for d in here}
        if times[HIGH_DELTA] and times[DEFAULT_DELTA]:
            t = sr.median(times[HIGH_DELTA]) / sr.median(times[DEFAULT_DELTA])
            fig.put("delta.%s.%d.time" % (family, n), t, 1, cell_sources(cell))
            row.append("%.1f" % t)
        else:
            row.append("-")
        rows.append(row)
    same_pairs(plain, fig)
    header = ["family", "n", "instances"] + ["delta %s" % d for d in deltas] + [
        "time per request, %s / %s" % (HIGH_DELTA, DEFAULT_DELTA)]
    for i, d in enumerate(deltas):
        if d == HIGH_DELTA:
            header[3 + i] = "delta %s (95 %% of runs)" % d
    return table(header, ["---", "---:", "---:"] + ["---:"] * (len(deltas) + 1), rows)


def same_pairs(plain, fig):
    """From 10^4 points on: (family, n, instance) runs whose cost is the same at delta 0.001 and 0.01,
    and in how many the cost agrees exactly when the final omega does."""
    by = groups([r for r in plain if r["n"] >= LAST_REBUILD_FROM and r["delta"] in (DEFAULT_DELTA, "0.01")],
                lambda r: (r["family"], r["n"], r["instance"]))
    pairs = same = iff = 0
    for v in by.values():
        d = {r["delta"]: r for r in v}
        if len(d) != 2 or d[DEFAULT_DELTA]["final_omega"] is None or d["0.01"]["final_omega"] is None:
            continue
        pairs += 1
        cost = d[DEFAULT_DELTA]["online_cost"] == d["0.01"]["online_cost"]
        omega = d[DEFAULT_DELTA]["final_omega"] == d["0.01"]["final_omega"]
        same += cost
        iff += cost == omega
    fig.put("delta.same_cost", same)
    fig.put("delta.same_cost.pairs", pairs)
    fig.put("delta.same_cost.iff_omega", iff)


def handover_table(runs, fig):
    """The ratio at each hand-over setting (delta 0.001, scale 1) over the instances a variant ran on."""
    plain = [r for r in runs if r["scale"] == sr.DEFAULT_SCALE and r["delta"] == DEFAULT_DELTA
             and r["family"] in ("uniform", "clustered")]
    settings = sorted({r["handover_free"] for r in plain}, key=handover_order)
    cells = groups(plain, lambda r: (r["family"], r["n"]))
    rows = []
    for (family, n) in sorted(cells, key=lambda k: (family_key(k[0]), k[1])):
        cell = cells[(family, n)]
        variants = {r["instance"] for r in cell if r["handover_free"] != sr.DEFAULT_HANDOVER}
        if not variants:
            continue
        used = [r for r in cell if r["instance"] in variants]
        here = groups(used, lambda r: r["handover_free"])
        row = [family, str(n), str(len(variants))]
        for s in settings:
            if s in here:
                p = "handover.%s.%d.%s" % (family, n, s)
                med, _ = ratio_cells(fig, p, here[s])
                row.append(med)
            else:
                row.append("")
        gmed, _ = ratio_cells(fig, "handover.%s.%d.greedy" % (family, n), here[sr.DEFAULT_HANDOVER], "greedy_opt")
        row.append(gmed)
        rows.append(row)
    header = ["family", "n", "instances"] + [("hand over at %s" % s) if s != sr.DEFAULT_HANDOVER
                                              else "hand over at 50 servers" for s in settings] + ["greedy"]
    return table(header, ["---", "---:", "---:"] + ["---:"] * (len(settings) + 1), rows)


def handover_order(s):
    if s.endswith("%"):
        return (1, float(s[:-1]))
    return (0, float(s))


def model_table(runs, fig):
    """The models of fit_study.py over the runs from 10^4 points on: coefficients, R^2, RMS, held-out RMS."""
    rows = []
    for family in ("all", "uniform", "clustered"):
        chosen = [r for r in fit_study.selected(runs, LAST_REBUILD_FROM) if family == "all" or r["family"] == family]
        if not chosen:
            continue
        for key, model in fit_study.MODELS.items():
            if family != "all" and key != "E":
                continue
            got = fit_study.assess(model, chosen)
            if got is None:
                continue
            coef, r2, rms, _, held = got
            p = "model.%s.%s" % (family, key)
            src = cell_sources(chosen)
            for name, c in zip("abcd", coef):
                fig.put("%s.%s" % (p, name), c, 3, src)
            fig.put(p + ".r2", r2, 2, src)
            fig.put(p + ".rms", rms, 3, src)
            fig.put(p + ".held_out", held, 3, src)
            fig.put(p + ".runs", len(chosen), sources=src)
            rows.append([family, "%s: %s" % (key, model.name.split(None, 1)[1]), str(len(chosen)),
                         " ".join("%s = %.3f" % (n, c) for n, c in zip("abcd", coef)),
                         "%.2f" % r2, "%.3f" % rms, "%.3f" % held])
    chosen = fit_study.selected(runs, LAST_REBUILD_FROM)
    for d in sorted({r["delta"] for r in chosen}, key=float):
        mine = [r for r in chosen if r["delta"] == d]
        got = fit_study.assess(fit_study.PER_DELTA["E"], mine)
        if got is None:
            continue
        coef, r2, rms, _, held = got
        p = "model.delta.%s.E" % d
        src = cell_sources(mine)
        for name, c in zip("ab", coef):
            fig.put("%s.%s" % (p, name), c, 3, src)
        fig.put(p + ".r2", r2, 2, src)
        rows.append(["delta %s" % d, "E at one delta: log2(ratio-1) = a + b log2(u/s)", str(len(mine)),
                     " ".join("%s = %.3f" % (n, c) for n, c in zip("ab", coef)), "%.2f" % r2, "%.3f" % rms,
                     "%.3f" % held])
    return table(["fitted to", "model (x = log2(unit / spacing))", "runs", "coefficients", "R^2", "residual RMS", "held-out RMS"],
                 ["---", "---", "---:", "---", "---:", "---:", "---:"], rows)



def omega_table(runs, fig):
    """Scale-1 runs of the experiment's own setting grouped by their final omega, wherever one
    (family, n) ends at more than one: how far apart the ratios of the groups lie."""
    base = [r for r in default_runs(runs) if r["scale"] == sr.DEFAULT_SCALE and r["final_omega"]
            and r["family"] in ("uniform", "clustered") and r["n"] >= LAST_REBUILD_FROM]
    cells = groups(base, lambda r: (r["family"], r["n"]))
    rows = []
    for (family, n) in sorted(cells, key=lambda k: (family_key(k[0]), k[1])):
        by_omega = groups(cells[(family, n)], lambda r: r["final_omega"])
        if len(by_omega) < 2:
            continue
        for omega in sorted(by_omega):
            cell = by_omega[omega]
            k = math.log2(omega)
            label = "2^%d" % k if k == int(k) else "%g" % omega
            p = "omega.%s.%d.%s" % (family, n, label)
            values = [r["online_opt"] for r in cell]
            src = cell_sources(cell)
            fig.put(p + ".runs", len(cell), sources=src)
            fig.put(p + ".min", min(values), 3, src)
            fig.put(p + ".max", max(values), 3, src)
            fig.put(p + ".median", sr.median(values), 3, src)
            rows.append([family, str(n), label, "%.2f" % (omega / n), str(len(cell)),
                         "%.3f" % sr.median(values), "%.3f to %.3f" % (min(values), max(values))])
    return table(["family", "n", "final omega", "final omega / n", "instances", "online/OPT median",
                  "online/OPT range"], ["---", "---:", "---:", "---:", "---:", "---:", "---:"], rows)


def summary_table(runs, fig):
    """The README's table: the experiment's own ratio by family and n, with greedy and the two
    settings under which it does not rise (delta 0.11, the last 5 % of servers handed over)."""
    rows = []
    cells = groups([r for r in default_runs(runs) if r["family"] in ("uniform", "clustered")],
                   lambda r: (r["family"], r["n"]))

    def named(name):
        return fig.text(name) if name in fig.values else "-"

    for (family, n) in sorted(cells, key=lambda k: (family_key(k[0]), k[1])):
        p = "rises.%s.%d" % (family, n)
        bounded = sum(r["bounded"] for r in cells[(family, n)])
        rows.append([family, str(n), runs_text(cells[(family, n)]),
                     "**%s** [%s, %s]" % (named(p + ".median"), named(p + ".lo"), named(p + ".hi")),
                     named(p + ".greedy.median"), named("delta.%s.%d.%s.median" % (family, n, HIGH_DELTA)),
                     named("handover.%s.%d.5%%.median" % (family, n))])
    return table(["family", "n", "runs (instances x phases)", "online/OPT median [95 % of runs]",
                  "greedy/OPT median", "online/OPT at delta %s" % HIGH_DELTA,
                  "online/OPT, last 5 % handed over"],
                 ["---", "---:", "---:", "---:", "---:", "---:", "---:"], rows)

def compute(docs):
    runs, files = sr.load(docs)
    if not runs:
        raise sr.Unreadable("no ok run in any report under %s" % docs)
    fig = Figures()
    tables = {
        "rises": rises_table(runs, fig),
        "why": why_table(runs, fig),
        "delta": delta_table(runs, fig),
        "handover": handover_table(runs, fig),
        "model": model_table(runs, fig),
    }
    tables["omega"] = omega_table(runs, fig)
    tables["summary"] = summary_table(runs, fig)
    settings = set()
    for r in runs:
        settings |= {r["delta"], r["scale"], r["handover_free"]}
        settings |= set(re.findall(r"\d+\.\d+", r["scale"] + " " + r["handover_free"]))
    return runs, files, tables, fig, settings


def render_tables(tables):
    """Every table the sections may hold, each in its markers, ready to paste."""
    blocks = ["\n".join(["<!-- study-table:%s -->" % name] + tables[name] + [TABLE_CLOSE])
              for name in sorted(tables)]
    return "\n\n".join(blocks) + "\n"


def section(readme_lines, readme):
    starts = [i for i, l in enumerate(readme_lines) if l.strip() == BEGIN]
    ends = [i for i, l in enumerate(readme_lines) if l.strip() == END]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        raise sr.Unreadable("%s: needs one %s line and one %s line after it" % (readme, BEGIN, END))
    return starts[0] + 1, ends[0]


def check(readme, readme_lines, tables, fig, settings):
    """One line per difference between the README's section and the reports."""
    problems = []
    first, last = section(readme_lines, readme)
    i = first
    while i < last:
        line = readme_lines[i].rstrip("\n")
        m = TABLE_OPEN.match(line.strip())
        if m:
            name = m.group(1)
            j = i + 1
            while j < last and readme_lines[j].strip() != TABLE_CLOSE:
                j += 1
            if j == last:
                problems.append("%s:%d: table %s has no %s" % (readme, i + 1, name, TABLE_CLOSE))
                break
            have = [l.rstrip("\n") for l in readme_lines[i + 1:j]]
            if name not in tables:
                problems.append("%s:%d: no table named %s (there are %s)" % (
                    readme, i + 1, name, ", ".join(sorted(tables))))
            else:
                problems += compare_table(readme, i + 2, name, have, tables[name])
            i = j + 1
            continue
        problems += check_prose(readme, i + 1, line, fig, settings)
        i += 1
    return problems


def compare_table(readme, line_no, name, have, want):
    """One line per row that differs: a changed row, a row the README lacks, or one the reports do not give."""
    out = []
    for op, h0, h1, w0, w1 in difflib.SequenceMatcher(None, have, want, autojunk=False).get_opcodes():
        if op == "equal":
            continue
        changed = min(h1 - h0, w1 - w0) if op == "replace" else 0
        for k in range(changed):
            out.append("%s:%d: table %s says %s; the reports give %s" % (
                readme, line_no + h0 + k, name, have[h0 + k], want[w0 + k]))
        for k in range(w0 + changed, w1):
            out.append("%s:%d: table %s lacks the row %s" % (readme, line_no + h0 + changed, name, want[k]))
        for k in range(h0 + changed, h1):
            out.append("%s:%d: table %s has a row the reports do not give: %s" % (
                readme, line_no + k, name, have[k]))
    return out


def check_prose(readme, line_no, line, fig, settings):
    out = []
    for m in TAGGED.finditer(line):
        written, name, dec = m.group(1), m.group(2), m.group(3)
        if name not in fig.values:
            out.append("%s:%d: %s names no figure %s" % (readme, line_no, written, name))
            continue
        want = fig.text(name, int(dec) if dec else None)
        if written != want:
            out.append("%s:%d: %s says %s; the reports give %s" % (readme, line_no, name, written, want))
    rest = TAGGED.sub(" ", line)
    rest = re.sub(r"`[^`]*`", " ", rest)
    rest = re.sub(r"\]\([^)]*\)", "] ", rest)
    for m in DECIMAL.finditer(rest):
        value = m.group(0)
        if value in settings or is_setting(rest, m, settings):
            continue
        out.append("%s:%d: %s is tied to no figure (write it as %s<!-- =NAME -->; --figures lists the names)" % (
            readme, line_no, value, value))
    return out


def is_setting(text, m, settings):
    """A scale or hand-over setting as written in the prose (2^0.25, 0.1 %)."""
    before = text[max(0, m.start() - 2):m.start()]
    after = text[m.end():m.end() + 2]
    if before.endswith("^") and m.group(0) in settings:
        return True
    return after.lstrip().startswith("%") and (m.group(0) + "%") in settings


def update(readme_lines, tables, fig, readme):
    """The README's lines with its section's tables and named figures recomputed."""
    first, last = section(readme_lines, readme)
    out = readme_lines[:first]
    i = first
    while i < last:
        line = readme_lines[i]
        m = TABLE_OPEN.match(line.strip())
        if m and m.group(1) in tables:
            out.append(line)
            j = i + 1
            while j < last and readme_lines[j].strip() != TABLE_CLOSE:
                j += 1
            out += [l + "\n" for l in tables[m.group(1)]]
            i = j
            continue

        def figure(t):
            name, dec = t.group(2), t.group(3)
            if name not in fig.values:
                return t.group(0)
            return "%s<!-- =%s%s -->" % (fig.text(name, int(dec) if dec else None), name, ":" + dec if dec else "")

        out.append(TAGGED.sub(figure, line))
        i += 1
    return out + readme_lines[last:]


def write_whole(path, lines):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.writelines(lines)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", default=HERE, help="the folder with excess/ and growth/ (default: this one)")
    parser.add_argument("--readme", action="append",
                        help="a page with a study section, repeatable (default: README.md and docs/excess_study.md)")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--print", action="store_true", help="write every table in its markers")
    what.add_argument("--update", action="store_true", help="rewrite the pages' tables and named figures")
    what.add_argument("--figures", action="store_true", help="list every figure")
    what.add_argument("--sources", action="store_true", help="list the report files behind each figure")
    args = parser.parse_args()
    pages = args.readme or [os.path.join(HERE, "..", "README.md"), os.path.join(HERE, "excess_study.md")]
    try:
        runs, files, tables, fig, settings = compute(args.docs)
    except sr.Unreadable as e:
        print("check_study.py: %s" % e, file=sys.stderr)
        return 2
    if args.print:
        sys.stdout.write(render_tables(tables))
        return 0
    if args.figures or args.sources:
        for name in sorted(fig.values):
            extra = "  " + ", ".join(fig.sources[name]) if args.sources else ""
            print("%-48s %s%s" % (name, fig.text(name), extra))
        if args.sources:
            print("%d runs from %d files: %s" % (len(runs), len(files), ", ".join(files)))
        return 0
    problems = []
    for path in pages:
        page = os.path.relpath(path)
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.readlines()
            if args.update:
                write_whole(path, update(lines, tables, fig, page))
                with open(path, encoding="utf-8") as f:
                    lines = f.readlines()
            problems += check(page, lines, tables, fig, settings)
        except (OSError, UnicodeDecodeError) as e:
            print("check_study.py: %s: %s" % (page, e), file=sys.stderr)
            return 2
        except sr.Unreadable as e:
            print("check_study.py: %s" % e, file=sys.stderr)
            return 2
    names = " and ".join(os.path.relpath(p) for p in pages)
    for p in problems:
        print(p)
    if problems:
        print("check_study.py: %d mismatch%s between %s and the reports (docs/check_study.py --update rewrites the tables "
              "and figures from the reports)" % (len(problems), "es" if len(problems) > 1 else "", names))
        return 1
    print("check_study.py: %s agree%s with %d runs from %d report files" % (
        names, "" if len(pages) > 1 else "s", len(runs), len(files)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
