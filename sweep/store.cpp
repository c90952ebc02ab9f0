#include "sweep/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "data/atomic_file.h"
#include "data/cores.h"
#include "eval/compare.h"
#include "eval/greedy.h"
#include "eval/inputs.h"
#include "eval/optimum.h"
#include "geometry/format.h"
#include "matching/online_dynamic_matching.h"
#include "runner/result.h"
#include "runner/runner.h"
#include "runner/scale_check.h"
#include "sweep/detail.h"

namespace fs = std::filesystem;
using namespace sweep_detail;

std::string delta_text(double delta) { return format_double_exact(delta); }

fs::path in_dir(const SweepPlan& plan, const std::string& relative) { return fs::path(plan.dir) / relative; }

namespace {

// The folders this process holds a SweepFolderLock on, with the device and
// inode each had when it was locked.
std::mutex locked_mu;
std::map<std::string, std::pair<dev_t, ino_t>> locked_folders;

// Whether `dir` is still the folder locked under that path (true when this
// process holds no lock on it).
bool still_locked_folder(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::lock_guard<std::mutex> lock(locked_mu);
    const auto it = locked_folders.find(dir);
    return it == locked_folders.end() || (it->second.first == st.st_dev && it->second.second == st.st_ino);
}

// Makes the folder `sub` (relative) inside the sweep folder, which must
// exist and be the one locked: a sweep folder that was moved or removed
// while tasks run is never made again at its old path, nor is a folder made
// there since written to.
bool make_folder_in(const SweepPlan& plan, const fs::path& sub, std::string* error) {
    std::error_code ec;
    if (!still_locked_folder(plan.dir)) {
        return fail(error, "the sweep folder " + shown(plan.dir) + " is gone (moved or removed while in use)");
    }
    fs::path at = plan.dir;
    for (const fs::path& part : sub) {
        at /= part;
        fs::create_directory(at, ec);
        if (ec) return fail(error, "cannot create the folder " + shown(at.string()) + ": " + ec.message());
    }
    return true;
}

// Makes the task's point file hold exactly the plan's points: written when
// missing or different (cut, edited), left alone otherwise.
// A user's file is copied from where the plan found it, and only when that
// still holds the content the plan recorded.
bool ensure_point_file(const SweepPlan& plan, const SweepTask& t, std::string* error) {
    const fs::path path = in_dir(plan, point_file(plan, t));
    std::string disk;
    if (t.file >= 0) {
        const SweepPlan::File& f = plan.files[static_cast<std::size_t>(t.file)];
        if (read_regular_file(path.string(), disk, nullptr) && content_hash(disk) == f.hash) return true;
        std::string text, why;
        if (!read_regular_file(f.path, text, &why)) return fail(error, "cannot read the point file " + shown(f.path) + ": " + why);
        if (content_hash(text) != f.hash) return fail(error, "the point file " + shown(f.path) + " changed since the plan was read");
        return make_folder_in(plan, fs::path(point_file(plan, t)).parent_path(), error) &&
               write_sweep_file(path.string(), text, error);
    }
    const std::string text = point_file_text(plan, t);
    if (read_regular_file(path.string(), disk, nullptr) && disk == text) return true;
    return make_folder_in(plan, "points", error) && write_sweep_file(path.string(), text, error);
}

// The solver options of every optimum of the plan.
OptimumOptions optimum_options(const SweepPlan& plan) {
    OptimumOptions options;
    options.gap = plan.gap;
    options.threads = cap_to_available_cores(plan.optimum_threads);
    options.epsilon_scaling = plan.epsilon_scaling;
    options.bounded_pricing = plan.bounded_pricing;
    options.adaptive_seeds = plan.adaptive_seeds;
    return options;
}

// The prefix optima of the task's point file (plan.prefix_optima), and the
// greedy costs after the same requests.
bool evaluate_prefixes(const SweepPlan& plan, const SweepTask& t, std::string* error) {
    const std::string points = in_dir(plan, point_file(plan, t)).string();
    PointFile pf = read_point_file(points);
    pf.requests.resize(static_cast<std::size_t>(task_requests(plan, t)));
    const OptimumOptions options = optimum_options(plan);
    OptimumSolver solver(pf.servers, pf.requests, options);
    const GreedyRun greedy = run_greedy(pf.servers, pf.requests);
    PrefixEval e;
    e.points_hash = point_file_hash(plan, t);
    e.gap = 0.0;
    for (int k : prefix_counts(plan, t)) {
        const Optimum opt = solver.solve(static_cast<std::size_t>(k));
        e.ks.push_back(k);
        e.optimum.push_back(opt.cost);
        e.optimum_lower.push_back(opt.bounded ? opt.lower_bound : opt.cost);
        e.error_bound.push_back(opt.error_bound);
        e.greedy.push_back(greedy.cost[static_cast<std::size_t>(k) - 1]);
        if (opt.bounded) e.gap = plan.gap;
    }
    return write_sweep_file(in_dir(plan, prefix_file(plan, t)).string(), prefix_eval_text(e), error);
}

bool evaluate_point_file(const SweepPlan& plan, const SweepTask& t, std::string* error) {
    PointEval known;
    const bool have_eval = eval_recorded(plan, t, &known) && point_eval_sane(known, nullptr);
    if (!prefix_recorded(plan, t, nullptr) && !evaluate_prefixes(plan, t, error)) return false;
    if (have_eval) return true;
    const std::string points = in_dir(plan, point_file(plan, t)).string();
    PointFile pf = read_point_file(points);
    pf.requests.resize(static_cast<std::size_t>(task_requests(plan, t)));  // the requests the online run runs
    const OptimumOptions options = optimum_options(plan);
    const Optimum opt = min_cost_matching(pf.servers, pf.requests, options);
    const GreedyRun greedy = run_greedy(pf.servers, pf.requests);
    PointEval e;
    e.requests = static_cast<int>(pf.requests.size());
    e.optimum = opt.cost;
    e.optimum_error_bound = opt.error_bound;
    // A solver that reached the optimum although allowed a gap proved it
    // exact: such a record serves every plan.
    e.optimum_lower = opt.bounded ? opt.lower_bound : opt.cost;
    e.gap = opt.bounded ? plan.gap : 0.0;
    e.greedy = greedy.cost.empty() ? 0.0 : greedy.cost.back();
    e.points_hash = point_file_hash(plan, t);
    return write_sweep_file(in_dir(plan, eval_file(plan, t)).string(), point_eval_text(e), error);
}


// The point file on disk, if there is one, holds the plan's points. A
// damaged copy makes the results that name it incomplete, so that the task
// runs and rewrites it; a removed one does not (the results record the hash
// of the plan's points, and a run draws them again when it needs them).
bool point_file_intact(const SweepPlan& plan, const SweepTask& t) {
    const std::string path = in_dir(plan, point_file(plan, t)).string();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return true;
    std::string disk;
    return read_regular_file(path, disk, nullptr) && content_hash(disk) == point_file_hash(plan, t);
}


// What lx run would warn about on this task: coordinates too fine for the
// matcher's start scale (naming the point file as the folder holds it), a
// delta that leaves the matcher at most two levels; `pf` is the task's
// point file as read.
std::vector<std::string> task_warnings(const SweepPlan& plan, const SweepTask& t, const PointFile& pf) {
    std::vector<std::string> warnings;
    std::string line = coordinate_scale_warning(quote_for_message(point_file(plan, t)), pf.servers, pf.requests);
    if (!line.empty()) warnings.push_back(line);
    line = delta_level_warning(t.delta, delta_text(t.delta));
    if (!line.empty()) warnings.push_back(line);
    return warnings;
}

bool run_online(const SweepPlan& plan, const SweepTask& t, std::string* error) {
    const std::string points = in_dir(plan, point_file(plan, t)).string();
    RunEvents events;
    RunMeta meta;
    meta.points_hash = point_file_hash(plan, t);
    meta.task = task_key(plan, t);
    // The reader of the optimum and the greedy run, so that every part of
    // the task runs on the same points.
    PointFile pf = read_point_file(points);
    meta.warnings = task_warnings(plan, t, pf);
    std::unique_ptr<Result> result;
    try {
        result.reset(run_points(std::move(pf.servers), pf.requests, plan.requests > 0 ? plan.requests : -1,
                                plan.params.coord_min,
                                plan.params.coord_max, 2, t.delta, RequestProgress(), &events, points,
                                RequestCheck(), t.variant));
    } catch (const PromotionPastLastLevel&) {
        meta.status = "promotion_past_last_level";
    }
    if (result) {
        std::ostringstream out;
        write_result_csv(out, *result, 17);
        const std::string csv = out.str();
        if (!write_sweep_file(in_dir(plan, result_file(plan, t)).string(), csv, error)) return false;
        meta.requests = static_cast<int>(result->cost.size());
        meta.rebuilds = static_cast<int>(events.rebuilds.size());
        meta.handover = events.handover;
        meta.rebuild_requests_known = true;
        for (int k : events.rebuilds) meta.rebuild_requests.push_back(k + 1);
        meta.omega_known = true;
        meta.final_omega = events.final_omega;
        meta.rebuild_omegas = events.rebuild_omegas;
        meta.variant = t.variant.label(static_cast<long long>(events.servers));
        meta.result_bytes = static_cast<long long>(csv.size());
        meta.result_hash = content_hash(csv);
    }
    return write_sweep_file(in_dir(plan, meta_file(plan, t)).string(), run_meta_text(meta), error);
}

}  // namespace

// The meta file is complete, belongs to the plan's point file (which is
// intact), and (status ok) the result CSV is the one it vouches for.
bool result_complete(const SweepPlan& plan, const SweepTask& t, RunMeta* meta_out) {
    RunMeta meta;
    if (!read_run_meta(in_dir(plan, meta_file(plan, t)).string(), meta)) return false;
    if (meta.points_hash != point_file_hash(plan, t) || !point_file_intact(plan, t)) return false;
    if (!meta.task.empty() && meta.task != task_key(plan, t)) return false;
    if (meta.status == "ok") {
        if (meta.requests != task_requests(plan, t) || meta.handover >= meta.requests || meta.rebuilds > meta.requests)
            return false;
        std::string csv;
        if (!read_regular_file(in_dir(plan, result_file(plan, t)).string(), csv, nullptr)) return false;
        if (static_cast<long long>(csv.size()) != meta.result_bytes || content_hash(csv) != meta.result_hash) {
            return false;
        }
    }
    if (meta_out) *meta_out = meta;
    return true;
}

// The evaluation file is complete and belongs to the plan's point file
// (whether its values are sane is asked apart).
bool eval_recorded(const SweepPlan& plan, const SweepTask& t, PointEval* eval_out) {
    PointEval e;
    if (!read_point_eval(in_dir(plan, eval_file(plan, t)).string(), e)) return false;
    if (e.points_hash != point_file_hash(plan, t) || e.requests != task_requests(plan, t) || !e.serves(plan.gap) ||
        !point_file_intact(plan, t)) {
        return false;
    }
    if (eval_out) *eval_out = e;
    return true;
}

bool eval_complete(const SweepPlan& plan, const SweepTask& t, PointEval* eval_out) {
    PointEval e;
    if (!eval_recorded(plan, t, &e) || !point_eval_sane(e, nullptr)) return false;
    if (!prefix_recorded(plan, t, nullptr)) return false;
    if (eval_out) *eval_out = e;
    return true;
}

std::vector<int> prefix_counts(const SweepPlan& plan, const SweepTask& t) {
    std::vector<int> ks;
    const int m = task_requests(plan, t);
    for (double f : plan.prefix_optima) {
        const int k = std::max(1, static_cast<int>(std::llround(f * static_cast<double>(m))));
        if (k <= m && (ks.empty() || k > ks.back())) ks.push_back(k);
    }
    return ks;
}

std::string prefix_file(const SweepPlan& plan, const SweepTask& t) { return "points/" + task_stem(plan, t) + ".prefix"; }

std::string prefix_eval_text(const PrefixEval& e) {
    const auto list = [](const auto& v) {
        std::string s;
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + format_double_exact(static_cast<double>(v[i]));
        return s;
    };
    return checked_text("ks=" + list(e.ks) + "\noptimum=" + list(e.optimum) + "\noptimum_lower=" +
                        list(e.optimum_lower) + "\nerror_bound=" + list(e.error_bound) + "\ngreedy=" + list(e.greedy) +
                        "\ngap=" + format_double_exact(e.gap) + "\npoints=" + e.points_hash + "\n");
}

bool read_prefix_eval(const std::string& path, PrefixEval& out) {
    std::map<std::string, std::string> kv;
    if (!read_checked_key_values(path, kv)) return false;
    const auto numbers = [&](const char* key, std::vector<double>& v) {
        const auto it = kv.find(key);
        if (it == kv.end()) return false;
        const std::string& list = it->second;
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            double x = 0.0;
            if (!parse_double_text(list.substr(at, comma - at), x)) return false;
            v.push_back(x);
            at = comma + 1;
            if (comma + 1 == list.size()) return false;
        }
        return true;
    };
    PrefixEval e;
    std::vector<double> ks;
    if (!numbers("ks", ks) || !numbers("optimum", e.optimum) || !numbers("optimum_lower", e.optimum_lower) ||
        !numbers("error_bound", e.error_bound) || !numbers("greedy", e.greedy) || !get_double(kv, "gap", e.gap) ||
        !get_text(kv, "points", e.points_hash))
        return false;
    for (double k : ks) {
        if (!(k >= 1.0 && k <= 1e9) || k != std::floor(k) || (!e.ks.empty() && k <= e.ks.back())) return false;
        e.ks.push_back(static_cast<int>(k));
    }
    const std::size_t m = e.ks.size();
    if (e.optimum.size() != m || e.optimum_lower.size() != m || e.error_bound.size() != m || e.greedy.size() != m)
        return false;
    for (std::size_t i = 0; i < m; ++i) {
        if (!(e.optimum[i] >= 0.0) || !(e.optimum_lower[i] <= e.optimum[i] + e.error_bound[i]) ||
            !(e.error_bound[i] >= 0.0) || !std::isfinite(e.greedy[i]))
            return false;
    }
    out = e;
    return true;
}

bool prefix_recorded(const SweepPlan& plan, const SweepTask& t, PrefixEval* out) {
    if (plan.prefix_optima.empty()) return true;
    PrefixEval e;
    if (!read_prefix_eval(in_dir(plan, prefix_file(plan, t)).string(), e)) return false;
    if (e.points_hash != point_file_hash(plan, t) || e.ks != prefix_counts(plan, t) || e.gap > plan.gap ||
        !point_file_intact(plan, t))
        return false;
    if (out) *out = e;
    return true;
}

std::string point_stem(const SweepPlan& plan, Family family, int n, int instance) {
    const FamilyParams& p = plan.params;
    std::string key = "lx-sweep-points 1;family=" + family_name(family) + ";n=" + std::to_string(n) +
                      ";instance=" + std::to_string(instance) + ";seed=" + std::to_string(plan.seed) +
                      ";box=" + format_double_exact(p.coord_min) + "," + format_double_exact(p.coord_max);
    switch (family) {
        case Family::uniform: break;
        case Family::clustered:
        case Family::uniform_clustered:
        case Family::clustered_uniform:
            key += ";clusters=" + std::to_string(p.clusters) + ";cluster_sd=" + format_double_exact(p.cluster_sd);
            break;
        case Family::concentrated:
            key += ";box_side=" + format_double_exact(p.box_side) + ";box_x=" + format_double_exact(p.box_x) +
                   ";box_y=" + format_double_exact(p.box_y);
            break;
        case Family::two_scale: key += ";far_shift=" + format_double_exact(p.far_shift); break;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(key)));
    return family_name(family) + "_" + std::to_string(n) + "_" + std::to_string(instance) + "_" + hex;
}

std::string task_stem(const SweepPlan& plan, const SweepTask& t) {
    if (t.file < 0) return point_stem(plan, t.family, t.n, t.instance);
    const SweepPlan::File& f = plan.files[static_cast<std::size_t>(t.file)];
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(fnv1a("lx-sweep-file 1;family=" + f.family + ";points=" + f.hash)));
    return f.family + "_" + std::to_string(f.n) + "_" + std::to_string(f.instance) + "_" + hex;
}

std::string task_key(const SweepPlan& plan, const SweepTask& t) {
    return task_stem(plan, t) + "_LX_" + delta_text(t.delta) + variant_suffix(t.variant);
}

std::string variant_suffix(const RunVariant& v) {
    std::string s;
    if (v.scale != 1.0) s += "_scale" + format_double_exact(v.scale);
    const HandoverFree& h = v.handover_free;
    if (!h.is_default()) s += "_hf" + (h.fraction_of_n ? format_double_exact(h.fraction) + "n" : std::to_string(h.count));
    return s;
}

std::string point_file(const SweepPlan& plan, const SweepTask& t) {
    if (t.file >= 0) {
        const SweepPlan::File& f = plan.files[static_cast<std::size_t>(t.file)];
        return "inputs/" + f.family + "/" + fs::path(f.path).filename().string();
    }
    return "points/" + task_stem(plan, t) + ".csv";
}
std::string eval_file(const SweepPlan& plan, const SweepTask& t) { return "points/" + task_stem(plan, t) + ".eval"; }
std::string result_file(const SweepPlan& plan, const SweepTask& t) { return "results/" + task_key(plan, t) + ".csv"; }
std::string meta_file(const SweepPlan& plan, const SweepTask& t) { return "results/" + task_key(plan, t) + ".meta"; }

namespace {

// The first line of every plan record lx writes.
const char kRecordHead[] = "# The plan of this sweep folder (written by lx sweep)";

// The plan as its folder records it: the folder as "." relative to the
// record, and the user's files as their copies in the folder, each with its
// data lines and hash.
SweepPlan recorded_plan(const SweepPlan& plan) {
    SweepPlan here = plan;
    here.dir = ".";
    if (!plan.files.empty()) {
        here.points.clear();
        here.label.clear();
        here.point_files.clear();
        here.point_checks.clear();
        for (std::size_t i = 0; i < plan.files.size(); ++i) {
            SweepTask t;
            t.file = static_cast<int>(i);
            here.point_files.push_back(point_file(plan, t));
            here.point_checks.push_back({plan.files[i].n, plan.files[i].hash});
        }
    }
    return here;
}

}  // namespace

std::string plan_record_path(const std::string& dir, bool writing) {
    const std::string plan = (fs::path(dir) / "plan.txt").string();
    const std::string beside = (fs::path(dir) / "sweep_plan.txt").string();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(plan, ec))) return plan;
    std::string text;
    if (read_regular_file(plan, text, nullptr) && text.compare(0, sizeof kRecordHead - 1, kRecordHead) == 0) {
        return plan;
    }
    return writing || fs::exists(fs::symlink_status(beside, ec)) ? beside : plan;
}

std::string plan_record_text(const SweepPlan& plan) {
    return std::string(kRecordHead) + "; its folder is the folder\n# of this file, wherever it is moved.\n" +
           plan_text(recorded_plan(plan)) + "dir_base = plan_file\n";
}

bool plan_record_matches(const SweepPlan& plan, std::string* error) {
    const fs::path tasks = fs::path(plan.dir) / "tasks.csv", check = fs::path(plan.dir) / "tasks.check";
    std::error_code ec;
    // A folder without a task list, or with one written before the list
    // carried its plan's hash, has nothing to compare.
    if (!fs::exists(fs::symlink_status(tasks, ec)) || !fs::exists(fs::symlink_status(check, ec))) return true;
    std::map<std::string, std::string> kv;
    if (read_checked_key_values(check.string(), kv) && kv["plan"] == content_hash(plan_record_text(plan))) return true;
    return fail(error, shown(tasks.string()) + " is not the task list of this plan (the plan was edited or changed "
                                               "since it was written); write it again with lx sweep plan");
}

static std::string tasks_csv_text(const SweepPlan& plan) {
    std::string tasks = "index,family,n,instance,delta,point_file,result_file\n";
    const std::uint64_t count = plan_task_count(plan);
    for (std::uint64_t i = 0; i < count; ++i) {
        const SweepTask t = plan_task(plan, i);
        tasks += std::to_string(i) + "," + csv_field(task_family(plan, t)) + "," + std::to_string(t.n) + "," +
                 std::to_string(t.instance) + "," + delta_text(t.delta) + "," + csv_field(point_file(plan, t)) + "," +
                 csv_field(result_file(plan, t)) + "\n";
    }
    return tasks;
}

bool write_plan_files(const SweepPlan& plan, std::string* error) {
    if (!check_plan_size(plan, error)) return false;
    std::error_code ec;
    for (const char* sub : {"points", "results"}) {
        fs::create_directories(fs::path(plan.dir) / sub, ec);
        if (ec) return fail(error, "cannot create the folder " + shown((fs::path(plan.dir) / sub).string()) + ": " + ec.message());
    }
    // The user's point files are copied in, and the plan names the copies
    // (relative to its folder), so the folder holds everything it needs. A
    // copy that is gone is named with what was recorded of it.
    for (std::size_t i = 0; i < plan.files.size(); ++i) {
        SweepTask t;
        t.file = static_cast<int>(i);
        if (!plan.files[i].missing && !ensure_point_file(plan, t, error)) return false;
    }
    // The plan, its task list and the hashes that tie them (tasks.check) are
    // replaced together or not at all.
    const std::string record = plan_record_text(plan), tasks = tasks_csv_text(plan);
    const std::vector<FileContent> both = {
        {plan_record_path(plan.dir, true), record},
        {(fs::path(plan.dir) / "tasks.csv").string(), tasks},
        {(fs::path(plan.dir) / "tasks.check").string(),
         checked_text("plan=" + content_hash(record) + "\n")}};
    for (const FileContent& f : both) {
        const fs::file_status st = fs::status(f.path, ec);
        if (fs::exists(st) && !fs::is_regular_file(st)) {
            return fail(error, shown(f.path) + " exists and is not a regular file; remove it and run again");
        }
    }
    return write_files_together(both, error);
}

std::string point_file_text(const SweepPlan& plan, const SweepTask& t) {
    if (t.file >= 0) {
        std::string text, why;
        const std::string& path = plan.files[static_cast<std::size_t>(t.file)].path;
        if (!read_regular_file(path, text, &why)) throw InputError("cannot read the point file " + shown(path) + ": " + why);
        return text;
    }
    std::mt19937 engine = family_engine(plan, t.family, t.instance);
    const PointLists p = generate_family(t.family, t.n, engine, plan.params);
    std::string text = "server_x,server_y,request_x,request_y\n";
    text.reserve(p.servers.size() * 80);
    for (std::size_t k = 0; k < p.servers.size(); ++k) {
        text += format_coords(p.servers[k]);
        text += ',';
        text += format_coords(p.requests[k]);
        text += '\n';
    }
    return text;
}

std::string point_file_hash(const SweepPlan& plan, const SweepTask& t) {
    if (t.file >= 0) return plan.files[static_cast<std::size_t>(t.file)].hash;
    // Every task of a point file and every check of its results asks for
    // the same hash: each is drawn once per process. The stem names
    // everything the points depend on.
    static std::mutex mu;
    static std::map<std::string, std::string> known;
    const std::string stem = point_stem(plan, t.family, t.n, t.instance);
    {
        std::lock_guard<std::mutex> lock(mu);
        const auto it = known.find(stem);
        if (it != known.end()) return it->second;
    }
    const std::string hash = content_hash(point_file_text(plan, t));
    std::lock_guard<std::mutex> lock(mu);
    known.emplace(stem, hash);
    return hash;
}

std::string point_eval_text(const PointEval& e) {
    const std::string optimum =
        e.bounded() ? "optimum_lower=" + format_double_exact(e.optimum_lower) + "\n" +
                          "optimum_upper=" + format_double_exact(e.optimum) + "\n" +
                          "gap=" + format_double_exact(e.gap) + "\n"
                    : "optimum=" + format_double_exact(e.optimum) + "\n";
    return checked_text("requests=" + std::to_string(e.requests) + "\n" + optimum +
                        "optimum_error_bound=" + format_double_exact(e.optimum_error_bound) + "\n" +
                        "greedy=" + format_double_exact(e.greedy) + "\n" + "points=" + e.points_hash + "\n");
}

std::string run_meta_text(const RunMeta& m) {
    std::string rebuild_requests;
    if (m.rebuild_requests_known) {
        rebuild_requests = "rebuild_requests=";
        for (std::size_t i = 0; i < m.rebuild_requests.size(); ++i)
            rebuild_requests += (i ? "," : "") + std::to_string(m.rebuild_requests[i]);
        rebuild_requests += "\n";
    }
    std::string warnings;
    for (std::size_t i = 0; i < m.warnings.size(); ++i) {
        warnings += "warning" + std::to_string(i + 1) + "=" + quote_for_message(m.warnings[i], 4096) + "\n";
    }
    if (!m.variant.empty()) rebuild_requests += "variant=" + m.variant + "\n";
    if (m.omega_known) {
        rebuild_requests += "final_omega=" + format_double_exact(m.final_omega) + "\nrebuild_omegas=";
        for (std::size_t i = 0; i < m.rebuild_omegas.size(); ++i)
            rebuild_requests += (i ? "," : "") + format_double_exact(m.rebuild_omegas[i]);
        rebuild_requests += "\n";
    }
    return checked_text("status=" + m.status + "\n" + (m.task.empty() ? "" : "task=" + m.task + "\n") + warnings +
                        "requests=" + std::to_string(m.requests) + "\n" +
                        "rebuilds=" + std::to_string(m.rebuilds) + "\n" + "handover=" + std::to_string(m.handover) +
                        "\n" + rebuild_requests + "points=" + m.points_hash + "\n" +
                        "result_bytes=" + std::to_string(m.result_bytes) + "\n" + "result_hash=" + m.result_hash +
                        "\n");
}

bool read_point_eval(const std::string& path, PointEval& out) {
    std::map<std::string, std::string> kv;
    if (!read_checked_key_values(path, kv)) return false;
    PointEval e;
    if (!get_int(kv, "requests", e.requests) || !get_double(kv, "optimum_error_bound", e.optimum_error_bound) ||
        !get_double(kv, "greedy", e.greedy) || !get_text(kv, "points", e.points_hash)) {
        return false;
    }
    // Exact: optimum= alone. Bounded: both ends and a gap in (0, 1), never
    // mixed with optimum=.
    if (kv.count("optimum")) {
        if (kv.count("optimum_lower") || kv.count("optimum_upper") || kv.count("gap") ||
            !get_double(kv, "optimum", e.optimum)) {
            return false;
        }
        e.optimum_lower = e.optimum;
    } else if (!get_double(kv, "optimum_lower", e.optimum_lower) || !get_double(kv, "optimum_upper", e.optimum) ||
               !get_double(kv, "gap", e.gap) || !(e.gap > 0.0 && e.gap < 1.0)) {
        return false;
    }
    out = e;
    return true;
}

bool read_run_meta(const std::string& path, RunMeta& out) {
    std::map<std::string, std::string> kv;
    if (!read_checked_key_values(path, kv)) return false;
    RunMeta m;
    const auto st = kv.find("status");
    if (st == kv.end() || (st->second != "ok" && st->second != "promotion_past_last_level")) return false;
    m.status = st->second;
    get_text(kv, "task", m.task);
    for (std::string w; get_text(kv, "warning" + std::to_string(m.warnings.size() + 1), w);) m.warnings.push_back(w);
    if (!get_int(kv, "requests", m.requests) || !get_int(kv, "rebuilds", m.rebuilds) ||
        !get_int(kv, "handover", m.handover) || !get_text(kv, "points", m.points_hash) ||
        !get_long(kv, "result_bytes", m.result_bytes) || !get_text(kv, "result_hash", m.result_hash)) {
        return false;
    }
    if (m.requests < 0 || m.rebuilds < 0) return false;
    const auto rebuilt = kv.find("rebuild_requests");
    if (rebuilt != kv.end()) {
        // 1-based requests, increasing, as many as rebuilds.
        m.rebuild_requests_known = true;
        const std::string& list = rebuilt->second;
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            const std::string item = list.substr(at, comma - at);
            if (item.empty() || item.size() > 10 ||
                item.find_first_not_of("0123456789") != std::string::npos)
                return false;
            const long long k = std::stoll(item);
            if (k < 1 || k > m.requests ||
                (!m.rebuild_requests.empty() && k <= m.rebuild_requests.back()))
                return false;
            m.rebuild_requests.push_back(static_cast<int>(k));
            at = comma + 1;
            if (comma + 1 == list.size()) return false;  // a trailing comma
        }
        if (static_cast<int>(m.rebuild_requests.size()) != m.rebuilds) return false;
    }
    get_text(kv, "variant", m.variant);
    if (kv.count("final_omega")) {
        // Omega after each rebuild, increasing, as many as rebuilds; the
        // final omega not below the last of them.
        m.omega_known = true;
        if (!get_double(kv, "final_omega", m.final_omega) || !(m.final_omega >= 1.0)) return false;
        const auto omegas = kv.find("rebuild_omegas");
        if (omegas == kv.end()) return false;
        const std::string& list = omegas->second;
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            double w = 0.0;
            if (!parse_double_text(list.substr(at, comma - at), w) || !(w > 1.0) || w > m.final_omega ||
                (!m.rebuild_omegas.empty() && w <= m.rebuild_omegas.back()))
                return false;
            m.rebuild_omegas.push_back(w);
            at = comma + 1;
            if (comma + 1 == list.size()) return false;  // a trailing comma
        }
        if (static_cast<int>(m.rebuild_omegas.size()) != m.rebuilds) return false;
    }
    out = m;
    return true;
}

bool point_eval_sane(const PointEval& e, std::string* why) {
    char text[256];
    if (!std::isfinite(e.optimum) || !(e.optimum > 0.0)) {
        std::snprintf(text, sizeof text, "optimum %.10g is not a positive finite cost", e.optimum);
    } else if (!std::isfinite(e.optimum_error_bound) || e.optimum_error_bound < 0.0) {
        std::snprintf(text, sizeof text, "optimum error bound %.10g is not a finite value >= 0", e.optimum_error_bound);
    } else if (!std::isfinite(e.greedy)) {
        std::snprintf(text, sizeof text, "greedy cost %.10g is not finite", e.greedy);
    } else if (e.bounded() && (!std::isfinite(e.optimum_lower) || !(e.optimum_lower > 0.0))) {
        std::snprintf(text, sizeof text, "optimum lower bound %.10g is not a positive finite cost", e.optimum_lower);
    } else if (e.bounded() && e.optimum_lower > e.optimum + e.optimum_error_bound + result_text_tolerance(e.optimum)) {
        std::snprintf(text, sizeof text, "optimum lower bound %.10g is above the upper end %.10g", e.optimum_lower,
                      e.optimum);
    } else if (e.bounded() && e.optimum - e.optimum_lower >
                                  e.gap * e.optimum + e.optimum_error_bound + result_text_tolerance(e.optimum)) {
        std::snprintf(text, sizeof text,
                      "optimum bounds [%.10g, %.10g] are not within the relative gap %.3g they were computed with",
                      e.optimum_lower, e.optimum, e.gap);
    } else if (e.greedy < e.optimum_lower - (e.optimum_error_bound + result_text_tolerance(e.greedy))) {
        std::snprintf(text, sizeof text, "greedy cost %.10g is below the %s %.10g (error bound %.3g)", e.greedy,
                      e.bounded() ? "optimum's lower bound" : "certified optimum", e.optimum_lower,
                      e.optimum_error_bound);
    } else {
        return true;
    }
    if (why) *why = text;
    return false;
}

bool task_complete(const SweepPlan& plan, const SweepTask& t) {
    return result_complete(plan, t, nullptr) && (!t.first_delta || eval_complete(plan, t, nullptr));
}

TaskOutcome run_task(const SweepPlan& plan, const SweepTask& t, std::string* error, TaskParts parts) {
    const bool need_run = parts != TaskParts::evaluation && !result_complete(plan, t, nullptr);
    const bool need_eval =
        parts != TaskParts::online && t.first_delta && !eval_complete(plan, t, nullptr);
    if (!need_run && !need_eval) return TaskOutcome::skipped;
    std::string why;
    try {
        if (make_folder_in(plan, "results", &why) && ensure_point_file(plan, t, &why) && (!need_run || run_online(plan, t, &why)) &&
            (!need_eval || evaluate_point_file(plan, t, &why))) {
            return TaskOutcome::done;
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    fail(error, "task " + point_file(plan, t) + " at delta " + delta_text(t.delta) + " failed: " + why);
    return TaskOutcome::failed;
}

SweepFolderLock::~SweepFolderLock() {
    if (fd_ >= 0) ::close(fd_);
    if (!dir_.empty()) {
        std::lock_guard<std::mutex> lock(locked_mu);
        locked_folders.erase(dir_);
    }
}

bool SweepFolderLock::acquire(const std::string& dir, bool exclusive, std::string* error, std::string* warning) {
    const std::string path = (fs::path(dir) / "sweep.lock").string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES && !exclusive) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(error, "cannot open the lock file " + shown(path) + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(error, "the lock file " + shown(path) + " is not a regular file");
    }
    int rc = -1;
    do {
        rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        if (e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS) {
            if (warning) *warning = "the file system of " + shown(dir) + " has no locks; nothing keeps two sweep commands apart";
            if (fd_ >= 0) ::close(fd_);
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (e == EWOULDBLOCK) {
            return fail(error, "the sweep folder " + shown(dir) + " is in use by another lx sweep command (lock " + shown(path) +
                                   "); run again when it has finished");
        }
        return fail(error, "cannot lock " + shown(path) + ": " + std::strerror(e));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) == 0) {
        std::lock_guard<std::mutex> lock(locked_mu);
        locked_folders[dir] = {folder.st_dev, folder.st_ino};
        dir_ = dir;
    }
    return true;
}

SweepTaskLock::~SweepTaskLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool SweepTaskLock::acquire(const std::string& dir, std::uint64_t index, std::string* error, std::string* warning) {
    const std::string path = (fs::path(dir) / "tasks.lock").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "cannot open the lock file " + shown(path) + ": " + std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(error, "the lock file " + shown(path) + " is not a regular file");
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(index);
    range.l_len = 1;
    int rc = -1;
    do {
        rc = ::fcntl(fd, F_OFD_SETLKW, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        if (e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) {
            if (warning) *warning = "the file system of " + shown(dir) + " has no locks; nothing keeps two runs of one task apart";
        } else {
            ::close(fd);
            return fail(error, "cannot lock task " + std::to_string(index) + " in " + shown(path) + ": " + std::strerror(e));
        }
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

bool write_plan(const SweepPlan& plan, const char* command, std::ostream& err) {
    std::string error;
    if (write_plan_files(plan, &error)) return true;
    err << command << ": " << error << "\n";
    return false;
}

bool lock_folder(const std::string& dir, bool exclusive, bool create, const char* command, SweepFolderLock& lock,
                 std::ostream& err) {
    if (create) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            err << command << ": cannot create the folder " << quote_for_message(dir, 4096) << ": " << ec.message() << "\n";
            return false;
        }
    }
    std::string error, warning;
    if (!lock.acquire(dir, exclusive, &error, &warning)) {
        err << command << ": " << error << "\n";
        return false;
    }
    if (!warning.empty()) err << command << ": warning: " << warning << "\n";
    return true;
}
