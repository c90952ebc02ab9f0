#include "sweep/sweep.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "data/atomic_file.h"
#include "driver_LX/result.h"
#include "driver_LX/runner.h"
#include "eval/greedy.h"
#include "eval/inputs.h"
#include "eval/optimum.h"
#include "geometry/format.h"
#include "matching/online_dynamic_matching.h"
#include "sweep/process.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSize = 10000000;
constexpr int kMaxInstances = 100000;

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, ',')) items.push_back(trim(item));
    if (!value.empty() && value.back() == ',') items.push_back("");
    return items;
}

bool parse_long(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_double_text(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

template <class T>
bool has_duplicates(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) != v.end();
}

std::string join_sizes(const std::vector<int>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

std::string join_deltas(const std::vector<double>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + format_double_exact(v[i]);
    return s;
}

std::string join_families(const std::vector<Family>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + family_name(v[i]);
    return s;
}

int family_index(Family f) {
    const auto& all = all_families();
    return static_cast<int>(std::find(all.begin(), all.end(), f) - all.begin());
}

// FNV-1a, 64 bits.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// key=value lines into a map; false when a line has no '='.
bool read_key_values(const std::string& path, std::map<std::string, std::string>& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) return false;
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return !in.bad();
}

bool get_double(const std::map<std::string, std::string>& kv, const std::string& key, double& out) {
    const auto it = kv.find(key);
    return it != kv.end() && parse_double_text(it->second, out);
}

bool get_int(const std::map<std::string, std::string>& kv, const std::string& key, int& out) {
    const auto it = kv.find(key);
    long long v = 0;
    if (it == kv.end() || !parse_long(it->second, -1, std::numeric_limits<int>::max(), v)) return false;
    out = static_cast<int>(v);
    return true;
}

std::string delta_text(double delta) { return format_double_exact(delta); }

fs::path in_dir(const SweepPlan& plan, const std::string& relative) { return fs::path(plan.dir) / relative; }

bool write_points(const std::string& path, const PointLists& p, std::string* error) {
    std::string text = "server_x,server_y,request_x,request_y\n";
    text.reserve(p.servers.size() * 80);
    for (std::size_t k = 0; k < p.servers.size(); ++k) {
        text += format_coords(p.servers[k]);
        text += ',';
        text += format_coords(p.requests[k]);
        text += '\n';
    }
    return write_file_atomically(path, text, error);
}

bool ensure_point_file(const SweepPlan& plan, const SweepTask& t, std::string* error) {
    const fs::path path = in_dir(plan, point_file(plan, t));
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return true;
    fs::create_directories(path.parent_path(), ec);
    std::mt19937 engine = family_engine(plan, t.family, t.instance);
    return write_points(path.string(), generate_family(t.family, t.n, engine, plan.params), error);
}

bool evaluate_point_file(const SweepPlan& plan, const SweepTask& t, std::string* error) {
    const std::string points = in_dir(plan, point_file(plan, t)).string();
    const PointFile pf = read_point_file(points);
    const Optimum opt = min_cost_matching(pf.servers, pf.requests);
    const GreedyRun greedy = run_greedy(pf.servers, pf.requests);
    std::string text;
    text += "requests=" + std::to_string(pf.requests.size()) + "\n";
    text += "optimum=" + format_double_exact(opt.cost) + "\n";
    text += "optimum_error_bound=" + format_double_exact(opt.error_bound) + "\n";
    text += "greedy=" + format_double_exact(greedy.cost.empty() ? 0.0 : greedy.cost.back()) + "\n";
    return write_file_atomically(in_dir(plan, eval_file(plan, t)).string(), text, error);
}

bool result_complete(const SweepPlan& plan, const SweepTask& t, RunMeta* meta_out) {
    RunMeta meta;
    if (!read_run_meta(in_dir(plan, meta_file(plan, t)).string(), meta)) return false;
    std::error_code ec;
    if (meta.status == "ok" && !fs::is_regular_file(in_dir(plan, result_file(plan, t)), ec)) return false;
    if (meta_out) *meta_out = meta;
    return true;
}

bool eval_complete(const SweepPlan& plan, const SweepTask& t, PointEval* eval_out) {
    PointEval e;
    if (!read_point_eval(in_dir(plan, eval_file(plan, t)).string(), e)) return false;
    if (eval_out) *eval_out = e;
    return true;
}

bool run_online(const SweepPlan& plan, const SweepTask& t, std::string* error) {
    const std::string points = in_dir(plan, point_file(plan, t)).string();
    RunEvents events;
    RunMeta meta;
    std::unique_ptr<Result> result;
    try {
        result.reset(run_point_file(points, -1, plan.params.coord_min, plan.params.coord_max, 2, t.delta,
                                    RequestProgress(), &events));
    } catch (const PromotionPastLastLevel&) {
        meta.status = "promotion_past_last_level";
    }
    if (result) {
        std::ostringstream csv;
        write_result_csv(csv, *result, 17);
        if (!write_file_atomically(in_dir(plan, result_file(plan, t)).string(), csv.str(), error)) return false;
        meta.requests = static_cast<int>(result->cost.size());
        meta.rebuilds = static_cast<int>(events.rebuilds.size());
        meta.handover = events.handover;
    }
    std::string text;
    text += "status=" + meta.status + "\n";
    text += "requests=" + std::to_string(meta.requests) + "\n";
    text += "rebuilds=" + std::to_string(meta.rebuilds) + "\n";
    text += "handover=" + std::to_string(meta.handover) + "\n";
    return write_file_atomically(in_dir(plan, meta_file(plan, t)).string(), text, error);
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

std::string clock_text(double seconds) {
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) return "?";
    const long long s = std::llround(seconds);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    }
    return buf;
}

// Bytes set aside per point for an evaluation: about twice the largest
// peak measured per point (the optimum's candidate graph with LEMON's arc
// arrays and the pricing lists: 4.5 KB on uniform points, 5 KB on
// concentrated, 16 KB on two-scale ones). Memory the optimum needs grows
// linearly with n on these inputs; the gate is a reservation, not a limit.
constexpr double kEvalBytesPerPoint = 32768.0;

// Three quarters of the memory the system reports available (MemAvailable);
// unlimited when it cannot be read.
double memory_budget() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kb = 0.0;
    std::string unit;
    while (in >> key >> kb >> unit) {
        if (key == "MemAvailable:") return 0.75 * kb * 1024.0;
    }
    return std::numeric_limits<double>::infinity();
}

// Expected one-core seconds of a work item, for the estimate of the time
// left: measured at n = 10000 on each family and
// scaled by a power of n. The optimum of families whose pairs are nearly all
// nearly tight (concentrated, two-scale) grows much faster than the others.
double item_seconds(const SweepTask& t, bool evaluation) {
    struct Cost {
        double online, evaluation, evaluation_power;
    };
    Cost c{1.5, 1.0, 1.5};  // uniform
    switch (t.family) {
        case Family::uniform: break;
        case Family::clustered: c = {4.0, 3.0, 1.5}; break;
        case Family::concentrated: c = {3.0, 30.0, 2.2}; break;
        case Family::two_scale: c = {18.0, 47.0, 2.2}; break;
    }
    const double x = static_cast<double>(t.n) / 10000.0;
    return evaluation ? c.evaluation * std::pow(x, c.evaluation_power) : c.online * std::pow(x, 1.5);
}

double sample_sd(const std::vector<double>& v, double mean) {
    if (v.size() < 2) return 0.0;
    double s = 0.0;
    for (double x : v) s += (x - mean) * (x - mean);
    return std::sqrt(s / static_cast<double>(v.size() - 1));
}

double mean_of(const std::vector<double>& v) {
    if (v.empty()) return 0.0;
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

double ratio(double cost, double optimum) {
    if (optimum == 0.0) return cost == 0.0 ? 1.0 : std::numeric_limits<double>::infinity();
    return cost / optimum;
}

}  // namespace

bool set_plan_key(SweepPlan& plan, const std::string& key, const std::string& value_in, std::string* error) {
    const std::string value = trim(value_in);
    const auto bad = [&](const std::string& what) {
        return fail(error, "plan key '" + key + "': " + what + ", got '" + value + "'");
    };
    long long v = 0;
    double d = 0.0;
    if (key == "sizes") {
        std::vector<int> sizes;
        for (const std::string& item : split_list(value)) {
            if (!parse_long(item, 1, kMaxSize, v)) return bad("every size must be an integer in [1, 10000000]");
            sizes.push_back(static_cast<int>(v));
        }
        if (sizes.empty()) return bad("expected a comma-separated list of sizes");
        if (has_duplicates(sizes)) return bad("a size is listed twice");
        plan.sizes = sizes;
    } else if (key == "deltas") {
        std::vector<double> deltas;
        for (const std::string& item : split_list(value)) {
            if (!parse_double_text(item, d) || !(d > 0.0)) return bad("every delta must be a positive finite number");
            deltas.push_back(d);
        }
        if (deltas.empty()) return bad("expected a comma-separated list of deltas");
        if (has_duplicates(deltas)) return bad("a delta is listed twice");
        plan.deltas = deltas;
    } else if (key == "families") {
        std::vector<Family> families;
        for (const std::string& item : split_list(value)) {
            Family f{};
            if (!parse_family(item, f)) return bad("families are uniform, clustered, concentrated, two-scale");
            families.push_back(f);
        }
        if (families.empty()) return bad("expected a comma-separated list of families");
        if (has_duplicates(families)) return bad("a family is listed twice");
        plan.families = families;
    } else if (key == "instances") {
        if (!parse_long(value, 1, kMaxInstances, v)) return bad("expected an integer in [1, 100000]");
        plan.instances = static_cast<int>(v);
    } else if (key == "seed") {
        if (!parse_long(value, 0, std::numeric_limits<unsigned int>::max(), v)) {
            return bad("expected an integer in [0, 4294967295]");
        }
        plan.seed = static_cast<unsigned int>(v);
    } else if (key == "dir") {
        if (value.empty()) return bad("expected a folder");
        plan.dir = value;
    } else if (key == "clusters") {
        if (!parse_long(value, 1, 1000000, v)) return bad("expected an integer in [1, 1000000]");
        plan.params.clusters = static_cast<int>(v);
    } else if (key == "cluster_sd" || key == "box_side") {
        if (!parse_double_text(value, d) || !(d > 0.0)) return bad("expected a positive finite number");
        (key == "cluster_sd" ? plan.params.cluster_sd : plan.params.box_side) = d;
    } else if (key == "box_x" || key == "box_y") {
        if (!parse_double_text(value, d)) return bad("expected a finite number");
        (key == "box_x" ? plan.params.box_x : plan.params.box_y) = d;
    } else if (key == "far_shift") {
        if (!parse_double_text(value, d) || d < 0.0) return bad("expected a finite number >= 0");
        plan.params.far_shift = d;
    } else {
        return fail(error, "unknown plan key '" + key +
                               "' (keys: sizes, deltas, families, instances, seed, dir, clusters, cluster_sd, "
                               "box_side, box_x, box_y, far_shift)");
    }
    return true;
}

bool parse_plan_text(const std::string& text, const std::string& source, SweepPlan& plan, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        std::string reason;
        if (eq == std::string::npos) {
            reason = "expected 'key = value', got '" + line + "'";
        } else if (!set_plan_key(plan, trim(line.substr(0, eq)), line.substr(eq + 1), &reason)) {
            // reason is set
        } else {
            continue;
        }
        return fail(error, source + ":" + std::to_string(number) + ": " + reason);
    }
    return true;
}

bool read_plan_file(const std::string& path, SweepPlan& plan, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail(error, "cannot read the plan file " + path);
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return fail(error, "cannot read the plan file " + path);
    return parse_plan_text(text.str(), path, plan, error);
}

std::string plan_text(const SweepPlan& plan) {
    std::string s;
    s += "sizes = " + join_sizes(plan.sizes) + "\n";
    s += "deltas = " + join_deltas(plan.deltas) + "\n";
    s += "families = " + join_families(plan.families) + "\n";
    s += "instances = " + std::to_string(plan.instances) + "\n";
    s += "seed = " + std::to_string(plan.seed) + "\n";
    s += "dir = " + plan.dir + "\n";
    s += "clusters = " + std::to_string(plan.params.clusters) + "\n";
    s += "cluster_sd = " + format_double_exact(plan.params.cluster_sd) + "\n";
    s += "box_side = " + format_double_exact(plan.params.box_side) + "\n";
    s += "box_x = " + format_double_exact(plan.params.box_x) + "\n";
    s += "box_y = " + format_double_exact(plan.params.box_y) + "\n";
    s += "far_shift = " + format_double_exact(plan.params.far_shift) + "\n";
    return s;
}

std::vector<SweepTask> plan_tasks(const SweepPlan& plan) {
    std::vector<int> sizes = plan.sizes;
    std::sort(sizes.rbegin(), sizes.rend());
    std::vector<SweepTask> tasks;
    for (int n : sizes) {
        for (Family f : plan.families) {
            for (int i = 1; i <= plan.instances; ++i) {
                for (std::size_t d = 0; d < plan.deltas.size(); ++d) {
                    SweepTask t;
                    t.family = f;
                    t.n = n;
                    t.instance = i;
                    t.delta = plan.deltas[d];
                    t.first_delta = d == 0;
                    tasks.push_back(t);
                }
            }
        }
    }
    return tasks;
}

std::mt19937 family_engine(const SweepPlan& plan, Family family, int instance) {
    const auto i = static_cast<unsigned int>(instance);
    if (family == Family::uniform) {
        std::seed_seq seq{plan.seed, i};
        return std::mt19937(seq);
    }
    std::seed_seq seq{plan.seed, i, static_cast<unsigned int>(family_index(family))};
    return std::mt19937(seq);
}

std::string point_stem(const SweepPlan& plan, Family family, int n, int instance) {
    const FamilyParams& p = plan.params;
    std::string key = "lx-sweep-points 1;family=" + family_name(family) + ";n=" + std::to_string(n) +
                      ";instance=" + std::to_string(instance) + ";seed=" + std::to_string(plan.seed) +
                      ";box=" + format_double_exact(p.coord_min) + "," + format_double_exact(p.coord_max);
    switch (family) {
        case Family::uniform: break;
        case Family::clustered:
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

std::string point_file(const SweepPlan& plan, const SweepTask& t) {
    return "points/" + point_stem(plan, t.family, t.n, t.instance) + ".csv";
}
std::string eval_file(const SweepPlan& plan, const SweepTask& t) {
    return "points/" + point_stem(plan, t.family, t.n, t.instance) + ".eval";
}
std::string result_file(const SweepPlan& plan, const SweepTask& t) {
    return "results/" + point_stem(plan, t.family, t.n, t.instance) + "_LX_" + delta_text(t.delta) + ".csv";
}
std::string meta_file(const SweepPlan& plan, const SweepTask& t) {
    return "results/" + point_stem(plan, t.family, t.n, t.instance) + "_LX_" + delta_text(t.delta) + ".meta";
}

bool write_plan_files(const SweepPlan& plan, std::string* error) {
    std::error_code ec;
    for (const char* sub : {"points", "results"}) {
        fs::create_directories(fs::path(plan.dir) / sub, ec);
        if (ec) return fail(error, "cannot create the folder " + (fs::path(plan.dir) / sub).string() + ": " + ec.message());
    }
    if (!write_file_atomically((fs::path(plan.dir) / "plan.txt").string(), plan_text(plan), error)) return false;
    std::string tasks = "index,family,n,instance,delta,point_file,result_file\n";
    const std::vector<SweepTask> list = plan_tasks(plan);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const SweepTask& t = list[i];
        tasks += std::to_string(i) + "," + family_name(t.family) + "," + std::to_string(t.n) + "," +
                 std::to_string(t.instance) + "," + delta_text(t.delta) + "," + point_file(plan, t) + "," +
                 result_file(plan, t) + "\n";
    }
    return write_file_atomically((fs::path(plan.dir) / "tasks.csv").string(), tasks, error);
}

bool read_point_eval(const std::string& path, PointEval& out) {
    std::map<std::string, std::string> kv;
    if (!read_key_values(path, kv)) return false;
    PointEval e;
    if (!get_int(kv, "requests", e.requests) || !get_double(kv, "optimum", e.optimum) ||
        !get_double(kv, "optimum_error_bound", e.optimum_error_bound) || !get_double(kv, "greedy", e.greedy)) {
        return false;
    }
    out = e;
    return true;
}

bool read_run_meta(const std::string& path, RunMeta& out) {
    std::map<std::string, std::string> kv;
    if (!read_key_values(path, kv)) return false;
    RunMeta m;
    const auto st = kv.find("status");
    if (st == kv.end() || (st->second != "ok" && st->second != "promotion_past_last_level")) return false;
    m.status = st->second;
    if (!get_int(kv, "requests", m.requests) || !get_int(kv, "rebuilds", m.rebuilds) ||
        !get_int(kv, "handover", m.handover)) {
        return false;
    }
    out = m;
    return true;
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
        std::error_code ec;
        fs::create_directories(fs::path(plan.dir) / "results", ec);
        if (ensure_point_file(plan, t, &why) && (!need_run || run_online(plan, t, &why)) &&
            (!need_eval || evaluate_point_file(plan, t, &why))) {
            return TaskOutcome::done;
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    fail(error, "task " + point_file(plan, t) + " at delta " + delta_text(t.delta) + " failed: " + why);
    return TaskOutcome::failed;
}

int run_all_tasks(const SweepPlan& plan, int threads, std::ostream& progress, bool in_place, std::ostream& err) {
    const std::vector<SweepTask> tasks = plan_tasks(plan);
    const int total = static_cast<int>(tasks.size());

    // Work items: every task's online run, and apart from it the optimum and
    // greedy run of each point file, so that the two run side by side.
    // Largest n first; at one n the evaluations (the slower part) first, in
    // plan order. (Ordering by expected time instead gains nothing: the
    // optima of one n share the memory gate, so their total time is the same
    // in any order, and cheap ones would wait behind the expensive ones.)
    struct Item {
        std::size_t task = 0;
        TaskParts part = TaskParts::online;
        double weight = 0.0;
    };
    std::vector<Item> items;
    std::vector<int> parts_left(tasks.size(), 0);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].first_delta) {
            items.push_back({i, TaskParts::evaluation, item_seconds(tasks[i], true)});
            ++parts_left[i];
        }
        items.push_back({i, TaskParts::online, item_seconds(tasks[i], false)});
        ++parts_left[i];
    }
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (tasks[a.task].n != tasks[b.task].n) return tasks[a.task].n > tasks[b.task].n;
        return a.part == TaskParts::evaluation && b.part != TaskParts::evaluation;
    });
    const int item_count = static_cast<int>(items.size());
    const int workers = std::max(1, std::min(threads > 0 ? threads : usable_cores(), item_count));

    std::mutex mu;
    std::condition_variable cv;
    int finished = 0, skipped = 0, failed = 0, items_finished = 0;
    std::vector<bool> task_ran(tasks.size(), false), task_failed(tasks.size(), false);
    // For the estimate of the time left: the expected one-core seconds of
    // the items not started, the measured seconds and expected weight of the
    // finished ones (their ratio calibrates the weights to this machine and
    // load), and the start time of every running item.
    double work_done = 0.0, work_total = 0.0, seconds_done = 0.0;
    for (const Item& it : items) work_total += it.weight;
    std::vector<std::chrono::steady_clock::time_point> started(items.size());
    std::vector<bool> running(items.size(), false);
    std::vector<std::string> failures;
    const auto start = std::chrono::steady_clock::now();

    // Memory: an evaluation is given kEvalBytesPerPoint * n bytes;
    // evaluations start only while their sum stays within three quarters of
    // the memory available at the start, except that one may always run. A worker that
    // cannot start the next evaluation takes the next online run instead.
    const double budget = memory_budget();
    double reserved = 0.0;
    int running_evals = 0;
    std::vector<bool> taken(items.size(), false);

    // Parts that are complete already count as done before any work starts,
    // so that the estimate of the time left covers only what is missing.
    for (std::size_t j = 0; j < items.size(); ++j) {
        const Item& it = items[j];
        const bool complete = it.part == TaskParts::online ? result_complete(plan, tasks[it.task], nullptr)
                                                           : eval_complete(plan, tasks[it.task], nullptr);
        if (!complete) continue;
        taken[j] = true;
        ++items_finished;
        work_total -= it.weight;
        if (--parts_left[it.task] == 0) {
            ++finished;
            if (!task_ran[it.task]) ++skipped;
        }
    }

    const auto worker = [&] {
        for (;;) {
            std::size_t pick = items.size();
            double need = 0.0;
            {
                std::unique_lock<std::mutex> lock(mu);
                for (;;) {
                    bool left = false;
                    for (std::size_t j = 0; j < items.size(); ++j) {
                        if (taken[j]) continue;
                        left = true;
                        const double n = static_cast<double>(tasks[items[j].task].n);
                        need = items[j].part == TaskParts::evaluation ? kEvalBytesPerPoint * n : 0.0;
                        if (need == 0.0 || running_evals == 0 || reserved + need <= budget) {
                            pick = j;
                            break;
                        }
                    }
                    if (!left) return;
                    if (pick < items.size()) break;
                    cv.wait(lock);  // only evaluations are left, and none fits now
                }
                taken[pick] = true;
                reserved += need;
                if (need > 0.0) ++running_evals;
                running[pick] = true;
                started[pick] = std::chrono::steady_clock::now();
            }
            const Item& it = items[pick];
            std::string error;
            const TaskOutcome o = run_task(plan, tasks[it.task], &error, it.part);
            std::lock_guard<std::mutex> lock(mu);
            reserved -= need;
            if (need > 0.0) --running_evals;
            running[pick] = false;
            ++items_finished;
            if (o == TaskOutcome::skipped) {
                work_total -= it.weight;
            } else {
                work_done += it.weight;
                seconds_done += std::chrono::duration<double>(std::chrono::steady_clock::now() - started[pick]).count();
                task_ran[it.task] = true;
            }
            if (o == TaskOutcome::failed) {
                task_failed[it.task] = true;
                failures.push_back(error);
            }
            if (--parts_left[it.task] == 0) {
                ++finished;
                if (!task_ran[it.task]) ++skipped;
                if (task_failed[it.task]) ++failed;
            }
            cv.notify_all();
        }
    };

    const auto line = [&](bool last) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string left = "?";
        if (last) {
            left = "0:00";
        } else if (work_done > 0.0) {
            // Seconds per unit of expected work, from the finished items; the
            // work not started is shared by the workers, and no estimate is
            // below the expected rest of the longest running item.
            const double rate = seconds_done / work_done;
            const auto now = std::chrono::steady_clock::now();
            double waiting = 0.0, longest = 0.0;
            for (std::size_t j = 0; j < items.size(); ++j) {
                if (!taken[j]) {
                    waiting += items[j].weight * rate;
                } else if (running[j]) {
                    const double rest =
                        std::max(0.0, items[j].weight * rate -
                                          std::chrono::duration<double>(now - started[j]).count());
                    waiting += rest;
                    longest = std::max(longest, rest);
                }
            }
            left = clock_text(std::max(waiting / workers, longest));
        }
        std::string text = "sweep: " + std::to_string(finished) + "/" + std::to_string(total) + " tasks done";
        if (skipped > 0) text += " (" + std::to_string(skipped) + " already complete)";
        if (failed > 0) text += ", " + std::to_string(failed) + " failed";
        text += ", elapsed " + clock_text(elapsed) + ", left ~" + left;
        progress << (in_place ? "\r" + text + "\033[K" : text + "\n") << std::flush;
    };

    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) pool.emplace_back(worker);
    {
        std::unique_lock<std::mutex> lock(mu);
        int shown = -1;
        auto last_line = std::chrono::steady_clock::now();
        while (items_finished < item_count) {
            cv.wait_for(lock, std::chrono::milliseconds(500));
            const auto now = std::chrono::steady_clock::now();
            const auto every = in_place ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
            if ((in_place || finished != shown) && now - last_line >= every) {
                line(false);
                shown = finished;
                last_line = now;
            }
        }
        line(true);
        if (in_place) progress << "\n" << std::flush;
    }
    for (std::thread& t : pool) t.join();
    for (const std::string& f : failures) err << f << "\n";
    return failed;
}

std::vector<ReportRow> aggregate(const SweepPlan& plan, int* missing, std::string* first_missing) {
    int lacking = 0;
    std::vector<ReportRow> rows;
    std::vector<int> sizes = plan.sizes;
    std::sort(sizes.begin(), sizes.end());
    for (Family f : plan.families) {
        for (int n : sizes) {
            for (std::size_t d = 0; d < plan.deltas.size(); ++d) {
                ReportRow row;
                row.family = f;
                row.n = n;
                row.delta = plan.deltas[d];
                std::vector<double> online, greedy, times;
                double rebuilds = 0.0;
                for (int i = 1; i <= plan.instances; ++i) {
                    SweepTask t;
                    t.family = f;
                    t.n = n;
                    t.instance = i;
                    t.delta = plan.deltas[d];
                    RunMeta meta;
                    PointEval eval;
                    if (!result_complete(plan, t, &meta) || !eval_complete(plan, t, &eval)) {
                        if (lacking++ == 0 && first_missing) *first_missing = result_file(plan, t);
                        continue;
                    }
                    if (meta.status != "ok") {
                        ++row.failed;
                        continue;
                    }
                    const std::string path = in_dir(plan, result_file(plan, t)).string();
                    const OnlineRun run = read_result_file(path);
                    if (static_cast<int>(run.cost.size()) != meta.requests || eval.requests != meta.requests) {
                        throw InputError(path + ": " + std::to_string(run.cost.size()) + " rows, expected " +
                                         std::to_string(meta.requests));
                    }
                    online.push_back(ratio(run.cost.empty() ? 0.0 : run.cost.back(), eval.optimum));
                    greedy.push_back(ratio(eval.greedy, eval.optimum));
                    times.insert(times.end(), run.run_time.begin(), run.run_time.end());
                    rebuilds += meta.rebuilds;
                }
                row.instances = static_cast<int>(online.size());
                row.online_ratio_mean = mean_of(online);
                row.online_ratio_sd = sample_sd(online, row.online_ratio_mean);
                row.greedy_ratio_mean = mean_of(greedy);
                row.greedy_ratio_sd = sample_sd(greedy, row.greedy_ratio_mean);
                row.time_mean_ms = mean_of(times);
                if (!times.empty()) {
                    const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(times.size())));
                    const std::size_t k = std::max<std::size_t>(rank, 1) - 1;
                    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k), times.end());
                    row.time_p99_ms = times[k];
                }
                row.rebuilds_mean = row.instances > 0 ? rebuilds / row.instances : 0.0;
                rows.push_back(row);
            }
        }
    }
    if (missing) *missing = lacking;
    return rows;
}

std::string report_csv(const std::vector<ReportRow>& rows) {
    std::string s =
        "family,n,delta,instances,failed,online_opt_mean,online_opt_sd,greedy_opt_mean,greedy_opt_sd,"
        "time_mean_ms,time_p99_ms,rebuilds_mean\n";
    for (const ReportRow& r : rows) {
        s += family_name(r.family) + "," + std::to_string(r.n) + "," + format_double_exact(r.delta) + "," +
             std::to_string(r.instances) + "," + std::to_string(r.failed) + "," +
             format_double_exact(r.online_ratio_mean) + "," + format_double_exact(r.online_ratio_sd) + "," +
             format_double_exact(r.greedy_ratio_mean) + "," + format_double_exact(r.greedy_ratio_sd) + "," +
             format_double_exact(r.time_mean_ms) + "," + format_double_exact(r.time_p99_ms) + "," +
             format_double_exact(r.rebuilds_mean) + "\n";
    }
    return s;
}

std::string report_table(const std::vector<ReportRow>& rows) {
    const std::vector<std::string> head = {"family", "n", "delta", "inst", "online/opt", "sd", "greedy/opt",
                                           "sd", "mean ms", "p99 ms", "rebuilds"};
    std::vector<std::vector<std::string>> cells;
    char buf[64];
    for (const ReportRow& r : rows) {
        std::vector<std::string> c;
        c.push_back(family_name(r.family));
        c.push_back(std::to_string(r.n));
        c.push_back(format_double_exact(r.delta));
        c.push_back(std::to_string(r.instances) + (r.failed ? " (+" + std::to_string(r.failed) + " failed)" : ""));
        const auto fmt = [&](const char* f, double v) {
            std::snprintf(buf, sizeof buf, f, v);
            return std::string(buf);
        };
        c.push_back(fmt("%.4f", r.online_ratio_mean));
        c.push_back(fmt("%.4f", r.online_ratio_sd));
        c.push_back(fmt("%.4f", r.greedy_ratio_mean));
        c.push_back(fmt("%.4f", r.greedy_ratio_sd));
        c.push_back(fmt("%.3f", r.time_mean_ms));
        c.push_back(fmt("%.3f", r.time_p99_ms));
        c.push_back(fmt("%.1f", r.rebuilds_mean));
        cells.push_back(c);
    }
    std::vector<std::size_t> width(head.size());
    for (std::size_t j = 0; j < head.size(); ++j) {
        width[j] = head[j].size();
        for (const auto& c : cells) width[j] = std::max(width[j], c[j].size());
    }
    const auto emit = [&](const std::vector<std::string>& c) {
        std::string s = "|";
        for (std::size_t j = 0; j < c.size(); ++j) {
            const std::string pad(width[j] - c[j].size(), ' ');
            s += " " + (j < 3 ? c[j] + pad : pad + c[j]) + " |";
        }
        return s + "\n";
    };
    std::string s = emit(head);
    s += "|";
    for (std::size_t j = 0; j < head.size(); ++j) s += (j < 3 ? std::string(width[j] + 2, '-') : std::string(width[j] + 1, '-') + ":") + "|";
    s += "\n";
    for (const auto& c : cells) s += emit(c);
    return s;
}

int report_directory(const std::string& dir, std::ostream& out, std::ostream& err, const ReportOptions& options) {
    SweepPlan plan;
    std::string error;
    const std::string plan_path = (fs::path(dir) / "plan.txt").string();
    if (!read_plan_file(plan_path, plan, &error)) {
        err << "sweep report: " << error << "\n";
        return 1;
    }
    plan.dir = dir;  // the folder may have moved since the plan was written
    int missing = 0;
    std::string first_missing;
    std::vector<ReportRow> rows;
    try {
        rows = aggregate(plan, &missing, &first_missing);
    } catch (const std::exception& e) {
        err << "sweep report: " << e.what() << "\n";
        return 1;
    }
    out << report_table(rows);
    const std::string csv_path = (fs::path(dir) / "sweep.csv").string();
    if (!write_file_atomically(csv_path, report_csv(rows), &error)) {
        err << "sweep report: " << error << "\n";
        return 1;
    }
    out << "wrote " << csv_path << "\n";
    int status = 0;
    if (options.plot) {
        const std::string png_path = (fs::path(dir) / "sweep.png").string();
        std::string script = options.plot_script;
        if (script.empty()) {
            // The source tree's script, else the installed one.
            script = std::string(LX_SOURCE_DIR) + "/scripts/plot_sweep.py";
            std::error_code ec;
            if (!fs::exists(script, ec)) script = std::string(LX_INSTALL_DATA_DIR) + "/plot_sweep.py";
        }
        const ProgramRun run = run_program({options.python, script, "--table", csv_path, "--out", png_path}, false);
        if (run.status == 0) {
            out << "wrote " << png_path << "\n";
        } else if (run.status == 3) {
            out << "plot skipped: matplotlib is not available to " << options.python << "\n";
        } else if (run.status == -1 || run.status == 127) {
            out << "plot skipped: cannot run " << options.python << "\n";
        } else {
            err << "sweep report: the plot script " << script << " failed (exit status " << run.status << ")\n";
            status = 1;
        }
    }
    if (missing > 0) {
        err << "sweep report: " << missing << " run(s) have no complete result yet (first: "
            << (fs::path(dir) / first_missing).string() << ")\n";
        status = 1;
    }
    return status;
}
