// Whether point coordinates suit the level-based matcher's start scale.
// The matcher starts at omega = 1 and rounds every level-0 distance d up to
// the whole number ceil(n * 2d / (eps * omega)); when n * 2 * (the typical
// nearest-server distance) is below eps, nearly every level-0 scaled distance
// is 1, the rounding no longer tells near servers from far ones, and the
// online cost can be many times the optimum. Nothing here changes a run.
// Cost: O(s * n) distance evaluations for a sample of s <= 256 requests.
#pragma once

#include <string>
#include <vector>

#include "geometry/point.h"

struct ScaleCheck {
    std::size_t sampled = 0;       // requests whose nearest server was measured
    double median_nearest = 0.0;   // median of their nearest-server distances
    double level0_figure = 0.0;    // n * 2 * median_nearest, compared with eps
    double eps = 0.0;              // the matcher's epsilon
    bool too_fine = false;         // level0_figure < eps (and median_nearest > 0)
};

// Measures up to 256 requests spread evenly over the list (fewer when there
// are very many servers). No servers or no requests: nothing sampled, not
// too fine.
ScaleCheck check_coordinate_scale(const std::vector<Point_np>& servers, const std::vector<Point_np>& requests);

// The one-line warning about `source` (a file name) when the coordinates are
// too fine, naming the scale the experiment was made for; empty otherwise.
std::string coordinate_scale_warning(const std::string& source, const std::vector<Point_np>& servers,
                                     const std::vector<Point_np>& requests);

// Writes coordinate_scale_warning as one line on standard error, if any.
// The second form reads the point file at `path` itself, silently leaving out
// every coordinate pair that does not parse (the run reports those).
void warn_about_coordinate_scale(const std::string& source, const std::vector<Point_np>& servers,
                                 const std::vector<Point_np>& requests);
void warn_about_coordinate_scale(const std::string& path);

// Whether the matcher's level bound L = min(5, ceil(log3(2 / (9 delta) - 1)))
// is defined for `delta`: positive and finite, 2 / (9 delta) - 1 finite (below
// about 1.2362e-309 it overflows) and positive, and its ceiled base-3
// logarithm at least -1 (L = -1, level 0 only, for delta in [1/6, 0.2]; past
// 0.2 the bound is -2 or less, or the logarithm has no value). Every
// supported delta lies in [1.2362e-309, 0.2].
bool delta_is_supported(double delta);
// Empty for a supported delta, else one line saying why it is not (too
// small, too large, not a positive finite number), naming the value as
// `shown` and the accepted range.
std::string delta_support_problem(double delta, const std::string& shown);
// The one-line warning for a supported delta that leaves the matcher at most
// two levels (L <= 0, every delta from 1/9 on), naming the value as `shown`;
// empty when L >= 1. lx run, lx sample, sweeps and the Python module give
// this same line.
std::string delta_level_warning(double delta, const std::string& shown);
// "delta must lie in [1.2362e-309, 0.2]".
extern const char* const kDeltaRangeText;
