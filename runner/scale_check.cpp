#include "runner/scale_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "matching/online_dynamic_matching.h"

namespace {

// Distance evaluations the check may spend (about 0.1 s).
constexpr double kWorkBudget = 5e7;
constexpr std::size_t kMaxSample = 256;
constexpr std::size_t kMinSample = 16;

// The scale the experiment was made for: uniform points in [0, 100)^2, 10000
// servers; there the median nearest-server distance is about 0.47 * 100 / 100.
constexpr double kDesignFigure = 10000.0 * 2.0 * 0.47;

// Two coordinates from fields first and first + 1 of a comma-separated line.
bool parse_pair(const std::string& line, std::size_t first, Point_np& out) {
    std::size_t start = 0;
    for (std::size_t f = 0; f < first; ++f) {
        start = line.find(',', start);
        if (start == std::string::npos) return false;
        ++start;
    }
    double xy[2];
    for (double& v : xy) {
        if (start >= line.size()) return false;
        const char* begin = line.c_str() + start;
        char* end = nullptr;
        errno = 0;
        v = std::strtod(begin, &end);
        if (end == begin || errno == ERANGE || !std::isfinite(v)) return false;
        start = line.find(',', start);
        start = start == std::string::npos ? line.size() : start + 1;
    }
    out = Point_np(std::vector<double>{xy[0], xy[1]});
    return true;
}

}  // namespace

ScaleCheck check_coordinate_scale(const std::vector<Point_np>& servers, const std::vector<Point_np>& requests) {
    ScaleCheck check;
    check.eps = OnlineDynamicMatching(2, 0.001, 0.0, 100.0).eps;
    if (servers.empty() || requests.empty()) return check;

    const double n = static_cast<double>(servers.size());
    std::size_t s = std::min(requests.size(), kMaxSample);
    const std::size_t affordable = static_cast<std::size_t>(kWorkBudget / n);
    s = std::min(s, std::max(kMinSample, affordable));
    s = std::max<std::size_t>(1, std::min(s, requests.size()));

    std::vector<double> nearest;
    nearest.reserve(s);
    for (std::size_t j = 0; j < s; ++j) {
        const Point_np& r = requests[j * requests.size() / s];
        if (r.coords.size() != servers.front().coords.size()) continue;
        double best = std::numeric_limits<double>::infinity();
        for (const Point_np& p : servers)
            if (p.coords.size() == r.coords.size()) best = std::min(best, p.distance(r));
        if (std::isfinite(best)) nearest.push_back(best);
    }
    check.sampled = nearest.size();
    if (nearest.empty()) return check;
    std::nth_element(nearest.begin(), nearest.begin() + static_cast<long>(nearest.size() / 2), nearest.end());
    check.median_nearest = nearest[nearest.size() / 2];
    check.level0_figure = n * 2.0 * check.median_nearest;
    check.too_fine = check.median_nearest > 0.0 && check.level0_figure < check.eps;
    return check;
}

std::string coordinate_scale_warning(const std::string& source, const std::vector<Point_np>& servers,
                                     const std::vector<Point_np>& requests) {
    const ScaleCheck c = check_coordinate_scale(servers, requests);
    if (!c.too_fine) return {};
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "n * 2 * median nearest-server distance = %.3g is below eps = %g", c.level0_figure, c.eps);
    char design[128];
    std::snprintf(design, sizeof design, "about %.0f there with 10000 points", kDesignFigure);
    return "Warning: " + source + ": coordinates too fine for the matcher's start scale omega = 1: " +
           figures +
           ", so nearly every level-0 scaled distance is 1 and the online cost may be far above the "
           "optimum; the experiment was made for coordinates in [0, 100) (" +
           design + "): scale the coordinates up";
}

void warn_about_coordinate_scale(const std::string& source, const std::vector<Point_np>& servers,
                                 const std::vector<Point_np>& requests) {
    const std::string line = coordinate_scale_warning(source, servers, requests);
    if (line.empty()) return;
    const std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void warn_about_coordinate_scale(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return;
    std::vector<Point_np> servers, requests;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        Point_np p(std::vector<double>{0.0, 0.0});
        if (parse_pair(line, 0, p)) servers.push_back(p);
        if (parse_pair(line, 2, p)) requests.push_back(p);
    }
    warn_about_coordinate_scale(path, servers, requests);
}

std::string delta_level_warning(double delta, const std::string& shown) {
    if (!delta_is_supported(delta)) return {};
    const int L = OnlineDynamicMatching(2, delta, 0.0, 100.0).L;
    if (L >= 1) return {};
    if (L == 0) {
        return "Warning: delta " + shown +
               " leaves the matcher two levels (L = 0, levels 0 and 1; every delta below 1/9 gives more): "
               "delta no longer sets its accuracy as designed, and a run may be far slower than at 0.001";
    }
    return "Warning: delta " + shown +
           " leaves the matcher level 0 alone (L = -1; every delta below 1/6 gives more): a run stops at the "
           "first request whose level-0 dual reaches its cap";
}

bool delta_is_supported(double delta) {
    if (!(delta > 0.0) || !std::isfinite(delta)) return false;
    const double arg = 2.0 / (delta * 9.0) - 1.0;
    if (!std::isfinite(arg) || !(arg > 0.0)) return false;
    return std::ceil(std::log(arg) / 1.0986122886681098) >= -1.0;
}

std::string delta_support_problem(double delta, const std::string& shown) {
    if (delta_is_supported(delta)) return std::string();
    if (!(delta > 0.0) || !std::isfinite(delta)) return "delta must be a positive finite number, got " + shown;
    if (delta < 0.1)
        return "delta " + shown + " is too small: the level count 2 / (9 delta) - 1 overflows (" + kDeltaRangeText + ")";
    return "delta " + shown + " is too large: the level bound ceil(log3(2 / (9 delta) - 1)) is not defined there (" +
           kDeltaRangeText + ")";
}

const char* const kDeltaRangeText = "delta must lie in [1.2362e-309, 0.2]";
