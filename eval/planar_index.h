// Boost.Geometry R-trees over planar servers, shared by the greedy baseline and the optimum.
// A value is (location, server index); the squared distance to a query point is the sum
// Point_np::distance takes the square root of. Header-only; trees own their values.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "geometry/point.h"

namespace planar {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using Location = bg::model::point<double, 2, bg::cs::cartesian>;
using Box = bg::model::box<Location>;
using Entry = std::pair<Location, int>;
using Tree = bgi::rtree<Entry, bgi::rstar<16>>;

// Throws std::invalid_argument unless p has two coordinates; the message
// names `role`, followed by `index` when it is not negative.
inline void require_planar(const Point_np& p, const char* role, long long index = -1) {
    if (p.coords.size() == 2) return;
    std::string name = role;
    if (index >= 0) name += " " + std::to_string(index);
    throw std::invalid_argument(name + " has " + std::to_string(p.coords.size()) +
                                " coordinates; the evaluation works in the plane");
}

inline Location location(const Point_np& p) { return Location(p.coords[0], p.coords[1]); }

// Bulk-loaded (packed) tree holding every server.
inline Tree build_tree(const std::vector<Point_np>& servers) {
    std::vector<Entry> entries;
    entries.reserve(servers.size());
    for (std::size_t s = 0; s < servers.size(); ++s)
        entries.emplace_back(location(servers[s]), static_cast<int>(s));
    return Tree(entries.begin(), entries.end());
}

}  // namespace planar
