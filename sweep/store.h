// A sweep folder's files: their names (a fingerprint of everything that
// determines a point file's points is in its name, so a changed plan reruns
// only the tasks whose inputs changed), the plan's record and tasks.csv, the cached
// evaluation of a point file (.eval) and what an online run left (.meta),
// each ending in a check line. A task is complete when its files prove it
// (the hashes they record match the plan's points and the result CSV); a
// task that is complete is never run again, so an interrupted sweep resumes
// where it stopped. Every file is written whole (atomic rename). The folder
// and per-task locks keep commands on one folder apart.
// Cost of a task: one online run of n requests, plus (for the first delta of
// a point file) one certified optimum and one greedy run of that file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "sweep/plan.h"

// File names, relative to the plan's dir. <stem> is
// "<family>_<n>_<instance>_<fingerprint>", the fingerprint 16 hex digits of
// a hash over the family, n, instance, seed, coordinate box and the
// parameters of that family only.
std::string point_stem(const SweepPlan& plan, Family family, int n, int instance);
// A task on a user's file has the stem "<family>_<n>_<instance>_<fingerprint>"
// with the fingerprint over its family and the file's content hash, and its
// point file is the copy inputs/<family>/<file name>.
std::string task_stem(const SweepPlan& plan, const SweepTask& t);
// "<stem>_LX_<delta>": names the task's result files, and its meta file
// records it, so that a record copied over another task's is not taken for it.
// A task of a research variant adds variant_suffix: "_scale<factor>" and
// "_hf<count>" or "_hf<fraction>n" for each non-default setting.
std::string task_key(const SweepPlan& plan, const SweepTask& t);
std::string variant_suffix(const RunVariant& v);
std::string point_file(const SweepPlan& plan, const SweepTask& t);   // points/<stem>.csv
std::string eval_file(const SweepPlan& plan, const SweepTask& t);    // points/<stem>.eval
std::string result_file(const SweepPlan& plan, const SweepTask& t);  // results/<stem>_LX_<delta>.csv
std::string meta_file(const SweepPlan& plan, const SweepTask& t);    // results/<stem>_LX_<delta>.meta

// Creates dir (and its points/ and results/ folders), copies the user's
// point files into dir/inputs/<family>/ and writes the plan's record
// (plan_record_path, naming the copies, with their data lines and hashes)
// and dir/tasks.csv (quoted CSV) with dir/tasks.check (the hash of that
// record), all or none. The record names its
// folder as "dir = ." with "dir_base = plan_file", so the folder may be
// moved or renamed as a whole. false with a one-line reason (also for a plan
// above kMaxPlanTasks tasks, before anything is written).
bool write_plan_files(const SweepPlan& plan, std::string* error);
// Where a sweep folder records its plan: dir/plan.txt, unless a file there
// is not a record lx wrote (a user's own plan kept in the folder, which is
// never rewritten); then dir/sweep_plan.txt (for reading, only once it
// exists: before, the plan is read from dir/plan.txt).
std::string plan_record_path(const std::string& dir, bool writing = false);
// The record's text for `plan` (what write_plan_files writes there); a
// record that differs from it was written for another plan or edited since.
std::string plan_record_text(const SweepPlan& plan);
// Whether the folder's tasks.csv was written for `plan` (tasks.check, written
// with it, holds the hash of its plan's record), or the folder has no such
// list; false with a one-line reason naming tasks.csv.
bool plan_record_matches(const SweepPlan& plan, std::string* error);

// The text of the task's point file (a pure function of the plan) and its hash.
std::string point_file_text(const SweepPlan& plan, const SweepTask& t);
std::string point_file_hash(const SweepPlan& plan, const SweepTask& t);

// Cached evaluation of a point file. points_hash: content_hash of the point
// file it evaluated. An exact evaluation (gap 0) holds the certified
// optimum; a bounded one (gap > 0, the solver stopped at that relative gap)
// holds a matching's cost as `optimum` (the upper end) and the dual lower
// bound as `optimum_lower`: optimum_lower <= true optimum <= optimum, each
// within optimum_error_bound. In an exact one optimum_lower == optimum.
struct PointEval {
    int requests = 0;
    double optimum = 0.0;
    double optimum_error_bound = 0.0;
    double greedy = 0.0;
    std::string points_hash;
    double optimum_lower = 0.0;
    double gap = 0.0;  // the gap it was computed with; 0: exact

    bool bounded() const { return gap > 0.0; }
    // Whether it may stand for the optimum of a plan asking for `plan_gap`:
    // an exact one serves every plan, one of gap g a plan whose gap is >= g.
    bool serves(double plan_gap) const { return gap <= plan_gap; }
};

// Prefix optima of a point file (plan.prefix_optima): for each k of
// prefix_counts the optimum of the first k requests against all servers
// (bounded ends as in PointEval) and the greedy cost after k requests.
struct PrefixEval {
    std::vector<int> ks;
    std::vector<double> optimum, optimum_lower, error_bound, greedy;
    double gap = 0.0;  // the gap they were computed with; 0: exact
    std::string points_hash;
};
// k = round(f m), at least 1, for each fraction f of the plan (m: the
// task's requests), without repeats; empty without prefix optima.
std::vector<int> prefix_counts(const SweepPlan& plan, const SweepTask& t);
std::string prefix_file(const SweepPlan& plan, const SweepTask& t);  // points/<stem>.prefix
std::string prefix_eval_text(const PrefixEval& e);
bool read_prefix_eval(const std::string& path, PrefixEval& out);
// True when the plan asks for no prefix optima, or the task's point file
// has them recorded: complete, for the plan's point file and counts, and
// serving the plan's gap. eval_complete asks it too.
bool prefix_recorded(const SweepPlan& plan, const SweepTask& t, PrefixEval* out);

// What a finished online run left besides its result CSV. status "ok", or
// "promotion_past_last_level" (the run stopped; no result CSV). With status
// ok, result_bytes and result_hash are the size and content_hash of the
// result CSV it vouches for.
struct RunMeta {
    std::string status = "ok";
    std::string task;      // task_key of its task; empty in records written before it was kept
    // What lx run warns about on this task, one line each (none in records
    // written before warnings were kept).
    std::vector<std::string> warnings;
    int requests = 0;
    int rebuilds = 0;      // requests whose insertion doubled omega
    int handover = -1;     // 0-based request of the hand-over, -1: none
    // Those requests (1-based, increasing; rebuilds of them), when known:
    // records written before they were kept lack them.
    bool rebuild_requests_known = false;
    std::vector<int> rebuild_requests;
    // Omega after each of those requests and after the last request (the
    // final omega), when known: records written before they were kept lack
    // them.
    bool omega_known = false;
    double final_omega = 1.0;
    std::vector<double> rebuild_omegas;
    // The research variant's label (RunVariant::label), empty for the
    // experiment's run.
    std::string variant;
    std::string points_hash;
    long long result_bytes = 0;
    std::string result_hash;
};

// The files' text: key=value lines, then "check=<content_hash of every line
// before it>", so a file that was cut or edited reads as absent. An exact
// evaluation writes optimum=; a bounded one writes optimum_lower=,
// optimum_upper= and gap= instead (so a reader that knows only exact records
// finds none there).
std::string point_eval_text(const PointEval& e);
std::string run_meta_text(const RunMeta& m);
// Read a regular file of that form (never a FIFO or device); false when it
// is missing, not regular, malformed, or its check line does not match.
bool read_point_eval(const std::string& path, PointEval& out);
bool read_run_meta(const std::string& path, RunMeta& out);
// Whether an evaluation's values can be right: optimum finite and positive,
// error bound finite and >= 0, greedy finite and not below the optimum (the
// lower end when bounded) by more than the error bound and the rounding; when
// bounded, also the lower end finite, positive, not above the upper end and
// within the recorded gap of it. false with the reason.
bool point_eval_sane(const PointEval& e, std::string* why);

// True when the task has nothing left to do: its meta file is complete and
// records the hash of the plan's point file (and, with status ok, the
// result CSV has the size and hash it records), and for a first-delta task
// the point file's evaluation is complete the same way and sane.
bool task_complete(const SweepPlan& plan, const SweepTask& t);

enum class TaskOutcome { skipped, done, failed };
// The two parts of a task: the online run, and (first delta only) the point
// file's optimum and greedy cost.
enum class TaskParts { both, online, evaluation };

// Does what the task is missing of `parts`: writes its point file if absent,
// runs the online matcher and writes the result CSV and then the meta file,
// and for a first-delta task the evaluation cache. failed: one line in *error.
TaskOutcome run_task(const SweepPlan& plan, const SweepTask& t, std::string* error,
                     TaskParts parts = TaskParts::both);

// The parts of a task's completeness, as task_complete combines them. The
// result: the meta file is complete, belongs to the plan's point file
// (which is intact), and (status ok) the result CSV is the one it vouches
// for. The evaluation recorded: complete, belonging to the plan's point
// file and serving the plan's gap; complete: also sane.
bool result_complete(const SweepPlan& plan, const SweepTask& t, RunMeta* meta_out);
bool eval_recorded(const SweepPlan& plan, const SweepTask& t, PointEval* eval_out);
bool eval_complete(const SweepPlan& plan, const SweepTask& t, PointEval* eval_out);

// A file of the sweep folder: dir / relative.
std::filesystem::path in_dir(const SweepPlan& plan, const std::string& relative);
// A delta as file names and tables write it (shortest exact text).
std::string delta_text(double delta);

// A lock on a sweep folder: flock on dir/sweep.lock, shared (tasks and
// reports, any number at once) or exclusive (writing the plan, running the
// whole sweep). Never waits. Released when the object goes away (or the
// process ends, even by kill -9).
class SweepFolderLock {
public:
    SweepFolderLock() = default;
    SweepFolderLock(const SweepFolderLock&) = delete;
    SweepFolderLock& operator=(const SweepFolderLock&) = delete;
    ~SweepFolderLock();
    // false with a one-line reason naming the folder when another command
    // holds a conflicting lock or the lock file cannot be opened. A file
    // system without locks is not an error: *warning then says so. While
    // held, the tasks of this process write into `dir` only while it is the
    // folder that was locked (not one made at its path after a move).
    bool acquire(const std::string& dir, bool exclusive, std::string* error, std::string* warning);

private:
    int fd_ = -1;
    std::string dir_;
};

// For the commands: creates the sweep folder (when `create`) and locks it;
// false after one line "<command>: <reason>" on `err` naming the folder when
// it cannot be made or another command holds a conflicting lock (a warning
// line when the file system has no locks).
bool lock_folder(const std::string& dir, bool exclusive, bool create, const char* command, SweepFolderLock& lock,
                 std::ostream& err);
// Writes the plan's record and DIR/tasks.csv; false after one line
// "<command>: <reason>" on `err`.
bool write_plan(const SweepPlan& plan, const char* command, std::ostream& err);

// A lock on one task of a sweep folder: a write lock on byte `index` of
// dir/tasks.lock (an open-file-description lock, so threads and processes
// alike exclude each other). acquire waits while another process runs the
// same task, so that a task submitted twice runs once and the second finds
// it complete. Released when the object goes away or the process ends.
class SweepTaskLock {
public:
    SweepTaskLock() = default;
    SweepTaskLock(const SweepTaskLock&) = delete;
    SweepTaskLock& operator=(const SweepTaskLock&) = delete;
    ~SweepTaskLock();
    // false with a one-line reason when the lock file cannot be opened; a
    // file system without locks is not an error (*warning says so).
    bool acquire(const std::string& dir, std::uint64_t index, std::string* error, std::string* warning);

private:
    int fd_ = -1;
};
