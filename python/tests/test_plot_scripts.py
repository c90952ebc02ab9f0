# The plotting scripts on damaged side files: one line naming the file, never
# a traceback; what can still be drawn is drawn.
import argparse
import math
import subprocess
import sys

import pytest

from conftest import ROOT

SCRIPTS = ROOT / "scripts"
RESULT_HEADER = ("n,cost,run_time,time_computing_distances,time_find_admissible,time_dual_updates,"
                 "time_update_matching\n")


def run_script(name, *args):
    return subprocess.run([sys.executable, str(SCRIPTS / name), *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def result_text(rows=40):
    return RESULT_HEADER + "".join(f"{k},{0.5 * k},{0.01 + (k % 7) * 0.001},0,0,0,0\n"
                                   for k in range(1, rows + 1))


@pytest.fixture
def results(tmp_path):
    """Two result files with good events files beside them."""
    for i in (1, 2):
        (tmp_path / f"{i}_LX_0.001000_Real_Eu_2dim.csv").write_text(result_text())
        (tmp_path / f"{i}_LX_0.001000_Real_Eu_2dim.events").write_text("event,request\nrebuild,5\nhandover,30\n")
    return tmp_path


# (case, how the events file of instance 2 is damaged)
GARBAGE_EVENTS = [
    ("binary", lambda p: p.write_bytes(b"\x00\xff\xfe\x81garbage\n\x00")),
    ("no header", lambda p: p.write_text("rebuild,5\nhandover,30\n")),
    ("request not a number", lambda p: p.write_text("event,request\nrebuild,five\n")),
    ("missing field", lambda p: p.write_text("event,request\nrebuild\n")),
    ("empty", lambda p: p.write_text("")),
    ("a folder", lambda p: p.mkdir()),
    ("a dangling link", lambda p: p.symlink_to(p.parent / "nowhere")),
]


@pytest.mark.parametrize("case,damage", GARBAGE_EVENTS, ids=[c[0] for c in GARBAGE_EVENTS])
def test_plot_results_draws_without_the_marks_of_a_garbage_events_file(results, case, damage):
    events = results / "2_LX_0.001000_Real_Eu_2dim.events"
    events.unlink()
    damage(events)
    out = results / "plot.png"
    done = run_script("plot_results.py", results, "--out", out)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"plot_results.py: {events}: "), done.stderr
    assert lines[0].endswith("its rebuilds are not marked"), done.stderr
    assert out.stat().st_size > 10000


def test_plot_results_with_good_events_files_says_nothing(results):
    done = run_script("plot_results.py", results, "--out", results / "plot.png")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert (results / "plot.png").stat().st_size > 10000


def test_plot_results_reads_the_events_files_with_omega(results):
    # The form with omega, a variant label and the end line: the rebuild and
    # hand-over marks are read as from the two-column form, nothing else.
    for i in (1, 2):
        (results / f"{i}_LX_0.001000_Real_Eu_2dim.events").write_text(
            "event,request,omega\nvariant: scale=2^0.25 (1.189207115002721),,\n"
            "rebuild,5,256\nhandover,30,256\nend,40,256\n")
    done = run_script("plot_results.py", results, "--out", results / "plot.png")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert (results / "plot.png").stat().st_size > 10000
    sys.path.insert(0, str(SCRIPTS))
    try:
        import plot_results
        events = str(results / "1_LX_0.001000_Real_Eu_2dim.events")
        assert plot_results.read_events(events) == ([5], 30)
        # --costs-only lists each rebuild's omega and the final one.
        assert plot_results.read_omegas(events) == ({5: 256.0}, 256.0)
        assert plot_results.power_of_two(4194304.0) == "2^22" and plot_results.power_of_two(3.0) == "3"
        (results / "two.events").write_text("event,request\nrebuild,5\n")
        assert plot_results.read_omegas(str(results / "two.events")) == ({}, None)
    finally:
        sys.path.remove(str(SCRIPTS))


# (case, result file text, expected reason)
GARBAGE_RESULTS = [
    ("no cost column", "n,run_time\n1,0.5\n", "no column 'cost' in the header"),
    ("cut mid-line", result_text(5) + "6,3.0", "line 7: 2 fields, the header has 7"),
    ("not a number", result_text(2) + "3,x,0.1,0,0,0,0\n", "line 4: cost is not a number: 'x'"),
    ("binary", "\udcff", "codec can't decode"),
]


@pytest.mark.parametrize("case,text,reason", GARBAGE_RESULTS, ids=[c[0] for c in GARBAGE_RESULTS])
def test_plot_results_refuses_a_garbage_result_file_in_one_line(results, case, text, reason):
    result = results / "2_LX_0.001000_Real_Eu_2dim.csv"
    result.write_bytes(text.encode("utf-8", "surrogateescape"))
    out = results / "plot.png"
    done = run_script("plot_results.py", results, "--out", out)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"plot_results.py: {result}: "), done.stderr
    assert reason in lines[0], done.stderr
    assert not out.exists()


def test_plot_compare_refuses_garbage_tables_in_one_line(tmp_path):
    table, prefix = tmp_path / "compare.csv", tmp_path / "compare_prefix.csv"
    table.write_text("instance,online_cost,optimum,greedy_cost,online_ratio,greedy_ratio\n1,2,1,3,2.0,3.0\n")
    prefix.write_text("instance,k,online_cost,greedy_cost,prefix_optimum\n1,10,2.0,3.0,1.0\n")
    out = tmp_path / "compare.png"
    assert run_script("plot_compare.py", "--table", table, "--prefix", prefix, "--out", out).returncode == 0
    assert out.stat().st_size > 10000
    out.unlink()
    for path, text in [(table, "instance,online_ratio\n1,2.0\n"), (prefix, "\x00\x01 nothing of the kind\n")]:
        good = path.read_text()
        path.write_text(text)
        done = run_script("plot_compare.py", "--table", table, "--prefix", prefix, "--out", out)
        assert done.returncode == 1
        lines = done.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"plot_compare.py: {path}: "), done.stderr
        assert not out.exists()
        path.write_text(good)


def test_plot_compare_title_names_the_folder_n_delta_and_family(tmp_path):
    sys.path.insert(0, str(SCRIPTS))
    try:
        import plot_compare
    finally:
        sys.path.remove(str(SCRIPTS))
    table = tmp_path / "compare.csv"
    for i in (1, 2):
        (tmp_path / f"{i}_LX_0.010000_Real_Eu_2dim.csv").write_text(result_text())
    (tmp_path / "7_LX_0.500000_Real_Eu_2dim.csv").write_text(result_text())  # not an instance of the table
    prefix = [("1", 30, 1.0, 1.0, 1.0), ("1", 300, 1.0, 1.0, 1.0), ("2", 300, 1.0, 1.0, 1.0)]
    args = argparse.Namespace(table=str(table), n=None, delta=None, family=None)
    title = plot_compare.describe(args, ["1", "2"], prefix)
    assert f"{tmp_path}, 2 instances, n = 300 requests, delta = 0.01, points: not recorded" in title, title
    args = argparse.Namespace(table=str(table), n=500, delta="0.001", family="uniform")
    assert "n = 500 requests, delta = 0.001, points: uniform" in plot_compare.describe(args, ["1", "2"], prefix)


def import_script(name):
    sys.path.insert(0, str(SCRIPTS))
    try:
        return __import__(name)
    finally:
        sys.path.remove(str(SCRIPTS))


def inside(box, x, y, margin=0.0):
    return box.x0 - margin <= x <= box.x1 + margin and box.y0 - margin <= y <= box.y1 + margin


def test_plot_results_zoom_legend_and_time_labels_hide_nothing(tmp_path):
    """The run's slowest request is a late rebuild, the top right corner of the
    zoom, where a legend in the data would cover it; every value label of the
    distribution row, the last instance's lowest included, lies inside its panel."""
    plot_results = import_script("plot_results")
    files = []
    for i in range(1, 11):
        rows = [f"{k},{0.5 * k},{(0.001 if k == 39 else 0.01 + (k % 7) * 0.001) if k != 38 else 400.0},0,0,0,0\n"
                for k in range(1, 41)]
        result = tmp_path / f"{i}_LX_0.001000_Real_Eu_2dim.csv"
        result.write_text(RESULT_HEADER + "".join(rows))
        (tmp_path / f"{i}_LX_0.001000_Real_Eu_2dim.events").write_text("event,request\nrebuild,38\nhandover,30\n")
        files.append((i, "0.001000", str(result)))
    args = argparse.Namespace(parallel=10, machine="", zoom_before=100, out=None)
    fig = plot_results.draw(files, args)
    fig.canvas.draw()
    zoom_time, dist = fig.axes[3], fig.axes[4]
    legend = zoom_time.get_legend().get_window_extent()
    marks = [zoom_time.transData.transform(xy) for line in zoom_time.get_lines() if line.get_marker() == "v"
             for xy in line.get_xydata()]
    assert len(marks) == 10
    assert not any(inside(legend, x, y, margin=4) for x, y in marks), "the legend covers a rebuild"
    panel = dist.get_window_extent()
    labels = [t for t in dist.texts if t.get_text()]
    assert len(labels) == 30
    for text in labels:
        box = text.get_window_extent()
        assert panel.x0 <= box.x0 and box.x1 <= panel.x1 and panel.y0 <= box.y0 and box.y1 <= panel.y1, \
            "label %r leaves its panel" % text.get_text()


def test_plot_compare_shows_the_spread_and_joins_no_checkpoints(tmp_path):
    """Ratios of 1.10 to 1.17 fill a good part of their panel (a scale from 0
    would squeeze them into a few pixels), and the prefix checkpoints are dots:
    a line between two of them would draw values that were never measured."""
    plot_compare = import_script("plot_compare")
    instances = [str(i) for i in range(1, 6)]
    online, greedy = [1.10, 1.12, 1.14, 1.15, 1.17], [1.63, 1.66, 1.68, 1.70, 1.73]
    prefix = [(i, k, 1.0 + k / 1e5, 1.1 + k / 1e4, 1.0) for i in instances for k in (100, 250, 500, 1000)]
    args = argparse.Namespace(table=str(tmp_path / "compare.csv"), n=1000, delta="0.001", family="uniform")
    fig = plot_compare.draw(args, instances, online, greedy, prefix)
    greedy_panel, online_panel, prefix_panel = fig.axes
    for panel, values in ((online_panel, online), (greedy_panel, greedy)):
        low, high = panel.get_ylim()
        assert (max(values) - min(values)) / (high - low) > 0.5, panel.get_title()
        assert "%.3f to %.3f" % (min(values), max(values)) in panel.get_title()
    joined = [line for line in prefix_panel.get_lines() if len(line.get_xdata()) > 1
              and line.get_linestyle() not in ("None", "")]
    assert joined == []


SWEEP_HEAD = "family,n,delta,instances,online_opt_mean,greedy_opt_mean,online_opt_ci_low,online_opt_ci_high\n"
RUNS_HEAD = "family,n,delta,instance,seed,point_file,status,online_opt\n"


def sweep_rows(tmp_path, table, runs):
    plot_sweep = import_script("plot_sweep")
    (tmp_path / "sweep.csv").write_text(SWEEP_HEAD + table)
    (tmp_path / "runs.csv").write_text(RUNS_HEAD + runs)
    return plot_sweep, plot_sweep.read_table(tmp_path / "sweep.csv"), plot_sweep.read_runs(tmp_path / "runs.csv")


def test_plot_sweep_own_files_are_named_slots_not_a_series(tmp_path):
    """Own files of sizes 1795, 2091 and 5000: each point stands over the tick
    of its own file, the ticks name the files and do not overlap, nothing joins
    two files, the title is not cut, and a panel spanning 0.0006 says so."""
    sizes = {"harbour.csv": 1795, "station.csv": 2091, "market.csv": 5000}
    table = "".join(f"city,{n},{d},1,{1.1 + n / 1e5},1.6,,\n" for n in sizes.values() for d in ("0.001", "0.01"))
    table += "".join(f"box,{n},0.001,1,{1.0008 + n / 1e8},1.0006,,\n" for n in (1000, 2000))
    runs = "".join(f"city,{n},{d},{i},,inputs/city/{name},ok,1.1\n"
                   for i, (name, n) in enumerate(sizes.items(), 1) for d in ("0.001", "0.01"))
    runs += "box,1000,0.001,4,,inputs/box/small.csv,ok,1.0008\nbox,2000,0.001,5,,inputs/box/large.csv,ok,1.0008\n"
    plot_sweep, rows, runs = sweep_rows(tmp_path, table, runs)
    fig = plot_sweep.draw(rows, runs, instances=False)
    fig.canvas.draw()
    city, box = fig.axes[0], fig.axes[1]
    assert "spans only 0.0" in box.get_title() and "spans" not in city.get_title()
    ticks = city.get_xticks()
    labels = [t.get_text() for t in city.get_xticklabels()]
    assert labels == [f"n = {n}\n{name}" for name, n in sorted(sizes.items(), key=lambda kv: kv[1])]
    extents = [t.get_window_extent() for t in city.get_xticklabels()]
    assert all(a.x1 < b.x0 for a, b in zip(extents, extents[1:])), "tick labels overlap"
    for line in city.get_lines():
        xs = line.get_xdata()
        if len(xs) > 1:
            assert line.get_linestyle() in ("None", ""), "a line joins two own files"
        for x in xs:  # every point next to its own tick
            assert min(abs(x - t) for t in ticks) < 0.5
    title = fig.texts[0].get_window_extent()
    figure = fig.bbox
    assert figure.x0 <= title.x0 and title.x1 <= figure.x1, "the title is cut"


def test_plot_sweep_offsets_stay_next_to_their_own_n(tmp_path):
    """Generated sizes close together (1795 and 2091): the deltas' and greedy's
    sideways offsets keep every point nearer its own n than the next one."""
    table = "".join(f"uniform,{n},{d},10,1.15,1.6,1.1,1.2\n" for n in (1000, 1795, 2091, 100000)
                    for d in ("0.001", "0.01", "0.1"))
    runs = "".join(f"uniform,{n},0.001,1,1,points/u_{n}.csv,ok,1.15\n" for n in (1000, 1795, 2091, 100000))
    plot_sweep, rows, runs = sweep_rows(tmp_path, table, runs)
    fig = plot_sweep.draw(rows, runs, instances=False)
    ax = fig.axes[0]
    import math
    sizes = [1000, 1795, 2091, 100000]
    for line in ax.get_lines():
        for x, n in zip(line.get_xdata(), sizes):
            nearest = min(sizes, key=lambda m: abs(math.log(x / m)))
            assert nearest == n, (x, n)


def test_plot_results_costs_only_centres_the_last_rebuild_and_numbers_every_one(tmp_path):
    """A long run's decisive jump a few requests before the end: the last
    panel shows it away from both edges, with the hand-over; every rebuild is
    listed with its number, and the optimum and greedy are drawn."""
    plot_results = import_script("plot_results")
    result = tmp_path / "1_LX_0.001000_Real_Eu_2dim.csv"
    result.write_text(result_text(2000))
    (tmp_path / "1_LX_0.001000_Real_Eu_2dim.events").write_text(
        "event,request\nrebuild,2\nrebuild,3\nrebuild,900\nrebuild,1978\nhandover,1990\n")
    greedy = tmp_path / "greedy.csv"
    greedy.write_text(result_text(2000))
    args = argparse.Namespace(zoom_before=500, optimum=700.0, greedy=str(greedy))
    fig = plot_results.draw_costs([(1, "0.001000", str(result))], args)
    last = fig.axes[-1]
    low, high = last.get_xlim()
    assert 0.2 < (1978 - low) / (high - low) < 0.8
    assert low < 1990 < high
    assert "4 rebuilds, at requests 1: 2, 2: 3, 3: 900, 4: 1,978" in fig.texts[0].get_text()
    assert [t.get_text() for t in last.texts if t.get_text().isdigit()] == ["4"]
    labels = [line.get_label() for line in fig.axes[0].get_lines()]
    assert any(label.startswith("offline optimum") for label in labels)
    assert any(label.startswith("greedy") for label in labels)


def runs_csv_text(rows):
    header = "family,n,delta,instance,status,online_opt,final_omega,scale\n"
    return header + "".join(",".join(map(str, r + (("1",) if len(r) == 7 else ()))) + "\n" for r in rows)


def test_fit_ratio_recovers_a_line_and_tests_it_on_held_out_instances(tmp_path):
    # ratio = 1.1 + 0.25 * log2(omega / n) exactly, plus a failed run and a
    # missing one, which are left out.
    rows = []
    for n, omega in ((1000, 2048), (10000, 32768), (100000, 262144), (1000, 8192)):
        for inst in (1, 2):
            rows.append(("uniform", n, 0.001, inst, "ok", 1.1 + 0.25 * math.log2(omega / n), omega))
    # A scaled run measures omega in scaled units: omega 2^0.5 times larger
    # at scale 2^0.5 is the same point on the line.
    rows.append(("uniform", 1000, 0.001, 1, "ok", 1.1 + 0.25 * math.log2(4096 / 1000), 4096 * 2 ** 0.5, "2^0.5"))
    rows.append(("uniform", 1000, 0.001, 3, "failed", "", ""))
    rows.append(("uniform", 1000, 0.001, 4, "missing", "", ""))
    path = tmp_path / "runs.csv"
    path.write_text(runs_csv_text(rows))
    again = tmp_path / "again.csv"  # the same runs in a second file count once
    again.write_text(runs_csv_text(rows[:1]))
    done = run_script("fit_ratio.py", path, again, "--residuals", "--holdout")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].endswith("; 9 runs (1 repeated rows left out)"), lines[0]
    fit_all = next(line for line in lines if line.startswith("all "))
    assert "runs    9" in fit_all and "a   1.1000" in fit_all and "b   0.2500" in fit_all, fit_all
    assert "R^2  1.000" in fit_all
    test = next(line for line in lines if line.startswith("test on even"))
    assert "rms 0.0000" in test, test
    residuals = [line for line in lines if line.startswith("uniform ") and " runs " not in line]
    assert len(residuals) == 9, residuals
    assert all(line.split()[7] in ("+0.0000", "-0.0000") for line in residuals), residuals
    assert sum(line.endswith("scale=2^0.5") for line in residuals) == 1


@pytest.mark.parametrize("text, reason", [
    ("family,n,instance,status,online_opt\nuniform,10,1,ok,1.2\n", "no column final_omega"),
    ("family,n,instance,status,online_opt,final_omega\nuniform,10,1,ok,x,16\n", "line 2"),
    ("family,n,instance,status,online_opt,final_omega\nuniform,10,1,failed,,\n", "no run with status ok"),
])
def test_fit_ratio_refuses_unusable_files_in_one_line(tmp_path, text, reason):
    path = tmp_path / "runs.csv"
    path.write_text(text)
    done = run_script("fit_ratio.py", path)
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1 and reason in done.stderr, done.stderr


def test_plot_sweep_draws_each_research_variant_as_a_setting_of_its_own(tmp_path):
    # Two rows of one family, n and delta that differ in their scale: two
    # lines, not a repeated row.
    table = tmp_path / "sweep.csv"
    table.write_text("family,n,delta,instances,online_opt_mean,greedy_opt_mean,scale,handover_free\n"
                     "uniform,1000,0.001,2,1.18,1.5,1,50\nuniform,1000,0.001,2,1.17,1.5,2^0.5,50\n"
                     "uniform,3162,0.001,2,1.14,1.6,1,50\nuniform,3162,0.001,2,1.15,1.6,2^0.5,50\n")
    runs = tmp_path / "runs.csv"
    runs.write_text("family,n,delta,instance,seed,status,scale,handover_free\n" + "".join(
        "uniform,%d,0.001,%d,1,ok,%s,50\n" % (n, i, s) for n in (1000, 3162) for i in (1, 2) for s in ("1", "2^0.5")))
    out = tmp_path / "sweep.png"
    done = run_script("plot_sweep.py", "--table", table, "--runs", runs, "--out", out)
    assert done.returncode == 0, done.stderr
    assert out.stat().st_size > 10000


def study_docs(tmp_path, ratio):
    """A docs folder with one report: uniform and clustered runs at two deltas
    and two scales whose online/OPT is ratio(x, delta), x = log2(level-0 unit
    / spacing) in the point file's units."""
    sys.path.insert(0, str(SCRIPTS))
    import study_runs
    header = ("family,n,delta,instance,seed,point_file,status,online_cost,optimum,greedy_cost,online_opt,greedy_opt,"
              "scale,handover_free,final_omega\n")
    lines = []
    for family in ("uniform", "clustered"):
        for n in (10000, 31623, 100000):
            for delta in (0.001, 0.01):
                for inst in (1, 2, 3, 4):
                    for scale, factor in (("1", 1.0), ("2^0.5", 2 ** 0.5)):
                        omega = 2.0 ** (14 + inst + (n > 20000) + (n > 50000) + (family == "clustered"))
                        # A scaled run measures omega in scaled units: the same x.
                        unit = omega / (10 * n)
                        x = math.log2(unit / study_runs.spacing(family, n))
                        r = ratio(x, delta)
                        lines.append("%s,%d,%s,%d,1,points/%s_%d_%d.csv,ok,%r,100.0,150.0,%r,1.5,%s,50,%r\n" % (
                            family, n, delta, inst, family, n, inst, 100.0 * r * factor, r, scale, omega * factor))
    folder = tmp_path / "docs" / "excess" / "plan"
    folder.mkdir(parents=True)
    (folder / "runs.csv").write_text(header + "".join(lines))
    return tmp_path / "docs"


def test_fit_study_recovers_a_power_of_the_unit_over_the_spacing(tmp_path):
    docs = study_docs(tmp_path, lambda x, d: 1 + 2 ** (-3 + 0.8 * x + 0.1 * math.log2(d)))
    done = run_script("fit_study.py", "--docs", docs)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    model = lines.index(next(line for line in lines if line.startswith("E ")))
    fit_all = lines[model + 1]
    assert "runs   96" in fit_all and "a  -3.0000 b  +0.8000 c  +0.1000" in fit_all, fit_all
    assert "R^2  1.000" in fit_all and "held-out rms 0.0000" in fit_all, fit_all
    assert "residuals of model E" in done.stdout


def test_plot_study_draws_from_reports_and_refuses_an_uneven_record(tmp_path):
    docs = study_docs(tmp_path, lambda x, d: 1.1 + 0.1 * x)
    for what in ("ratio", "model"):
        out = tmp_path / (what + ".png")
        done = run_script("plot_study.py", "--docs", docs, what, "--out", out)
        assert done.returncode == 0, done.stderr
        assert out.stat().st_size > 10000
    result, greedy, meta = tmp_path / "r.csv", tmp_path / "g.csv", tmp_path / "r.meta"
    result.write_text(result_text(400))
    greedy.write_text(result_text(400))
    meta.write_text("status=ok\nrebuild_requests=2,40,390\nrebuild_omegas=2,4,8\nfinal_omega=8\nhandover=350\n")
    out = tmp_path / "curve.png"
    done = run_script("plot_study.py", "--docs", docs, "curve", result, meta, greedy, "--optimum", "150",
                      "--out", out)
    assert done.returncode == 0, done.stderr
    assert out.stat().st_size > 10000
    meta.write_text("status=ok\nrebuild_requests=2,40,390\nrebuild_omegas=2,4\n")
    done = run_script("plot_study.py", "--docs", docs, "curve", result, meta, greedy, "--out", tmp_path / "bad.png")
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1 and str(meta) in done.stderr, done.stderr
    assert not (tmp_path / "bad.png").exists()
