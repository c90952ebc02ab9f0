// lx sweep run / plan / task / slurm / report: sweeps over sizes, deltas,
// instance families and instances, on every core of one machine or as a
// Slurm job array followed by a report job.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "eval/script_path.h"
#include "geometry/format.h"
#include "lx/commands.h"
#include "sweep/process.h"
#include "sweep/slurm.h"
#include "sweep/sweep.h"

namespace fs = std::filesystem;

namespace {

// This list drives both registration and reading: add_plan_options makes an option of each entry,
// and build_plan applies the given ones in this order, whatever their order on the command line.
// When two values are bad, the one whose key comes first here is reported. A new key also needs an
// entry in kPlanKeyHelp, whose at() would otherwise throw while the options are registered, before
// any command line is parsed, and it must be a key that set_plan_key accepts.
const std::vector<std::string> kPlanKeys = {"sizes",     "deltas",   "families", "instances", "seed",
                                            "dir",       "clusters", "cluster_sd", "box_side", "box_x",
                                            "box_y",     "far_shift", "points",  "label",    "gap",
                                            "optimum_threads", "epsilon_scaling", "bounded_pricing", "adaptive_seeds", "requests", "scale", "handover_free",
                                            "prefix_optima"};

// What each plan key means, its value's form and its default, as the
// options' help says them.
struct PlanKeyHelp {
    // Placeholder for the value in the help, handed to type_name.
    const char* type;
    // add_plan_options appends "; plan key K, over the plan file's" to this, so the text ends
    // without a full stop.
    const char* text;
};
// The defaults named here are text for the reader and set nothing. A key that is not given is
// skipped by build_plan, which leaves the value SweepPlan started with, so a changed default has
// to be changed in both places.
const std::map<std::string, PlanKeyHelp> kPlanKeyHelp = {
    {"sizes", {"N,...", "Point pairs per generated instance, a comma list (default: 1000)"}},
    {"deltas", {"D,...", "Accuracy parameters of the online matcher, a comma list, each in [1.2362e-309, 0.2] "
                         "(default: 0.001)"}},
    {"families", {"F,...", "Generated families: uniform, clustered, concentrated, two-scale, uniform-clustered, "
                           "clustered-uniform, a comma list, or none "
                           "(default: uniform; none when points is given without families)"}},
    {"instances", {"N", "Generated instances per family and size (default: 10)"}},
    {"seed", {"S", "Base seed of the generated instances: the same plan always draws the same points (default: "
                   "20261222, the default of lx generate)"}},
    {"dir", {"DIR", "Sweep folder: plan.txt, tasks.csv, points, results, report (default: sweep)"}},
    {"clusters", {"N", "clustered: number of cluster centres (default: 20)"}},
    {"cluster_sd", {"X", "clustered: standard deviation of a point around its centre, per coordinate (default: 1)"}},
    {"box_side", {"X", "concentrated: side of the square the requests are drawn in (default: 0.1)"}},
    {"box_x", {"X", "concentrated: x of the centre of that square (default: 50)"}},
    {"box_y", {"X", "concentrated: y of the centre of that square (default: 50)"}},
    {"far_shift", {"X", "two-scale: how far every second server is moved in +x (default: 100000)"}},
    {"points", {"FILE,...", "Your own point files: paths or globs, a comma list; each file is one instance of the "
                            "family named after its folder (default: none)"}},
    {"label", {"NAME", "Family name of all your own point files instead of their folders' names (default: the "
                       "folder names)"}},
    {"gap", {"G", "Relative gap in [0, 1) at which each optimum may stop, keeping both bounds (default: 0, the exact "
                  "optimum)"}},
    {"requests", {"K", "Requests of each task: its first K requests against all its servers, for the online run, "
                       "the optimum and greedy alike (default: all, every request)"}},
    {"optimum_threads", {"N", "Threads of one point file's optimum, in [1, 4096], capped at the cores; the result is "
                              "the same for every count (default: 1)"}},
    {"epsilon_scaling", {"on|off", "Solve each optimum's candidate graph by an epsilon-scaling auction, then make it "
                                   "exact: faster on large clustered files; the same certified optimum, but where "
                                   "several matchings are optimal another may come out, and the last digits of its "
                                   "floating sum may differ (default: off)"}},
    {"bounded_pricing", {"on|off", "Let each optimum's pricing keep only the pairs it adds and count violated pairs "
                                   "from box bounds: faster pricing rounds; the same certified optimum, but where "
                                   "several matchings are optimal another may come out (default: off)"}},
    {"adaptive_seeds", {"on|off", "Start each optimum from the duals of a kd-tree hierarchy over all points instead of "
                                  "uniform grids: faster on clustered files; the same certified optimum, but where "
                                  "several matchings are optimal another may come out (default: off)"}},
    {"scale", {"F,...", "Research variant: factors every coordinate is multiplied by before the run (e.g. 1,2^0.25), "
                        "each a setting of its own like a delta (default: 1)"}},
    {"handover_free", {"K,...", "Research variant: free servers at which the matcher hands over, each a count, a "
                                "fraction of n (0.01) or a percentage (1%) (default: 50)"}},
    {"prefix_optima", {"on|off|F,...", "Also the optimum of each point file's first k = F n requests, for prefix.csv: "
                                       "on for 0.1,0.25,0.5,0.75 (default: off)"}},
};

// The option of a plan key: words joined by '-' (--cluster-sd); the key's
// own spelling (--cluster_sd) is accepted too.
std::string option_name(const std::string& key) {
    std::string s = key;
    for (char& c : s) c = c == '_' ? '-' : c;
    return "--" + s;
}

// A plan file (optional) and plan keys given as options, applied over it.
struct PlanArgs {
    // Empty when no PLAN was given; build_plan then starts from the plan's own defaults.
    std::string plan_file;
    // Registration creates an entry for each key, so finding a key here does not mean that the
    // user gave it; the counts in options tell that. The parser writes into these strings through
    // references, which std::map keeps valid while more keys are inserted.
    std::map<std::string, std::string> keys;
    std::map<std::string, std::vector<CLI::Option*>> options;  // the option and its hidden alias
};

// The options hold references into *args, not the shared pointer itself. The caller's callback
// must therefore capture args, or the strings would be gone by the time the command line is
// parsed.
void add_plan_options(CLI::App* app, const std::shared_ptr<PlanArgs>& args, bool plan_required) {
    CLI::Option* p = app->add_option("PLAN", args->plan_file,
                                     std::string("Plan file of 'key = value' lines, the keys below without '--' "
                                                 "(default: ") +
                                         (plan_required ? "none, it is required)" : "none: the defaults below)"));
    if (plan_required) p->required();
    for (const std::string& key : kPlanKeys) {
        const std::string name = option_name(key);
        const PlanKeyHelp& help = kPlanKeyHelp.at(key);
        args->options[key].push_back(
            app->add_option(name, args->keys[key],
                            std::string(help.text) + "; plan key " + key + ", over the plan file's")
                ->type_name(help.type));
        // Keys with an underscore get a second spelling, hidden from the help by its empty group
        // and bound to the same string. For a key such as seed both spellings are --seed, and
        // registering that twice would make CLI11 throw, hence the test.
        if (name != "--" + key) args->options[key].push_back(app->add_option("--" + key, args->keys[key])->group(""));
    }
}

// The plan of the arguments with its folder made absolute and its point
// files found; exit status 2 after one line on standard error when a key or
// value is bad.
bool build_plan(const PlanArgs& args, SweepPlan& plan) {
    std::string error;
    if (!args.plan_file.empty() && !read_plan_file(args.plan_file, plan, &error)) {
        std::cerr << "sweep: " << error << std::endl;
        return false;
    }
    // Options are applied after the plan file so that they win: with "sizes = 1000" in the file
    // and --sizes 500 on the command line, the plan gets 500.
    for (const std::string& key : kPlanKeys) {
        const auto it = args.options.find(key);
        // Being given is judged by the parse count of either spelling, not by the string, so an
        // option given with an empty value still reaches set_plan_key instead of passing for one
        // left out.
        if (it == args.options.end() ||
            std::none_of(it->second.begin(), it->second.end(), [](const CLI::Option* o) { return o->count() > 0; })) {
            continue;
        }
        if (!set_plan_key(plan, key, args.keys.at(key), &error)) {
            std::cerr << "sweep: " << option_name(key) << ": " << error << std::endl;
            return false;
        }
    }
    // Both checks need the final plan, so they come after the file and all options are applied.
    // The second is skipped when the first fails, which leaves one cause in error.
    if (!resolve_point_files(plan, &error) || !check_plan_size(plan, &error)) {
        std::cerr << "sweep: " << error << std::endl;
        return false;
    }
    std::error_code ec;
    // A relative folder is taken from the current directory: "runs/../sweep" given in /data
    // becomes /data/sweep. Normalizing works on the text alone, so the folder need not exist yet
    // and links are not followed. If the absolute path cannot be found, the folder stays as given.
    const fs::path abs = fs::absolute(plan.dir, ec);
    if (!ec) plan.dir = abs.lexically_normal().string();
    return true;
}

// Path of the running executable, from Linux's /proc, for the jobs that sweep slurm submits. If
// the link cannot be read, the bare name "lx" is returned, which depends on a PATH lookup where it
// is run.
std::string self_path() {
    std::error_code ec;
    const fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("lx") : p.string();
}

std::string script_dir() {
    const char* env = std::getenv("LX_SLURM_SCRIPTS");
    // A variable that is set but empty counts as unset and falls through to the default folder.
    if (env && *env) return env;
    return lx_script_path("slurm");
}

// false after one line when the plan file at `path` is not the one whose
// hash a job was submitted with (`expected` empty: no check).
bool plan_unchanged(const std::string& path, const std::string& expected, const char* command) {
    if (expected.empty()) return true;
    std::string hash, error;
    // A plan file that cannot be hashed is treated like a changed one: the job stops rather than
    // run without the check it was given.
    if (!plan_file_hash(path, hash, &error)) {
        std::cerr << command << ": " << error << std::endl;
        return false;
    }
    if (hash == expected) return true;
    std::cerr << command << ": " << quote_for_message(path, 4096) << " is not the plan this job was submitted with (its hash is " << hash
              << ", the job's " << expected << "): another plan was written to the folder since" << std::endl;
    return false;
}

// false, with status 2 after one line, when arguments were left over.
bool no_extra_arguments(const CLI::App* sweep, int& status) {
    const std::vector<std::string> extra = sweep->remaining();
    if (extra.empty()) return true;
    std::cerr << "sweep: unexpected argument '" << quote_for_message(extra.front()) << "'" << std::endl;
    status = 2;
    return false;
}

}  // namespace

std::vector<std::string>& sbatch_arguments() {
    // One list for the whole process, created on first use. main fills it before parsing because
    // the slurm callback reads it during the parse; without a "--" it stays empty.
    static std::vector<std::string> args;
    return args;
}

// The callbacks run inside app.parse, after this function has returned. The values they read are
// therefore held by shared pointers captured by copy, while status is captured by reference and
// must outlive the parse. A callback reports failure by setting status and returning: 2 for a bad
// command line or plan, 1 for work that failed.
void register_sweep_commands(CLI::App& app, int& status) {
    CLI::App* sweep = app.add_subcommand("sweep", "Sweeps over sizes, deltas, families and instances");
    sweep->require_subcommand(1);

    auto run_args = std::make_shared<PlanArgs>();
    auto threads = std::make_shared<int>(0);
    auto no_plot = std::make_shared<bool>(false);
    CLI::App* run = sweep->add_subcommand("run", "Run every task of a plan on this machine, then report");
    add_plan_options(run, run_args, false);
    run->add_option("--threads", *threads,
                    "Worker threads, capped at the cores (default: 0, every core this process may use)")
        ->check(CLI::Range(0, 4096));
    run->add_flag("--no-plot", *no_plot, "Do not draw sweep.png (default: draw it)");
    // The plan is built and checked before the folder is locked or written, so a bad key or value
    // ends with status 2 and leaves an existing sweep as it was.
    run->callback([sweep, run, run_args, threads, no_plot, &status] {
        if (!no_extra_arguments(sweep, status)) return;
        SweepPlan plan;
        if (!build_plan(*run_args, plan)) {
            status = 2;
            return;
        }
        // Declared at the callback's scope so that it is held through the tasks and the report,
        // not just while the plan is written.
        SweepFolderLock lock;
        // The lock comes first, and its failure skips write_plan, so a plan that another process
        // is working on is not overwritten. The first true asks for the folder exclusively, where
        // sweep task passes false to share it.
        if (!lock_folder(plan.dir, true, true, "sweep run", lock, std::cerr) || !write_plan(plan, "sweep run", std::cerr)) {
            status = 1;
            return;
        }
        const int failed = run_all_tasks(plan, capped_threads("lx sweep run: --threads", *threads), std::cerr, isatty(STDERR_FILENO) != 0, std::cerr);
        ReportOptions options;
        options.plot = !*no_plot;
        // The report is made even when tasks failed, so the finished ones are still shown. Either
        // failure decides the status: 2 failed tasks out of 40 give 1 even if the report succeeds.
        const int rc = report_directory(plan.dir, std::cout, std::cerr, options);
        status = failed > 0 || rc != 0 ? 1 : 0;
    });

    auto plan_args = std::make_shared<PlanArgs>();
    CLI::App* plan_cmd = sweep->add_subcommand("plan", "Write DIR/plan.txt and DIR/tasks.csv; print the task count");
    add_plan_options(plan_cmd, plan_args, false);
    plan_cmd->callback([sweep, plan_cmd, plan_args, &status] {
        if (!no_extra_arguments(sweep, status)) return;
        SweepPlan plan;
        if (!build_plan(*plan_args, plan)) {
            status = 2;
            return;
        }
        SweepFolderLock lock;
        if (!lock_folder(plan.dir, true, true, "sweep plan", lock, std::cerr) || !write_plan(plan, "sweep plan", std::cerr)) {
            status = 1;
            return;
        }
        // The count is all this callback writes to standard output, messages going to standard
        // error, so a script can read the number directly. The flush by endl lets the next line
        // see a failed write.
        std::cout << plan_task_count(plan) << std::endl;
        status = std::cout.fail() ? 1 : 0;
    });

    auto task_args = std::make_shared<PlanArgs>();
    // Placeholder until the parse; the option is required, and the callback's range check refuses
    // any negative value.
    auto index = std::make_shared<long long>(-1);
    auto task_plan_hash = std::make_shared<std::string>();
    CLI::App* task = sweep->add_subcommand("task", "Run the task with the given index (0-based, as in tasks.csv)");
    add_plan_options(task, task_args, false);
    task->add_option("--index", *index, "Task index, 0-based, a row of tasks.csv (required)")->required();
    task->add_option("--plan-hash", *task_plan_hash,
                     "Run only if the plan file still has this content hash (set by lx sweep slurm; default: no "
                     "check)");
    task->callback([sweep, task, task_args, index, task_plan_hash, &status] {
        if (!no_extra_arguments(sweep, status)) return;
        SweepPlan plan;
        if (!build_plan(*task_args, plan)) {
            status = 2;
            return;
        }
        const std::uint64_t count = plan_task_count(plan);
        // The sign is tested before the cast, since -1 as an unsigned 64-bit number would be
        // 18446744073709551615 and be refused only by its size. With 40 tasks, 0 to 39 pass and 40
        // is refused.
        if (*index < 0 || static_cast<std::uint64_t>(*index) >= count) {
            std::cerr << "sweep task: --index " << *index << " is outside [0, " << count - 1 << "]" << std::endl;
            status = 2;
            return;
        }
        // Any number of tasks may run on one folder at once (a Slurm array);
        // none while the plan is rewritten or a whole sweep runs there.
        SweepFolderLock lock;
        // The plan was read before the lock was taken, so the comparisons with what is on disk
        // wait until the lock is held and the folder's plan cannot be rewritten. The hash covers
        // the plan file named on the command line; plan_record_matches below compares the plan in
        // memory, options included, with the folder's own record.
        if (!lock_folder(plan.dir, false, true, "sweep task", lock, std::cerr) ||
            !plan_unchanged(task_args->plan_file, *task_plan_hash, "sweep task")) {
            status = 1;
            return;
        }
        // --index is the row of the folder's tasks.csv: a plan other than
        // the one it was written for is refused.
        std::string mismatch;
        if (!plan_record_matches(plan, &mismatch)) {
            std::cerr << "sweep task: " << mismatch << std::endl;
            status = 1;
            return;
        }
        // The same task run twice at once (an array submitted twice) runs
        // once: the second waits, then finds it complete.
        SweepTaskLock task_lock;
        std::string error, warning;
        // The folder lock is shared and cannot keep two runs of one index apart; this lock, per
        // folder and index, does. It stays held until the callback returns, so it covers the whole
        // of run_task.
        if (!task_lock.acquire(plan.dir, static_cast<std::uint64_t>(*index), &error, &warning)) {
            std::cerr << "sweep task: " << error << std::endl;
            status = 1;
            return;
        }
        // A warning can come with a successful acquire, so it is printed and the task goes on.
        if (!warning.empty()) std::cerr << "sweep task: warning: " << warning << std::endl;
        const TaskOutcome o = run_task(plan, plan_task(plan, static_cast<std::uint64_t>(*index)), &error);
        if (o == TaskOutcome::failed) {
            std::cerr << "sweep task: " << error << std::endl;
            status = 1;
            return;
        }
        // A skipped task counts as success, so submitting an array again over finished work still
        // ends with status 0.
        std::cerr << "sweep task " << *index << ": " << (o == TaskOutcome::skipped ? "already complete" : "done")
                  << std::endl;
        status = 0;
    });

    auto slurm_args = std::make_shared<PlanArgs>();
    CLI::App* slurm = sweep->add_subcommand(
        "slurm", "Submit the tasks of the plan that are not complete as a Slurm job array, and a report job after "
                 "it; the arguments after -- go to sbatch (lx sweep slurm PLAN [options] -- [sbatch options])");
    // Unlike the other commands, this one requires a PLAN file; options may still override its
    // keys.
    add_plan_options(slurm, slurm_args, true);
    slurm->callback([sweep, slurm, slurm_args, &status] {
        SweepPlan plan;
        if (!build_plan(*slurm_args, plan)) {
            status = 2;
            return;
        }
        SlurmSubmission how;
        // Jobs get the path of this very executable rather than the name the user typed, so they
        // do not depend on how lx was called.
        how.lx = self_path();
        how.script_dir = script_dir();
        how.sbatch_args = sbatch_arguments();
        // The result becomes the exit status as it is, with no mapping to 0 or 1 as in sweep run.
        status = submit_sweep(plan, how, std::cout, std::cerr);
    });

    auto report_dir = std::make_shared<std::string>();
    auto report_no_plot = std::make_shared<bool>(false);
    auto report_plan_hash = std::make_shared<std::string>();
    CLI::App* report = sweep->add_subcommand("report", "Table, sweep.csv and sweep.png of a sweep folder");
    report->add_option("DIR", *report_dir, "Sweep folder (holds plan.txt; required)")->required();
    report->add_flag("--no-plot", *report_no_plot, "Do not draw sweep.png (default: draw it)");
    report->add_option("--plan-hash", *report_plan_hash,
                       "Report only if DIR/plan.txt still has this content hash (set by lx sweep slurm; default: no "
                       "check)");
    report->callback([sweep, report_dir, report_no_plot, report_plan_hash, &status] {
        if (!no_extra_arguments(sweep, status)) return;
        ReportOptions options;
        options.plot = !*report_no_plot;
        SweepFolderLock lock;
        std::error_code ec;
        // Locking is tried only on an existing directory; a missing one goes on to the steps
        // below, which deal with the path themselves. The first false asks for the shared kind
        // that sweep task uses, so a report need not wait for an exclusive hold of its own.
        if (fs::is_directory(*report_dir, ec) && !lock_folder(*report_dir, false, false, "sweep report", lock, std::cerr)) {
            status = 1;
            return;
        }
        // Here the hash is checked against the plan record inside the folder, since this command
        // takes no plan file. It comes after the lock so that the record is not replaced between
        // the check and the report.
        if (!plan_unchanged(plan_record_path(*report_dir), *report_plan_hash, "sweep report")) {
            status = 1;
            return;
        }
        status = report_directory(*report_dir, std::cout, std::cerr, options);
    });
}
