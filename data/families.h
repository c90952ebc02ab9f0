// Instance families: seeded generators of server/request point lists in the
// plane, one function call per instance. Every family draws only through
// unit_interval_from_words on the engine's outputs (no std:: distribution), so
// the same engine state gives the same points on every platform with IEEE
// doubles and a correctly rounded log/cos/sin.
//
//   uniform       servers, then requests: generateRandomPoints(n, lo, hi, 2)
//                 each, exactly as `lx generate` draws them.
//   clustered     `clusters` centres uniform in [lo, hi)^2 drawn first; then
//                 every server, then every request: a centre chosen uniformly,
//                 plus an isotropic Gaussian offset of standard deviation
//                 `cluster_sd` (Box-Muller on two uniforms). Not clipped.
//   concentrated  servers uniform in [lo, hi)^2; requests uniform in the
//                 square of side `box_side` centred at (box_x, box_y).
//   two-scale     servers and requests as in uniform; then every server with
//                 an odd index (the 2nd, 4th, ...) moved `far_shift` in +x.
//   uniform-clustered  servers and requests from different distributions:
//                 the `clusters` centres drawn first, as in clustered; then
//                 the servers uniform in [lo, hi)^2, then the requests from
//                 the Gaussian mixture around the centres.
//   clustered-uniform  the reverse: centres, then the servers from the
//                 mixture, then the requests uniform.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "geometry/point.h"

enum class Family { uniform, clustered, concentrated, two_scale, uniform_clustered, clustered_uniform };

struct FamilyParams {
    double coord_min = 0.0;
    double coord_max = 100.0;
    int clusters = 20;         // clustered and the mixed pair: number of centres (>= 1)
    double cluster_sd = 1.0;   // clustered: standard deviation per coordinate
    double box_side = 0.1;     // concentrated: side of the request square
    double box_x = 50.0;       // concentrated: centre of the request square
    double box_y = 50.0;
    double far_shift = 1e5;    // two-scale: shift of every second server
};

struct PointLists {
    std::vector<Point_np> servers;
    std::vector<Point_np> requests;
};

// The family's name as written in plans and file names: "uniform",
// "clustered", "concentrated", "two-scale", "uniform-clustered",
// "clustered-uniform".
std::string family_name(Family f);
// Parses a name written by family_name; false for any other text.
bool parse_family(const std::string& name, Family& out);
// All families in the order above.
const std::vector<Family>& all_families();

// n servers and n requests of family f drawn from engine (n <= 0: empty lists).
PointLists generate_family(Family f, int n, std::mt19937& engine, const FamilyParams& params = {});
