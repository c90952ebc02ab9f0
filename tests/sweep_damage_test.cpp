// Sweeps on damaged folders and hostile plans: values that must read back
// exactly, moved folders, files edited or cut by hand, impossible rows,
// FIFOs and devices in place of files, folder locks, oversized plans.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/atomic_file.h"
#include "geometry/format.h"
#include "sweep/process.h"
#include "sweep/sweep.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kLx = std::string(LX_BINARY_DIR) + "/lx/lx";

using test_support::put;

// lx with these arguments (no shell); exit status, standard error in *err.
int lx(std::vector<std::string> args, std::string* err = nullptr, const fs::path& cwd = {}) {
    static int calls = 0;
    const fs::path err_file = test_support::fresh_dir("damage_err") / ("stderr" + std::to_string(++calls));
    // The shell only redirects and changes folder; every argument is quoted.
    std::string cmd = cwd.empty() ? "" : "cd '" + cwd.string() + "' && ";
    cmd += "'" + kLx + "'";
    for (const std::string& a : args) {
        std::string q;
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += " '" + q + "'";
    }
    cmd += " >/dev/null 2>'" + err_file.string() + "'";
    const int rc = std::system(cmd.c_str());
    if (err) *err = test_support::read_file(err_file);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

SweepPlan tiny_plan(const fs::path& dir) {
    SweepPlan plan;
    plan.sizes = {12};
    plan.deltas = {0.001, 0.01};
    plan.families = {Family::uniform, Family::clustered};
    plan.instances = 2;
    plan.seed = 3;
    plan.dir = dir.string();
    return plan;
}

// The cost column of a result CSV (run times differ from run to run).
std::string costs(const std::string& csv) {
    std::istringstream in(csv);
    std::string line, out;
    while (std::getline(in, line)) out += line.substr(0, line.find(',', line.find(',') + 1)) + "\n";
    return out;
}

}  // namespace

TEST(SweepValueTest, OddFolderNamesReadBackExactly) {
    const std::vector<std::string> names = {
        "a#b", "#", "x = y", " lead", "trail ", "\ttab", "new\nline", "cr\rx", "\"quoted\"", "back\\slash\\",
        "\\x41", "del\x7f", "bell\x07", "utf-8 \xc3\xa9t\xc3\xa9", "a \"#\" b # c",
    };
    for (const std::string& name : names) {
        SweepPlan plan;
        plan.dir = name;
        SweepPlan back;
        std::string error;
        const std::string text = plan_text(plan);
        ASSERT_TRUE(parse_plan_text(text, "p", back, &error)) << quote_for_message(name) << ": " << error;
        EXPECT_EQ(back.dir, name) << text;
        EXPECT_EQ(plan_text(back), text);
    }
    // Plans written before quoting existed read as they did.
    SweepPlan old;
    std::string error;
    ASSERT_TRUE(parse_plan_text("dir = /data/sweeps/a b  # the folder\nsizes = 10\n", "old", old, &error)) << error;
    EXPECT_EQ(old.dir, "/data/sweeps/a b");
    ASSERT_TRUE(parse_plan_text("dir = C:\\x\\y\n", "old", old, &error)) << error;
    EXPECT_EQ(old.dir, "C:\\x\\y") << "an unquoted value has no escapes";

    // Through the command line: plan into the odd folder, then a task read
    // from its plan.txt (as a Slurm element does) works in that same folder.
    const fs::path base = test_support::fresh_dir("sweep_odd_names");
    for (const std::string& name : {std::string("a#b"), std::string(" lead"), std::string("trail "),
                                    std::string("new\nline"), std::string("dir = x")}) {
        const fs::path dir = base / name;
        std::string err;
        ASSERT_EQ(lx({"sweep", "plan", "--sizes", "6", "--instances", "1", "--dir", dir.string()}, &err), 0) << err;
        ASSERT_EQ(lx({"sweep", "task", (dir / "plan.txt").string(), "--index", "0"}, &err), 0) << err;
        SweepPlan plan;
        ASSERT_TRUE(read_plan_file((dir / "plan.txt").string(), plan, &err)) << err;
        EXPECT_EQ(plan.dir, dir.string());
        EXPECT_TRUE(task_complete(plan, plan_task(plan, 0))) << quote_for_message(name);
    }
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(base)) made.push_back(e.path().filename().string());
    EXPECT_EQ(made.size(), 5u) << "no other folder was created";
}

TEST(SweepValueTest, BadValuesGiveOneShortLineNamingFileLineAndKey) {
    const std::string big(1 << 20, 'x');
    const char nul_value[] = "seed = 1\ndir = a\0b\n";
    const char nul_comment[] = "sizes = 10 # \0\n";
    const struct {
        std::string text, expected;
    } cases[] = {
        {"sizes = 10\nseed = 1\nsizes = 20\n", "p:3: plan key 'sizes' is given twice (first on line 1)"},
        {"dir = a\ndir = \"a\"\n", "p:2: plan key 'dir' is given twice"},
        {std::string(nul_value, sizeof nul_value - 1), "p:2: plan key 'dir': the line holds a NUL byte"},
        {std::string(nul_comment, sizeof nul_comment - 1), "p:1: plan key 'sizes': the line holds a NUL byte"},
        {"dir = \"a\\x00b\"\n", "p:1: plan key 'dir': the value holds a NUL byte"},
        {"dir = \"abc\n", "p:1: plan key 'dir': the quoted value has no closing"},
        {"dir = \"a\\qb\"\n", "unknown escape '\\q'"},
        {"dir = \"a\\x4\"\n", "two hex digits"},
        {"dir = \"a\" b\n", "text after the closing"},
        {"dir_base = there\n", "p:1: plan key 'dir_base': expected cwd or plan_file"},
        {"deltas = 0.01, 1e-310\n", "p:1: plan key 'deltas': delta 1e-310 is too small"},
        {"deltas = 0.2, 0.25\n", "p:1: plan key 'deltas': delta 0.25 is too large: the level bound"},
        {"sizes = " + big + "\n", "p:1: plan key 'sizes'"},
        {big + " = 1\n", "p:1: unknown plan key 'xxxx"},
        {big + "\n", "p:1: expected 'key = value'"},
    };
    for (const auto& c : cases) {
        SweepPlan plan;
        std::string error;
        EXPECT_FALSE(parse_plan_text(c.text, "p", plan, &error)) << quote_for_message(c.text);
        EXPECT_NE(error.find(c.expected), std::string::npos) << quote_for_message(c.text) << " -> " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_LT(error.size(), 400u) << "values are quoted short";
    }
}

TEST(SweepValueTest, TaskCountIsCheckedBeforeAnythingIsWritten) {
    SweepPlan plan = tiny_plan("unused");
    EXPECT_EQ(plan_task_count(plan), 8u);
    const std::vector<SweepTask> all = plan_tasks(plan);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const SweepTask t = plan_task(plan, i);
        EXPECT_EQ(point_file(plan, t), point_file(plan, all[i]));
        EXPECT_EQ(t.delta, all[i].delta);
        EXPECT_EQ(t.first_delta, all[i].first_delta);
    }
    std::string sizes;
    for (int n = 1; n <= 1000; ++n) sizes += (n > 1 ? "," : "") + std::to_string(n);
    std::string deltas;
    for (int d = 1; d <= 1000; ++d) deltas += (d > 1 ? "," : "") + std::to_string(d) + "e-4";

    const fs::path base = test_support::fresh_dir("sweep_too_big");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sweep", "plan", "--instances", "100000", "--sizes", sizes},
          std::vector<std::string>{"sweep", "run", "--instances", "100000", "--deltas", deltas, "--sizes", sizes},
          std::vector<std::string>{"sweep", "task", "--instances", "100000", "--sizes", sizes, "--index", "0"}}) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--dir", (base / "d").string()});
        std::string err;
        EXPECT_EQ(lx(a, &err), 2) << a[1];
        EXPECT_NE(err.find("more than the limit of 10000000"), std::string::npos) << err;
        EXPECT_EQ(lines(err), 1) << err;
    }
    EXPECT_FALSE(fs::exists(base / "d"));
}

TEST(SweepFolderTest, MovedFolderIsFoundFromItsPlanFile) {
    const fs::path base = test_support::fresh_dir("sweep_moved");
    std::string err;
    ASSERT_EQ(lx({"sweep", "plan", "--sizes", "8", "--instances", "2", "--dir", (base / "A").string()}, &err), 0)
        << err;
    fs::rename(base / "A", base / "B");
    ASSERT_EQ(lx({"sweep", "run", (base / "B" / "plan.txt").string(), "--no-plot"}, &err), 0) << err;
    EXPECT_FALSE(fs::exists(base / "A")) << "the old place is not recreated";
    EXPECT_TRUE(fs::is_regular_file(base / "B" / "sweep.csv"));
    // Relative to the working directory, as the report of the moved folder is.
    fs::rename(base / "B", base / "C");
    ASSERT_EQ(lx({"sweep", "report", "C", "--no-plot"}, &err, base), 0) << err;

    // A user's plan file: an absolute dir is kept, a relative one is relative
    // to the working directory, or with dir_base = plan_file to the file.
    put(base / "plans" / "abs.txt", "sizes = 5\ninstances = 1\ndir = " + (base / "out_abs").string() + "\n");
    put(base / "plans" / "rel.txt", "sizes = 5\ninstances = 1\ndir = out_rel\n");
    put(base / "plans" / "here.txt", "sizes = 5\ninstances = 1\ndir = out_here\ndir_base = plan_file\n");
    fs::create_directories(base / "work");
    for (const char* p : {"abs.txt", "rel.txt", "here.txt"}) {
        EXPECT_EQ(lx({"sweep", "plan", (base / "plans" / p).string()}, &err, base / "work"), 0) << err;
    }
    EXPECT_TRUE(fs::is_regular_file(base / "out_abs" / "plan.txt"));
    EXPECT_TRUE(fs::is_regular_file(base / "work" / "out_rel" / "plan.txt"));
    EXPECT_TRUE(fs::is_regular_file(base / "plans" / "out_here" / "plan.txt"));

    // A plan.txt written before folders located themselves names its folder
    // absolutely; it is still read, and names that folder.
    put(base / "old" / "plan.txt", "sizes = 5\ninstances = 1\ndir = " + (base / "old").string() + "\n");
    SweepPlan old;
    ASSERT_TRUE(read_plan_file((base / "old" / "plan.txt").string(), old, &err)) << err;
    EXPECT_EQ(old.dir, (base / "old").string());
}

// A complete small sweep; each case damages one file by hand. The damaged
// task is no longer complete, and running it again restores what it was.
TEST(SweepProofTest, EditedOrCutFilesAreRedone) {
    const fs::path dir = test_support::fresh_dir("sweep_proof");
    SweepPlan plan = tiny_plan(dir);
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    for (const SweepTask& t : plan_tasks(plan)) ASSERT_NE(run_task(plan, t, &error), TaskOutcome::failed) << error;
    const SweepTask task = plan_task(plan, 2);  // uniform, instance 2, first delta
    ASSERT_TRUE(task.first_delta);
    const fs::path result = dir / result_file(plan, task), meta = dir / meta_file(plan, task),
                   eval = dir / eval_file(plan, task), points = dir / point_file(plan, task);
    const std::string result0 = test_support::read_file(result), meta0 = test_support::read_file(meta),
                      eval0 = test_support::read_file(eval), points0 = test_support::read_file(points);

    const auto replace = [](std::string text, const std::string& key, const std::string& value) {
        const auto at = text.find(key + "=");
        const auto end = text.find('\n', at);
        return text.replace(at, end - at, key + "=" + value);
    };
    const auto last_cost_one = [](std::string csv) {
        const auto line = csv.rfind('\n', csv.size() - 2) + 1;
        const auto comma = csv.find(',', line);
        return csv.replace(comma + 1, csv.find(',', comma + 1) - comma - 1, "1.0");
    };
    const struct {
        const char* what;
        fs::path file;
        std::string text;
    } cases[] = {
        {"result cut short", result, result0.substr(0, result0.size() / 2)},
        {"result without its last line", result, result0.substr(0, result0.rfind('\n', result0.size() - 2) + 1)},
        {"final cost edited to 1.0", result, last_cost_one(result0)},
        {"meta rebuilds edited", meta, replace(meta0, "rebuilds", "0")},
        {"meta of the old format", meta, meta0.substr(0, meta0.find("points="))},
        {"eval optimum 1e9", eval, replace(eval0, "optimum", "1e9")},
        {"eval optimum -5", eval, replace(eval0, "optimum", "-5")},
        {"eval optimum 0", eval, replace(eval0, "optimum", "0")},
        {"eval of the old format", eval, eval0.substr(0, eval0.find("points="))},
        {"point file edited", points, points0.substr(0, points0.find('\n') + 1) + "1" + points0.substr(points0.find('\n') + 1)},
        {"point file cut", points, points0.substr(0, points0.size() - 10)},
    };
    for (const auto& c : cases) {
        put(c.file, c.text);
        EXPECT_FALSE(task_complete(plan, task)) << c.what;
        EXPECT_EQ(run_task(plan, task, &error), TaskOutcome::done) << c.what << ": " << error;
        EXPECT_TRUE(task_complete(plan, task)) << c.what;
        EXPECT_EQ(test_support::read_file(points), points0) << c.what;
        EXPECT_EQ(test_support::read_file(eval), eval0) << c.what;
        EXPECT_EQ(costs(test_support::read_file(result)), costs(result0)) << c.what;
        EXPECT_EQ(run_task(plan, task, &error), TaskOutcome::skipped) << c.what;
    }
    // Point files removed to save space are not damage: the results stay
    // complete, and a run that needs one draws it again.
    for (const SweepTask& t : plan_tasks(plan)) fs::remove(dir / point_file(plan, t));
    int missing = -1;
    aggregate(plan, &missing, nullptr);
    EXPECT_EQ(missing, 0);
    fs::remove(eval);
    EXPECT_EQ(run_task(plan, task, &error), TaskOutcome::done) << error;
    EXPECT_EQ(test_support::read_file(points), points0);
    EXPECT_EQ(test_support::read_file(eval), eval0);
}

// Files that are not regular files are never read or written: no hang, one
// line, and the report still ends.
TEST(SweepProofTest, FifosAndDevicesAreNotReadOrWritten) {
    const fs::path dir = test_support::fresh_dir("sweep_fifo");
    SweepPlan plan = tiny_plan(dir);
    plan.deltas = {0.001};
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    for (const SweepTask& t : plan_tasks(plan)) ASSERT_NE(run_task(plan, t, &error), TaskOutcome::failed) << error;
    const SweepTask task = plan_task(plan, 0);
    const struct {
        const char* what;
        fs::path file;
        bool fifo;  // else a link to /dev/zero
    } cases[] = {
        {"meta FIFO", dir / meta_file(plan, task), true},
        {"eval FIFO", dir / eval_file(plan, task), true},
        {"result FIFO", dir / result_file(plan, task), true},
        {"point file FIFO", dir / point_file(plan, task), true},
        {"meta /dev/zero", dir / meta_file(plan, task), false},
        {"eval /dev/zero", dir / eval_file(plan, task), false},
    };
    for (const auto& c : cases) {
        fs::remove(c.file);
        if (c.fifo) {
            ASSERT_EQ(mkfifo(c.file.c_str(), 0644), 0) << c.what;
        } else {
            fs::create_symlink("/dev/zero", c.file);
        }
        EXPECT_FALSE(task_complete(plan, task)) << c.what;
        std::string err;
        EXPECT_EQ(lx({"sweep", "report", dir.string(), "--no-plot"}, &err), 1) << c.what;
        EXPECT_NE(err.find("have no complete result"), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(run_task(plan, task, &error), TaskOutcome::failed) << c.what;
        EXPECT_NE(error.find("is not a regular file"), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(lines(error), 0) << error;
        fs::remove(c.file);
        EXPECT_NE(run_task(plan, task, &error), TaskOutcome::failed) << c.what << ": " << error;
        EXPECT_TRUE(task_complete(plan, task)) << c.what;
    }
    // A plan path that is a FIFO or a device.
    const fs::path fifo = dir / "plan_fifo.txt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& p : {fifo.string(), std::string("/dev/zero")}) {
        std::string err;
        EXPECT_EQ(lx({"sweep", "plan", p}, &err), 2) << p;
        EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    }
    fs::rename(dir / "plan.txt", dir / "plan.saved");
    ASSERT_EQ(mkfifo((dir / "plan.txt").c_str(), 0644), 0);
    std::string err;
    EXPECT_EQ(lx({"sweep", "report", dir.string(), "--no-plot"}, &err), 1);
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

// Files that prove themselves but hold values no run can give.
TEST(SweepReportRefusalTest, ImpossibleRowsStopTheReport) {
    const fs::path dir = test_support::fresh_dir("sweep_impossible");
    SweepPlan plan;
    plan.sizes = {2};
    plan.deltas = {0.2};
    plan.instances = 1;
    plan.dir = dir.string();
    std::string error;
    ASSERT_TRUE(write_plan_files(plan, &error)) << error;
    const SweepTask t = plan_task(plan, 0);
    put(dir / point_file(plan, t), point_file_text(plan, t));

    const struct {
        double cost, optimum, bound, greedy;
        const char* expected;  // empty: a possible row
    } cases[] = {
        {10.0, 10.0, 0.0, 12.0, ""},
        {10.0, 10.5, 1.0, 12.0, ""},  // within the error bound
        {1.0, 10.0, 1e-9, 12.0, "online cost 1 after 2 requests is below the certified optimum 10"},
        {10.0, 1e9, 1e-9, 2e9, "online cost 10 after 2 requests is below the certified optimum 1000000000"},
        {10.0, -5.0, 0.0, 12.0, "impossible evaluation: optimum -5 is not a positive finite cost"},
        {10.0, 0.0, 0.0, 12.0, "impossible evaluation: optimum 0 is not a positive finite cost"},
        {10.0, 10.0, -1.0, 12.0, "optimum error bound -1"},
        {10.0, 10.0, 0.0, 5.0, "greedy cost 5 is below the certified optimum 10"},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "sweep.csv");
        PointEval e;
        e.requests = 2;
        e.optimum = c.optimum;
        e.optimum_error_bound = c.bound;
        e.greedy = c.greedy;
        e.points_hash = point_file_hash(plan, t);
        const std::string csv = "n,cost,run_time\n1,0.5,0.1\n2," + format_double_exact(c.cost) + ",0.1\n";
        RunMeta m;
        m.requests = 2;
        m.points_hash = e.points_hash;
        m.result_bytes = static_cast<long long>(csv.size());
        m.result_hash = content_hash(csv);
        put(dir / eval_file(plan, t), point_eval_text(e));
        put(dir / result_file(plan, t), csv);
        put(dir / meta_file(plan, t), run_meta_text(m));
        std::string err;
        const int rc = lx({"sweep", "report", dir.string(), "--no-plot"}, &err);
        if (std::string(c.expected).empty()) {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_TRUE(fs::exists(dir / "sweep.csv"));
            continue;
        }
        EXPECT_EQ(rc, 1) << c.expected;
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
        EXPECT_EQ(lines(err), 1) << err;
        EXPECT_FALSE(fs::exists(dir / "sweep.csv")) << "nothing is written for an impossible row";
    }
}

TEST(SweepLockTest, OneWriterOfThePlanOrManyTasks) {
    const fs::path dir = test_support::fresh_dir("sweep_lock");
    std::string err;
    ASSERT_EQ(lx({"sweep", "plan", "--sizes", "6", "--instances", "3", "--dir", dir.string()}, &err), 0) << err;
    const std::string plan_path = (dir / "plan.txt").string();
    const std::string plan_before = test_support::read_file(plan_path);
    const std::vector<std::string> rewrite_plan = {"sweep", "plan", "--sizes", "7", "--dir", dir.string()};
    const std::vector<std::string> run_other = {"sweep", "run", "--sizes", "7", "--no-plot", "--dir", dir.string()};
    {
        // As a whole sweep holds the folder: nothing else may start.
        SweepFolderLock held;
        ASSERT_TRUE(held.acquire(dir.string(), true, &err, nullptr)) << err;
        for (const std::vector<std::string>& args :
             {rewrite_plan, run_other, std::vector<std::string>{"sweep", "task", plan_path, "--index", "0"},
              std::vector<std::string>{"sweep", "report", dir.string(), "--no-plot"}}) {
            EXPECT_EQ(lx(args, &err), 1) << args[1];
            EXPECT_NE(err.find("the sweep folder " + dir.string() + " is in use"), std::string::npos) << err;
            EXPECT_EQ(lines(err), 1) << err;
        }
    }
    {
        // As Slurm elements hold it: more tasks and a report may run, the
        // plan may not change.
        SweepFolderLock element;
        ASSERT_TRUE(element.acquire(dir.string(), false, &err, nullptr)) << err;
        EXPECT_EQ(lx({"sweep", "task", plan_path, "--index", "1"}, &err), 0) << err;
        EXPECT_EQ(lx(rewrite_plan, &err), 1) << err;
        EXPECT_EQ(lx(run_other, &err), 1) << err;
        EXPECT_EQ(lines(err), 1) << err;
    }
    EXPECT_EQ(test_support::read_file(plan_path), plan_before) << "the plan was not rewritten";
    {
        // One task started twice at once runs once: the second waits for
        // the first (seen waiting in /proc/locks), then finds it complete.
        SweepPlan plan;
        ASSERT_TRUE(read_plan_file(plan_path, plan, &err)) << err;
        auto first = std::make_unique<SweepTaskLock>();
        ASSERT_TRUE(first->acquire(dir.string(), 0, &err, nullptr)) << err;
        struct stat st {};
        ASSERT_EQ(stat((dir / "tasks.lock").c_str(), &st), 0);
        const fs::path child_err = dir / "second_task.err";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = open(child_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDERR_FILENO);
            execl(kLx.c_str(), kLx.c_str(), "sweep", "task", plan_path.c_str(), "--index", "0", nullptr);
            _exit(127);
        }
        const std::string inode = ":" + std::to_string(st.st_ino) + " ";
        bool waiting = false;
        for (int i = 0; i < 3000 && !waiting; ++i) {
            std::istringstream locks(test_support::read_file("/proc/locks"));
            for (std::string line; std::getline(locks, line);) {
                if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) waiting = true;
            }
            if (!waiting) usleep(10000);
        }
        EXPECT_TRUE(waiting) << "the second run of task 0 did not wait for the first";
        EXPECT_EQ(run_task(plan, plan_task(plan, 0), &err), TaskOutcome::done) << err;
        first.reset();
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_support::read_file(child_err);
        EXPECT_NE(test_support::read_file(child_err).find("sweep task 0: already complete"), std::string::npos)
            << test_support::read_file(child_err);
    }
    {
        // A folder name with a line break still gives one line.
        const fs::path odd = test_support::fresh_dir("sweep_lock_odd") / "in\nuse";
        ASSERT_EQ(lx({"sweep", "plan", "--sizes", "5", "--instances", "1", "--dir", odd.string()}, &err), 0) << err;
        SweepFolderLock held;
        ASSERT_TRUE(held.acquire(odd.string(), true, &err, nullptr)) << err;
        EXPECT_EQ(lx({"sweep", "run", (odd / "plan.txt").string()}, &err), 1);
        EXPECT_NE(err.find("in\\nuse is in use"), std::string::npos) << err;
        EXPECT_EQ(lines(err), 1) << err;
    }

    // A job submitted for one plan does not run a task of another.
    std::string hash;
    ASSERT_TRUE(plan_file_hash(plan_path, hash, &err)) << err;
    EXPECT_EQ(lx({"sweep", "task", plan_path, "--index", "2", "--plan-hash", hash}, &err), 0) << err;
    ASSERT_EQ(lx(rewrite_plan, &err), 0) << err;
    EXPECT_EQ(lx({"sweep", "task", plan_path, "--index", "0", "--plan-hash", hash}, &err), 1);
    EXPECT_NE(err.find("is not the plan this job was submitted with"), std::string::npos) << err;
    EXPECT_EQ(lx({"sweep", "report", dir.string(), "--no-plot", "--plan-hash", hash}, &err), 1);
    EXPECT_NE(err.find("is not the plan this job was submitted with"), std::string::npos) << err;
    EXPECT_EQ(lines(err), 1) << err;
}

// kill -9 in the middle of a run loses nothing: the next run does what is
// left (the lock died with the process) and gives the costs of a run that was
// never stopped.
TEST(SweepKillTest, KilledRunResumesToTheSameResults) {
    const fs::path base = test_support::fresh_dir("sweep_kill");
    const std::vector<std::string> plan = {"--sizes", "1500", "--families", "uniform,two-scale", "--instances", "2",
                                           "--deltas", "0.001,0.01", "--threads", "1", "--no-plot"};
    const fs::path killed = base / "killed";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<std::string> args = {kLx, "sweep", "run", "--dir", killed.string()};
        args.insert(args.end(), plan.begin(), plan.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(kLx.c_str(), argv.data());
        _exit(127);
    }
    const auto metas = [&] {
        int n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(killed / "results", ec), end; !ec && it != end; it.increment(ec)) {
            n += it->path().extension() == ".meta";
        }
        return n;
    };
    while (metas() == 0) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the run ended before it could be killed";
        usleep(5000);
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_LT(metas(), 8) << "the run was killed with tasks left";

    std::string err;
    std::vector<std::string> resume = {"sweep", "run", (killed / "plan.txt").string()};
    resume.insert(resume.end(), plan.begin() + 8, plan.end());
    ASSERT_EQ(lx(resume, &err), 0) << err;
    std::vector<std::string> clean = {"sweep", "run", "--dir", (base / "clean").string()};
    clean.insert(clean.end(), plan.begin(), plan.end());
    ASSERT_EQ(lx(clean, &err), 0) << err;
    // Every column but the two measured times.
    const auto columns = [](const std::string& csv) {
        std::istringstream in(csv);
        std::string line, out;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream cells(line);
            for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
            for (std::size_t j = 0; j < f.size(); ++j) {
                if (j != 9 && j != 10) out += f[j] + ",";
            }
            out += "\n";
        }
        return out;
    };
    EXPECT_EQ(columns(test_support::read_file(killed / "sweep.csv")),
              columns(test_support::read_file(base / "clean" / "sweep.csv")));
}
