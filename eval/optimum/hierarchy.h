// Coarse duals of the matching from a hierarchy of grids over the points: transport problems
// between grid cells (masses = request and server counts), each finer grid over the cell
// pairs the coarser one prices nearly tight. The duals are only a start (they seed candidate
// pairs and the first solve); nothing is proven from them. Cost: the first grid's dense
// transport (at most 40 x 40 cells), then about linear time per finer grid; cancellable
// between grids and cell rows. Owns nothing.
#pragma once

#include <cstddef>
#include <vector>

#include "eval/optimum.h"

namespace optimum {

// The points as flat coordinates and their bounding box.
struct FlatPoints {
    const std::vector<double>& sx;
    const std::vector<double>& sy;
    const std::vector<double>& rx;
    const std::vector<double>& ry;
    const double* lo;  // smallest x and y over all points
    const double* hi;  // largest x and y
};

// Potentials of the first k requests and every server, blended between
// the cell centres of the finest grid solved (cells of about cell_load
// requests when seed_levels, else the first grid alone). Sets
// *cells_per_side to that grid's side and *refined when it is finer than
// the first grid. support_children: a finer grid whose nearby cell pairs
// have no feasible flow gains the pairs of cells within the coarser grid's
// flow instead of ending the refinement (clustered points).
DualCertificate coarse_duals(const FlatPoints& pts, std::size_t k, const CostScale& scale,
                             int cell_load, bool seed_levels, bool support_children,
                             int* cells_per_side, bool* refined);

}  // namespace optimum
