// A sweep's plan: sizes x deltas x families x instances with the seed, the
// output folder and the families' shapes; the plan-file format (read and
// written back exactly); and the expansion of a plan into its tasks, indexed
// as in tasks.csv. Nothing here touches the sweep folder.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data/families.h"
#include "runner/variant.h"

struct SweepPlan {
    std::vector<int> sizes{1000};           // distinct, each >= 1
    std::vector<double> deltas{0.001};      // distinct, each positive and finite
    std::vector<Family> families{Family::uniform};  // distinct
    int instances = 10;                     // per family and size, >= 1
    unsigned int seed = 20261222u;          // base seed (the default of `lx generate`)
    std::string dir = "sweep";              // output folder
    FamilyParams params;                    // coordinate box [0, 100) and family shapes
    bool families_given = false;            // the families key was set (points then keeps them)
    // Relative gap of each point file's optimum, in [0, 1): 0 is the exact,
    // certified optimum; > 0 lets the solver stop with a matching and a lower
    // bound within that gap (both are kept).
    double gap = 0.0;
    // Threads of one point file's optimum (>= 1); the result is the same for
    // every count.
    int optimum_threads = 1;
    // OptimumOptions::epsilon_scaling, bounded_pricing and adaptive_seeds of
    // every optimum (plan keys of the same names = on | off): faster on
    // large clustered files, the same certified optimum; where several
    // matchings are optimal possibly another one, whose floating sum may
    // differ in its last digits. Like optimum_threads they only change the
    // work, so a record made with or without them serves every plan.
    bool epsilon_scaling = false;
    bool bounded_pricing = false;
    bool adaptive_seeds = false;
    // Requests of each task: its first `requests` requests against all its
    // servers, online, optimum and greedy alike (0: every request).
    int requests = 0;
    // Research variants, swept like the deltas: every point file runs at
    // each delta x scale x hand-over setting. Scale factors as written
    // ("1", "2^0.25"; distinct by value) and hand-over settings ("50", "1%";
    // distinct by meaning); the defaults alone give the experiment's run,
    // and a task of a default setting keeps its file names.
    std::vector<std::string> scales{"1"};
    std::vector<std::string> handover_frees{"50"};
    // Prefix optima: fractions f in (0, 1), increasing, of each point file's
    // requests m at which the optimum of the first k = round(f m) requests
    // (against all servers) is computed with the point file's evaluation;
    // empty: none. The report sets each run's cost after k requests against
    // it (prefix.csv).
    std::vector<double> prefix_optima;

    // The user's own point files: patterns (paths or globs) as given, then
    // literal paths (never trimmed or globbed), the folder relative ones are
    // taken from ("": the working directory), and the family they form ("":
    // each file's folder name).
    std::vector<std::string> points;
    std::vector<std::string> point_files;
    std::string points_base;
    std::string label;
    // What a sweep folder's plan recorded of each of point_files (empty, or
    // one per file): its data lines and content hash, which stand for a file
    // that has gone missing since.
    struct Recorded {
        int n = 0;
        std::string hash;
    };
    std::vector<Recorded> point_checks;
    // The files the patterns name, filled by resolve_point_files.
    struct File {
        // label, or the file's folder name with other bytes than
        // [A-Za-z0-9._-] as '_' (and "_files" after a generated family's name)
        std::string family;
        std::string path;    // as found (absolute when the base is)
        int n = 0;           // data lines (point pairs)
        int instance = 1;    // 1-based within its family, in the order the patterns give
        std::string hash;    // content_hash of the file
        bool missing = false;  // gone; n and hash are the recorded ones
    };
    std::vector<File> files;
};

// 16 hex digits of a 64-bit FNV-1a hash of `text`: tells a changed or cut
// file from the one recorded (not a defence against forgery).
std::string content_hash(const std::string& text);

// Sets one plan key from its text value; false with a one-line reason in
// *error (naming the key and at most 80 bytes of the value) for an unknown
// key or a bad value. Keys: sizes, deltas, families (comma lists),
// instances, seed, dir, clusters, cluster_sd, box_side, box_x, box_y,
// far_shift, points (comma list of paths and globs), label, gap,
// optimum_threads, epsilon_scaling, bounded_pricing and adaptive_seeds
// (on or off),
// requests (a count >= 1, or "all"), scale and
// handover_free (comma lists, see parse_scale and parse_handover_free),
// prefix_optima (off, on for 0.1, 0.25, 0.5, 0.75 as lx compare's
// checkpoints, or a comma list of fractions in (0, 1)).
// families may be
// "none"; points without a families key drops the generated families.
// Values are trimmed, except that of dir, which is taken as it is (any bytes
// but NUL). A delta must be one the matcher can run (delta_is_supported).
// A label is [A-Za-z0-9._-], at most 64 bytes, not "." or "..", and not the
// name of a generated family. Setting points drops point_files.
bool set_plan_key(SweepPlan& plan, const std::string& key, const std::string& value, std::string* error);

// Applies "key = value" lines on top of `plan`: '#' starts a comment, blank
// lines are ignored, a value is trimmed, or written in double quotes with
// the escapes \\ \" \n \r \t \xHH (then '#' and spaces in it are its own).
// A key given twice or a NUL byte in a line is an error. Keys of plan files
// only: dir_base = cwd | plan_file says what a relative dir and relative
// points of the file are relative to (the working directory, the default,
// or the folder of the plan file; read_plan_file applies it);
// point_files = "a.csv", "b[1].csv" lists literal paths, each double-quoted
// with the escapes above (so any file name reads back as itself);
// point_checks = 14:<hash>, ... gives each of them its data lines and
// content hash. false with "<source>:<line>: <reason>" in *error.
bool parse_plan_text(const std::string& text, const std::string& source, SweepPlan& plan, std::string* error);
// Reads the plan file at `path` (a regular file only) over `plan`; false with
// a one-line reason.
bool read_plan_file(const std::string& path, SweepPlan& plan, std::string* error);
// Expands plan.points, then plan.point_files, into plan.files: globs
// sorted, every file a regular file with a header line and at least one
// data line, none named twice, no two of one family with the same file name.
// A file of point_files that is gone while point_checks records it is kept
// as missing (its tasks fail, the others run). false with a one-line reason
// naming the pattern or file. Without points, files is emptied.
bool resolve_point_files(SweepPlan& plan, std::string* error);

// Every key of the plan in the plan-file format (reads back to the same
// plan, whatever bytes dir and the point_files hold); with families = none,
// the keys that only generated families use (sizes, instances, seed and the
// family shapes) are left out. gap, optimum_threads, epsilon_scaling,
// bounded_pricing, adaptive_seeds and requests are written only when they differ from their defaults, so that a plan without them keeps
// its text (and its hash).
std::string plan_text(const SweepPlan& plan);

// content_hash of the plan file at `path` (a regular file); false with a
// one-line reason. Jobs submitted for a plan carry it, so that an element
// that starts after another plan was written to the folder stops.
bool plan_file_hash(const std::string& path, std::string& hash, std::string* error);

// Largest number of tasks a plan may have.
constexpr std::uint64_t kMaxPlanTasks = 10000000;
// sizes x families x instances x deltas + files x deltas, saturating at UINT64_MAX.
std::uint64_t plan_task_count(const SweepPlan& plan);
// false with a one-line reason when the plan has no task or more than
// kMaxPlanTasks tasks.
bool check_plan_size(const SweepPlan& plan, std::string* error);

struct SweepTask {
    Family family = Family::uniform;
    int n = 0;
    int instance = 1;     // 1-based
    double delta = 0.0;
    bool first_delta = false;  // this task also computes the point file's optimum and greedy cost
    int file = -1;        // index into plan.files for a task on the user's file (family unused)
    // The task's setting: delta index + deltas x (scale index + scales x
    // hand-over index), and its variant (default: the experiment's run).
    std::size_t setting = 0;
    RunVariant variant;
};

// Settings of one point file: deltas x scales x handover_frees (>= 1).
std::uint64_t plan_settings(const SweepPlan& plan);
// The delta and variant of setting s (< plan_settings).
void plan_setting(const SweepPlan& plan, std::size_t s, double& delta, RunVariant& variant);

// The requests a task runs: min(plan.requests, t.n), or t.n when every request is run.
int task_requests(const SweepPlan& plan, const SweepTask& t);

// The family a task belongs to: its file's family or the generated family's name.
std::string task_family(const SweepPlan& plan, const SweepTask& t);

// All tasks of the plan: the generated ones largest size first, within a
// size by family, instance and delta in plan order; then every user file
// (in plan.files order) at each delta. Task indices are positions in this list.
std::vector<SweepTask> plan_tasks(const SweepPlan& plan);
// Task `index` of that list (index < plan_task_count(plan)), without building it.
SweepTask plan_task(const SweepPlan& plan, std::uint64_t index);

// The engine seed of (family, instance): uniform uses seed_seq{seed, instance},
// the draw of `lx generate --seed seed` for its file `instance`; the other
// families seed_seq{seed, instance, k} with k = 1 clustered, 2 concentrated,
// 3 two-scale. The size does not enter: the files of one instance at two
// sizes are drawn from the start of the same stream, as `lx generate` does.
std::mt19937 family_engine(const SweepPlan& plan, Family family, int instance);
