#!/usr/bin/python3
"""Checks the README's study section against the reports it comes from.

Reads every report under docs/ (docs/excess/*/runs.csv, docs/growth/*/runs.csv
and one folder deeper), counts each run once (a run is its family, n,
delta, instance, seed, scale and hand-over setting; repeated rows must agree
on the costs), and computes the section's tables and figures from them.
A report folder added later is read without any change here, and a new
size, delta or setting becomes new rows and figures.

The section lies between <!-- study:begin --> and <!-- study:end --> in
README.md. In it:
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
    docs/check_study.py --print      the section as markdown: tables and a
                                     draft of the prose with every figure named
    docs/check_study.py --update     rewrite the README's tables and named
                                     figures from the reports (the prose stays)
    docs/check_study.py --figures    every figure's name and value
    docs/check_study.py --sources    which report files each table cell came from

Exit status 0 when the README agrees, 1 on a mismatch (one line each), 2 when
a report or the README cannot be read. Standard library only.
"""
import argparse
import difflib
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
    settings = set()
    for r in runs:
        settings |= {r["delta"], r["scale"], r["handover_free"]}
        settings |= set(re.findall(r"\d+\.\d+", r["scale"] + " " + r["handover_free"]))
    return runs, files, tables, fig, settings


# The draft of the section: {=name} or {=name:2} is a named figure, {table:NAME} a table block.
DRAFT = """\
### Why online/OPT rises with n

How far from optimal the online matcher ends from 1000 to 10^6 points is
[docs/growth.md](docs/growth.md); why, is the study of
[docs/excess_study.md](docs/excess_study.md) (reports in `docs/excess/`
and `docs/growth/`). It ran the matcher on the same instances with other
deltas, other phases of its omega ladder (every coordinate
scaled by 2^0.25, 2^0.5 and 2^0.75) and other hand-over thresholds.
Medians are over instance x phase where the phase plan covers the size
(the runs column says how many), over the instances elsewhere; the
interval is where the middle 95 % of those runs fall. Every number here is
recomputed from the reports by `docs/check_study.py`, which a test runs.

**What rises.** At delta 0.001 the uniform median stays between
{=rises.uniform.10000.median:2} and {=rises.uniform.3162.median:2} from
3162 to 31623 points, then rises: {=rises.uniform.100000.median:2} at 10^5,
{=rises.uniform.316228.median:2} at 316228 and
{=rises.uniform.1000000.median:2} at 10^6 (one phase, {=rises.uniform.1000000.runs}
instances, of which {=rises.uniform.1000000.above} end above greedy). The ranges at 10^5
and 316228 overlap ([{=rises.uniform.100000.lo:2},
{=rises.uniform.100000.hi:2}] and [{=rises.uniform.316228.lo:2},
{=rises.uniform.316228.hi:2}]). The clustered median grows at every size,
from {=rises.clustered.1000.median:2} at 1000 to
{=rises.clustered.100000.median:2} at 10^5 and
{=rises.clustered.316228.median:2} at 316228; it ends above greedy in
{=rises.clustered.10000.above} of {=rises.clustered.10000.runs} runs at
10^4 and in every run from 10^5 on. Greedy lies between
{=rises.greedy.min:2} and {=rises.greedy.max:2} throughout. With servers
and requests from different distributions the ratio falls towards 1
({=rises.uniform-clustered.31623.median:3} and
{=rises.clustered-uniform.31623.median:3} at 31623).

{table:rises}

**Why.** From {=why.last_rebuild.from} points on, the largest one-request
rise of the cost is the last rebuild in {=why.last_rebuild} of
{=why.last_rebuild.runs} runs; it re-inserts every request at level 0 under
the final omega, and it accounts for about half of the run's excess over
the optimum (medians {=why.uniform.100000.excess_share.median:2} uniform and
{=why.clustered.100000.excess_share.median:2} clustered at 10^5). The final
omega grows like n (final omega / n between {=why.uniform.omega_n.min:1} and
{=why.uniform.omega_n.max:1} uniform, {=why.clustered.omega_n.min:1} and
{=why.clustered.omega_n.max:1} clustered, from 10^4 on), so the level-0 grid
unit, omega / (10 n) coordinate units, stays at {=why.uniform.unit.min:2}
to {=why.uniform.unit.max:2} (uniform) and {=why.clustered.unit.min:2} to
{=why.clustered.unit.max:2} (clustered) while the point spacing shrinks
like 1/sqrt(n): at 10^5 one unit spans
{=why.uniform.100000.unit_spacing.median:1} uniform and
{=why.clustered.100000.unit_spacing.median:1} clustered point spacings
(the mean distance from a request to its nearest server). Where the
ladder's last step falls, its phase, moves one instance's ratio at 10^5 by
{=why.uniform.100000.phase_range.median:2} (uniform) and
{=why.clustered.100000.phase_range.median:2} (clustered), medians over the
instances, and at 316228 by {=why.uniform.316228.phase_range.median:2} and
{=why.clustered.316228.phase_range.median:2}.

{table:why}

**Where it does not rise.** At delta 0.11 the uniform median falls with n,
from {=delta.uniform.1000.0.11.median:2} at 1000 to
{=delta.uniform.100000.0.11.median:2} at 10^5, and the clustered one stays
at {=delta.clustered.100000.0.11.median:2} at 10^5, below greedy, at
{=delta.uniform.100000.time:1} (uniform) and
{=delta.clustered.100000.time:1} (clustered) times the time per request
at 10^5 (medians of wall-clock times on a shared machine). Between delta
0.001 and 0.01, {=delta.same_cost} of {=delta.same_cost.pairs} runs from
10^4 points on end at the same cost; in {=delta.same_cost.iff_omega} of the
{=delta.same_cost.pairs} the cost agrees exactly when the final omega does.

{table:delta}

Handing the last 5 % of the servers to the residual-graph matcher,
instead of the last 50, keeps clustered points at
{=handover.clustered.10000.5%.median:2} at 10^4 and
{=handover.clustered.31623.5%.median:2} at 31623 (greedy
{=handover.clustered.31623.greedy.median:2}), while uniform points get
worse ({=handover.uniform.31623.50.median:2} to
{=handover.uniform.31623.5%.median:2} at 31623). The medians are over the
instances the variants ran on.

{table:handover}

**A model.** The ratio follows the level-0 unit over the point spacing
better than the final omega alone: from 10^4 points on, over every delta
and phase, online/OPT = 1 + 2^(a + b x + c log2 delta) with
x = log2(unit / spacing) gives R^2 {=model.all.E.r2} and a residual RMS of
{=model.all.E.held_out:2} on the even instances when fitted to the odd ones
(the final omega alone: R^2 {=model.all.A.r2}). The excess grows like
(unit / spacing)^{=model.clustered.E.b:2} on clustered points (R^2
{=model.clustered.E.r2}) and like (unit / spacing)^{=model.uniform.E.b:2}
on uniform ones. Delta changes the slope rather than the level: fitted
at one delta, the exponent is {=model.delta.0.001.E.b:2} at delta 0.001,
{=model.delta.0.03.E.b:2} at 0.03 and {=model.delta.0.11.E.b:2} at 0.11,
where the ratio no longer follows the unit. The model underestimates the largest clustered runs (316228 points):
their excess grows faster still. Fits and residuals:
`docs/excess/study_fit.txt` (`scripts/fit_study.py --from 10000`).

{table:model}

![online/OPT against n per family: medians and the middle 95 % of runs at delta 0.001, delta 0.11 and with 5 % handed over, and greedy](docs/excess/study_ratio.png)

![online/OPT of every run against log2(level-0 unit / point spacing), coloured by family and delta, with the fit](docs/excess/study_model.png)

![one clustered run of 10^5 points: online and greedy cost after every request, the optimum, and each rebuild with its omega](docs/excess/study_curve_clustered_100000.png)

The pictures are drawn by `scripts/plot_study.py` from the same reports
(the cost curve from one run's result, record and greedy files; the
uniform one is `docs/excess/study_curve_uniform_100000.png`).
"""


def render_draft(tables, fig):
    def figure(m):
        name, dec = m.group(1), m.group(2)
        if name not in fig.values:
            return "?<!-- =%s -->" % name
        text = fig.text(name, int(dec) if dec else None)
        return "%s<!-- =%s%s -->" % (text, name, ":" + dec if dec else "")

    def block(m):
        name = m.group(1)
        return "\n".join(["<!-- study-table:%s -->" % name] + tables[name] + [TABLE_CLOSE])

    text = re.sub(r"\{=([\w.%^-]+?)(?::(\d))?\}", figure, DRAFT)
    text = re.sub(r"\{table:(\w+)\}", block, text)
    return "%s\n%s%s\n" % (BEGIN, text, END)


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
    parser.add_argument("--readme", default=os.path.join(HERE, "..", "README.md"))
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--print", action="store_true", help="write the section's markdown")
    what.add_argument("--update", action="store_true", help="rewrite the README's tables and named figures")
    what.add_argument("--figures", action="store_true", help="list every figure")
    what.add_argument("--sources", action="store_true", help="list the report files behind each figure")
    args = parser.parse_args()
    readme = os.path.relpath(args.readme)
    try:
        runs, files, tables, fig, settings = compute(args.docs)
    except sr.Unreadable as e:
        print("check_study.py: %s" % e, file=sys.stderr)
        return 2
    if args.print:
        sys.stdout.write(render_draft(tables, fig))
        return 0
    if args.figures or args.sources:
        for name in sorted(fig.values):
            extra = "  " + ", ".join(fig.sources[name]) if args.sources else ""
            print("%-48s %s%s" % (name, fig.text(name), extra))
        if args.sources:
            print("%d runs from %d files: %s" % (len(runs), len(files), ", ".join(files)))
        return 0
    try:
        with open(args.readme, encoding="utf-8") as f:
            lines = f.readlines()
        if args.update:
            write_whole(args.readme, update(lines, tables, fig, readme))
            with open(args.readme, encoding="utf-8") as f:
                lines = f.readlines()
        problems = check(readme, lines, tables, fig, settings)
    except (OSError, UnicodeDecodeError) as e:
        print("check_study.py: %s: %s" % (readme, e), file=sys.stderr)
        return 2
    except sr.Unreadable as e:
        print("check_study.py: %s" % e, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print("check_study.py: %d mismatch%s between %s and the reports (docs/check_study.py --print gives the "
              "section as the reports have it)" % (len(problems), "es" if len(problems) > 1 else "", readme))
        return 1
    print("check_study.py: %s agrees with %d runs from %d report files" % (readme, len(runs), len(files)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
