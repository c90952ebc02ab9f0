// Coarse duals of the matching from an adaptive hierarchy: a kd-tree over all points (servers
// and the first k requests together), split at the median until a cell holds a few points, so
// the cells follow the points wherever they are dense. Each level (a set of tree depths) is a
// transportation problem between its cells (masses = request and server counts, costs between
// the cells' request and server centroids). The coarsest level has every pair of cells; each
// finer level has the children of the coarser level's support, which always carry a feasible
// flow, and, with shielding, the neighbouring cells of each cell's partners. The finest level's
// duals give each point a potential by the c-transform over its cell's pairs, and its flow gives
// each request the servers of the cells its cell sends flow to. Both are only a start (seeds of
// the candidates and the first solve); nothing is proven from them.
// Cost: O(N log N) for the tree, one network simplex per level (cancellable before every
// pivot), near-linear work between them with cancellation checks every few thousand cells or
// points. Single-threaded and deterministic. Owns nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "eval/optimum.h"
#include "eval/optimum/hierarchy.h"

namespace optimum {

// One level of the adaptive hierarchy as it was solved.
struct AdaptiveLevel {
    int depth = 0;                   // tree depth of its cells (shallower leaves included)
    std::size_t request_cells = 0;   // cells with requests (transport supplies)
    std::size_t server_cells = 0;    // cells with servers (transport capacities)
    std::size_t pairs = 0;           // cell pairs of its transport
    std::size_t support_pairs = 0;   // of them, those that carry flow
    long long flow = 0;              // units moved (k when it was solved)
    bool solved = false;             // a feasible flow was found
};

struct AdaptiveStats {
    std::vector<AdaptiveLevel> levels;  // coarsest first
    std::size_t leaves = 0;             // cells of the finest level solved
};

struct AdaptiveSeeds {
    DualCertificate duals;  // u of the first k requests, v (<= 0) of every server
    // Per request, the servers of the finest cells its own cell sends flow
    // to, in the tree's order.
    std::vector<std::vector<int>> pairs;
    AdaptiveStats stats;
};

// Seeds of the first k requests against every server (k >= 1). Leaves hold at most
// leaf_points points (coincident points are split by index). Levels are every
// depth_step depths of the tree counted up from the deepest leaves, above a coarsest
// level of at most 2^10 cells (and three steps above the deepest leaves). With shielding, a finer level also gets, for each request cell, the
// server cells that touch one of its partner cells (the children of the coarser
// support); without it only the children pairs. A level without a feasible flow
// (never expected: the children pairs carry the coarse flow split in proportion
// to the child masses) ends the refinement at the coarser level; stats records
// every level tried.
AdaptiveSeeds adaptive_seeds(const FlatPoints& pts, std::size_t k, const CostScale& scale,
                             int leaf_points, int depth_step, bool shielding,
                             const std::function<void(const std::string&)>& progress);

}  // namespace optimum
