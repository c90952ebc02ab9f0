// Research variants of a run: settings that change what a run measures and
// are therefore labelled wherever their results are written. The default of
// each one gives the experiment's own run, bit for bit.
//   scale          every coordinate of servers and requests multiplied by F
//                  before the run (F = 1: the points as read). The matcher
//                  starts at omega = 1 whatever the points, so scaling by
//                  F in [1, 2) moves the phase of its omega ladder.
//   handover_free  the number of free servers at which the level-based
//                  matcher hands over to the residual-graph matcher: an
//                  absolute count, or a fraction of the server count n
//                  (default: 50 servers).
#pragma once

#include <string>
#include <vector>

#include "geometry/point.h"

// The hand-over setting as written ("50", "0.01", "1%") and what it means.
struct HandoverFree {
    bool fraction_of_n = false;  // false: `count` servers; true: `fraction` of n
    long long count = 50;
    double fraction = 0.0;
    std::string text = "50";
    // The free-server count for n servers: `count`, or fraction * n rounded
    // to the nearest whole number and at least 1.
    long long resolve(long long n) const;
    // True for the experiment's own setting, the plain count 50.
    bool is_default() const { return !fraction_of_n && count == 50; }
};

struct RunVariant {
    double scale = 1.0;
    std::string scale_text = "1";  // as written, e.g. "2^0.25"
    HandoverFree handover_free;
    bool is_default() const { return scale == 1.0 && handover_free.is_default(); }
    // "" for the default; otherwise the variant's settings, e.g.
    // "scale=2^0.25 (1.189207115002721); handover_free=1% (100 servers)"
    // (n: the server count, for the resolved hand-over count; < 0 leaves
    // the count out).
    std::string label(long long n = -1) const;
};

// Parses a scale factor: a decimal number, or "B^E" for B raised to E (both
// decimal numbers, e.g. "2^0.25"). False with *error set (one line naming
// the text) unless the result is finite and positive.
bool parse_scale(const std::string& text, double& out, std::string* error);

// Parses a hand-over setting: digits only give an absolute count (at least
// 1); a number with a decimal point or exponent gives a fraction of n in
// (0, 1]; a number followed by '%' gives a percentage in (0, 100]. False
// with *error set otherwise.
bool parse_handover_free(const std::string& text, HandoverFree& out, std::string* error);

// Every coordinate of every point multiplied by `factor` (points unchanged
// for factor 1).
void scale_points(std::vector<Point_np>& points, double factor);
