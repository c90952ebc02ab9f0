#include "runner/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/console.h"
#include "data/dataset.h"
#include "geometry/coordinate_limit.h"
#include "geometry/format.h"
#include "matching/online_dynamic_matching.h"
#include "runner/scale_check.h"

namespace {

using Clock = std::chrono::system_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()) /
           1000000.0;
}

// Length in ms of an empty interval: two consecutive clock readings.
double empty_interval() {
    const Clock::time_point a = Clock::now();
    const Clock::time_point b = Clock::now();
    return ms_between(a, b);
}

void report_short_file(const std::string& path, std::size_t have, int asked) {
    write_line(stderr, "Too few requests in point file: " + path + " has " + std::to_string(have) +
                           " data lines, " + std::to_string(asked) + " requests asked");
}

// Requests the matcher has matched so far: those of the committed
// level-based state (frozen at the hand-over) and those of the
// residual-graph matcher. Every request a state holds is matched.
std::size_t served_requests(const OnlineDynamicMatching& matcher) {
    return (matcher.states.empty() ? 0 : matcher.states[0].requests.size()) +
           matcher.metric_matcher.request_points.size();
}

}  // namespace

std::string point_file_path(int n, int instance, int dim) {
    return "PlotData/" + std::to_string(n) + "/" + std::to_string(instance + 1) +
           "_Point_0.001000_Real_Eu_" + std::to_string(dim) + "dim.csv";
}

std::string result_file_path(int n, int instance, double delta, int dim) {
    char d[64];
    std::snprintf(d, sizeof d, "%f", delta);
    return "PlotData/" + std::to_string(n) + "/" + std::to_string(instance + 1) + "_LX_" + d + "_Real_Eu_" +
           std::to_string(dim) + "dim.csv";
}

RunStopped::RunStopped(const PromotionPastLastLevel& cause, std::string p, int r)
    : PromotionPastLastLevel(cause), path(std::move(p)), request(r) {}

RequestUnmatched::RequestUnmatched(const Point_np& point, std::string p, int r)
    : std::runtime_error("Request left unmatched: " + format_coords(point) + " (request " + std::to_string(r) +
                         (p.empty() ? std::string() : " of " + p) + ")"),
      path(std::move(p)),
      request(r) {}

void check_line_ends(const std::string& path) {
    const long long line = first_line_of_bare_cr_line_ends(path);
    if (line > 0)
        throw PointFileRefused(path + ":" + std::to_string(line) + ": " + kInnerCarriageReturnReason);
}

void check_coordinate_limit(const std::string& path, const std::vector<Point_np>& servers,
                            const std::vector<Point_np>& requests, std::size_t count) {
    static const char* const names[2][2] = {{"sx", "sy"}, {"rx", "ry"}};
    const std::size_t lines = std::max(servers.size(), std::min(count, requests.size()));
    for (std::size_t k = 0; k < lines; ++k) {
        for (int side = 0; side < 2; ++side) {
            const std::vector<Point_np>& list = side == 0 ? servers : requests;
            if (k >= list.size() || (side == 1 && k >= count)) continue;
            const CoordArray& c = list[k].coords;
            for (std::size_t f = 0; f < c.size(); ++f) {
                if (within_coordinate_limit(c[f])) continue;
                const std::string field =
                    f < 2 && !path.empty() ? names[side][f] : "coordinate " + std::to_string(f);
                const std::string where = path.empty()
                                              ? std::string(side == 0 ? "server " : "request ") + std::to_string(k + 1)
                                              : path + ":" + std::to_string(k + 2);
                if (!std::isfinite(c[f]))
                    throw PointFileRefused(where + ": field " + field + " is " + format_double_exact(c[f]) +
                                           ", not a finite number");
                throw PointFileRefused(where + ": field " + field + " is " + format_double_exact(c[f]) +
                                       ", beyond the coordinate limit of +-" + kCoordinateLimitText +
                                       " (distances would overflow)");
            }
        }
    }
}

Result* run_point_file(const std::string& path, int num_requests, double coord_min, double coord_max,
                       int dim, double delta, const RequestProgress& progress, RunEvents* events,
                       const RequestCheck& check, const RunVariant& variant) {
    // A directory opens as a stream that reads nothing; name it as a file
    // that cannot be opened, as the DataSet does for a missing one.
    std::error_code ec;
    const bool directory = std::filesystem::is_directory(path, ec);
    if (directory) write_line(stderr, "Could not open the file: " + path);
    if (!directory) check_line_ends(path);
    DataSet data(path, num_requests < 0 ? 0 : num_requests);
    std::vector<Point_np> servers = data.server_static();
    std::vector<Point_np> requests = data.request_static();
    const bool readable = !directory && std::ifstream(path).is_open();
    if (readable && num_requests >= 0 && static_cast<std::size_t>(num_requests) > requests.size())
        report_short_file(path, requests.size(), num_requests);
    return run_points(std::move(servers), requests, num_requests, coord_min, coord_max, dim, delta, progress,
                      events, path, check, variant);
}

Result* run_points(std::vector<Point_np> servers, const std::vector<Point_np>& requests_as_given, int num_requests,
                   double coord_min, double coord_max, int dim, double delta, const RequestProgress& progress,
                   RunEvents* events, const std::string& path, const RequestCheck& check,
                   const RunVariant& variant) {
    scale_points(servers, variant.scale);
    std::vector<Point_np> scaled_requests;
    if (variant.scale != 1.0) {
        scaled_requests = requests_as_given;
        scale_points(scaled_requests, variant.scale);
    }
    const std::vector<Point_np>& requests = variant.scale != 1.0 ? scaled_requests : requests_as_given;
    int count = num_requests < 0 ? static_cast<int>(requests.size()) : num_requests;
    if (static_cast<std::size_t>(count) > requests.size()) count = static_cast<int>(requests.size());
    try {
        check_coordinate_limit(path, servers, requests, static_cast<std::size_t>(count));
    } catch (const PointFileRefused& e) {
        if (variant.scale == 1.0) throw;
        throw PointFileRefused(std::string(e.what()) + ", the coordinates scaled by " + variant.scale_text);
    }
    if (!delta_is_supported(delta)) throw std::invalid_argument(delta_support_problem(delta, format_double_exact(delta)));

    const double setup_interval = empty_interval();

    OnlineDynamicMatching matcher(dim, delta, coord_min, coord_max);
    for (const Point_np& s : servers) matcher.add_server(s);
    if (!variant.handover_free.is_default()) {
        const long long k = variant.handover_free.resolve(static_cast<long long>(servers.size()));
        matcher.threshold = k > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                : static_cast<int>(k);
    }
    if (events) {
        events->variant = variant;
        events->servers = static_cast<int>(servers.size());
    }

    std::unique_ptr<Result> result(new Result());
    result->servers = std::move(servers);
    for (int k = 0; k < count; ++k) {
        Point_np request = requests[static_cast<std::size_t>(k)];
        result->requests.push_back(request);

        const double omega_before = matcher.omega;
        const bool switched_before = matcher.switched;
        const std::size_t served_before = served_requests(matcher);
        const Clock::time_point t0 = Clock::now();
        try {
            matcher.match_request(request);
        } catch (const PromotionPastLastLevel& e) {
            throw RunStopped(e, path, k + 1);
        }
        const Clock::time_point t1 = Clock::now();
        if (served_requests(matcher) != served_before + 1) throw RequestUnmatched(request, path, k + 1);
        const double run_time = ms_between(t0, t1);
        if (events) {
            if (matcher.omega != omega_before) {
                events->rebuilds.push_back(k);
                events->rebuild_omegas.push_back(matcher.omega);
            }
            if (matcher.switched && !switched_before) events->handover = k;
            events->final_omega = matcher.omega;
            events->requests = k + 1;
        }

        const double t_distance = matcher.get_time_distance();
        const double t_admissible = matcher.get_time_find_admissible();
        const double t_dual = matcher.get_time_dual_update();
        const double t_match = matcher.get_time_match_request();

        // The matching does not change between the progress line and the
        // recorded cost, so one cost evaluation serves both.
        const double cost = matcher.getTotalcost();
        if (progress) progress(k, count, cost);
        if (check) check(k, matcher, result->requests, cost);

        const double gap_a = empty_interval();
        const double gap_b = empty_interval();
        double gap_c = empty_interval();
        if (k == 0) gap_c += setup_interval;

        result->zero_a.push_back(0.0);
        result->cost.push_back(cost);
        result->zero_b.push_back(0.0);
        result->zero_c.push_back(0.0);
        result->run_time.push_back(run_time);
        result->gap_time_a.push_back(gap_a);
        result->gap_time_b.push_back(gap_b);
        result->gap_time_c.push_back(gap_c);
        result->time_computing_distances.push_back(t_distance);
        result->time_find_admissible.push_back(t_admissible);
        result->time_dual_updates.push_back(t_dual);
        result->time_update_matching.push_back(t_match);
    }
    return result.release();
}

Result* runInstance(int n, int num_requests, int instance, double coord_min, double coord_max, int dim,
                    double delta, std::mt19937& /*engine*/, RunEvents* events) {
    const auto line = [](int k, int, double cost) {
        std::ostringstream text;
        text << "\nRequest " << (k + 1) << " is processed with cost " << cost << ".";
        write_line(stdout, text.str());
    };
    return run_point_file(point_file_path(n, instance, dim), num_requests < 0 ? 0 : num_requests, coord_min,
                          coord_max, dim, delta, line, events);
}

std::pair<double, std::pair<double, double>> runInstance_no_opt(int /*n*/, int num_requests, double coord_min,
                                                                double coord_max, int dim, double delta,
                                                                std::mt19937& /*engine*/,
                                                                const std::string& location_file,
                                                                int line_count) {
    const SampledInstance instance = sample_location_file(location_file, num_requests, line_count, nullptr);
    const int asked = num_requests < 0 ? 0 : num_requests;
    if (static_cast<std::size_t>(asked) > instance.requests.size()) {
        std::ostringstream line;
        line << "Too few requests in location file: " << location_file << " gave " << instance.requests.size()
             << " points, " << asked << " requests asked";
        write_line(stderr, line.str());
    }
    const SampledRun run = run_sampled_instance(
        instance, asked, coord_min, coord_max, dim, delta,
        [](int k, int, double) { write_line(stdout, "Request " + std::to_string(k) + " is processed"); });
    return {run.cost, {run.mean_match_ms, run.mean_gap_ms}};
}

SampledInstance sample_location_file(const std::string& location_file, int num_requests, int line_count,
                                     std::mt19937* engine) {
    DataSet data(location_file, num_requests);
    SampledInstance instance;
    instance.servers = engine ? data.server(line_count, *engine) : data.server(line_count);
    instance.requests = engine ? data.request(line_count, *engine) : data.request(line_count);
    return instance;
}

SampledRun run_sampled_instance(const SampledInstance& instance, int num_requests, double coord_min,
                                double coord_max, int dim, double delta, const RequestProgress& progress) {
    const std::size_t available = instance.requests.size();
    const int count = num_requests <= 0 ? 0
                      : static_cast<std::size_t>(num_requests) > available ? static_cast<int>(available)
                                                                           : num_requests;
    if (!delta_is_supported(delta)) throw std::invalid_argument(delta_support_problem(delta, format_double_exact(delta)));
    OnlineDynamicMatching matcher(dim, delta, coord_min, coord_max);
    for (const Point_np& s : instance.servers) matcher.add_server(s);

    double match_total = 0.0;
    double gap_total = 0.0;
    for (int k = 0; k < count; ++k) {
        Point_np request = instance.requests[static_cast<std::size_t>(k)];
        const std::size_t served_before = served_requests(matcher);
        const Clock::time_point t0 = Clock::now();
        matcher.match_request(request);
        const Clock::time_point t1 = Clock::now();
        if (served_requests(matcher) != served_before + 1) throw RequestUnmatched(request, std::string(), k + 1);
        match_total += ms_between(t0, t1);
        gap_total += empty_interval();
        if (progress) progress(k, count, matcher.getTotalcost());
    }
    SampledRun run;
    run.cost = matcher.getTotalcost();
    run.requests = count;
    if (count > 0) {
        run.mean_match_ms = match_total / static_cast<double>(count);
        run.mean_gap_ms = gap_total / static_cast<double>(count);
    }
    return run;
}
