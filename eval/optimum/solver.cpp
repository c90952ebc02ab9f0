// The solver's driver: the scale of the integer costs, the first candidates and seeds, the
// first solve, the pricing and repair rounds (with one restart from the auction on inputs
// where nearly every pair is nearly tight), and the certificate that ends every exact run.
#include "eval/optimum.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "eval/optimum/adaptive_hierarchy.h"
#include "eval/optimum/auction.h"
#include "eval/optimum/candidates.h"
#include "eval/optimum/certificate.h"
#include "eval/optimum/common.h"
#include "eval/optimum/epsilon_scaling.h"
#include "eval/optimum/hierarchy.h"
#include "eval/optimum/repair.h"
#include "eval/optimum/transport.h"
#include "eval/planar_index.h"
#include "eval/potential_tree.h"
#include "geometry/cancel.h"

using optimum::AuctionResult;
using optimum::default_threads;
using optimum::kCostSumLimit;
using optimum::solve_transport;
using optimum::AuctionStart;
using optimum::FlowRepair;
using optimum::Transport;
using optimum::TransportSolution;
using optimum::Wide;
using optimum::certificate_defect;

namespace {

void require_planar(const std::vector<Point_np>& points, const char* role) {
    for (std::size_t i = 0; i < points.size(); ++i)
        planar::require_planar(points[i], role, static_cast<long long>(i));
}

}  // namespace

struct OptimumSolver::Index {
    optimum::CandidatePricing pricing;  // every server, for the pricing and the certificate
};

OptimumSolver::~OptimumSolver() = default;
OptimumSolver::OptimumSolver(OptimumSolver&&) noexcept = default;
OptimumSolver& OptimumSolver::operator=(OptimumSolver&&) noexcept = default;

long long CostScale::cost(const Point_np& server, const Point_np& request) const {
    return std::llround(server.distance(request) * scale);
}

OptimumSolver::OptimumSolver(const std::vector<Point_np>& servers,
                             const std::vector<Point_np>& requests, const OptimumOptions& options)
    : servers_(servers), requests_(requests), options_(options) {
    if (requests_.size() > servers_.size())
        throw std::invalid_argument("more requests (" + std::to_string(requests_.size()) +
                                    ") than servers (" + std::to_string(servers_.size()) + ")");
    require_planar(servers_, "server");
    require_planar(requests_, "request");

    // Every pair distance is at most the bounding box diagonal: rounding is
    // monotone, so no coordinate difference exceeds the box side.
    lo_[0] = lo_[1] = std::numeric_limits<double>::infinity();
    hi_[0] = hi_[1] = -std::numeric_limits<double>::infinity();
    for (const std::vector<Point_np>* set : {&servers_, &requests_}) {
        for (const Point_np& p : *set) {
            for (int c = 0; c < 2; ++c) {
                if (!std::isfinite(p.coords[c]))
                    throw std::invalid_argument("a point has a non-finite coordinate");
                lo_[c] = std::min(lo_[c], p.coords[c]);
                hi_[c] = std::max(hi_[c], p.coords[c]);
            }
        }
    }
    double diagonal = 0.0;
    if (servers_.empty()) {
        lo_[0] = lo_[1] = hi_[0] = hi_[1] = 0.0;
    } else {
        diagonal = Point_np({lo_[0], lo_[1]}).distance(Point_np({hi_[0], hi_[1]}));
    }
    if (!std::isfinite(diagonal)) throw std::invalid_argument("the points are too far apart");

    const double nodes = static_cast<double>(requests_.size() + servers_.size() + 1);
    const double largest_cost = kCostSumLimit / nodes - 1.0;
    int exponent = 0;
    if (options_.scale_exponent) {
        exponent = *options_.scale_exponent;
    } else if (diagonal == 0.0) {
        exponent = 1000;  // every cost is 0
    } else {
        exponent = std::clamp(std::ilogb(largest_cost / diagonal), -1000, 1000);
    }
    scale_.exponent = exponent;
    scale_.scale = std::ldexp(1.0, exponent);
    if (!(diagonal * scale_.scale <= largest_cost))
        throw std::invalid_argument("cost scale 2^" + std::to_string(exponent) +
                                    " is too fine for these points: integer costs could overflow");

    for (const Point_np& p : servers_) {
        sx_.push_back(p.coords[0]);
        sy_.push_back(p.coords[1]);
    }
    for (const Point_np& p : requests_) {
        rx_.push_back(p.coords[0]);
        ry_.push_back(p.coords[1]);
    }
    threads_ = options_.threads > 0 ? options_.threads : default_threads();
    tree_ = std::make_unique<Index>();
    tree_->pricing = optimum::CandidatePricing(servers_, scale_.scale, threads_,
                                                options_.bounded_pricing);
    if (options_.progress) options_.progress("potential tree of the servers built");
    // First candidates: the nearest servers, the greedy partner, which keeps
    // every prefix of the candidate graph feasible, and the servers to which
    cand_ = optimum::first_candidates(servers_, requests_, options_.neighbours,
                                      options_.reverse_neighbours, threads_);
    if (options_.progress) options_.progress("first candidates found");
}

bool OptimumSolver::restart_from_auction(std::vector<std::vector<int>>& cand,
                                         Optimum& out) const {
    // The auction's prices, as integer duals in the solver's cost units,
    // are within eps of feasible on every pair and tight on its matching:
    // the candidates gain each request's nearly tight pairs under them, and
    // the flow repair turns the auction's matching into an optimal flow of
    // the candidate graph from there.
    const std::size_t k = cand.size(), n = servers_.size();
    const double diagonal = std::hypot(hi_[0] - lo_[0], hi_[1] - lo_[1]);
    const double eps = options_.auction_precision * diagonal;
    if (!(eps > 0.0) || !std::isfinite(eps)) return false;
    AuctionResult a;
    if (options_.auction_from_duals) {
        // The candidate graph's optimal duals as prices (v <= 0, so p >= 0)
        // and its matching as the starting assignment.
        AuctionStart start;
        start.price.resize(n);
        for (std::size_t s = 0; s < n; ++s)
            start.price[s] =
                std::max(0.0, -static_cast<double>(out.duals.server_potential[s]) / scale_.scale);
        start.partner = out.server_of;
        a = optimum::auction(sx_, sy_, rx_, ry_, k, diagonal / 4.0, eps, threads_, &start,
                    options_.progress);
    } else {
        a = optimum::auction(sx_, sy_, rx_, ry_, k, diagonal / 4.0, eps, threads_, nullptr,
                    options_.progress);
    }
    if (options_.progress)
        options_.progress("auction: " + std::to_string(a.bids) + " bids, " +
                          std::to_string(a.scans) + " full scans, " + std::to_string(a.phases) +
                          " phases");
    DualCertificate seed;
    seed.server_potential.assign(n, 0);
    seed.request_potential.resize(k);
    std::vector<char> used(n, 0);
    for (std::size_t r = 0; r < k; ++r) used[a.partner[r]] = 1;
    for (std::size_t s = 0; s < n; ++s) {
        const double p = a.price[s] * scale_.scale;
        if (!(p < 0x1p60)) return false;  // beyond what the repair may add up
        if (used[s]) seed.server_potential[s] = -std::llround(p);  // free servers keep 0
    }
    for (std::size_t r = 0; r < k; ++r) {
        const int s = a.partner[r];
        seed.request_potential[r] =
            planar::rounded_cost(sx_[s], sy_[s], rx_[r], ry_[r], scale_.scale) -
            seed.server_potential[s];
    }
    const long long reach = std::llround(4.0 * eps * scale_.scale);
    tree_->pricing.propose(servers_, requests_, cand, seed, reach, static_cast<std::size_t>(std::max(1, options_.seed_pairs)),
            false);
    for (std::size_t r = 0; r < k; ++r) {
        std::vector<int>& c = cand[r];
        if (std::find(c.begin(), c.end(), a.partner[r]) == c.end()) c.push_back(a.partner[r]);
    }
    if (options_.progress) options_.progress("the auction's prices proposed their candidates");
    FlowRepair repair(sx_, sy_, rx_, ry_, scale_.scale, cand, a.partner, seed);
    repair.run();
    repair.result(out.server_of, out.duals);
    out.auction_bids = a.bids;
    out.auction_scans = a.scans;
    ++out.rounds;
    return true;
}

namespace {

// Epsilon is divided by this much per phase of the epsilon scaling (4 and
// 16 measured slower on clustered points).
constexpr long long kScalingReduction = 8;

}  // namespace

Optimum OptimumSolver::solve(std::size_t k) {
    if (k > requests_.size())
        throw std::invalid_argument("prefix of " + std::to_string(k) + " requests asked, only " +
                                    std::to_string(requests_.size()) + " exist");
    const std::size_t n = servers_.size();
    Optimum out;
    out.scale = scale_;
    out.server_of.assign(k, -1);
    out.duals.request_potential.assign(k, 0);
    out.duals.server_potential.assign(n, 0);
    if (k == 0) return out;

    std::vector<std::vector<int>> cand(cand_.begin(),
                                       cand_.begin() + static_cast<std::ptrdiff_t>(k));
    const double box_diagonal = std::hypot(hi_[0] - lo_[0], hi_[1] - lo_[1]);
    // The node order of every flow repair of this solve.
    const optimum::RepairOrder order = optimum::repair_order(sx_, sy_, rx_, ry_, k);
    DualCertificate seed;  // coarse duals, when there are any
    bool refined = false;  // they come from a grid finer than the first
    if (options_.seed_pairs > 0) {
        int cells_per_side = 1;
        const optimum::FlatPoints flat{sx_, sy_, rx_, ry_, lo_, hi_};
        if (options_.adaptive_seeds) {
            optimum::AdaptiveSeeds adaptive = optimum::adaptive_seeds(
                flat, k, scale_, 2 * std::max(1, options_.cell_load), options_.adaptive_depth_step,
                options_.adaptive_shielding, options_.progress);
            seed = std::move(adaptive.duals);
            std::size_t solved = 0;
            for (const optimum::AdaptiveLevel& level : adaptive.stats.levels) solved += level.solved;
            refined = solved > 1;
            // The side of a grid with as many cells as the finest level.
            cells_per_side = std::max(1, static_cast<int>(std::lround(std::sqrt(
                                             static_cast<double>(adaptive.stats.leaves)))));
            // The servers of the cells each request's cell sends flow to: the
            // pairs that carry the hierarchy's flow between clusters, which
            // the nearest servers and the seeds by reduced cost miss.
            std::vector<int> mark(n, -1);
            for (std::size_t r = 0; r < k; ++r) {
                if (r % 4096 == 0) throw_if_cancelled();
                for (int s : cand[r]) mark[s] = static_cast<int>(r);
                for (int s : adaptive.pairs[r])
                    if (mark[s] != static_cast<int>(r)) {
                        mark[s] = static_cast<int>(r);
                        cand[r].push_back(s);
                    }
            }
        } else {
            seed = optimum::coarse_duals(flat, k, scale_, options_.cell_load, options_.seed_levels,
                                         options_.seed_support, &cells_per_side, &refined);
            if (options_.progress)
                options_.progress("coarse duals of a " + std::to_string(cells_per_side) + " x " +
                                  std::to_string(cells_per_side) + " grid");
        }
        // At most 8 typical point spacings: with the grid capped at 40 x 40
        // cells, a cell diagonal spans thousands of servers at a million
        // points, and the search for the seeds would visit them all.
        const double spacing = box_diagonal / std::sqrt(2.0 * static_cast<double>(k));
        const long long reach = std::llround(
            scale_.scale * std::min(options_.seed_slack * box_diagonal / cells_per_side,
                                    8.0 * spacing));
        // Duals of a finer grid are closer to the true ones: fewer seeds.
        const int pairs = refined ? std::min(options_.seed_pairs, options_.fine_seed_pairs)
                                  : options_.seed_pairs;
        tree_->pricing.propose(servers_, requests_, cand, seed, reach, static_cast<std::size_t>(std::max(1, pairs)), false);
        if (options_.progress) options_.progress("coarse duals proposed their candidates");
    }
    // Pairs this close to tight (in units of the typical spacing of k
    // points) join the violated ones: they tend to turn violated next round.
    const long long near_slack = std::llround(options_.near_slack * scale_.scale * box_diagonal /
                                              std::sqrt(2.0 * static_cast<double>(k)));

    // The first round solves the candidate network from scratch; later
    // rounds repair that flow for the pairs the pricing added, or solve
    // again when the pricing added so many pairs that rerouting would touch
    // most requests.
    const auto solve_from_scratch = [&] {
        // Nodes numbered along a Z-order curve: request_order[i] is the
        // request of left node i, server_order[j] the server of right node j.
        const std::vector<int> request_order = optimum::z_order(rx_, ry_, k, lo_, hi_);
        const std::vector<int> server_order = optimum::z_order(sx_, sy_, n, lo_, hi_);
        std::vector<int> right_of(n);
        for (std::size_t j = 0; j < n; ++j) right_of[server_order[j]] = static_cast<int>(j);
        Transport t;
        t.supply.assign(k, 1);
        t.capacity.assign(n, 1);
        for (std::size_t i = 0; i < k; ++i) {
            const int r = request_order[i];
            for (int s : cand[r]) {
                t.arc_left.push_back(static_cast<int>(i));
                t.arc_right.push_back(right_of[s]);
                t.arc_cost.push_back(planar::rounded_cost(sx_[s], sy_[s], rx_[r], ry_[r],
                                                          scale_.scale));
            }
        }
        const TransportSolution sol = solve_transport(t);
        ++out.rounds;
        for (std::size_t a = 0; a < t.arc_cost.size(); ++a)
            if (sol.flow[a] > 0)
                out.server_of[request_order[t.arc_left[a]]] = server_order[t.arc_right[a]];
        for (std::size_t i = 0; i < k; ++i)
            out.duals.request_potential[request_order[i]] = sol.u[i];
        for (std::size_t j = 0; j < n; ++j)
            out.duals.server_potential[server_order[j]] = sol.v[j];
    };
    // The epsilon-scaling solve of the candidate graph from `from` (duals
    // and, where known, each request's server), made optimal on the
    // candidate graph by the flow repair. False, with out unchanged, when
    // the start leaves a first epsilon below min_first_epsilon or the
    // prices outgrew the integer range: the caller then solves another way.
    const double spacing = box_diagonal / std::sqrt(2.0 * static_cast<double>(k));
    const auto scaling_solve = [&](const DualCertificate& from, const std::vector<int>& held,
                                   long long eps_start, long long min_first_epsilon) {
        optimum::ScalingResult es;
        const long long eps_final =
            std::llround(options_.scaling_precision * spacing * scale_.scale);
        if (optimum::epsilon_scaling(sx_, sy_, rx_, ry_, scale_.scale, cand, from, held,
                                     eps_start, eps_final, kScalingReduction,
                                     min_first_epsilon, es, options_.progress,
                                     threads_) != optimum::ScalingOutcome::solved)
            return false;
        if (options_.scaling_fault) options_.scaling_fault(false, es.server_of, es.duals);
        FlowRepair repair(sx_, sy_, rx_, ry_, scale_.scale, cand, es.server_of, es.duals,
                          std::move(es.pair_cost), &order, threads_);
        const std::size_t rerouted = repair.run();
        repair.result(out.server_of, out.duals);
        if (options_.scaling_fault) options_.scaling_fault(true, out.server_of, out.duals);
        if (options_.progress)
            options_.progress("epsilon scaling: " + std::to_string(es.phases) + " phases, " +
                              std::to_string(es.bids) + " bids (" +
                              std::to_string(es.passes_bids) + " in " +
                              std::to_string(es.passes) + " passes) from epsilon " +
                              std::to_string(es.first_epsilon) + ", " +
                              std::to_string(rerouted) + " requests rerouted");
        out.scaling_bids += es.bids;
        out.scaling_passes += es.passes;
        ++out.rounds;
        return true;
    };
    // Runs a flow repair, with a progress line of its work.
    const auto run_repair = [&](FlowRepair& repair) {
        const std::size_t rerouted = repair.run();
        if (options_.progress)
            options_.progress("flow repair: " + std::to_string(rerouted) +
                              " requests rerouted, " + std::to_string(repair.scanned()) +
                              " nodes scanned");
    };
    if (options_.progress) options_.progress("solving the candidate graph");
    // From the coarse duals (zero prices without seeds), no request holding
    // a server: the first epsilon is at most 8 typical spacings.
    if (!(options_.epsilon_scaling &&
          scaling_solve(seed.server_potential.empty() ? out.duals : seed,
                        std::vector<int>(k, -1), std::llround(8.0 * spacing * scale_.scale),
                        0))) {
        if (options_.warm_first_solve && k == n && refined) {
            // Shortest paths from the coarse duals: the same optimum of the
            // candidate network as a solve from scratch. Only from the duals
            // of a finer grid: from the first grid's alone (clustered points)
            // the late paths grow long and the network simplex is faster.
            FlowRepair repair(sx_, sy_, rx_, ry_, scale_.scale, cand, out.server_of, seed, {},
                              &order, threads_);
            run_repair(repair);
            repair.result(out.server_of, out.duals);
            ++out.rounds;
        } else {
            solve_from_scratch();
        }
    }
    if (options_.progress) options_.progress("the candidate graph solved");
    std::size_t per_request = static_cast<std::size_t>(std::max(1, options_.pricing_pairs));
    std::size_t last_violations = std::numeric_limits<std::size_t>::max();
    bool restarted = false;
    for (;;) {
        throw_if_cancelled();
        std::size_t violated_pairs = 0;
        Wide deficit = 0;
        const std::size_t violations =
            tree_->pricing.propose(servers_, requests_, cand, out.duals, near_slack, per_request, true, &violated_pairs, &deficit);
        if (options_.gap > 0.0 && violations > 0) {
            // The matching is feasible: its rounded cost is an upper bound.
            // The duals lowered by each request's most negative reduced cost
            // are feasible on every pair: their value is a lower bound.
            Wide upper = 0, lower = deficit;
            for (std::size_t r = 0; r < k; ++r) {
                const int s = out.server_of[r];
                upper += planar::rounded_cost(sx_[s], sy_[s], rx_[r], ry_[r], scale_.scale);
                lower += out.duals.request_potential[r];
            }
            for (long long v : out.duals.server_potential) lower += v;
            if (options_.progress)
                options_.progress("round " + std::to_string(out.rounds) + ": relative gap " +
                                  std::to_string(static_cast<double>(upper - lower) /
                                                 static_cast<double>(upper)));
            if (static_cast<double>(upper - lower) <= options_.gap * static_cast<double>(upper)) {
                out.bounded = true;
                out.scaled_lower_bound = lower;
                break;
            }
        }
        const bool restart =
            !restarted &&
            static_cast<double>(k) * static_cast<double>(n) <= options_.dense_pairs &&
            (options_.dense_fraction < 0.0 ||
             (violations > 0 && static_cast<double>(violated_pairs) >
                                    options_.dense_fraction * static_cast<double>(k) *
                                        static_cast<double>(n)));
        if (restart) {
            restarted = true;
            if (options_.progress)
                options_.progress("round " + std::to_string(out.rounds) + ": " +
                                  std::to_string(violated_pairs) +
                                  " violated pairs outside the candidates, restart from the "
                                  "auction over all pairs");
            if (restart_from_auction(cand, out)) {
                per_request = static_cast<std::size_t>(std::max(1, options_.pricing_pairs));
                last_violations = std::numeric_limits<std::size_t>::max();
                continue;
            }
        }
        if (options_.progress) {
            std::size_t arcs = 0;
            for (const std::vector<int>& c : cand) arcs += c.size();
            options_.progress("round " + std::to_string(out.rounds) + ": " +
                              std::to_string(violations) + " violated pairs added, " +
                              std::to_string(violated_pairs) + " outside the candidates, " +
                              std::to_string(arcs) + " candidate pairs");
        }
        if (violations == 0) break;
        // Epsilon scaling from the last duals and matching, in place of a
        // fresh solve of the grown network; and in place of rerouting when
        // the duals are still far off: a first epsilon of at least
        // scaling_rounds spacings, or more than two added pairs per request
        // and a first epsilon that leaves at least three phases (a single
        // phase at the last epsilon is a price war of tiny raises where
        // rerouting is cheap).
        const bool resolve =
            static_cast<double>(violations) > options_.resolve_pairs * static_cast<double>(k);
        const bool many = static_cast<double>(violations) > 2.0 * static_cast<double>(k);
        const long long three_phases =
            kScalingReduction * kScalingReduction *
            std::llround(options_.scaling_precision * spacing * scale_.scale);
        const long long far_off = std::llround(options_.scaling_rounds * spacing * scale_.scale);
        const bool scaled =
            options_.epsilon_scaling &&
            scaling_solve(DualCertificate(out.duals), std::vector<int>(out.server_of),
                          std::llround(8.0 * spacing * scale_.scale),
                          resolve ? 0 : many ? three_phases : far_off);
        if (scaled) {
            // solved above
        } else if (resolve) {
            solve_from_scratch();
        } else {
            FlowRepair repair(sx_, sy_, rx_, ry_, scale_.scale, cand, out.server_of, out.duals,
                              {}, &order, threads_);
            run_repair(repair);
            repair.result(out.server_of, out.duals);
            ++out.rounds;
        }
        // Slow progress means the duals are still far off: widen the next
        // round's additions.
        if (violations > last_violations / 2) per_request *= 2;
        last_violations = violations;
    }
    out.arcs = 0;
    for (const std::vector<int>& c : cand) out.arcs += c.size();

    if (!out.bounded) {
        if (options_.progress) options_.progress("checking the certificate");
        const std::string defect = certificate_defect(servers_, requests_, k, scale_,
                                                      out.server_of, out.duals,
                                                      &tree_->pricing.potentials(), threads_);
        if (!defect.empty()) throw std::logic_error("optimum: certificate rejected: " + defect);
        if (options_.progress) options_.progress("certificate checked");
    }

    for (std::size_t r = 0; r < k; ++r) {
        const Point_np& s = servers_[out.server_of[r]];
        out.cost = out.cost + s.distance(requests_[r]);
        out.scaled_cost += scale_.cost(s, requests_[r]);
    }
    // Each rounded cost is within 0.5 / scale of its distance, so the
    // matching's exact sum is within k / scale of the optimum; the floating
    // sum of k terms adds at most gamma(k - 1) * cost.
    const double eps = 0x1p-53;
    const double gamma = (static_cast<double>(k) * eps) / (1.0 - static_cast<double>(k) * eps);
    out.error_bound = (static_cast<double>(k) / scale_.scale + gamma * out.cost) * (1.0 + 0x1p-40);
    if (out.bounded) {
        // Each rounded cost is within 0.5 / scale of its distance: the
        // optimum of the distance sums is at least (lower - k / 2) / scale.
        const double lower =
            (static_cast<double>(out.scaled_lower_bound) - 0.5 * static_cast<double>(k)) /
            scale_.scale;
        out.lower_bound = std::max(0.0, lower - std::fabs(lower) * 0x1p-40);
    } else {
        out.scaled_lower_bound = out.scaled_cost;
        out.lower_bound = std::max(0.0, out.cost - out.error_bound);
    }
    return out;
}

Optimum min_cost_matching(const std::vector<Point_np>& servers,
                          const std::vector<Point_np>& requests, const OptimumOptions& options) {
    OptimumSolver solver(servers, requests, options);
    return solver.solve();
}
