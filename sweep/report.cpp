#include "sweep/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <tuple>

#include <boost/math/distributions/students_t.hpp>

#include "data/atomic_file.h"
#include "eval/compare.h"
#include "eval/inputs.h"
#include "eval/script_path.h"
#include "geometry/format.h"
#include "sweep/detail.h"
#include "sweep/process.h"

namespace fs = std::filesystem;
using namespace sweep_detail;

namespace {

// NaN for fewer than two values: one instance has no spread to show.
double sample_sd(const std::vector<double>& v, double mean) {
    if (v.size() < 2) return std::numeric_limits<double>::quiet_NaN();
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

namespace {

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

double median_of(std::vector<double> v) {
    if (v.empty()) return nan();
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// mean -/+ t(0.975, k - 1) * sd / sqrt(k); NaN for fewer than two values.
void t_interval(const std::vector<double>& v, double mean, double sd, double& low, double& high) {
    low = high = nan();
    if (v.size() < 2) return;
    const boost::math::students_t dist(static_cast<double>(v.size() - 1));
    const double half = boost::math::quantile(dist, 0.975) * sd / std::sqrt(static_cast<double>(v.size()));
    low = mean - half;
    high = mean + half;
}

// Nearest-rank 99th percentile (reorders v).
double p99_of(std::vector<double>& v) {
    if (v.empty()) return 0.0;
    const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    const std::size_t k = std::max<std::size_t>(rank, 1) - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// The task's row; its request times appended to *times when it ran. Throws
// InputError on an impossible result (see aggregate).
// " scale=<F> handover_free=<K>" for the settings that are not the
// experiment's ("" for its run).
std::string variant_words(const std::string& scale, const std::string& handover_free) {
    std::string s;
    double f = 1.0;
    if (parse_scale(scale, f, nullptr) && f != 1.0) s += " scale=" + scale;
    HandoverFree h;
    if (parse_handover_free(handover_free, h, nullptr) && !h.is_default()) s += " handover_free=" + handover_free;
    return s;
}

RunRow task_row(const SweepPlan& plan, const SweepTask& t, std::vector<double>* times) {
    RunRow r;
    r.family = task_family(plan, t);
    r.n = t.n;
    r.delta = t.delta;
    r.instance = t.instance;
    r.seed = t.file >= 0 ? std::string() : std::to_string(plan.seed);
    r.point_file = point_file(plan, t);
    r.scale = t.variant.scale_text;
    r.handover_free = t.variant.handover_free.text;
    r.final_omega = nan();
    r.online_cost = r.optimum = r.greedy_cost = r.online_ratio = r.greedy_ratio = nan();
    r.optimum_lower = r.online_ratio_high = r.greedy_ratio_high = nan();
    r.time_mean_ms = r.time_p99_ms = nan();
    r.largest_jump = r.largest_jump_opt = nan();
    r.largest_jump_at = r.largest_jump_excess = nan();
    RunMeta meta;
    PointEval eval;
    SweepTask first = t;  // the evaluation belongs to the point file
    first.first_delta = true;
    if (!result_complete(plan, t, &meta) || !eval_recorded(plan, first, &eval)) return r;
    std::string why;
    if (!point_eval_sane(eval, &why)) {
        throw InputError(shown(in_dir(plan, eval_file(plan, t)).string()) + ": impossible evaluation: " + why);
    }
    if (t.variant.scale != 1.0) {
        // The point file's costs in the units of the scaled run.
        const double f = t.variant.scale;
        eval.optimum *= f;
        eval.optimum_lower *= f;
        eval.greedy *= f;
        // The scaled points' optimum differs from f times the file's by the
        // rounding of each distance and of the sum: at most about n + 3
        // units in the last place of the optimum.
        eval.optimum_error_bound =
            eval.optimum_error_bound * f + (static_cast<double>(t.n) + 3.0) * 2.220446049250313e-16 * eval.optimum;
    }
    r.optimum = eval.optimum;
    r.optimum_lower = eval.optimum_lower;
    r.bounded = eval.bounded();
    r.greedy_cost = eval.greedy;
    r.greedy_ratio = ratio(eval.greedy, eval.optimum);
    r.greedy_ratio_high = ratio(eval.greedy, eval.optimum_lower);
    r.warnings = meta.warnings;
    if (meta.status != "ok") {
        r.status = "failed";
        return r;
    }
    const std::string path = in_dir(plan, result_file(plan, t)).string();
    const OnlineRun run = read_result_file(path);
    if (static_cast<int>(run.cost.size()) != meta.requests || eval.requests != meta.requests) {
        throw InputError(shown(path) + ": " + std::to_string(run.cost.size()) + " rows, expected " +
                         std::to_string(meta.requests));
    }
    const double cost = run.cost.empty() ? 0.0 : run.cost.back();
    const double slack = eval.optimum_error_bound + result_text_tolerance(cost);
    if (!(cost >= eval.optimum_lower - slack)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      ": online cost %.10g after %zu requests is below the %s %.10g "
                      "of the same requests (error bound %.3g); the result is not a run on this "
                      "point file, or the run is wrong",
                      cost, run.cost.size(), eval.bounded() ? "optimum's lower bound" : "certified optimum",
                      eval.optimum_lower, slack);
        throw InputError(shown(path) + text);
    }
    r.status = "ok";
    r.online_cost = cost;
    r.online_ratio = ratio(cost, eval.optimum);
    r.online_ratio_high = ratio(cost, eval.optimum_lower);
    r.rebuilds = meta.rebuilds;
    r.handover = meta.handover;
    if (meta.rebuild_requests_known) r.rebuild_requests = meta.rebuild_requests;
    if (meta.omega_known) {
        r.final_omega = meta.final_omega;
        r.rebuild_omegas = meta.rebuild_omegas;
    }
    double before = 0.0;
    for (std::size_t k = 0; k < run.cost.size(); ++k) {
        const double jump = run.cost[k] - before;
        if (r.largest_jump_request < 0 || jump > r.largest_jump) {
            r.largest_jump = jump;
            r.largest_jump_request = static_cast<int>(k) + 1;
        }
        before = run.cost[k];
    }
    if (r.largest_jump_request > 0) {
        r.largest_jump_opt = ratio(r.largest_jump, eval.optimum);
        r.largest_jump_at = static_cast<double>(r.largest_jump_request) / static_cast<double>(task_requests(plan, t));
        if (cost > eval.optimum) r.largest_jump_excess = r.largest_jump / (cost - eval.optimum);
    }
    if (meta.rebuild_requests_known) {
        r.last_rebuild_request = meta.rebuild_requests.empty() ? 0 : meta.rebuild_requests.back();
        r.largest_jump_rebuild =
            std::binary_search(meta.rebuild_requests.begin(), meta.rebuild_requests.end(), r.largest_jump_request)
                ? 1
                : 0;
    }
    PrefixEval prefixes;
    if (!plan.prefix_optima.empty() && prefix_recorded(plan, first, &prefixes)) {
        const double f = t.variant.scale;
        for (std::size_t i = 0; i < prefixes.ks.size(); ++i) {
            const int k = prefixes.ks[i];
            if (k > static_cast<int>(run.cost.size())) continue;
            r.prefixes.push_back({k, run.cost[static_cast<std::size_t>(k) - 1], f * prefixes.optimum[i],
                                  f * prefixes.optimum_lower[i], f * prefixes.greedy[i]});
        }
    }
    std::vector<double> mine = run.run_time;
    r.time_mean_ms = mean_of(mine);
    r.time_p99_ms = p99_of(mine);
    if (times) times->insert(times->end(), run.run_time.begin(), run.run_time.end());
    return r;
}

}  // namespace

std::vector<ReportRow> aggregate(const SweepPlan& plan, std::vector<RunRow>* runs_out, ReportGaps* gaps_out) {
    ReportGaps gaps;
    std::vector<ReportRow> rows;
    const std::vector<SweepTask> tasks = plan_tasks(plan);
    std::vector<RunRow> runs(tasks.size());
    // The report's rows: generated families in plan order, then the users'
    // families in the order their files come; n ascending; deltas in plan order.
    struct Group {
        std::string family;
        int n;
        std::size_t delta;
        bool operator<(const Group& o) const {
            return std::tie(family, n, delta) < std::tie(o.family, o.n, o.delta);
        }
    };
    std::map<Group, std::vector<std::size_t>> members;
    std::vector<std::string> family_order;
    for (Family f : plan.families) family_order.push_back(family_name(f));
    for (const SweepPlan::File& f : plan.files) {
        if (std::find(family_order.begin(), family_order.end(), f.family) == family_order.end()) {
            family_order.push_back(f.family);
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Settings (delta x variant) never mix in a row.
        members[Group{task_family(plan, tasks[i]), tasks[i].n, tasks[i].setting}].push_back(i);
    }
    std::vector<Group> order;
    for (const std::string& fam : family_order) {
        for (const auto& m : members) {
            if (m.first.family == fam) order.push_back(m.first);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](const Group& a, const Group& b) {
        const auto ia = std::find(family_order.begin(), family_order.end(), a.family);
        const auto ib = std::find(family_order.begin(), family_order.end(), b.family);
        if (ia != ib) return ia < ib;
        if (a.n != b.n) return a.n < b.n;
        return a.delta < b.delta;
    });
    for (const Group& g : order) {
        ReportRow row;
        row.label = g.family;
        parse_family(g.family, row.family);
        row.n = g.n;
        RunVariant variant;
        plan_setting(plan, g.delta, row.delta, variant);
        row.scale = variant.scale_text;
        row.handover_free = variant.handover_free.text;
        const std::vector<std::size_t>& of_row = members[g];
        if (of_row.size() == 1 && tasks[of_row[0]].file >= 0) {
            row.file = fs::path(plan.files[static_cast<std::size_t>(tasks[of_row[0]].file)].path).filename().string();
        }
        std::vector<double> online, greedy, online_high, greedy_high, times, jump_opt, jump_at, omegas;
        double rebuilds = 0.0;
        for (std::size_t i : members[g]) {
            runs[i] = task_row(plan, tasks[i], &times);
            const RunRow& r = runs[i];
            if (r.status == "missing") {
                if (gaps.missing_runs++ == 0) gaps.first_missing = result_file(plan, tasks[i]);
            } else if (r.status == "failed") {
                ++row.failed;
                if (gaps.failed_runs++ == 0) gaps.first_failed = result_file(plan, tasks[i]);
            } else {
                online.push_back(r.online_ratio);
                greedy.push_back(r.greedy_ratio);
                if (!std::isnan(r.final_omega)) omegas.push_back(r.final_omega);
                online_high.push_back(r.online_ratio_high);
                greedy_high.push_back(r.greedy_ratio_high);
                row.bounded += r.bounded ? 1 : 0;
                rebuilds += r.rebuilds;
                if (r.largest_jump_request > 0) {
                    jump_opt.push_back(r.largest_jump_opt);
                    jump_at.push_back(r.largest_jump_at);
                }
                if (r.largest_jump_excess >= 0.5) ++row.largest_jump_half_excess;
                if (r.largest_jump_rebuild >= 0) {
                    ++row.rebuilds_known;
                    row.largest_jump_rebuild += r.largest_jump_rebuild;
                }
            }
        }
        row.instances = static_cast<int>(online.size());
        if (row.instances == 0) {
            std::string what = g.family + " n=" + std::to_string(g.n) + " delta=" + format_double_exact(row.delta) +
                               variant_words(row.scale, row.handover_free);
            if (row.failed > 0) what += " (" + std::to_string(row.failed) + " failed)";
            if (gaps.empty_rows++ == 0) gaps.first_empty = what;
            gaps.empty.push_back(what);
            continue;
        }
        row.online_ratio_mean = mean_of(online);
        row.online_ratio_sd = sample_sd(online, row.online_ratio_mean);
        row.greedy_ratio_mean = mean_of(greedy);
        row.greedy_ratio_sd = sample_sd(greedy, row.greedy_ratio_mean);
        row.online_ratio_median = median_of(online);
        row.greedy_ratio_median = median_of(greedy);
        t_interval(online, row.online_ratio_mean, row.online_ratio_sd, row.online_ci_low, row.online_ci_high);
        t_interval(greedy, row.greedy_ratio_mean, row.greedy_ratio_sd, row.greedy_ci_low, row.greedy_ci_high);
        row.time_mean_ms = mean_of(times);
        row.time_p99_ms = p99_of(times);
        row.rebuilds_mean = rebuilds / row.instances;
        row.largest_jump_opt_median = jump_opt.empty() ? nan() : median_of(jump_opt);
        row.largest_jump_at_median = jump_at.empty() ? nan() : median_of(jump_at);
        row.final_omega_median = omegas.empty() ? nan() : median_of(omegas);
        row.online_ratio_high_mean = mean_of(online_high);
        row.greedy_ratio_high_mean = mean_of(greedy_high);
        rows.push_back(row);
    }
    if (runs_out) *runs_out = std::move(runs);
    if (gaps_out) *gaps_out = gaps;
    return rows;
}

std::vector<ReportRow> aggregate(const SweepPlan& plan, int* missing, std::string* first_missing) {
    ReportGaps gaps;
    std::vector<ReportRow> rows = aggregate(plan, nullptr, &gaps);
    if (missing) *missing = gaps.missing_runs;
    if (first_missing && gaps.missing_runs > 0) *first_missing = gaps.first_missing;
    return rows;
}

namespace {

// A number of a CSV: full precision, empty for NaN.
std::string num(double v) { return std::isnan(v) ? std::string() : format_double_exact(v); }


std::string joined(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
    return s;
}

}  // namespace

std::string runs_csv(const std::vector<RunRow>& runs) {
    std::string s =
        "family,n,delta,instance,seed,point_file,status,online_cost,optimum,greedy_cost,online_opt,greedy_opt,"
        "rebuilds,handover,time_mean_ms,time_p99_ms,largest_jump,largest_jump_request,largest_jump_opt,"
        "optimum_lower,online_opt_high,greedy_opt_high,bounded,largest_jump_at,largest_jump_excess,"
        "last_rebuild_request,largest_jump_rebuild,warnings,scale,handover_free,final_omega,rebuild_requests,"
        "rebuild_omegas\n";
    const auto list = [](const auto& v) {
        std::string t;
        for (std::size_t i = 0; i < v.size(); ++i) t += (i ? ";" : "") + num(static_cast<double>(v[i]));
        return t;
    };
    for (const RunRow& r : runs) {
        const bool ran = r.status == "ok";
        s += csv_field(r.family) + "," + std::to_string(r.n) + "," + format_double_exact(r.delta) + "," +
             std::to_string(r.instance) + "," + r.seed + "," + csv_field(r.point_file) + "," + r.status + "," +
             num(r.online_cost) + "," + num(r.optimum) + "," + num(r.greedy_cost) + "," + num(r.online_ratio) + "," +
             num(r.greedy_ratio) + "," + (ran ? std::to_string(r.rebuilds) : "") + "," +
             (ran ? std::to_string(r.handover + 1) : "") + "," + num(r.time_mean_ms) + "," + num(r.time_p99_ms) + "," +
             num(r.largest_jump) + "," + (r.largest_jump_request > 0 ? std::to_string(r.largest_jump_request) : "") +
             "," + num(r.largest_jump_opt) + "," + num(r.optimum_lower) + "," + num(r.online_ratio_high) + "," +
             num(r.greedy_ratio_high) + "," + (std::isnan(r.optimum_lower) ? "" : r.bounded ? "1" : "0") + "," +
             num(r.largest_jump_at) + "," + num(r.largest_jump_excess) + "," +
             (ran && r.last_rebuild_request >= 0 ? std::to_string(r.last_rebuild_request) : "") + "," +
             (ran && r.largest_jump_rebuild >= 0 ? std::to_string(r.largest_jump_rebuild) : "") + "," +
             csv_field(joined(r.warnings, " | ")) + "," + csv_field(r.scale) + "," + csv_field(r.handover_free) + "," +
             num(r.final_omega) + "," + (ran ? list(r.rebuild_requests) : "") + "," +
             (ran ? list(r.rebuild_omegas) : "") + "\n";
    }
    return s;
}

std::string prefix_csv(const std::vector<RunRow>& runs) {
    std::string s =
        "family,n,delta,instance,scale,handover_free,k,online_cost,prefix_optimum,prefix_optimum_lower,greedy_cost,"
        "online_opt,online_opt_high,greedy_opt\n";
    for (const RunRow& r : runs) {
        for (const RunRow::Prefix& p : r.prefixes) {
            s += csv_field(r.family) + "," + std::to_string(r.n) + "," + format_double_exact(r.delta) + "," +
                 std::to_string(r.instance) + "," + csv_field(r.scale) + "," + csv_field(r.handover_free) + "," +
                 std::to_string(p.k) + "," + num(p.online_cost) + "," + num(p.optimum) + "," + num(p.optimum_lower) +
                 "," + num(p.greedy_cost) + "," + num(ratio(p.online_cost, p.optimum)) + "," +
                 num(ratio(p.online_cost, p.optimum_lower)) + "," + num(ratio(p.greedy_cost, p.optimum)) + "\n";
        }
    }
    return s;
}

std::string report_csv(const std::vector<ReportRow>& rows) {
    std::string s =
        "family,n,delta,instances,failed,online_opt_mean,online_opt_sd,greedy_opt_mean,greedy_opt_sd,"
        "time_mean_ms,time_p99_ms,rebuilds_mean,online_opt_median,online_opt_ci_low,online_opt_ci_high,"
        "greedy_opt_median,greedy_opt_ci_low,greedy_opt_ci_high,bounded,online_opt_high_mean,greedy_opt_high_mean,"
        "largest_jump_opt_median,largest_jump_at_median,largest_jump_half_excess,rebuilds_known,"
        "largest_jump_rebuild,file,scale,handover_free,final_omega_median\n";
    for (const ReportRow& r : rows) {
        s += csv_field(r.label.empty() ? family_name(r.family) : r.label) + "," + std::to_string(r.n) + "," +
             format_double_exact(r.delta) + "," + std::to_string(r.instances) + "," + std::to_string(r.failed) + "," +
             format_double_exact(r.online_ratio_mean) + "," + num(r.online_ratio_sd) + "," +
             format_double_exact(r.greedy_ratio_mean) + "," + num(r.greedy_ratio_sd) + "," +
             format_double_exact(r.time_mean_ms) + "," + format_double_exact(r.time_p99_ms) + "," +
             format_double_exact(r.rebuilds_mean) + "," + num(r.online_ratio_median) + "," + num(r.online_ci_low) +
             "," + num(r.online_ci_high) + "," + num(r.greedy_ratio_median) + "," + num(r.greedy_ci_low) + "," +
             num(r.greedy_ci_high) + "," + std::to_string(r.bounded) + "," +
             format_double_exact(r.online_ratio_high_mean) + "," + format_double_exact(r.greedy_ratio_high_mean) + "," +
             num(r.largest_jump_opt_median) + "," + num(r.largest_jump_at_median) + "," +
             std::to_string(r.largest_jump_half_excess) + "," + std::to_string(r.rebuilds_known) + "," +
             (r.rebuilds_known > 0 ? std::to_string(r.largest_jump_rebuild) : "") + "," + csv_field(r.file) + "," +
             csv_field(r.scale) + "," + csv_field(r.handover_free) + "," + num(r.final_omega_median) + "\n";
    }
    return s;
}

std::string report_table(const std::vector<ReportRow>& rows) {
    std::vector<std::string> head = {"family", "n", "delta", "inst", "online/opt", "sd", "median", "95% CI",
                                     "greedy/opt", "sd", "median", "95% CI", "mean ms", "p99 ms", "rebuilds"};
    // Rows of one user's file name it, in a column after the family.
    const bool any_file = std::any_of(rows.begin(), rows.end(), [](const ReportRow& r) { return !r.file.empty(); });
    const std::size_t left = any_file ? 4 : 3;  // left-aligned columns
    if (any_file) head.insert(head.begin() + 1, "file");
    const bool any_bounded =
        std::any_of(rows.begin(), rows.end(), [](const ReportRow& r) { return r.bounded > 0; });
    if (any_bounded) head.insert(head.end(), {"bounded", "online/opt up", "greedy/opt up"});
    std::vector<std::vector<std::string>> cells;
    char buf[64];
    for (const ReportRow& r : rows) {
        std::vector<std::string> c;
        c.push_back((r.label.empty() ? family_name(r.family) : r.label) + variant_words(r.scale, r.handover_free));
        if (any_file) c.push_back(r.file.empty() ? "-" : quote_for_message(r.file));
        c.push_back(std::to_string(r.n));
        c.push_back(format_double_exact(r.delta));
        c.push_back(std::to_string(r.instances) + (r.failed ? " (+" + std::to_string(r.failed) + " failed)" : ""));
        const auto fmt = [&](const char* f, double v) {
            if (std::isnan(v)) return std::string("-");
            std::snprintf(buf, sizeof buf, f, v);
            return std::string(buf);
        };
        const auto ci = [&](double lo, double hi) {
            if (std::isnan(lo)) return std::string("-");
            char t[64];
            std::snprintf(t, sizeof t, "[%.4f, %.4f]", lo, hi);
            return std::string(t);
        };
        c.push_back(fmt("%.4f", r.online_ratio_mean));
        c.push_back(fmt("%.4f", r.online_ratio_sd));
        c.push_back(fmt("%.4f", r.online_ratio_median));
        c.push_back(ci(r.online_ci_low, r.online_ci_high));
        c.push_back(fmt("%.4f", r.greedy_ratio_mean));
        c.push_back(fmt("%.4f", r.greedy_ratio_sd));
        c.push_back(fmt("%.4f", r.greedy_ratio_median));
        c.push_back(ci(r.greedy_ci_low, r.greedy_ci_high));
        c.push_back(fmt("%.3f", r.time_mean_ms));
        c.push_back(fmt("%.3f", r.time_p99_ms));
        c.push_back(fmt("%.1f", r.rebuilds_mean));
        if (any_bounded) {
            c.push_back(r.bounded ? std::to_string(r.bounded) + "/" + std::to_string(r.instances) : "-");
            c.push_back(fmt("%.4f", r.online_ratio_high_mean));
            c.push_back(fmt("%.4f", r.greedy_ratio_high_mean));
        }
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
            s += " " + (j < left ? c[j] + pad : pad + c[j]) + " |";
        }
        return s + "\n";
    };
    std::string s = emit(head);
    s += "|";
    for (std::size_t j = 0; j < head.size(); ++j) s += (j < left ? std::string(width[j] + 2, '-') : std::string(width[j] + 1, '-') + ":") + "|";
    s += "\n";
    for (const auto& c : cells) s += emit(c);
    if (any_bounded) {
        s += "bounded: instances whose optimum is known only within the plan's gap; their online/opt and "
             "greedy/opt are over the matching's cost (the lower end of the ratio), the \"up\" columns over the "
             "lower bound (the upper end): the true ratio lies between the two\n";
    }
    return s;
}

int report_directory(const std::string& dir, std::ostream& out, std::ostream& err, const ReportOptions& options) {
    SweepPlan plan;
    std::string error;
    const std::string plan_path = plan_record_path(dir);
    if (!read_plan_file(plan_path, plan, &error)) {
        err << "sweep report: " << error << "\n";
        return 1;
    }
    plan.dir = dir;  // the folder may have moved since the plan was written
    if (!resolve_point_files(plan, &error) || !check_plan_size(plan, &error)) {
        err << "sweep report: " << shown(plan_path) << ": " << error << "\n";
        return 1;
    }
    for (const SweepPlan::File& f : plan.files) {
        if (f.missing) {
            err << "sweep report: warning: the point file " << shown(f.path)
                << " is missing; its complete results are reported, its other tasks cannot run\n";
        }
    }
    ReportGaps gaps;
    std::vector<RunRow> runs;
    std::vector<ReportRow> rows;
    try {
        rows = aggregate(plan, &runs, &gaps);
    } catch (const std::exception& e) {
        err << "sweep report: " << e.what() << "\n";
        return 1;
    }
    // Each warning once, however many tasks of its file or delta gave it.
    std::vector<std::string> warned;
    for (const RunRow& r : runs) {
        for (const std::string& w : r.warnings) {
            if (std::find(warned.begin(), warned.end(), w) == warned.end()) warned.push_back(w);
        }
    }
    for (const std::string& w : warned) err << w << "\n";
    const int missing = gaps.missing_runs;
    const std::string& first_missing = gaps.first_missing;
    out << report_table(rows);
    if (gaps.empty_rows > 0) {
        out << "missing: " << gaps.empty_rows << " of " << gaps.empty_rows + rows.size()
            << " (family, n, delta) have no complete instance and are left out (first: " << gaps.first_empty << ")\n";
    }
    const std::string csv_path = (fs::path(dir) / "sweep.csv").string();
    const std::string runs_path = (fs::path(dir) / "runs.csv").string();
    if (!write_file_atomically(csv_path, report_csv(rows), &error) ||
        !write_file_atomically(runs_path, runs_csv(runs), &error)) {
        err << "sweep report: " << error << "\n";
        return 1;
    }
    out << "wrote " << csv_path << "\nwrote " << runs_path << "\n";
    if (!plan.prefix_optima.empty()) {
        const std::string prefix_path = (fs::path(dir) / "prefix.csv").string();
        if (!write_file_atomically(prefix_path, prefix_csv(runs), &error)) {
            err << "sweep report: " << error << "\n";
            return 1;
        }
        out << "wrote " << prefix_path << "\n";
    }
    int status = 0;
    if (options.plot) {
        const std::string png_path = (fs::path(dir) / "sweep.png").string();
        std::string script = options.plot_script;
        if (script.empty()) script = lx_script_path("plot_sweep.py");
        std::vector<std::string> args = {options.python, script, "--table", csv_path, "--runs", runs_path,
                                         "--out", png_path};
        const ProgramRun run = run_program(args, false);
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
            << shown((fs::path(dir) / first_missing).string()) << ")\n";
        status = 1;
    }
    if (gaps.failed_runs > 0) {
        err << "sweep report: " << gaps.failed_runs << " run(s) stopped with a promotion past the last level "
            << "(first: " << shown((fs::path(dir) / gaps.first_failed).string()) << ")\n";
        status = 1;
    }
    return status;
}
