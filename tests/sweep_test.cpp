// Sweeps: plan parsing, reproducible point files, resuming and partial reruns,
// whole-file writes, and the report's aggregation on a hand-made folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/atomic_file.h"
#include "sweep/sweep.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::put;

// Every file under dir (relative name -> content).
std::map<std::string, std::string> tree(const fs::path& dir) {
    // Keyed by path relative to dir, so the trees of two different folders can be compared with
    // one ==, which then checks names and contents together. Directories themselves are skipped;
    // an empty one leaves no entry.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = test_support::read_file(e.path());
    }
    return files;
}

// 2 sizes x 2 deltas x 4 families x 2 instances give 32 tasks on 16 point sets, since tasks that
// differ only in delta share their points. The counts in the tests below rest on these numbers, so
// a change here has to be carried through to them. EXPECT rather than ASSERT, because gtest's
// fatal assertions need a function that returns void.
SweepPlan small_plan(const fs::path& dir) {
    SweepPlan plan;
    std::string error;
    EXPECT_TRUE(parse_plan_text("sizes = 60, 30\n"
                                "deltas = 0.001, 0.01\n"
                                "families = uniform, clustered, concentrated, two-scale\n"
                                "instances = 2\n"
                                "seed = 7\n",
                                "test", plan, &error))
        << error;
    plan.dir = dir.string();
    return plan;
}

// Outcome counts of one pass over every task of the plan.
std::map<TaskOutcome, int> run_pass(const SweepPlan& plan) {
    // An outcome that did not occur has no entry. Callers index the returned map with [], which
    // then gives 0, so they need no lookup first; it is also why they keep the map non-const.
    std::map<TaskOutcome, int> counts;
    for (const SweepTask& t : plan_tasks(plan)) {
        std::string error;
        const TaskOutcome o = run_task(plan, t, &error);
        EXPECT_NE(o, TaskOutcome::failed) << error;
        ++counts[o];
    }
    return counts;
}

// Runs the built lx binary through the shell and returns its exit status, with standard error
// handed back through err_text unless that is null. args goes into the command line unquoted, so
// the shell splits it at spaces and a path containing one would need its own quotes. Standard
// error takes the way over a file because std::system returns nothing but a status.
int lx(const std::string& args, std::string* err_text) {
    const fs::path err = test_support::fresh_dir("lx_err") / "stderr.txt";
    const std::string cmd = std::string(LX_BINARY_DIR) + "/lx/lx " + args + " >/dev/null 2>" + err.string();
    const int rc = std::system(cmd.c_str());
    if (err_text) *err_text = test_support::read_file(err);
    // std::system returns a wait status, not the exit code itself. A process ended by a signal has
    // no exit code; -1 stands for that and cannot be mistaken for a real code, which lies in
    // 0..255.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

TEST(SweepPlanTest, ReadsKeysCommentsAndLists) {
    SweepPlan plan;
    std::string error;
    // The text mixes the accepted spellings: a comment line, an empty line, a leading space,
    // blanks on either side of a comma, no blanks around '=', a comment after a value and a space
    // inside dir. The seed 4294967295 is 2^32 - 1, the largest accepted; the next test has
    // 4294967296 refused.
    ASSERT_TRUE(parse_plan_text("# a sweep\n\n sizes = 1000,2000 ,5000\n"
                                "deltas=0.001,0.01  # two deltas\n"
                                "families = clustered,two-scale\ninstances = 4\nseed = 4294967295\n"
                                "dir = out/a b\nclusters = 5\ncluster_sd = 2.5\nbox_side = 1\n"
                                "box_x = -3\nbox_y = 7\nfar_shift = 0\n",
                                "p.txt", plan, &error))
        << error;
    EXPECT_EQ(plan.sizes, (std::vector<int>{1000, 2000, 5000}));
    EXPECT_EQ(plan.deltas, (std::vector<double>{0.001, 0.01}));
    EXPECT_EQ(plan.families, (std::vector<Family>{Family::clustered, Family::two_scale}));
    EXPECT_EQ(plan.instances, 4);
    EXPECT_EQ(plan.seed, 4294967295u);
    EXPECT_EQ(plan.dir, "out/a b");
    EXPECT_EQ(plan.params.clusters, 5);
    EXPECT_EQ(plan.params.cluster_sd, 2.5);
    EXPECT_EQ(plan.params.box_x, -3.0);
    EXPECT_EQ(plan.params.far_shift, 0.0);

    // The written form reads back to the same plan.
    SweepPlan again;
    ASSERT_TRUE(parse_plan_text(plan_text(plan), "again", again, &error)) << error;
    // Texts are compared because the text is what gets stored and hashed: parsing a written plan
    // and writing it again must not change a character, or the same plan would get another hash.
    EXPECT_EQ(plan_text(again), plan_text(plan));
}

TEST(SweepPlanTest, BadLinesNameTheLineKeyAndValue) {
    struct Case {
        const char* text;
        const char* expected;  // part of the one-line reason
    };
    // Each expected text is looked up as a part of the message. The prefix is the name given to
    // the parser and a line number counted from 1, empty lines included: the leading newline in
    // the second case moves the error to p:2. Sizes are strict integers, so 1e3 is refused
    // although its value is whole, and 99999999999 does not fit a 32-bit int.
    const Case cases[] = {
        {"sizez = 10\n", "p:1: unknown plan key 'sizez'"},
        {"\nsizes = 10,0\n", "p:2: plan key 'sizes'"},
        {"sizes = 10,,20\n", "got '10,,20'"},
        {"sizes = 10,10\n", "listed twice"},
        {"sizes = 1e3\n", "plan key 'sizes'"},
        {"sizes = 99999999999\n", "plan key 'sizes'"},
        {"sizes =\n", "plan key 'sizes'"},
        {"deltas = 0.001,-1\n", "plan key 'deltas'"},
        {"deltas = nan\n", "plan key 'deltas'"},
        {"deltas = 0.1x\n", "plan key 'deltas'"},
        {"families = uniform,square\n", "families are uniform, clustered, concentrated, two-scale"},
        {"instances = 0\n", "plan key 'instances'"},
        {"seed = -1\n", "plan key 'seed'"},
        {"seed = 4294967296\n", "plan key 'seed'"},
        {"dir = \n", "plan key 'dir'"},
        {"clusters = 0\n", "plan key 'clusters'"},
        {"cluster_sd = 0\n", "plan key 'cluster_sd'"},
        {"far_shift = inf\n", "plan key 'far_shift'"},
        {"just words\n", "p:1: expected 'key = value'"},
    };
    for (const Case& c : cases) {
        // A fresh plan for each case, so that keys set before a parse failed cannot influence the
        // next one.
        SweepPlan plan;
        std::string error;
        EXPECT_FALSE(parse_plan_text(c.text, "p", plan, &error)) << c.text;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.text << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(SweepPlanTest, CommandLineRejectsBadPlansWithStatusTwo) {
    const fs::path dir = test_support::fresh_dir("sweep_cli");
    put(dir / "bad.txt", "sizes = 100\nfamilies = triangle\n");
    put(dir / "twice.txt", "sizes = 100\nseed = 1\nsizes = 200\n");
    // The message names where the value came from: file and line for a plan file, the option for a
    // command line value. 1e-309 is positive but below the smallest normal double (about 2.2e-308)
    // and is refused as too small. In the last case one size and one instance make a single task,
    // so 0 is the one valid index and 1 is already outside.
    const struct {
        std::string args;
        std::string expected;
    } cases[] = {
        {"sweep plan " + (dir / "bad.txt").string(), "bad.txt:2: plan key 'families'"},
        {"sweep plan " + (dir / "missing.txt").string(), "cannot read the plan file"},
        {"sweep run --sizes 10,x --dir " + (dir / "o").string(), "--sizes: plan key 'sizes'"},
        {"sweep run --deltas 0.01,1e-309 --dir " + (dir / "o").string(), "delta 1e-309 is too small"},
        {"sweep plan " + (dir / "twice.txt").string() + " --dir " + (dir / "o").string(),
         "twice.txt:3: plan key 'sizes' is given twice"},
        {"sweep task --sizes 10 --instances 1 --dir " + (dir / "o").string() + " --index 1", "outside [0, 0]"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(lx(c.args, &err), 2) << c.args;
        EXPECT_NE(err.find(c.expected), std::string::npos) << c.args << " -> " << err;
        // Exactly one newline: the reason is a single line, with no usage text or second message
        // after it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Several of the refused commands name this folder as their --dir. It must not exist
    // afterwards, which shows that the plan is checked before anything is written.
    EXPECT_FALSE(fs::exists(dir / "o"));
}

TEST(SweepSlurmTest, SubmitsTheArrayAndTheReportWithTheUsersOptionsUnchanged) {
    // A stand-in sbatch on PATH records its arguments, one per line.
    const fs::path dir = test_support::fresh_dir("sweep_slurm");
    // The script appends its arguments and a closing "---" on every call, so args.txt holds both
    // submissions in order. The marker file "second" tells the calls apart: the first finds none,
    // creates it and prints "7;cluster", the later one prints 8. With --parsable, sbatch may print
    // the job id followed by a semicolon and the cluster name, so lx has to cut the id at the
    // semicolon to get 7.
    put(dir / "bin" / "sbatch",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" + (dir / "args.txt").string() +
            "\"\necho --- >> \"" + (dir / "args.txt").string() + "\"\n"
            "if [ -f \"" + (dir / "second").string() + "\" ]; then echo 8; else touch \"" + (dir / "second").string() +
            "\"; echo '7;cluster'; fi\n");
    // Without the execute bit the shell's PATH search would pass over the script.
    fs::permissions(dir / "bin" / "sbatch", fs::perms::owner_all);
    put(dir / "plan.txt", "sizes = 10\ninstances = 3\ndir = " + (dir / "out").string() + "\n");
    const fs::path out = dir / "stdout.txt";
    // The script's folder comes first on PATH, so it is found before an installed sbatch. The
    // account option stands in single quotes: this shell hands its semicolon and $(...) to lx as
    // plain characters, and they would take effect only if lx itself passed them through another
    // shell.
    const std::string cmd = "PATH=" + (dir / "bin").string() + ":$PATH " + std::string(LX_BINARY_DIR) +
                            "/lx/lx sweep slurm " + (dir / "plan.txt").string() +
                            " -- --time 10 '--account=a b;$(touch " + (dir / "pwned").string() + ")' >" + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(test_support::read_file(out), "array job 7: 3 tasks\nreport job 8: after array job 7\n");
    // The file would exist if the $(touch ...) inside the account value had been run anywhere on
    // the way to sbatch.
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    const std::string logs = (dir / "out" / "slurm").string();
    // One line per argument, as the script prints them. The account value with its space and
    // semicolon has to stay a single line; had it been split, its parts would appear on lines of
    // their own.
    const std::string user = "--time\n10\n--account=a b;$(touch " + (dir / "pwned").string() + ")\n";
    // Both jobs carry the hash of the plan they were submitted for.
    std::string hash, error;
    ASSERT_TRUE(plan_file_hash((dir / "out" / "plan.txt").string(), hash, &error)) << error;
    // Comparing the whole file fixes the number of submissions, the order of arguments and their
    // text. The user's options must stand before the script path, because sbatch takes everything
    // after the script as arguments of the script. Three tasks give the array 0-2, and the report
    // waits for job 7, the id with the cluster name cut off. Slurm replaces %A, %a and %j with the
    // array job id, the array index and the job id.
    EXPECT_EQ(test_support::read_file(dir / "args.txt"),
              "--parsable\n--job-name=lx-sweep\n--array=0-2\n--output=" + logs + "/task-%A_%a.out\n" + user +
                  std::string(LX_SOURCE_DIR) + "/scripts/slurm/sweep.sbatch\n" + LX_BINARY_DIR + "/lx/lx\n" +
                  (dir / "out" / "plan.txt").string() + "\n" + hash + "\n---\n" +
                  "--parsable\n--job-name=lx-sweep-report\n--dependency=afterok:7\n--output=" + logs +
                  "/report-%j.out\n" + user + LX_SOURCE_DIR + "/scripts/slurm/sweep_report.sbatch\n" +
                  LX_BINARY_DIR + "/lx/lx\n" + (dir / "out").string() + "\n" + hash + "\n---\n");
    EXPECT_TRUE(fs::is_regular_file(dir / "out" / "tasks.csv"));
}

TEST(SweepTasksTest, LargestFirstAndOneEvaluationPerPointFile) {
    const SweepPlan plan = small_plan("unused");
    const std::vector<SweepTask> tasks = plan_tasks(plan);
    ASSERT_EQ(tasks.size(), 2u * 2u * 4u * 2u);
    std::set<std::string> points, evaluated, results;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Ties are allowed: many tasks share a size, so the order is non-increasing rather than
        // strict.
        if (i > 0) {
            EXPECT_GE(tasks[i - 1].n, tasks[i].n);
        }
        points.insert(point_file(plan, tasks[i]));
        results.insert(result_file(plan, tasks[i]));
        // insert returns false in .second for a name already present, so two first-delta tasks
        // with the same evaluation file fail here. Together with the count of 16 below, this gives
        // one evaluation for each of the 16 point files, while the 32 results stay separate.
        if (tasks[i].first_delta) {
            EXPECT_TRUE(evaluated.insert(eval_file(plan, tasks[i])).second);
        }
    }
    EXPECT_EQ(tasks.front().n, 60);
    EXPECT_EQ(points.size(), 16u);
    EXPECT_EQ(evaluated.size(), 16u);
    EXPECT_EQ(results.size(), tasks.size());
}

TEST(SweepFamiliesTest, SamePlanSameFilesAndUniformIsLxGenerate) {
    const fs::path a = test_support::fresh_dir("sweep_det_a");
    const fs::path b = test_support::fresh_dir("sweep_det_b");
    SweepPlan pa = small_plan(a), pb = small_plan(b);
    run_pass(pa);
    run_pass(pb);
    std::map<std::string, std::string> ta, tb;
    // Just the points folder is compared byte for byte. The result files hold measured run times,
    // which differ between two passes, so they are compared by their cost column further down.
    for (const auto& [name, text] : tree(a / "points")) ta[name] = text;
    for (const auto& [name, text] : tree(b / "points")) tb[name] = text;
    EXPECT_EQ(ta, tb);
    // The set collects contents, not names: two combinations that drew the same points would count
    // once and leave fewer than 4 families x 2 sizes x 2 instances = 16.
    std::set<std::string> distinct;
    for (const auto& [name, text] : ta) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".csv") distinct.insert(text);
    }
    EXPECT_EQ(distinct.size(), 16u) << "every (family, size, instance) has its own points";
    // Online costs are deterministic too (the run times are not compared).
    for (const SweepTask& t : plan_tasks(pa)) {
        std::istringstream ra(test_support::read_file(a / result_file(pa, t))), rb(test_support::read_file(b / result_file(pb, t)));
        std::string la, lb;
        while (std::getline(ra, la) && std::getline(rb, lb)) {
            // Keeps a line up to its second comma, that is the request number and the cost:
            // "2,3.5,0.01,0" becomes "2,3.5". The measured times start after that comma. The costs
            // are compared as text, so they have to agree to the last printed digit.
            EXPECT_EQ(la.substr(0, la.find(',', la.find(',') + 1)), lb.substr(0, lb.find(',', lb.find(',') + 1)));
        }
    }

    // The uniform family draws exactly what `lx generate` writes for the same seed.
    const fs::path g = test_support::fresh_dir("sweep_generate");
    // Size 30, two instances and seed 7 are those of small_plan, so the matching point files are
    // already in folder a from the first pass.
    ASSERT_EQ(lx("generate --size 30 --instances 2 --seed 7 --dir " + g.string(), nullptr), 0);
    for (int i = 1; i <= 2; ++i) {
        // The task is filled in by hand without a delta, because the name of a point file does not
        // depend on it.
        SweepTask t;
        t.family = Family::uniform;
        t.n = 30;
        t.instance = i;
        const std::string ours = test_support::read_file(a / point_file(pa, t));
        EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 31) << "header and 30 lines";
        EXPECT_EQ(ours, test_support::read_file(g / "30" / (std::to_string(i) + "_Point_0.001000_Real_Eu_2dim.csv")))
            << "instance " << i;
    }
}

TEST(SweepFamiliesTest, FingerprintFollowsOnlyTheParametersOfTheFamily) {
    SweepPlan plan = small_plan("unused");
    // An existing point file is found again by its name, so a parameter that changes the points
    // has to change the name, or old points would be used for the new plan. A parameter the family
    // does not use must leave the name alone, or finished runs would be repeated for nothing.
    SweepPlan other = plan;
    other.params.clusters = 3;
    EXPECT_NE(point_stem(plan, Family::clustered, 30, 1), point_stem(other, Family::clustered, 30, 1));
    for (Family f : {Family::uniform, Family::concentrated, Family::two_scale}) {
        EXPECT_EQ(point_stem(plan, f, 30, 1), point_stem(other, f, 30, 1)) << family_name(f);
    }
    // Starts again from the original plan, so that the seed is the only difference; with the
    // cluster count still changed, the clustered family would differ for that reason too.
    other = plan;
    other.seed = 8;
    for (Family f : all_families()) EXPECT_NE(point_stem(plan, f, 30, 1), point_stem(other, f, 30, 1));
    EXPECT_NE(point_stem(plan, Family::uniform, 30, 1), point_stem(plan, Family::uniform, 30, 2));
    EXPECT_NE(point_stem(plan, Family::uniform, 30, 1), point_stem(plan, Family::uniform, 60, 1));
}

TEST(SweepResumeTest, SkipsCompleteTasksAndRerunsOnlyWhatChanged) {
    const fs::path dir = test_support::fresh_dir("sweep_resume");
    SweepPlan plan = small_plan(dir);
    const int total = static_cast<int>(plan_tasks(plan).size());
    EXPECT_EQ(run_pass(plan)[TaskOutcome::done], total);
    const std::map<std::string, std::string> first = tree(dir);
    EXPECT_EQ(run_pass(plan)[TaskOutcome::skipped], total);
    EXPECT_EQ(tree(dir), first) << "a complete sweep is left untouched";

    // An interrupted task: its result CSV was renamed into place, its meta
    // file was not. Only that task runs again.
    const SweepTask victim = plan_tasks(plan)[5];
    // The meta file is the mark of a finished task: with it gone the task counts as open, although
    // its result file is still there.
    fs::remove(dir / meta_file(plan, victim));
    EXPECT_FALSE(task_complete(plan, victim));
    std::map<TaskOutcome, int> again = run_pass(plan);
    EXPECT_EQ(again[TaskOutcome::done], 1);
    EXPECT_EQ(again[TaskOutcome::skipped], total - 1);

    // A meta file cut short is not complete either.
    const std::string meta = test_support::read_file(dir / meta_file(plan, victim));
    // Cuts the text at the first "rebuilds", so the file keeps its valid beginning and loses the
    // rest. Such a file must read as incomplete, not as a record with default values.
    put(dir / meta_file(plan, victim), meta.substr(0, meta.find("rebuilds")));
    EXPECT_FALSE(task_complete(plan, victim));
    // A first-delta task without its cached evaluation computes only that.
    const SweepTask first_delta = plan_tasks(plan)[0];
    ASSERT_TRUE(first_delta.first_delta);
    const std::string result_before = test_support::read_file(dir / result_file(plan, first_delta));
    fs::remove(dir / eval_file(plan, first_delta));
    again = run_pass(plan);
    // Two tasks: the one whose meta file was cut and the first-delta task without its evaluation.
    // The other delta on the same points is still skipped, as it does not own the evaluation file.
    EXPECT_EQ(again[TaskOutcome::done], 2);
    EXPECT_EQ(test_support::read_file(dir / result_file(plan, first_delta)), result_before) << "the online run was not redone";

    // A new delta adds only its tasks; a new cluster count redoes only the
    // clustered ones (new point files), every other result is kept.
    plan.deltas.push_back(0.1);
    again = run_pass(plan);
    // The third delta adds 2 sizes x 4 families x 2 instances = 16 tasks, half of the original 32,
    // and those 32 are all skipped.
    EXPECT_EQ(again[TaskOutcome::done], total / 2);
    EXPECT_EQ(again[TaskOutcome::skipped], total);
    plan.params.clusters = 4;
    again = run_pass(plan);
    EXPECT_EQ(again[TaskOutcome::done], 2 * 2 * 3);  // sizes x instances x deltas of one family
    // There are now 2 x 3 x 4 x 2 = 48 tasks. The 12 clustered ones run again, and the other 36
    // are found complete.
    EXPECT_EQ(again[TaskOutcome::skipped], static_cast<int>(plan_tasks(plan).size()) - 12);

    // Nothing but complete files under their final names.
    for (const auto& [name, text] : tree(dir)) {
        // A name with ".tmp-" left behind would be a file that was written but never renamed to
        // its final name.
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

TEST(SweepResumeTest, AllCoresRunGivesTheSameCostsAsOneByOne) {
    const fs::path a = test_support::fresh_dir("sweep_par_a");
    const fs::path b = test_support::fresh_dir("sweep_par_b");
    SweepPlan pa = small_plan(a), pb = small_plan(b);
    std::string error;
    ASSERT_TRUE(write_plan_files(pa, &error)) << error;
    ASSERT_TRUE(write_plan_files(pb, &error)) << error;
    std::ostringstream progress, err;
    EXPECT_EQ(run_all_tasks(pa, 4, progress, false, err), 0) << err.str();
    EXPECT_NE(progress.str().find("32/32 tasks done"), std::string::npos) << progress.str();
    std::ostringstream again;
    EXPECT_EQ(run_all_tasks(pa, 4, again, false, err), 0) << err.str();
    EXPECT_NE(again.str().find("32/32 tasks done (32 already complete)"), std::string::npos) << again.str();
    run_pass(pb);
    // They start at -1, so that the 0 checked below must have been written by aggregate.
    int missing_a = -1, missing_b = -1;
    std::vector<ReportRow> ra = aggregate(pa, &missing_a, nullptr), rb = aggregate(pb, &missing_b, nullptr);
    EXPECT_EQ(missing_a, 0);
    EXPECT_EQ(missing_b, 0);
    ASSERT_EQ(ra.size(), rb.size());
    for (std::size_t i = 0; i < ra.size(); ++i) {
        // Exact equality on doubles is meant here. Neither the costs nor the order in which they
        // are summed may depend on the thread that ran a task or on which one finished first. Run
        // times are left out because they are measured.
        EXPECT_EQ(ra[i].online_ratio_mean, rb[i].online_ratio_mean);
        EXPECT_EQ(ra[i].greedy_ratio_mean, rb[i].greedy_ratio_mean);
        EXPECT_EQ(ra[i].rebuilds_mean, rb[i].rebuilds_mean);
        EXPECT_EQ(ra[i].instances, 2);
        EXPECT_GE(ra[i].online_ratio_mean, 1.0 - 1e-9) << "the optimum is a lower bound";
        EXPECT_GE(ra[i].greedy_ratio_mean, 1.0 - 1e-9);
    }
}

TEST(SweepReportTest, AggregatesAHandMadeFolder) {
    const fs::path dir = test_support::fresh_dir("sweep_report");
    SweepPlan plan;
    plan.sizes = {3};
    plan.deltas = {0.2};
    plan.families = {Family::uniform};
    plan.instances = 4;
    plan.seed = 1;
    plan.dir = dir.string();
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;

    // Instance 1: cost 12, optimum 10, greedy 20, times 1 2 3, 2 rebuilds.
    // Instance 2: cost 15, optimum 10, greedy 30, times 4 5 100, 3 rebuilds.
    // Instance 3: the run stopped (promotion past the last level).
    // Instance 4: nothing yet.
    const struct {
        double cost, optimum, greedy;
        std::vector<double> times;
        int rebuilds;
    } runs[] = {{12, 10, 20, {1, 2, 3}, 2}, {15, 10, 30, {4, 5, 100}, 3}};
    // Stops at 3 although the plan has 4 instances: the last one gets no file at all and so stays
    // missing.
    for (int i = 1; i <= 3; ++i) {
        SweepTask t;
        t.n = 3;
        t.instance = i;
        t.delta = 0.2;
        put(dir / point_file(plan, t), point_file_text(plan, t));
        PointEval eval;
        eval.requests = 3;
        // The evaluation and the meta record both carry the hash of the point file, which ties
        // them to the points they were made from.
        eval.points_hash = point_file_hash(plan, t);
        RunMeta meta;
        meta.points_hash = eval.points_hash;
        if (i == 3) {
            // The evaluation of a stopped run is still valid, so its optimum and greedy cost of 1
            // appear in runs.csv below while the online columns stay empty.
            eval.optimum = eval.greedy = 1;
            put(dir / eval_file(plan, t), point_eval_text(eval));
            meta.status = "promotion_past_last_level";
            put(dir / meta_file(plan, t), run_meta_text(meta));
            continue;
        }
        // runs has two entries. Instance 3 left the loop body above, so i - 1 is 0 or 1 here.
        const auto& r = runs[i - 1];
        eval.optimum = r.optimum;
        eval.optimum_error_bound = 1e-9;
        eval.greedy = r.greedy;
        std::ostringstream csv;
        csv << "n,cost,run_time,time_computing_distances,time_find_admissible,time_dual_updates,time_update_matching\n";
        // The cost column is a running total: 1, 2 and then the final cost. Instance 1 gets 1, 2,
        // 12 and instance 2 gets 1, 2, 15, so the largest rise is at request 3 in both, with 12 -
        // 2 = 10 and 15 - 2 = 13.
        for (int k = 0; k < 3; ++k) csv << k + 1 << "," << (k == 2 ? r.cost : k + 1.0) << "," << r.times[k] << ",0,0,0,0\n";
        meta.requests = 3;
        meta.rebuilds = r.rebuilds;
        if (i == 1) {  // instance 2's record predates the rebuild requests
            meta.rebuild_requests_known = true;
            meta.rebuild_requests = {2, 3};
        }
        // Size and hash are taken from the same text that is written as the result file below, so
        // the record and the file agree.
        meta.result_bytes = static_cast<long long>(csv.str().size());
        meta.result_hash = content_hash(csv.str());
        put(dir / eval_file(plan, t), point_eval_text(eval));
        put(dir / result_file(plan, t), csv.str());
        put(dir / meta_file(plan, t), run_meta_text(meta));
    }

    std::ostringstream out, err;
    ReportOptions options;
    options.plot = false;
    EXPECT_EQ(report_directory(dir.string(), out, err, options), 1) << "one run is missing";
    EXPECT_NE(err.str().find("1 run(s) have no complete result"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("uniform_3_4_"), std::string::npos) << err.str();

    int missing = 0;
    const std::vector<ReportRow> rows = aggregate(plan, &missing, nullptr);
    ASSERT_EQ(rows.size(), 1u);
    const ReportRow& row = rows[0];
    EXPECT_EQ(missing, 1);
    // Complete, failed and missing runs are counted apart: 2 + 1 + 1 = 4 instances. The means
    // below are over the 2 complete ones.
    EXPECT_EQ(row.instances, 2);
    EXPECT_EQ(row.failed, 1);
    EXPECT_DOUBLE_EQ(row.online_ratio_mean, 1.35);
    // The ratios are 12/10 = 1.2 and 15/10 = 1.5, each 0.15 from their mean. The sample deviation
    // divides by n - 1 = 1, which leaves the root of 2 * 0.15 * 0.15. For greedy the ratios 2 and
    // 3 lie 0.5 from 2.5, which gives the root of 0.5.
    EXPECT_NEAR(row.online_ratio_sd, std::sqrt(2 * 0.15 * 0.15), 1e-12);
    EXPECT_DOUBLE_EQ(row.greedy_ratio_mean, 2.5);
    EXPECT_NEAR(row.greedy_ratio_sd, std::sqrt(0.5), 1e-12);
    // The sum of all six request times, 1 + 2 + 3 + 4 + 5 + 100 = 115, over 6.
    EXPECT_DOUBLE_EQ(row.time_mean_ms, 115.0 / 6.0);
    EXPECT_EQ(row.time_p99_ms, 100.0);  // nearest rank: the 6th of 6 times
    EXPECT_EQ(row.rebuilds_mean, 2.5);
    // Largest rises 10 and 13 (at request 3 of 3), excesses 2 and 5; only
    // instance 1 knows its rebuild requests, and request 3 is one of them.
    EXPECT_DOUBLE_EQ(row.largest_jump_opt_median, 1.15);
    EXPECT_DOUBLE_EQ(row.largest_jump_at_median, 1.0);
    // Relative to the optimum the rises are 10/10 = 1.0 and 13/10 = 1.3, with median 1.15. Both
    // runs count here, since 10 is at least half of the excess 2 and 13 at least half of 5.
    EXPECT_EQ(row.largest_jump_half_excess, 2);
    EXPECT_EQ(row.rebuilds_known, 1);
    EXPECT_EQ(row.largest_jump_rebuild, 1);

    const std::string table = test_support::read_file(dir / "sweep.csv");
    // The header is compared as a whole, so a renamed, moved or added column fails here. The
    // bounded columns are present although this plan has no gap; the printed table shows them only
    // for bounded rows.
    EXPECT_EQ(table.substr(0, table.find('\n')),
              "family,n,delta,instances,failed,online_opt_mean,online_opt_sd,greedy_opt_mean,greedy_opt_sd,"
              "time_mean_ms,time_p99_ms,rebuilds_mean,online_opt_median,online_opt_ci_low,online_opt_ci_high,"
              "greedy_opt_median,greedy_opt_ci_low,greedy_opt_ci_high,bounded,online_opt_high_mean,greedy_opt_high_mean,"
              "largest_jump_opt_median,largest_jump_at_median,largest_jump_half_excess,rebuilds_known,"
              "largest_jump_rebuild,file,scale,handover_free,final_omega_median");
    EXPECT_NE(table.find("\nuniform,3,0.2,2,1,1.3"), std::string::npos) << table;
    EXPECT_NE(out.str().find("| uniform"), std::string::npos) << out.str();

    // Median and the Student t interval of the mean (t = 12.7062 at one
    // degree of freedom): ratios 1.2, 1.5 and greedy 2, 3.
    EXPECT_DOUBLE_EQ(row.online_ratio_median, 1.35);
    // The half-width is t * sd / sqrt(n). With sd = 0.15 * sqrt(2) and n = 2 it is 12.7062 * 0.15
    // = 1.9059, hence the printed interval [-0.5559, 3.2559]. For greedy the same step gives
    // 12.7062 * 0.5.
    EXPECT_NEAR(row.online_ci_low, 1.35 - 12.706204736 * 0.15, 1e-8);
    EXPECT_NEAR(row.online_ci_high, 1.35 + 12.706204736 * 0.15, 1e-8);
    EXPECT_DOUBLE_EQ(row.greedy_ratio_median, 2.5);
    EXPECT_NEAR(row.greedy_ci_high, 2.5 + 12.706204736 * 0.5, 1e-8);
    EXPECT_NE(out.str().find("[-0.5559, 3.2559]"), std::string::npos) << out.str();

    // runs.csv, one row per task, as a CSV reader sees it (pandas when
    // installed, else the csv module): both costs, ratios, rebuilds, times
    // of the two runs, the stopped one and the missing one with empty fields.
    // The hand-over counts from 1 like every request column (0: none).
    const fs::path script = dir / "read_runs.py";
    // Columns are picked by name, so further ones do not disturb the comparison.
    // keep_default_na=False keeps an empty field an empty string instead of NaN. Since the missing
    // run leaves the cost and time columns blank in one row, pandas keeps them as text, and 12 is
    // not printed as 12.0.
    put(script,
        "import sys\n"
        "try:\n"
        "    import pandas\n"
        "    rows = pandas.read_csv(sys.argv[1], keep_default_na=False).astype(str).to_dict('records')\n"
        "except ImportError:\n"
        "    import csv\n"
        "    rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
        "for r in rows:\n"
        "    print('|'.join(r[k] for k in ('family', 'n', 'delta', 'instance', 'seed', 'status', 'online_cost',\n"
        "          'optimum', 'greedy_cost', 'online_opt', 'greedy_opt', 'rebuilds', 'handover', 'time_mean_ms',\n"
        "          'time_p99_ms', 'largest_jump', 'largest_jump_request', 'largest_jump_opt', 'largest_jump_at',\n"
        "          'largest_jump_excess', 'last_rebuild_request', 'largest_jump_rebuild')))\n"
        "    assert r['point_file'].startswith('points/uniform_3_'), r['point_file']\n");
    const fs::path seen = dir / "runs_seen.txt";
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + (dir / "runs.csv").string() + "' > '" +
                           seen.string() + "'").c_str()),
              0);
    // In the rows of the two finished runs, largest_jump_excess is the rise over the excess cost:
    // 10/2 = 5 and 13/5 = 2.6. Instance 2 ends in two empty fields because its rebuild requests
    // are unknown, which is not the same as 0.
    EXPECT_EQ(test_support::read_file(seen),
              "uniform|3|0.2|1|1|ok|12|10|20|1.2|2|2|0|2|3|10|3|1|1|5|3|1\n"
              "uniform|3|0.2|2|1|ok|15|10|30|1.5|3|3|0|36.333333333333336|100|13|3|1.3|1|2.6||\n"
              "uniform|3|0.2|3|1|failed||1|1||1|||||||||||\n"
              "uniform|3|0.2|4|1|missing||||||||||||||||\n");
}

TEST(SweepReportTest, RebuildRequestsReadBackOnlyWhenConsistent) {
    const fs::path dir = test_support::fresh_dir("sweep_meta_rebuilds");
    const struct {
        int rebuilds;
        std::vector<int> requests;
        bool readable;
    } cases[] = {
        {0, {}, true}, {2, {4, 9}, true}, {1, {10}, true},
        {2, {9, 4}, false},  // not increasing
        {2, {4, 4}, false},  // twice
        {1, {11}, false},    // beyond the last request
        {1, {0}, false},     // requests count from 1
        {3, {4, 9}, false},  // fewer than the rebuilds
    };
    for (const auto& c : cases) {
        RunMeta m;
        m.requests = 10;
        m.rebuilds = c.rebuilds;
        m.rebuild_requests_known = true;
        m.rebuild_requests = c.requests;
        m.points_hash = "0123456789abcdef";
        m.result_hash = "0123456789abcdef";
        // run_meta_text writes inconsistent values as they are, so it is the reader that has to
        // refuse them.
        put(dir / "run.meta", run_meta_text(m));
        RunMeta back;
        // One bad list makes the whole record unreadable; the reader does not keep the rest and
        // drop the list. The first case also shows that a known empty list, with 0 rebuilds, stays
        // known and does not turn into unknown.
        EXPECT_EQ(read_run_meta((dir / "run.meta").string(), back), c.readable)
            << test_support::read_file(dir / "run.meta");
        if (c.readable) {
            EXPECT_TRUE(back.rebuild_requests_known);
            EXPECT_EQ(back.rebuild_requests, c.requests);
        }
    }
    // A record without the key (written before they were kept) reads as unknown.
    RunMeta old;
    old.requests = 10;
    old.rebuilds = 2;
    put(dir / "run.meta", run_meta_text(old));
    RunMeta back;
    ASSERT_TRUE(read_run_meta((dir / "run.meta").string(), back));
    EXPECT_FALSE(back.rebuild_requests_known);
}

// The sweep picture of several tables (sweeps of the same families at
// different sizes) in one figure; a combination in two tables is refused.
TEST(SweepPictureTest, DrawsSeveralTablesTogether) {
    // Matplotlib is optional for the tests. The check uses the same interpreter that runs the
    // script below, as another Python might have different packages.
    if (std::system("/usr/bin/python3 -c 'import matplotlib' 2>/dev/null") != 0) GTEST_SKIP() << "no matplotlib";
    const fs::path dir = test_support::fresh_dir("sweep_picture_tables");
    // Fewer columns than a full sweep.csv has: the picture has to work with these alone.
    const std::string head = "family,n,delta,instances,online_opt_mean,greedy_opt_mean,online_opt_ci_low,"
                             "online_opt_ci_high\n";
    put(dir / "small.csv", head + "uniform,1000,0.001,10,1.18,1.53,1.15,1.22\nuniform,10000,0.001,10,1.13,1.67,1.11,1.15\n");
    put(dir / "large.csv", head + "uniform,1000000,0.001,5,1.9,2.0,1.5,2.3\n");
    put(dir / "again.csv", head + "uniform,10000,0.001,3,1.2,1.6,1.1,1.3\n");
    const std::string script = "/usr/bin/python3 '" + std::string(LX_SOURCE_DIR) + "/scripts/plot_sweep.py'";
    // tables is appended directly to the script path, so it has to begin with a space, as small
    // does. Standard error goes to the same err.txt each time, so the file holds the messages of
    // the latest call.
    const auto run = [&](const std::string& tables, const std::string& out) {
        const int raw = std::system((script + tables + " --out '" + (dir / out).string() + "' 2> '" +
                                     (dir / "err.txt").string() + "'")
                                        .c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    const std::string small = " --table '" + (dir / "small.csv").string() + "'";
    EXPECT_EQ(run(small + " --table '" + (dir / "large.csv").string() + "'", "both.png"), 0)
        << test_support::read_file(dir / "err.txt");
    // A lower limit on the size is enough to tell a drawn picture from an empty or broken file,
    // without tying the test to exact pixels.
    EXPECT_GT(fs::file_size(dir / "both.png"), 10000u);
    // Each instance's ratio as a dot, from the runs tables (missing runs left out).
    put(dir / "runs.csv", "family,n,delta,instance,seed,status,online_opt\nuniform,1000000,0.001,1,1,ok,1.4\n"
                          "uniform,1000000,0.001,2,1,ok,2.1\nuniform,1000000,0.001,3,1,missing,\n");
    EXPECT_EQ(run(small + " --table '" + (dir / "large.csv").string() + "' --runs '" + (dir / "runs.csv").string() +
                      "' --instances",
                  "dots.png"),
              0)
        << test_support::read_file(dir / "err.txt");
    EXPECT_GT(fs::file_size(dir / "dots.png"), 10000u);
    // uniform, n=10000, delta=0.001 is in small.csv and again.csv with different means, so neither
    // can be chosen. The script stops with status 1 before it writes a picture.
    EXPECT_EQ(run(small + " --table '" + (dir / "again.csv").string() + "'", "twice.png"), 1);
    EXPECT_NE(test_support::read_file(dir / "err.txt").find("uniform n=10000 delta=0.001 is also in"),
              std::string::npos)
        << test_support::read_file(dir / "err.txt");
    EXPECT_FALSE(fs::exists(dir / "twice.png"));
}

TEST(SweepReportTest, CombinationsWithoutACompleteInstanceAreLeftOut) {
    // Nothing has run: no row, no zero anywhere, one line that says what is missing.
    const fs::path dir = test_support::fresh_dir("sweep_report_empty");
    SweepPlan plan;
    plan.sizes = {3, 4};
    plan.deltas = {0.2};
    plan.instances = 1;
    plan.dir = dir.string();
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    std::ostringstream out, err;
    ReportOptions options;
    options.plot = false;
    EXPECT_EQ(report_directory(dir.string(), out, err, options), 1);
    EXPECT_NE(out.str().find("missing: 2 of 2 (family, n, delta) have no complete instance and are left out "
                             "(first: uniform n=3 delta=0.2)"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("| uniform"), std::string::npos) << out.str();
    const std::string table = test_support::read_file(dir / "sweep.csv");
    // One newline means the header alone: a combination with no result gets no row, not even an
    // empty one.
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;
    ReportGaps gaps;
    std::vector<RunRow> runs;
    EXPECT_TRUE(aggregate(plan, &runs, &gaps).empty());
    // empty_rows counts combinations and missing_runs counts single runs. They agree here because
    // the plan has one instance for each of its two sizes.
    EXPECT_EQ(gaps.empty_rows, 2);
    EXPECT_EQ(gaps.missing_runs, 2);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].status, "missing");
    // The run rows are still listed, one per task, but their values are blank. A 0 would look like
    // a measured cost or time.
    EXPECT_EQ(runs_csv(runs).find(",0,"), std::string::npos) << runs_csv(runs);
}
