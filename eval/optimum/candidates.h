// Candidate pairs of the sparse matching problem: the first candidates of each request (its
// nearest servers, its greedy partner, the servers to which it is among the nearest requests),
// and the pricing that adds, per request, the servers of smallest reduced cost under duals.
// Invariant of the pricing: a potential tree reports every server below the threshold, so a
// round that adds no violated pair proves the duals feasible on every pair. Cost per round:
// per request the tree boxes that cannot be dismissed; parallel in batches with the same
// result for every thread count, cancellable between batches. Owns the server potential tree.
#pragma once

#include <cstddef>
#include <vector>

#include "eval/optimum.h"
#include "eval/optimum/common.h"
#include "eval/potential_tree.h"

namespace optimum {

// Per request, sorted and without repeats: its `neighbours` nearest
// servers, its greedy partner (so every prefix of the candidate graph has a
// feasible matching) and the servers that have it among their
// `reverse_neighbours` nearest requests. The same lists for every thread
// count; cancellable between batches of requests and of servers.
std::vector<std::vector<int>> first_candidates(const std::vector<Point_np>& servers,
                                               const std::vector<Point_np>& requests,
                                               int neighbours, int reverse_neighbours,
                                               int threads = 1);

class CandidatePricing {
public:
    CandidatePricing() = default;
    // bounded: each request's search keeps only its best per_request pairs
    // and counts boxes of violated pairs whole (the same additions, in
    // increasing order of reduced cost); otherwise it reports every pair
    // below the threshold and selects among them.
    CandidatePricing(const std::vector<Point_np>& servers, double scale, int threads,
                     bool bounded);

    // Adds to the candidates of each of the first k = cand.size() requests
    // up to per_request servers of smallest reduced cost c - u - v below
    // threshold (>= 0), ties by server index; returns how many added pairs
    // had a negative reduced cost, and sets *violated_pairs to the number of
    // violated pairs outside the candidates, added or not, and *deficit to
    // the sum over the requests of their most negative reduced cost (0 when
    // none is negative). strict: a violated pair already among the
    // candidates is a logic error (the duals were optimal on them).
    // servers: those the pricing was made with; requests: at least k, the
    // same on every call.
    std::size_t propose(const std::vector<Point_np>& servers, const std::vector<Point_np>& requests,
                        std::vector<std::vector<int>>& cand, const DualCertificate& duals,
                        long long threshold, std::size_t per_request, bool strict,
                        std::size_t* violated_pairs = nullptr, Wide* deficit = nullptr);

    // The tree of every server, for the certificate check.
    planar::PotentialTree& potentials() { return potentials_; }

private:
    std::size_t server_count_ = 0;
    double scale_ = 1.0;
    int threads_ = 1;
    bool bounded_ = false;
    planar::PotentialTree potentials_;
    std::vector<std::vector<int>> mark_;  // scratch, one per thread
    std::vector<int> order_;              // the order of the requests' searches
};

}  // namespace optimum
