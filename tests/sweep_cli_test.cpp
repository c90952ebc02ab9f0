// lx sweep as a user drives it: sweeps over one's own point files, Slurm
// submission through a stand-in sbatch, option spellings.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "data/atomic_file.h"
#include "sweep/slurm.h"
#include "sweep/sweep.h"
#include "support/lx_cli.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::put;
using test_support::shell_quote;
using test_support::user_points_text;

// lx with these arguments in `cwd`, with `env` ("NAME=value ...", already
// quoted) before it; exit status, standard output and error.
int lx(const std::vector<std::string>& args, const fs::path& cwd, std::string* out = nullptr,
       std::string* err = nullptr, const std::string& env = "") {
    return test_support::run_lx("sweep_cli_out", args, cwd, out, err, env);
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
        rows.push_back(f);
    }
    return rows;
}

// A stand-in sbatch on PATH: records its arguments (one call a line) and
// prints a job id, or fails.
std::string fake_sbatch(const fs::path& dir, bool fails) {
    const fs::path bin = dir / (fails ? "failing_bin" : "bin");
    put(bin / "sbatch", fails ? "#!/bin/sh\necho 'sbatch: error: invalid partition' >&2\nexit 1\n"
                              : "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$SBATCH_LOG\"\necho 77\n");
    fs::permissions(bin / "sbatch", fs::perms::owner_all);
    return "SBATCH_LOG=" + shell_quote((dir / "sbatch.log").string()) + " PATH=" + shell_quote(bin.string()) + ":\"$PATH\"";
}

}  // namespace

TEST(SweepOwnFilesTest, EachFileIsAnInstanceOfItsFolder) {
    const fs::path base = test_support::fresh_dir("sweep_own");
    put(base / "data" / "campus" / "a.csv", user_points_text(14, 1));
    put(base / "data" / "campus" / "b.csv", user_points_text(14, 2));
    put(base / "data" / "park lot" / "c.csv", user_points_text(9, 3));
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--points", "data/*/*.csv", "--deltas", "0.001,0.01", "--dir", "out", "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    // Families from the folders (bytes other than [A-Za-z0-9._-] as '_'),
    // n from the line count, instances in file order; the generated
    // families are not in the plan.
    const auto runs = csv_rows(test_support::read_file(base / "out" / "runs.csv"));
    ASSERT_EQ(runs.size(), 7u);
    const std::vector<std::vector<std::string>> expected = {
        {"campus", "14", "0.001", "1", "", "inputs/campus/a.csv", "ok"},
        {"campus", "14", "0.01", "1", "", "inputs/campus/a.csv", "ok"},
        {"campus", "14", "0.001", "2", "", "inputs/campus/b.csv", "ok"},
        {"campus", "14", "0.01", "2", "", "inputs/campus/b.csv", "ok"},
        {"park_lot", "9", "0.001", "1", "", "inputs/park_lot/c.csv", "ok"},
        {"park_lot", "9", "0.01", "1", "", "inputs/park_lot/c.csv", "ok"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::vector<std::string>(runs[i + 1].begin(), runs[i + 1].begin() + 7), expected[i]) << i;
    }
    const auto table = csv_rows(test_support::read_file(base / "out" / "sweep.csv"));
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[1][0] + " " + table[1][1] + " " + table[1][3], "campus 14 2");
    EXPECT_EQ(table[3][0] + " " + table[3][1] + " " + table[3][3], "park_lot 9 1");
    EXPECT_EQ(table[3][13], "") << "no interval from one instance";

    // The folder holds copies of the files and names them: moved, with the
    // originals gone, it resumes with nothing to do and reports the same.
    const std::string plan = test_support::read_file(base / "out" / "plan.txt");
    EXPECT_NE(plan.find("point_files = \"inputs/campus/a.csv\", \"inputs/campus/b.csv\", \"inputs/park_lot/c.csv\"\n"),
              std::string::npos)
        << plan;
    const std::string before = test_support::read_file(base / "out" / "sweep.csv");
    fs::rename(base / "out", base / "moved");
    fs::remove_all(base / "data");
    ASSERT_EQ(lx({"sweep", "run", "moved/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("6/6 tasks done (6 already complete)"), std::string::npos) << err;
    const auto columns = [](const std::string& csv) {  // all but the measured times
        std::string s;
        for (const auto& r : csv_rows(csv)) {
            for (std::size_t j = 0; j < r.size(); ++j) s += j == 9 || j == 10 ? "," : r[j] + ",";
            s += "\n";
        }
        return s;
    };
    EXPECT_EQ(columns(test_support::read_file(base / "moved" / "sweep.csv")), columns(before));

    // An edited copy is a new instance: its old results do not count.
    put(base / "moved" / "inputs" / "park_lot" / "c.csv", user_points_text(9, 4));
    ASSERT_EQ(lx({"sweep", "run", "moved/plan.txt", "--no-plot"}, base, &out, &err), 0) << err;
    EXPECT_NE(err.find("6/6 tasks done (4 already complete)"), std::string::npos) << err;
}

TEST(SweepOwnFilesTest, LabelsAndRefusedLists) {
    const fs::path base = test_support::fresh_dir("sweep_own_refused");
    put(base / "x" / "p.csv", user_points_text(5, 1));
    put(base / "y" / "p.csv", user_points_text(5, 2));
    put(base / "y" / "q.csv", "server_x,server_y,request_x,request_y\n");
    put(base / "z" / "blank.csv", user_points_text(5, 3) + "\n");
    put(base / "z" / "word.csv", "h\n1,2,3,4\n5,abc,7,8\n");
    put(base / "z" / "inf.csv", "h\n1,2,inf,4\n");
    put(base / "z" / "far.csv", "h\n1e200,2,3,4\n");
    put(base / "z" / "cr.csv", "h\r1,2,3,4\r");
    std::string out, err;
    // A label makes one family of every file; a plan may keep generated
    // families beside them.
    ASSERT_EQ(lx({"sweep", "plan", "--points", "x/p.csv, y/q.csv", "--label", "mine", "--dir", "l"}, base, &out, &err),
              2);
    EXPECT_NE(err.find("y/q.csv has no data line after its header"), std::string::npos) << err;
    ASSERT_EQ(lx({"sweep", "plan", "--points", "x/p.csv", "--label", "mine", "--families", "uniform", "--sizes", "4",
                  "--instances", "2", "--deltas", "0.01", "--dir", "l"},
                 base, &out, &err),
              0)
        << err;
    EXPECT_EQ(out, "3\n");
    const std::string tasks = test_support::read_file(base / "l" / "tasks.csv");
    EXPECT_NE(tasks.find("\n2,mine,5,1,0.01,inputs/mine/p.csv,results/mine_5_1_"), std::string::npos) << tasks;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"--points", "nothing/*.csv"}, "plan key 'points': nothing/*.csv matches no file"},
        {{"--points", "x/p.csv,y/p.csv", "--label", "one"}, "two point files of family one are named p.csv"},
        {{"--points", "x/p.csv,x/../x/p.csv"}, "is named twice"},
        {{"--points", "x/p.csv", "--label", "a/b"}, "plan key 'label': a label is 1 to 64 of"},
        {{"--points", "x/p.csv,"}, "expected a comma-separated list of point files or globs"},
        {{"--families", "none"}, "the plan has no tasks"},
        // Files every part of a task would refuse are refused when planned,
        // with the reader's own line.
        {{"--points", "z/blank.csv"}, "plan key 'points': z/blank.csv:7: blank line (a data line holds the 4 fields"},
        {{"--points", "z/word.csv"}, "plan key 'points': z/word.csv:3: field sy is not a finite number: 'abc'"},
        {{"--points", "z/inf.csv"}, "plan key 'points': z/inf.csv:2: field rx is not a finite number: 'inf'"},
        {{"--points", "z/far.csv"}, "plan key 'points': z/far.csv:2: field sx is 1e+200, beyond the coordinate limit"},
        {{"--points", "z/cr.csv"}, "plan key 'points': z/cr.csv:1: carriage return inside a line"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"sweep", "plan", "--dir", "r"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(lx(args, base, &out, &err), 2) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_FALSE(fs::exists(base / "r" / "plan.txt"));
}

// A subnormal coordinate: the sweep's online run, optimum and greedy run read
// the point lx run reads, so the online cost is the one lx run gives.
TEST(SweepOwnFilesTest, EveryPartOfATaskReadsThePointsLxRunReads) {
    const fs::path base = test_support::fresh_dir("sweep_own_subnormal");
    std::string text = user_points_text(12, 1);
    // The second data line's sx: the driver's reader would keep the first line's.
    const std::size_t line3 = text.find('\n', text.find('\n') + 1) + 1;
    text.replace(line3, text.find(',', line3) - line3, "1e-320");
    put(base / "d" / "sub.csv", text);
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--points", "d/sub.csv", "--deltas", "0.01", "--dir", "s", "--no-plot"}, base, &out,
                 &err),
              0)
        << err;
    const auto tasks = csv_rows(test_support::read_file(base / "s" / "tasks.csv"));
    ASSERT_EQ(tasks.size(), 2u);
    const auto swept = csv_rows(test_support::read_file(base / "s" / tasks[1][6]));
    ASSERT_EQ(swept.size(), 13u);
    ASSERT_EQ(lx({"run", "d/sub.csv", "--delta", "0.01", "--precision", "17", "--quiet"}, base, &out, &err), 0) << err;
    const auto alone = csv_rows(out);
    ASSERT_EQ(alone.size(), 13u);
    EXPECT_EQ(swept.back()[1], alone.back()[1]);
    // The driver's reading runs other points (and would give a ratio of two
    // different point sets).
    ASSERT_EQ(lx({"run", "d/sub.csv", "--lenient", "--delta", "0.01", "--precision", "17", "--quiet"}, base, &out,
                 &err),
              0);
    EXPECT_NE(csv_rows(out).back()[1], alone.back()[1]);
    const auto runs = csv_rows(test_support::read_file(base / "s" / "runs.csv"));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1][1], "12");
}

// requests = K: every part of a task runs the first K requests against all
// servers, as lx run --requests K and lx optimum --prefix K do; the plan keeps
// the key, and a plan without it runs every request again.
TEST(SweepRequestsTest, EveryPartRunsTheFirstKRequests) {
    const fs::path base = test_support::fresh_dir("sweep_requests");
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "run", "--sizes", "12", "--instances", "1", "--deltas", "0.01", "--requests", "5", "--dir",
                  "s", "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    EXPECT_NE(test_support::read_file(base / "s" / "plan.txt").find("\nrequests = 5\n"), std::string::npos);
    const auto tasks = csv_rows(test_support::read_file(base / "s" / "tasks.csv"));
    ASSERT_EQ(tasks.size(), 2u);
    const auto swept = csv_rows(test_support::read_file(base / "s" / tasks[1][6]));
    ASSERT_EQ(swept.size(), 6u);
    ASSERT_EQ(lx({"run", "s/" + tasks[1][5], "--requests", "5", "--delta", "0.01", "--precision", "17", "--quiet"},
                 base, &out, &err),
              0)
        << err;
    EXPECT_EQ(swept.back()[1], csv_rows(out).back()[1]);
    ASSERT_EQ(lx({"optimum", "s/" + tasks[1][5], "--prefix", "5"}, base, &out, &err), 0) << err;
    const std::string prefix = out.substr(out.find("prefix 5 ") + 9, out.find('\n', out.find("prefix 5 ")) - out.find("prefix 5 ") - 9);
    const auto runs = csv_rows(test_support::read_file(base / "s" / "runs.csv"));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1][6], "ok");
    EXPECT_DOUBLE_EQ(std::stod(runs[1][8]), std::stod(prefix));

    // Every request again: the records of five requests do not count.
    ASSERT_EQ(lx({"sweep", "run", "--sizes", "12", "--instances", "1", "--deltas", "0.01", "--requests", "all",
                  "--dir", "s", "--no-plot"},
                 base, &out, &err),
              0)
        << err;
    EXPECT_EQ(test_support::read_file(base / "s" / "plan.txt").find("requests"), std::string::npos);
    EXPECT_EQ(csv_rows(test_support::read_file(base / "s" / tasks[1][6])).size(), 13u);
    EXPECT_EQ(lx({"sweep", "plan", "--requests", "0", "--dir", "r"}, base, &out, &err), 2);
    EXPECT_NE(err.find("plan key 'requests': expected an integer in [1, 10000000] or all"), std::string::npos) << err;
}

TEST(SweepSlurmTest, SubmitsOnlyWhatIsNotCompleteAndWritesNothingWhenSbatchFails) {
    const fs::path base = test_support::fresh_dir("sweep_slurm_cli");
    const std::string ok = fake_sbatch(base, false), failing = fake_sbatch(base, true);
    put(base / "plan.txt", "sizes = 6\ninstances = 3\ndeltas = 0.01, 0.1\nseed = 4\n");
    std::string out, err;

    // A failed submission leaves nothing behind, in a new folder or an old one.
    EXPECT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "new"}, base, &out, &err, failing), 1);
    EXPECT_NE(err.find("sbatch failed for the task array (exit status 1)"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(base / "new"));

    // Plan keys as options (never handed to sbatch), sbatch's own after "--"
    // or unknown to lx.
    ASSERT_EQ(lx({"sweep", "run", "plan.txt", "--dir", "s", "--no-plot"}, base, &out, &err), 0) << err;
    SweepPlan written;
    std::string error;
    ASSERT_TRUE(read_plan_file((base / "s" / "plan.txt").string(), written, &error)) << error;
    for (const std::uint64_t i : {1, 3, 4}) fs::remove(base / "s" / meta_file(written, plan_task(written, i)));
    const std::string plan_before = test_support::read_file(base / "s" / "plan.txt");
    EXPECT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "s", "--deltas", "0.2"}, base, &out, &err, failing), 1);
    EXPECT_EQ(test_support::read_file(base / "s" / "plan.txt"), plan_before);
    EXPECT_FALSE(fs::exists(base / "s" / "slurm"));

    // An unknown option before "--" is lx's mistake, never sbatch's.
    EXPECT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "s", "--time=5", "--", "--partition", "short"}, base, &out,
                 &err, ok),
              2);
    EXPECT_EQ(err, "lx sweep slurm: unknown option --time; the nearest known option is --sizes (see lx sweep slurm "
                   "--help)\n");
    EXPECT_FALSE(fs::exists(base / "sbatch.log"));
    ASSERT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "s", "--", "--time=5", "--partition", "short"}, base, &out,
                 &err, ok),
              0)
        << err;
    EXPECT_EQ(out, "array job 77: 3 tasks (3 of 6 already complete)\nreport job 77: after array job 77\n");
    const auto calls = csv_rows(test_support::read_file(base / "sbatch.log"));
    ASSERT_EQ(calls.size(), 2u);
    const std::string array = test_support::read_file(base / "sbatch.log");
    EXPECT_NE(array.find("--array=1,3-4 "), std::string::npos) << array;
    EXPECT_NE(array.find("--time=5 --partition short "), std::string::npos) << array;
    EXPECT_EQ(array.find("--dir"), std::string::npos) << array;
    EXPECT_NE(array.find("--dependency=afterok:77 "), std::string::npos) << array;

    // Complete: nothing is submitted, and lx says so.
    ASSERT_EQ(lx({"sweep", "run", "plan.txt", "--dir", "s", "--no-plot"}, base, &out, &err), 0) << err;
    fs::remove(base / "sbatch.log");
    ASSERT_EQ(lx({"sweep", "slurm", "plan.txt", "--dir", "s"}, base, &out, &err, ok), 0) << err;
    EXPECT_NE(out.find("nothing to submit: all 6 tasks of"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(base / "sbatch.log"));

    // Arguments after "--" of the other commands are refused.
    EXPECT_EQ(lx({"sweep", "run", "plan.txt", "--", "x"}, base, &out, &err), 2);
    EXPECT_EQ(err, "lx sweep run: unexpected argument 'x' (see lx sweep run --help)\n");
}

TEST(SweepSlurmTest, ArrayIndexLists) {
    using Lists = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(array_index_lists({}, 100), Lists{});
    EXPECT_EQ(array_index_lists({3, 5, 7, 8, 9}, 100), (Lists{{"3,5,7-9", 5}}));
    EXPECT_EQ(array_index_lists({0, 1, 2, 10, 12, 13}, 5), (Lists{{"0-2", 3}, {"10", 1}, {"12-13", 2}}));
    EXPECT_EQ(array_index_lists({1000000, 1000001}, 3), (Lists{{"1000000-1000001", 2}})) << "a range is never cut";
    // Every index of a long, gappy list lands in exactly one list within the limit.
    std::vector<std::uint64_t> many;
    for (std::uint64_t i = 0; i < 20000; i += 3) many.push_back(i);
    const Lists lists = array_index_lists(many, kMaxArrayIndexList);
    std::uint64_t total = 0;
    for (const auto& s : lists) {
        EXPECT_LE(s.first.size(), kMaxArrayIndexList);
        total += s.second;
    }
    EXPECT_EQ(total, many.size());
    EXPECT_GT(lists.size(), 1u);
}

TEST(SweepOptionsTest, WordsJoinedByDashesAndTheKeySpelling) {
    const fs::path base = test_support::fresh_dir("sweep_options");
    std::string out, err;
    ASSERT_EQ(lx({"sweep", "plan", "--dir", "a", "--cluster-sd", "2", "--box-side", "0.5", "--far-shift", "7"}, base,
                 &out, &err),
              0)
        << err;
    ASSERT_EQ(lx({"sweep", "plan", "--dir", "b", "--cluster_sd", "2", "--box_side", "0.5", "--far_shift", "7"}, base,
                 &out, &err),
              0)
        << err;
    const std::string a = test_support::read_file(base / "a" / "plan.txt");
    EXPECT_EQ(a, test_support::read_file(base / "b" / "plan.txt"));
    EXPECT_NE(a.find("cluster_sd = 2\nbox_side = 0.5\n"), std::string::npos) << a;
    EXPECT_EQ(lx({"sweep", "plan", "--dir", "c", "--cluster-sd", "-1"}, base, &out, &err), 2);
    EXPECT_NE(err.find("sweep: --cluster-sd: plan key 'cluster_sd'"), std::string::npos) << err;
}
