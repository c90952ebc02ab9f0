// What a sweep folder keeps of the user's: own file names of any bytes, a
// hand-written plan file, records that name their task, copies gone
// missing, a folder moved away, an edited plan, stopped runs, and a failed
// Slurm submission beside another command on the same folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sweep/slurm.h"
#include "sweep/sweep.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kLx = std::string(LX_BINARY_DIR) + "/lx/lx";

using test_support::put;
using test_support::read_file;

std::string shq(const std::string& a) {
    std::string q;
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "'" + q + "'";
}

// lx with these arguments in `cwd`, after the shell text `before` (variables,
// ulimit); exit status, standard output and error.
int lx(const std::vector<std::string>& args, const fs::path& cwd, std::string* out = nullptr,
       std::string* err = nullptr, const std::string& before = "") {
    static int calls = 0;
    const fs::path logs = test_support::fresh_dir("sweep_folder_out") / std::to_string(++calls);
    fs::create_directories(logs);
    std::string cmd = "cd " + shq(cwd.string()) + " && " + before + " " + shq(kLx);
    for (const std::string& a : args) cmd += " " + shq(a);
    cmd += " >" + shq((logs / "out").string()) + " 2>" + shq((logs / "err").string());
    const int rc = std::system(("bash -c " + shq(cmd)).c_str());
    if (out) *out = read_file(logs / "out");
    if (err) *err = read_file(logs / "err");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// n point pairs of a generated family, as a user's file.
std::string points_text(int n, int instance) {
    SweepPlan plan;
    plan.seed = 11;
    SweepTask t;
    t.n = n;
    t.instance = instance;
    return point_file_text(plan, t);
}

// The rows of a CSV as Python's csv module reads them, fields joined by '|'
// (a line end inside a field as "\n").
std::vector<std::string> csv_records(const fs::path& csv) {
    const fs::path out = csv.string() + ".seen";
    const std::string cmd = "/usr/bin/python3 -c \"import csv,sys\nfor r in csv.reader(open(sys.argv[1], newline='')):"
                            " print('|'.join(f.replace(chr(10), chr(92) + 'n') for f in r))\" " +
                            shq(csv.string()) + " > " + shq(out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> rows;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
}

// The fields of one '|'-joined record.
std::vector<std::string> fields(const std::string& record) {
    std::vector<std::string> f;
    std::istringstream in(record);
    for (std::string x; std::getline(in, x, '|');) f.push_back(x);
    return f;
}

// The value of `column` in every record of a CSV, in order.
std::vector<std::string> column(const fs::path& csv, const std::string& name) {
    const auto rows = csv_records(csv);
    std::vector<std::string> values;
    if (rows.empty()) return values;
    const auto head = fields(rows[0]);
    const std::size_t j = std::find(head.begin(), head.end(), name) - head.begin();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto f = fields(rows[i]);
        values.push_back(j < f.size() ? f[j] : "");
    }
    return values;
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
    return "PATH=" + shq(bin.string()) + ":\"$PATH\"";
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
        failing_sbatch(base / "a", shq(kLx) + " sweep run " + shq((base / "plan.txt").string()) + " --dir " +
                                       shq((base / "new").string()) + " --no-plot >/dev/null 2>&1");
    EXPECT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "new"}, base, &out, &err, runs_meanwhile), 1);
    EXPECT_NE(err.find("sbatch failed for the task array"), std::string::npos) << err;
    ASSERT_TRUE(fs::is_regular_file(base / "new" / "plan.txt"));
    EXPECT_TRUE(fs::is_regular_file(base / "new" / "tasks.csv"));
    ASSERT_EQ(lx({"sweep", "report", "new", "--no-plot"}, base, &out, &err), 0) << err;

    // While sbatch runs, another command holds the folder: nothing is touched.
    const std::string holds =
        failing_sbatch(base / "b", "(flock -x " + shq((base / "held" / "sweep.lock").string()) +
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
