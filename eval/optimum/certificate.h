// The complete certificate of a matching's optimality: a matching of every request and duals
// that are feasible on every server-request pair (not only on the candidate pairs any solver
// used) and tight on the matching. It is the one proof the optimum gives, whatever method
// found the matching and the duals. Cost: O(n log n) for the tree, then per request the boxes
// of servers whose distance bound cannot prove all their pairs feasible; cancellable between
// batches. Owns nothing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "eval/optimum.h"
#include "eval/potential_tree.h"

namespace optimum {

// Empty when server_of (one server per request of the first m requests) is
// a matching and duals prove it optimal for the costs of scale on every pair
// of those requests with every server; otherwise the first defect in request
// order, as one line, whatever the thread count. tree: a PotentialTree of
// servers (its potentials are overwritten), or null to build one.
std::string certificate_defect(const std::vector<Point_np>& servers,
                               const std::vector<Point_np>& requests, std::size_t m,
                               const CostScale& scale, const std::vector<int>& server_of,
                               const DualCertificate& duals, planar::PotentialTree* tree,
                               int threads);

}  // namespace optimum
