// What a sweep folder keeps of the user's: own file names of any bytes, a
// hand-written plan file, records that name their task, copies gone
// missing, a folder moved away, an edited plan, stopped runs, a failed
// Slurm submission beside another command on the same folder; own files as
// a study of their own, and the warnings of their runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sweep/slurm.h"
#include "sweep/sweep.h"
#include "support/lx_cli.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::put;
using test_support::read_file;
using test_support::shell_quote;

// lx with these arguments in `cwd`, after the shell text `before` (variables,
// ulimit); exit status, standard output and error.
int lx(const std::vector<std::string>& args, const fs::path& cwd, std::string* out = nullptr,
       std::string* err = nullptr, const std::string& before = "") {
    return test_support::run_lx("sweep_folder_out", args, cwd, out, err, before);
}

// n point pairs of a generated family, every coordinate times `scale`.
std::string points_text(int n, int instance, double scale = 1.0) {
    const std::string text = test_support::user_points_text(n, instance);
    if (scale == 1.0) return text;
    std::istringstream in(text);
    std::string line, out;
    std::getline(in, line);
    out = line + "\n";
    while (std::getline(in, line)) {
        double v[4];
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]) != 4) return "";
        char buf[128];
        std::snprintf(buf, sizeof buf, "%.17g,%.17g,%.17g,%.17g\n", v[0] * scale, v[1] * scale, v[2] * scale,
                      v[3] * scale);
        out += buf;
    }
    return out;
}

// Records of a CSV as Python's csv module reads them, as lists of fields.
std::vector<std::vector<std::string>> csv_records(const fs::path& csv) {
    const fs::path out = csv.string() + ".seen";
    const std::string cmd = "/usr/bin/python3 -c \"import csv,sys\nfor r in csv.reader(open(sys.argv[1], newline='')):"
                            " print(chr(31).join(f.replace(chr(10), chr(92) + 'n') for f in r))\" " +
                            shell_quote(csv.string()) + " > " + shell_quote(out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (std::size_t next; (next = line.find('\x1f', at)) != std::string::npos; at = next + 1) {
            f.push_back(line.substr(at, next - at));
        }
        f.push_back(line.substr(at));
        rows.push_back(f);
    }
    return rows;
}

// Every record of a CSV as "name=value" of the named columns, joined by ' '.
std::vector<std::string> pick(const fs::path& csv, const std::vector<std::string>& names) {
    const auto rows = csv_records(csv);
    std::vector<std::string> picked;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::string s;
        for (const std::string& name : names) {
            const std::size_t j = std::find(rows[0].begin(), rows[0].end(), name) - rows[0].begin();
            s += (s.empty() ? "" : " ") + name + "=" + (j < rows[i].size() ? rows[i][j] : "?");
        }
        picked.push_back(s);
    }
    return picked;
}

// The value of one column in every record of a CSV, in order.
std::vector<std::string> column(const fs::path& csv, const std::string& name) {
    std::vector<std::string> values;
    for (const std::string& p : pick(csv, {name})) values.push_back(p.substr(name.size() + 1));
    return values;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t k = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
    return k;
}

SweepPlan read_plan(const fs::path& path) {
    SweepPlan plan;
    std::string error;
    EXPECT_TRUE(read_plan_file(path.string(), plan, &error)) << error;
    EXPECT_TRUE(resolve_point_files(plan, &error)) << error;
    return plan;
}

// A stand-in sbatch on PATH that runs `script` (shell text) and fails.
std::string failing_sbatch(const fs::path& dir, const std::string& script) {
    const fs::path bin = dir / "bin";
    put(bin / "sbatch", "#!/bin/sh\n" + script + "\necho 'sbatch: error: invalid partition' >&2\nexit 1\n");
    fs::permissions(bin / "sbatch", fs::perms::owner_all);
    return "PATH=" + shell_quote(bin.string()) + ":\"$PATH\"";
}

}  // namespace

// Any file name a file system allows is a name the folder's plan reads back:
// never split at a comma, trimmed or globbed again.
TEST(SweepFolderNamesTest, OwnFileNamesReadBackAsThemselves) {
    const fs::path base = test_support::fresh_dir("sweep_names");
    const std::vector<std::pair<std::string, int>> files = {
        {"run[1].csv", 5}, {"com,ma.csv", 6}, {"tail.csv ", 7}, {" lead.csv", 8}, {"x[1].csv", 9},
        {"a#b \"q\".csv", 10}, {"new\nline.csv", 11}, {"star*.csv", 12}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        put(base / "f" / files[i].first, points_text(files[i].second, static_cast<int>(i) + 1));
    }
    // A stale copy that the glob x[1].csv would match.
    put(base / "out" / "inputs" / "f" / "x1.csv", points_text(4, 30));
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--points", "f/*", "--deltas", "0.01", "--dir", "out", "--no-plot"}, base, &out,
                 &err),
              0)
        << err;
    std::map<std::string, std::string> n_of;  // copy -> n, as runs.csv and tasks.csv give them
    const auto copies = column(base / "out" / "runs.csv", "point_file");
    const auto ns = column(base / "out" / "runs.csv", "n");
    ASSERT_EQ(copies.size(), files.size());
    for (std::size_t i = 0; i < copies.size(); ++i) n_of[copies[i]] = ns[i];
    for (const auto& f : files) {
        std::string shown = f.first;
        if (shown.find('\n') != std::string::npos) shown.replace(shown.find('\n'), 1, "\\n");
        EXPECT_EQ(n_of["inputs/f/" + shown], std::to_string(f.second)) << shown;
    }
    EXPECT_EQ(column(base / "out" / "tasks.csv", "point_file"), copies) << "tasks.csv is quoted CSV";
    for (const std::string& status : column(base / "out" / "runs.csv", "status")) EXPECT_EQ(status, "ok");

    // The folder reads back as the same plan: the report, a resumed run and
    // a task all find every file.
    ASSERT_EQ(lx({"sweep", "report", "out", "--no-plot"}, base, &out, &err), 0) << err;
    ASSERT_EQ(lx({"sweep", "run", "out/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("8/8 tasks done (8 already complete)"), std::string::npos) << err;
    ASSERT_EQ(lx({"sweep", "task", "out/plan.txt", "--index", "3"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("already complete"), std::string::npos) << err;

    // The quoted list of a plan file: bad lists give one line naming the key.
    const struct {
        const char* line;
        const char* message;
    } bad[] = {
        {"point_files = f/a.csv", "expected a comma-separated list of double-quoted paths"},
        {"point_files = \"f/a.csv\" x", "text after the closing '\"'"},
        {"point_files = \"f/a.csv\", ", "expected a comma-separated list of double-quoted paths"},
        {"point_files = \"\"", "a path is empty"},
        {"point_files = \"f/a.csv\"\npoint_checks = 5:0123", "expected a comma-separated list of <data lines>:"},
        {"point_files = \"f/a.csv\"\npoint_checks = 5:0123456789abcdef, 5:0123456789abcdef", "2 items for 1"},
    };
    for (const auto& c : bad) {
        SweepPlan plan;
        std::string error;
        EXPECT_FALSE(parse_plan_text(c.line + std::string("\n"), "p.txt", plan, &error)) << c.line;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find("point_files") == std::string::npos && error.find("point_checks") == std::string::npos,
                  false)
            << error;
    }
}

// A generated family's name is never a name of the user's files: a label is
// refused, a folder of that name becomes "<name>_files".
TEST(SweepFolderNamesTest, OwnFamiliesNeverTakeAGeneratedName) {
    const fs::path base = test_support::fresh_dir("sweep_family_names");
    put(base / "uniform" / "a.csv", points_text(6, 1));
    std::string out, err;
    for (const char* label : {"uniform", "clustered", "concentrated", "two-scale"}) {
        EXPECT_EQ(lx({"sweep", "plan", "--points", "uniform/a.csv", "--label", label, "--dir", "r"}, base, &out, &err),
                  2);
        EXPECT_NE(err.find("a label must not be the name of a generated family"), std::string::npos) << err;
    }
    ASSERT_EQ(lx({"sweep", "run", "--points", "uniform/a.csv", "--families", "uniform", "--sizes", "6",
                  "--instances", "1", "--deltas", "0.01", "--dir", "out", "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    EXPECT_EQ(column(base / "out" / "runs.csv", "family"), (std::vector<std::string>{"uniform", "uniform_files"}));
    EXPECT_EQ(column(base / "out" / "sweep.csv", "family"), (std::vector<std::string>{"uniform", "uniform_files"}));
    EXPECT_EQ(column(base / "out" / "sweep.csv", "instances"), (std::vector<std::string>{"1", "1"}));
}

// The user's plan file in the folder stays as written; what lx keeps goes
// to sweep_plan.txt beside it, and the folder reports and resumes from that.
TEST(SweepFolderPlanTest, AHandWrittenPlanIsNeverRewritten) {
    const fs::path base = test_support::fresh_dir("sweep_own_plan");
    put(base / "data" / "a" / "p.csv", points_text(6, 1));
    put(base / "data" / "b" / "q.csv", points_text(7, 2));
    const std::string mine = "# my study\npoints = ../data/*/*.csv   # every pattern\ndeltas = 0.01, 0.1\n"
                             "dir = .\ndir_base = plan_file\n";
    put(base / "exp" / "plan.txt", mine);
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "exp/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_EQ(read_file(base / "exp" / "plan.txt"), mine);
    EXPECT_NE(read_file(base / "exp" / "sweep_plan.txt").find("point_files = \"inputs/a/p.csv\", \"inputs/b/q.csv\""),
              std::string::npos);
    ASSERT_EQ(lx({"sweep", "report", "exp", "--no-plot"}, base, &out, &err), 0) << err;
    ASSERT_EQ(lx({"sweep", "run", "exp/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("4/4 tasks done (4 already complete)"), std::string::npos) << err;
    EXPECT_EQ(read_file(base / "exp" / "plan.txt"), mine);
    ASSERT_EQ(lx({"sweep", "task", "exp/sweep_plan.txt", "--index", "1"}, base, &out, &err), 0) << err;
}

// The plan record and tasks.csv are replaced together: a write that fails
// (here a file size limit, as a full disk) leaves both as they were.
TEST(SweepFolderPlanTest, PlanAndTaskListChangeTogether) {
    const fs::path base = test_support::fresh_dir("sweep_plan_together");
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "plan", "--sizes", "5", "--instances", "1", "--dir", "d"}, base, &out, &err), 0) << err;
    const std::string plan = read_file(base / "d" / "plan.txt"), tasks = read_file(base / "d" / "tasks.csv");
    ASSERT_LT(plan.size(), 1000u);
    // tasks.csv of 400 tasks passes 4 KB; the plan stays below.
    EXPECT_NE(lx({"sweep", "plan", "--sizes", "5", "--instances", "400", "--dir", "d"}, base, &out, &err,
                 "trap '' XFSZ; ulimit -f 4;"),
              0);
    EXPECT_EQ(read_file(base / "d" / "plan.txt"), plan);
    EXPECT_EQ(read_file(base / "d" / "tasks.csv"), tasks);
    for (const auto& e : fs::directory_iterator(base / "d")) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

// A record proves its task: results copied from another delta of the same
// point file are not taken for it; a record written before records named
// their task still counts.
TEST(SweepFolderRecordTest, ResultsOfAnotherTaskDoNotCount) {
    const fs::path base = test_support::fresh_dir("sweep_record_task");
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--sizes", "20", "--instances", "1", "--deltas", "0.001,0.01", "--dir", "d",
                  "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    const fs::path dir = base / "d";
    const SweepPlan plan = read_plan(dir / "plan.txt");
    const SweepTask fine = plan_task(plan, 0), coarse = plan_task(plan, 1);
    ASSERT_EQ(coarse.delta, 0.01);
    const std::string coarse_cost = column(dir / "runs.csv", "online_cost")[1];

    // A meta file without its task (as older records are) still proves the run.
    RunMeta meta;
    ASSERT_TRUE(read_run_meta((dir / meta_file(plan, coarse)).string(), meta));
    EXPECT_EQ(meta.task, result_file(plan, coarse).substr(8, result_file(plan, coarse).size() - 12));
    meta.task.clear();
    put(dir / meta_file(plan, coarse), run_meta_text(meta));
    EXPECT_TRUE(task_complete(plan, coarse));

    for (const char* ext : {".csv", ".meta"}) {
        fs::copy_file(dir / ("results/" + task_key(plan, fine) + ext), dir / ("results/" + task_key(plan, coarse) + ext),
                      fs::copy_options::overwrite_existing);
    }
    EXPECT_FALSE(task_complete(plan, coarse));
    EXPECT_EQ(lx({"sweep", "report", "d", "--no-plot"}, base, &out, &err), 1);
    EXPECT_NE(err.find("1 run(s) have no complete result"), std::string::npos) << err;
    ASSERT_EQ(lx({"sweep", "run", "d/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_EQ(column(dir / "runs.csv", "online_cost")[1], coarse_cost);
}

// A copy of a user's file gone from inputs/: its complete results still
// report, the tasks that need it fail naming it, every other task runs.
TEST(SweepFolderRecordTest, AMissingCopyStopsOnlyItsOwnTasks) {
    const fs::path base = test_support::fresh_dir("sweep_missing_copy");
    put(base / "m" / "a.csv", points_text(6, 1));
    put(base / "m" / "b.csv", points_text(7, 2));
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--points", "m/*.csv", "--deltas", "0.01,0.1", "--dir", "d", "--no-plot"}, base,
                 &out, &err),
              0)
        << err;
    fs::remove(base / "d" / "inputs" / "m" / "a.csv");
    ASSERT_EQ(lx({"sweep", "report", "d", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("warning: the point file"), std::string::npos) << err;
    EXPECT_NE(err.find("inputs/m/a.csv is missing"), std::string::npos) << err;
    EXPECT_EQ(column(base / "d" / "runs.csv", "status"), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));

    // Results of both files redone: b's run again, a's fail with its name.
    SweepPlan plan = read_plan(base / "d" / "plan.txt");
    ASSERT_TRUE(plan.files[0].missing);
    for (std::uint64_t i : {1, 3}) fs::remove(base / "d" / meta_file(plan, plan_task(plan, i)));
    EXPECT_EQ(lx({"sweep", "run", "d/plan.txt", "--no-plot"}, base, &out, &err), 1);
    EXPECT_NE(err.find("cannot read the point file"), std::string::npos) << err;
    EXPECT_NE(err.find("inputs/m/a.csv"), std::string::npos) << err;
    EXPECT_EQ(column(base / "d" / "runs.csv", "status"), (std::vector<std::string>{"ok", "missing", "ok", "ok"}));
    EXPECT_EQ(lx({"sweep", "task", "d/plan.txt", "--index", "3"}, base, &out, &err), 0) << err;
    // The record still names the missing copy with what it knew of it.
    EXPECT_NE(read_file(base / "d" / "plan.txt").find("point_checks = 6:"), std::string::npos);
}

// A folder moved away while its tasks run: nothing is written at the old
// path, and the tasks fail with one line.
TEST(SweepFolderRecordTest, AMovedFolderIsNeverMadeAgain) {
    const fs::path base = test_support::fresh_dir("sweep_moved_run");
    SweepPlan plan;
    plan.sizes = {8};
    plan.instances = 2;
    plan.deltas = {0.01};
    plan.dir = (base / "d").string();
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    ASSERT_EQ(run_task(plan, plan_task(plan, 0), &error), TaskOutcome::done) << error;
    fs::rename(base / "d", base / "moved");
    for (TaskParts parts : {TaskParts::both, TaskParts::online, TaskParts::evaluation}) {
        EXPECT_EQ(run_task(plan, plan_task(plan, 1), &error, parts), TaskOutcome::failed);
        EXPECT_NE(error.find("is gone (moved or removed while in use)"), std::string::npos) << error;
    }
    std::ostringstream progress, failures;
    EXPECT_EQ(run_all_tasks(plan, 2, progress, false, failures), 2) << "neither task can run";
    EXPECT_FALSE(fs::exists(base / "d"));

    // Locked, moved, and another folder made at its path: that one is not
    // the locked folder and stays empty.
    fs::rename(base / "moved", base / "d");
    {
        SweepFolderLock lock;
        std::string warning;
        ASSERT_TRUE(lock.acquire(plan.dir, true, &error, &warning)) << error;
        fs::rename(base / "d", base / "moved");
        fs::create_directory(base / "d");
        EXPECT_EQ(run_task(plan, plan_task(plan, 1), &error), TaskOutcome::failed);
        EXPECT_NE(error.find("is gone (moved or removed while in use)"), std::string::npos) << error;
        EXPECT_TRUE(fs::is_empty(base / "d"));
    }
    fs::remove(base / "d");
    fs::rename(base / "moved", base / "d");
    EXPECT_EQ(run_task(plan, plan_task(plan, 1), &error), TaskOutcome::done) << error;
}

// Runs that stopped (promotion past the last level) leave no row: the run
// and the report fail, as for missing runs.
TEST(SweepFolderRecordTest, EveryRunStoppedIsAFailure) {
    const fs::path base = test_support::fresh_dir("sweep_all_stopped");
    SweepPlan plan;
    plan.sizes = {4};
    plan.instances = 2;
    plan.deltas = {0.01};
    plan.seed = 5;
    plan.dir = (base / "d").string();
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    for (const SweepTask& t : plan_tasks(plan)) {
        put(base / "d" / point_file(plan, t), point_file_text(plan, t));
        PointEval eval;
        eval.requests = 4;
        eval.optimum = eval.greedy = 1;
        eval.points_hash = point_file_hash(plan, t);
        put(base / "d" / eval_file(plan, t), point_eval_text(eval));
        RunMeta meta;
        meta.status = "promotion_past_last_level";
        meta.points_hash = eval.points_hash;
        meta.task = task_key(plan, t);
        put(base / "d" / meta_file(plan, t), run_meta_text(meta));
    }
    std::string out, err;
    EXPECT_EQ(lx({"sweep", "run", "d/plan.txt", "--no-plot"}, base, &out, &err), 1);
    EXPECT_NE(err.find("2/2 tasks done (2 already complete)"), std::string::npos) << err;
    EXPECT_NE(err.find("sweep report: 2 run(s) stopped with a promotion past the last level (first: "),
              std::string::npos)
        << err;
    EXPECT_EQ(lx({"sweep", "report", "d", "--no-plot"}, base, &out, &err), 1);
    EXPECT_EQ(column(base / "d" / "runs.csv", "status"), (std::vector<std::string>{"failed", "failed"}));
}

// --index is the row of tasks.csv: a task of a plan edited since tasks.csv
// was written is refused until both are written again.
TEST(SweepFolderPlanTest, AnEditedPlanIsNotRunByIndex) {
    const fs::path base = test_support::fresh_dir("sweep_edited_plan");
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "plan", "--sizes", "5", "--instances", "2", "--deltas", "0.01,0.1", "--dir", "d"}, base,
                 &out, &err),
              0)
        << err;
    std::string plan = read_file(base / "d" / "plan.txt");
    plan.replace(plan.find("deltas = 0.01,0.1"), 17, "deltas = 0.1,0.01");
    put(base / "d" / "plan.txt", plan);
    EXPECT_EQ(lx({"sweep", "task", "d/plan.txt", "--index", "0"}, base, &out, &err), 1);
    EXPECT_NE(err.find("tasks.csv is not the task list of this plan"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(lx({"sweep", "task", "--sizes", "5", "--dir", "d", "--index", "0"}, base, &out, &err), 1) << err;
    ASSERT_EQ(lx({"sweep", "plan", "d/plan.txt"}, base, &out, &err), 0) << err;
    ASSERT_EQ(lx({"sweep", "task", "d/plan.txt", "--index", "0"}, base, &out, &err), 0) << err;
    EXPECT_EQ(column(base / "d" / "tasks.csv", "delta")[0], "0.1");
    EXPECT_TRUE(fs::exists(base / "d" / column(base / "d" / "tasks.csv", "result_file")[0]));
}

// A failed submission takes back only what it wrote, and only under the
// folder's lock: a sweep run on the same folder meanwhile keeps its results.
TEST(SweepFolderSlurmTest, AFailedSubmissionKeepsWhatOthersWrote) {
    const fs::path base = test_support::fresh_dir("sweep_slurm_restore");
    put(base / "plan.txt", "sizes = 6\ninstances = 2\ndeltas = 0.01\nseed = 4\n");
    std::string out, err;
    // While sbatch runs, a whole sweep fills the new folder.
    const std::string runs_meanwhile =
        failing_sbatch(base / "a", shell_quote(test_support::lx_binary()) + " sweep run " + shell_quote((base / "plan.txt").string()) + " --dir " +
                                       shell_quote((base / "new").string()) + " --no-plot >/dev/null 2>&1");
    EXPECT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "new"}, base, &out, &err, runs_meanwhile), 1);
    EXPECT_NE(err.find("sbatch failed for the task array"), std::string::npos) << err;
    ASSERT_TRUE(fs::is_regular_file(base / "new" / "plan.txt"));
    EXPECT_TRUE(fs::is_regular_file(base / "new" / "tasks.csv"));
    ASSERT_EQ(lx({"sweep", "report", "new", "--no-plot"}, base, &out, &err), 0) << err;

    // While sbatch runs, another command holds the folder: nothing is touched.
    const std::string holds =
        failing_sbatch(base / "b", "(flock -x " + shell_quote((base / "held" / "sweep.lock").string()) +
                                       " sleep 2 >/dev/null 2>&1 &) ; sleep 0.5");
    EXPECT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "held"}, base, &out, &err, holds), 1);
    EXPECT_NE(err.find("the folder is left as it is"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(base / "held" / "plan.txt"));

    // Alone, a failed submission leaves no trace of itself.
    const std::string alone = failing_sbatch(base / "c", "true");
    EXPECT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "alone"}, base, &out, &err, alone), 1);
    EXPECT_FALSE(fs::exists(base / "alone"));
}

// A folder written before point_files and task keys (its plan lists the
// copies under points, its records name no task) still reports and resumes.
TEST(SweepFolderRecordTest, FoldersOfTheEarlierFormatStillRead) {
    const fs::path base = test_support::fresh_dir("sweep_old_format");
    put(base / "campus" / "a.csv", points_text(6, 1));
    put(base / "campus" / "b.csv", points_text(7, 2));
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--points", "campus/*.csv", "--sizes", "5", "--families", "uniform", "--instances",
                  "1", "--deltas", "0.01,0.1", "--dir", "d", "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    const std::string before = read_file(base / "d" / "sweep.csv");
    const SweepPlan plan = read_plan(base / "d" / "plan.txt");
    std::string text = read_file(base / "d" / "plan.txt");
    const auto from = text.find("point_files = "), to = text.find('\n', text.find("point_checks = "));
    ASSERT_NE(to, std::string::npos);
    text.replace(from, to - from, "points = inputs/campus/a.csv, inputs/campus/b.csv");
    put(base / "d" / "plan.txt", text);
    for (const SweepTask& t : plan_tasks(plan)) {
        RunMeta meta;
        ASSERT_TRUE(read_run_meta((base / "d" / meta_file(plan, t)).string(), meta));
        meta.task.clear();
        put(base / "d" / meta_file(plan, t), run_meta_text(meta));
    }
    ASSERT_EQ(lx({"sweep", "report", "d", "--no-plot"}, base, &out, &err), 0) << err;
    const auto strip_times = [](const std::string& csv) {  // the measured columns 9 and 10 differ
        std::string s;
        std::istringstream in(csv);
        for (std::string line; std::getline(in, line);) {
            std::istringstream cells(line);
            int j = 0;
            for (std::string c; std::getline(cells, c, ','); ++j) s += j == 9 || j == 10 ? "," : c + ",";
            s += "\n";
        }
        return s;
    };
    EXPECT_EQ(strip_times(read_file(base / "d" / "sweep.csv")), strip_times(before));
    ASSERT_EQ(lx({"sweep", "run", "d/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("6/6 tasks done (6 already complete)"), std::string::npos) << err;
}

// Own point files as a study of their own: one named row per file (files of
// one size in one folder still one row with an interval), no keys in the
// plan that did not apply, no spread made up from one instance.
TEST(SweepFolderStudyTest, OwnFilesGiveOneNamedRowEachAndEqualSizesAnInterval) {
    const fs::path base = test_support::fresh_dir("sweep_study_rows");
    put(base / "real" / "site a.csv", points_text(9, 1));
    put(base / "real" / "b.csv", points_text(14, 2));
    put(base / "real" / "c.csv", points_text(20, 3));
    put(base / "same" / "p.csv", points_text(10, 4));
    put(base / "same" / "q.csv", points_text(10, 5));
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--points", "real/*.csv,same/*.csv", "--deltas", "0.01,0.05", "--dir", "d",
                  "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    EXPECT_EQ(pick(base / "d" / "sweep.csv", {"family", "file", "n", "delta", "instances"}),
              (std::vector<std::string>{
                  "family=real file=site a.csv n=9 delta=0.01 instances=1",
                  "family=real file=site a.csv n=9 delta=0.05 instances=1",
                  "family=real file=b.csv n=14 delta=0.01 instances=1",
                  "family=real file=b.csv n=14 delta=0.05 instances=1",
                  "family=real file=c.csv n=20 delta=0.01 instances=1",
                  "family=real file=c.csv n=20 delta=0.05 instances=1",
                  "family=same file= n=10 delta=0.01 instances=2",
                  "family=same file= n=10 delta=0.05 instances=2",
              }));
    // One instance has no spread and no interval; two have both.
    const auto rows = pick(base / "d" / "sweep.csv", {"online_opt_sd", "greedy_opt_sd", "online_opt_ci_low"});
    EXPECT_EQ(rows[0], "online_opt_sd= greedy_opt_sd= online_opt_ci_low=");
    EXPECT_NE(rows[6].find("online_opt_sd=0."), std::string::npos) << rows[6];
    EXPECT_EQ(rows[6].find("online_opt_ci_low= "), std::string::npos) << rows[6];
    // The table names the files; the sd of one instance is "-", never 0.0000.
    std::istringstream table(out);
    std::string head, line;
    std::getline(table, head);
    EXPECT_EQ(head.substr(0, 36), "| family | file       | n  | delta |");
    std::getline(table, line);
    std::getline(table, line);
    std::vector<std::string> cells;
    for (std::istringstream c(line); std::getline(c, head, '|');) cells.push_back(head);
    ASSERT_GE(cells.size(), 12u) << line;
    EXPECT_EQ(cells[2], " site a.csv ");
    EXPECT_EQ(cells[7], "      - ") << "online/opt sd: " << line;
    EXPECT_EQ(cells[11], "      - ") << "greedy/opt sd: " << line;

    // The folder's plan holds only the keys that applied.
    const std::string plan = read_file(base / "d" / "plan.txt");
    for (const char* key : {"sizes =", "instances =", "seed =", "clusters =", "far_shift ="}) {
        EXPECT_EQ(plan.find(key), std::string::npos) << key << " in\n" << plan;
    }
    EXPECT_NE(plan.find("families = none\n"), std::string::npos) << plan;
    ASSERT_EQ(lx({"sweep", "run", "d/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("10/10 tasks done (10 already complete)"), std::string::npos) << err;
}

// Every warning lx run gives on a task reaches the sweep: once in its output,
// and in the warnings column of runs.csv.
TEST(SweepFolderStudyTest, EveryWarningOfARunReachesTheSweepOncePerFile) {
    const fs::path base = test_support::fresh_dir("sweep_study_warnings");
    put(base / "fine" / "tiny.csv", points_text(40, 1, 1e-7));
    put(base / "fine" / "plain.csv", points_text(12, 2));
    std::string out, err;
    // lx run's own warning on the file.
    ASSERT_EQ(lx({"run", "fine/tiny.csv", "--delta", "0.01"}, base, &out, &err), 0) << err;
    const std::string too_fine = "coordinates too fine for the matcher's start scale omega = 1";
    ASSERT_NE(err.find(too_fine), std::string::npos) << err;
    const std::string figures = err.substr(err.find(too_fine), err.find('\n') - err.find(too_fine) + 1);

    ASSERT_EQ(lx({"sweep", "run", "--points", "fine/*.csv", "--deltas", "0.01,0.02,0.15", "--dir", "d", "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    EXPECT_EQ(count(err, "Warning: inputs/fine/tiny.csv: " + figures), 1u) << err;
    EXPECT_EQ(count(err, too_fine), 1u) << err;
    const std::string one_level = "Warning: delta 0.15 leaves the matcher two levels (L = 0";
    EXPECT_EQ(count(err, one_level), 1u) << err;
    // lx run gives the same line for that delta.
    std::string run_out, run_err;
    ASSERT_EQ(lx({"run", "fine/plain.csv", "--delta", "0.15"}, base, &run_out, &run_err), 0) << run_err;
    EXPECT_EQ(count(run_err, one_level), 1u) << run_err;
    EXPECT_EQ(count(err, "Warning: delta 0.01"), 0u) << err;

    const auto runs = csv_records(base / "d" / "runs.csv");
    ASSERT_EQ(runs.size(), 7u);
    const std::size_t w = std::find(runs[0].begin(), runs[0].end(), "warnings") - runs[0].begin();
    const std::size_t file = std::find(runs[0].begin(), runs[0].end(), "point_file") - runs[0].begin();
    ASSERT_LT(w, runs[0].size());
    for (std::size_t i = 1; i < runs.size(); ++i) {
        const bool tiny = runs[i][file] == "inputs/fine/tiny.csv", coarse = runs[i][2] == "0.15";
        EXPECT_EQ(runs[i][w].find(too_fine) != std::string::npos, tiny) << runs[i][file] << " " << runs[i][w];
        EXPECT_EQ(runs[i][w].find(one_level) != std::string::npos, coarse) << runs[i][file] << " " << runs[i][w];
        if (tiny && coarse) {
            EXPECT_NE(runs[i][w].find(" | "), std::string::npos) << runs[i][w];
        }
    }
    // A resumed sweep, or the report alone, says it again, once.
    ASSERT_EQ(lx({"sweep", "report", "d", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_EQ(count(err, too_fine), 1u) << err;
    EXPECT_EQ(count(err, one_level), 1u) << err;
}
