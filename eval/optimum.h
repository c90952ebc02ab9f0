// Certified offline optimum of planar min-cost bipartite matching (requests to distinct servers).
// Invariant: the matching is optimal for costs llround(d * 2^e), proven by duals over every pair.
// Cost: one LEMON network simplex solve of a sparse candidate graph, then shortest-path repairs
// for the pairs a kd-tree pricing adds; the pricing and the certificate check dismiss whole
// boxes of servers, so neither visits all m n pairs. On inputs where nearly every pair is
// nearly tight, one restart from an auction over all pairs (O(bids n) time, O(n) memory)
// replaces the growing graph's duals. Optionally (epsilon_scaling) the candidate graph is
// solved by an epsilon-scaling auction from the coarse duals, then made exact by the repair;
// optionally (adaptive_seeds) the coarse duals and extra first candidates come from a kd-tree
// hierarchy over all points instead of uniform grids.
// The solver owns copies of the points; every long phase stops at a cancellation check
// (geometry/cancel.h). Its parts are in eval/optimum/: the coarse hierarchy, the candidate
// pairs and pricing, the transport solve, the flow repair, the auctions and the certificate.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geometry/point.h"

// Integer costs of the rounded problem: c(s, r) = llround(d * scale), with
// scale = 2^exponent, so d * scale is exact and |d - c / scale| <= 0.5 / scale.
struct CostScale {
    int exponent = 0;
    double scale = 1.0;

    long long cost(const Point_np& server, const Point_np& request) const;
};

// Duals of the rounded problem: min sum c(s, r) x(s, r), each request on
// exactly one server, each server at most once. Valid duals satisfy
// u[r] + v[s] <= c(s, r) for every pair and v[s] <= 0; with v[s] = 0 on free
// servers and equality on matched pairs they prove the matching optimal.
struct DualCertificate {
    std::vector<long long> request_potential;  // u, one per request
    std::vector<long long> server_potential;   // v, one per server
};

// Empty when `server_of` (server_of[r] = server of request r) is a matching
// of all requests and `duals` prove it optimal for the costs of `scale`,
// for every server-request pair (potentials beyond 2^61 in size, points that
// are not finite and planar count as defects); otherwise the first defect
// found, as one line. A kd-tree over the servers keeps the largest server
// potential of each box, and a box is skipped only when its distance lower
// bound proves every pair in it feasible: O(n log n) to build, then per
// request the boxes that cannot be skipped.
std::string check_certificate(const std::vector<Point_np>& servers,
                              const std::vector<Point_np>& requests, const CostScale& scale,
                              const std::vector<int>& server_of, const DualCertificate& duals);

struct Optimum {
    std::vector<int> server_of;  // server matched to each request
    double cost = 0.0;           // sum of Point_np::distance over the pairs, in request order
    long long scaled_cost = 0;   // optimum of the rounded problem
    CostScale scale;
    // |cost - true optimum of the Point_np::distance sums| <= error_bound:
    // m / scale for the rounding, plus the rounding of the floating sum.
    double error_bound = 0.0;
    DualCertificate duals;
    // Solves and repairs of the candidate graph until the pricing found no violation.
    int rounds = 0;
    std::size_t arcs = 0;  // request-server pairs in the last candidate graph
    // Bids of the auction that restarted the search on a dense input; 0 when
    // the candidate graph converged without it.
    long long auction_bids = 0;
    long long auction_scans = 0;  // those of its bids that scanned every server
    long long scaling_bids = 0;   // bids of the epsilon-scaling solves of the candidate graph
    long long scaling_passes = 0; // their passes over many requests (bids computed ahead in parallel)
    // Set when the search stopped at OptimumOptions::gap: server_of is then
    // a matching whose cost is within that relative gap of the optimum, not
    // necessarily the optimum, and duals are not a certificate. Then
    // lower_bound <= true optimum of the distance sums <= cost (+ the
    // rounding of the floating sum); scaled_lower_bound <= the rounded
    // optimum <= scaled_cost. In the exact mode, scaled_lower_bound ==
    // scaled_cost and lower_bound = cost - error_bound.
    bool bounded = false;
    __int128 scaled_lower_bound = 0;
    double lower_bound = 0.0;
};

// Tuning of the candidate graph; none of it affects the result, only the
// work done to certify it.
struct OptimumOptions {
    // Exponent of the cost scale; by default the largest one with which
    // (nodes) * (largest cost) stays below 2^60, far from int64 overflow.
    std::optional<int> scale_exponent;
    int neighbours = 8;  // nearest servers among the first candidates of a request
    // Each server is also a first candidate of its reverse_neighbours
    // nearest requests.
    int reverse_neighbours = 4;
    // Before the first solve, duals of a coarse problem (points counted in
    // grid cells of about cell_load requests, blended between cell centres)
    // propose up to seed_pairs servers per request, those with reduced cost
    // below seed_slack cell diagonals. seed_pairs = 0 turns this off. The
    // coarse problem is solved on a grid of cells of about 16 requests (at
    // most 40 x 40 cells) with every pair of cells, then, with seed_levels,
    // on grids twice as fine each time down to cells of cell_load requests
    // (at most 4096 x 4096), each with the pairs of cells at most 3 apart
    // that the grid before prices within one cell diagonal of tight (and
    // all pairs of adjacent cells); a finer grid without a feasible flow
    // keeps the coarser duals. Duals from a finer grid than the first
    // propose at most fine_seed_pairs servers per request. With
    // seed_support, a finer grid whose nearby pairs have no feasible flow
    // (the sparse tails of clustered points) also gets every pair of cells
    // inside a pair that carries the coarser grid's flow, instead of
    // keeping the coarser duals.
    int seed_pairs = 32;
    int fine_seed_pairs = 12;
    int cell_load = 4;
    double seed_slack = 0.5;
    bool seed_levels = true;
    bool seed_support = false;
    // The coarse duals from an adaptive hierarchy instead of the grids: a
    // kd-tree over all points split until a cell holds at most 2 cell_load
    // points, one transport per adaptive_depth_step depths counted up from
    // the leaves (every pair of cells on the coarsest, at most 2^10 cells;
    // on each finer one the
    // children of the coarser flow's pairs and, with adaptive_shielding, the
    // server cells touching each request cell's partners), point potentials
    // by the c-transform over the finest cells. The cells follow clustered
    // and packed points where the grids stop at the first one. The same
    // optimum; where several matchings are optimal, possibly another one.
    bool adaptive_seeds = false;
    bool adaptive_shielding = true;
    int adaptive_depth_step = 2;
    // When every server is to be used (as many requests as servers) and
    // duals of a grid finer than the first exist, the first solve routes the requests one by one
    // along shortest paths in the reduced costs of those duals (every free
    // server ends a path) instead of solving the candidate network from
    // scratch: with good duals most paths are a single arc.
    bool warm_first_solve = true;
    // Each round adds, per request, up to pricing_pairs pairs (doubled after
    // a round that did not halve the violations): the violated ones first,
    // then those with reduced cost below near_slack times the typical point
    // spacing.
    int pricing_pairs = 8;
    // A round whose pricing added more than resolve_pairs pairs per request
    // solves the grown candidate network from scratch instead of rerouting
    // (on inputs where many pairs are nearly tight, such as requests packed
    // in a small box, rerouting would touch almost every request).
    double resolve_pairs = 16.0;
    // The pricing's search per request keeps only the pairs it may add and
    // counts the violated pairs of a box from its bounds without reading
    // them, instead of reporting every pair below the threshold: the same
    // pairs are added, but in increasing reduced cost rather than in the
    // order of a selection, so where several matchings are optimal another
    // of them may be found. Off by default for that reason.
    bool bounded_pricing = false;
    double near_slack = 0.0;
    // The first solve of the candidate graph by an epsilon-scaling auction
    // in the integer costs, started from the coarse duals (zero prices
    // without seeds) at the epsilon they leave, run down to
    // scaling_precision times the typical point spacing and made optimal on
    // the candidate graph by the flow repair, instead of the network simplex
    // or the shortest paths from the coarse duals. The same optimum; where
    // several matchings are optimal, possibly another one.
    // A later round is solved the same way, from the last duals and
    // matching, when the pricing added more than resolve_pairs pairs per
    // request, or when the duals are still far off: a first epsilon of at
    // least scaling_rounds typical point spacings, or more than two added
    // pairs per request and a first epsilon that leaves at least three
    // phases. Otherwise the flow repair reroutes the requests with violated
    // pairs.
    bool epsilon_scaling = false;
    double scaling_precision = 1e-4;
    double scaling_rounds = 1.0;
    // For tests of the proof only: called with the epsilon-scaling solve's
    // matching and duals, once as the auction left them (repaired = false)
    // and once after the flow repair (true); it may change them.
    std::function<void(bool repaired, std::vector<int>& server_of, DualCertificate& duals)>
        scaling_fault;
    // A pricing round that finds violated pairs on more than dense_fraction
    // of all request-server pairs marks an input where nearly every pair is
    // nearly tight (requests packed in a small box, servers at two distance
    // scales): candidate duals are then far off everywhere and the graph
    // would grow towards all pairs. The search restarts once from an
    // epsilon-scaling auction over all pairs (each bid scans every server,
    // memory stays linear) run down to auction_precision times the bounding
    // box diagonal, whose prices and matching seed the candidates and the
    // flow repair. dense_fraction >= 1 turns this off; < 0 restarts after
    // the first solve whatever the pricing finds. Only where requests x
    // servers is at most dense_pairs: each pass of that auction reads every
    // pair, which at 10^6 x 10^6 takes hours; larger inputs go on with the
    // pricing rounds.
    double dense_fraction = 0.125;
    double dense_pairs = 0x1p35;
    double auction_precision = 1e-9;
    // The auction starts from the candidate graph's duals and matching
    // (its first epsilon the 90th percentile of the requests' distance from
    // their best under those prices) instead of zero prices and a quarter
    // of the box diagonal.
    bool auction_from_duals = true;
    // Threads of the auction's server scans, the pricing and the
    // certificate check; the matching and the duals are the same for every
    // count. 0: OpenMP's default (omp_get_max_threads()) outside a parallel
    // region, 1 inside one. One by default: on a machine whose cores are
    // busy with other work, waiting threads cost more than they bring.
    int threads = 1;
    // > 0: stop once the matching's rounded cost and a lower bound from
    // duals made feasible on every pair are within this relative gap
    // ((upper - lower) <= gap * upper); 0: the exact, certified optimum.
    double gap = 0.0;
    // Called now and then on long runs with a one-line account of the
    // current phase (never changes the result); empty: silent.
    std::function<void(const std::string&)> progress;
};

class OptimumSolver {
public:
    // Throws std::invalid_argument when there are more requests than servers,
    // a point is not planar, or the points are too far apart for the chosen
    // (or requested) scale.
    OptimumSolver(const std::vector<Point_np>& servers, const std::vector<Point_np>& requests,
                  const OptimumOptions& options = {});
    ~OptimumSolver();
    OptimumSolver(OptimumSolver&&) noexcept;
    OptimumSolver& operator=(OptimumSolver&&) noexcept;

    // Optimum of the first k requests against all servers (k <= requests).
    // Calls are independent; they share the server index and the first
    // candidates (nearest servers and greedy partners) of every request.
    Optimum solve(std::size_t k);
    Optimum solve() { return solve(requests_.size()); }

    const CostScale& scale() const { return scale_; }

private:
    bool restart_from_auction(std::vector<std::vector<int>>& cand, Optimum& out) const;

    std::vector<Point_np> servers_;
    std::vector<Point_np> requests_;
    std::vector<double> sx_, sy_, rx_, ry_;  // the same coordinates, flat
    CostScale scale_;
    OptimumOptions options_;
    double lo_[2] = {0.0, 0.0};          // bounding box of all points
    double hi_[2] = {0.0, 0.0};
    struct Index;
    std::unique_ptr<Index> tree_;         // the pricing over every server
    std::vector<std::vector<int>> cand_;  // first candidates of each request
    int threads_ = 1;                     // resolved from options_.threads
};

// Convenience: the optimum of all requests.
Optimum min_cost_matching(const std::vector<Point_np>& servers,
                          const std::vector<Point_np>& requests,
                          const OptimumOptions& options = {});
