#include "eval/optimum.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <lemon/network_simplex.h>
#include <lemon/smart_graph.h>

#include "eval/greedy.h"
#include "eval/planar_index.h"

namespace {

using Wide = __int128;

// Largest total the integer costs may reach: every node potential of the
// network is a sum of at most (nodes) arc costs, and LEMON adds 2^62 for its
// artificial arcs; 2^60 keeps every intermediate sum below 2^63.
constexpr double kCostSumLimit = 1152921504606846976.0;  // 2^60

// A transportation problem: left node i supplies supply[i] units, right node
// j takes at most capacity[j]; arc a carries units from arc_left[a] to
// arc_right[a] at arc_cost[a] each.
struct Transport {
    std::vector<int> supply;
    std::vector<int> capacity;
    std::vector<int> arc_left, arc_right;
    std::vector<long long> arc_cost;
};

// Optimal flow of a Transport and duals u (left), v (right) with
// u + v <= cost on every arc, equality where flow runs, v <= 0, v = 0 where
// capacity is left over.
struct TransportSolution {
    std::vector<int> flow;
    std::vector<long long> u, v;
};

long long checked_sub(long long a, long long b) {
    long long d = 0;
    if (__builtin_sub_overflow(a, b, &d))
        throw std::logic_error("optimum: node potentials out of range");
    return d;
}

TransportSolution solve_transport(const Transport& t) {
    using Graph = lemon::SmartDigraph;
    using Simplex = lemon::NetworkSimplex<Graph, int, long long>;
    const int left = static_cast<int>(t.supply.size());
    const int right = static_cast<int>(t.capacity.size());
    const std::size_t pair_arcs = t.arc_cost.size();
    // Nodes: left 0..left-1, right left..left+right-1, then the sink. A pair
    // arc's capacity exceeds its tail's supply, so a used arc is never at its
    // bound and its reduced cost is 0.
    Graph g;
    g.reserveNode(left + right + 1);
    for (int i = 0; i < left + right + 1; ++i) g.addNode();
    const Graph::Node sink = g.nodeFromId(left + right);
    g.reserveArc(static_cast<int>(pair_arcs) + right);
    Graph::ArcMap<long long> cost(g);
    Graph::ArcMap<int> upper(g);
    for (std::size_t a = 0; a < pair_arcs; ++a) {
        const Graph::Arc arc =
            g.addArc(g.nodeFromId(t.arc_left[a]), g.nodeFromId(left + t.arc_right[a]));
        cost[arc] = t.arc_cost[a];
        upper[arc] = t.supply[t.arc_left[a]] + 1;
    }
    for (int j = 0; j < right; ++j) {
        const Graph::Arc arc = g.addArc(g.nodeFromId(left + j), sink);
        cost[arc] = 0;
        upper[arc] = t.capacity[j];
    }
    Graph::NodeMap<int> supply(g, 0);
    long long total = 0;
    for (int i = 0; i < left; ++i) {
        supply[g.nodeFromId(i)] = t.supply[i];
        total += t.supply[i];
    }
    supply[sink] = -static_cast<int>(total);

    Simplex simplex(g);
    simplex.costMap(cost).upperMap(upper).supplyMap(supply);
    // The candidate-list rule beats LEMON's default block search on these
    // assignment networks by about a factor of two.
    if (simplex.run(Simplex::CANDIDATE_LIST) != Simplex::OPTIMAL)
        throw std::logic_error("optimum: the candidate network has no optimal flow");

    TransportSolution sol;
    sol.flow.resize(pair_arcs);
    for (std::size_t a = 0; a < pair_arcs; ++a)
        sol.flow[a] = simplex.flow(g.arcFromId(static_cast<int>(a)));
    // LEMON's optimality: c(a) + pi(tail) - pi(head) >= 0 on arcs at their
    // lower bound, <= 0 at the upper, 0 in between. With u = pi(sink) - pi(i)
    // and w = pi(j) - pi(sink): u + w <= c on every pair arc, equal where
    // flow runs; w >= 0 where j's sink arc is empty, w <= 0 where it is full,
    // so v = min(w, 0) keeps u + v <= c and is 0 wherever capacity is left.
    const long long pi_sink = simplex.potential(sink);
    sol.u.resize(left);
    sol.v.resize(right);
    long long capacity = 0;
    for (int i = 0; i < left; ++i)
        sol.u[i] = checked_sub(pi_sink, simplex.potential(g.nodeFromId(i)));
    for (int j = 0; j < right; ++j) {
        sol.v[j] = std::min(0LL, checked_sub(simplex.potential(g.nodeFromId(left + j)), pi_sink));
        capacity += t.capacity[j];
    }
    if (capacity == total && right > 0) {
        // No capacity left anywhere: shift so the largest v is 0, which keeps
        // u small and the pricing searches local.
        const long long top = *std::max_element(sol.v.begin(), sol.v.end());
        for (long long& x : sol.v) x = checked_sub(x, top);
        for (long long& x : sol.u) x = checked_sub(x, -top);
    }
    return sol;
}

std::string pair_name(std::size_t r, std::size_t s) {
    return "(request " + std::to_string(r) + ", server " + std::to_string(s) + ")";
}

std::string certificate_defect(const Point_np* servers, std::size_t n, const Point_np* requests,
                               std::size_t m, const CostScale& scale,
                               const std::vector<int>& server_of, const DualCertificate& duals) {
    if (server_of.size() != m)
        return "the matching covers " + std::to_string(server_of.size()) + " requests, not " +
               std::to_string(m);
    if (duals.request_potential.size() != m || duals.server_potential.size() != n)
        return "the duals do not have one value per request and per server";
    std::vector<int> owner(n, -1);
    for (std::size_t r = 0; r < m; ++r) {
        const int s = server_of[r];
        if (s < 0 || static_cast<std::size_t>(s) >= n)
            return "request " + std::to_string(r) + " has no valid server";
        if (owner[s] != -1)
            return "server " + std::to_string(s) + " is matched to requests " +
                   std::to_string(owner[s]) + " and " + std::to_string(r);
        owner[s] = static_cast<int>(r);
    }
    const std::vector<long long>& u = duals.request_potential;
    const std::vector<long long>& v = duals.server_potential;
    for (std::size_t s = 0; s < n; ++s) {
        if (v[s] > 0) return "server " + std::to_string(s) + " has a positive potential";
        if (owner[s] == -1 && v[s] != 0)
            return "free server " + std::to_string(s) + " has a nonzero potential";
    }
    constexpr long long kPotentialLimit = 1LL << 61;  // so u + v never overflows
    for (std::size_t r = 0; r < m; ++r)
        if (u[r] > kPotentialLimit || u[r] < -kPotentialLimit)
            return "request " + std::to_string(r) + " has a potential beyond 2^61";
    for (std::size_t s = 0; s < n; ++s)
        if (v[s] < -kPotentialLimit)
            return "server " + std::to_string(s) + " has a potential beyond 2^61";

    // Most pairs are settled without their rounded cost: c >= 0, so t = u + v
    // < 0 is no violation; and c >= d * scale - 0.5 with d >= sqrt(dx^2 + dy^2)
    // (1 - 2^-52), so (dx^2 + dy^2) scale^2 >= (t + 1)^2 (1 + 2^-40) gives
    // c > t when t < 2^50. The bound is used only where the scale keeps it
    // inside the double range; every other pair gets its exact cost.
    const bool bounded = scale.exponent > -400 && scale.exponent < 400;
    const double scale2 = bounded ? scale.scale * scale.scale : 0.0;
    constexpr long long kExact = 1LL << 50;
    std::vector<double> sx(n), sy(n);
    for (std::size_t s = 0; s < n; ++s) {
        sx[s] = servers[s].coords[0];
        sy[s] = servers[s].coords[1];
    }
    for (std::size_t r = 0; r < m; ++r) {
        const std::size_t mine = static_cast<std::size_t>(server_of[r]);
        const double rx = requests[r].coords[0], ry = requests[r].coords[1];
        const long long ur = u[r];
        for (std::size_t s = 0; s < n; ++s) {
            const long long t = ur + v[s];
            const double dx = sx[s] - rx, dy = sy[s] - ry;
            const double tp = static_cast<double>(t) + 1.0;
            const bool far =
                (t < kExact) & ((dx * dx + dy * dy) * scale2 >= tp * tp * (1.0 + 0x1p-40));
            if (((t < 0) | far) & (s != mine)) continue;
            const long long slack = scale.cost(servers[s], requests[r]) - t;
            if (slack < 0) return "pair " + pair_name(r, s) + " has a negative reduced cost";
            if (s == mine && slack != 0)
                return "matched pair " + pair_name(r, s) + " has a nonzero reduced cost";
        }
    }
    return std::string();
}

void require_planar(const std::vector<Point_np>& points, const char* role) {
    for (std::size_t i = 0; i < points.size(); ++i)
        planar::require_planar(points[i], role, static_cast<long long>(i));
}

}  // namespace

struct OptimumSolver::Index {
    planar::Tree tree;
};

OptimumSolver::~OptimumSolver() = default;
OptimumSolver::OptimumSolver(OptimumSolver&&) noexcept = default;
OptimumSolver& OptimumSolver::operator=(OptimumSolver&&) noexcept = default;

long long CostScale::cost(const Point_np& server, const Point_np& request) const {
    return std::llround(server.distance(request) * scale);
}

std::string check_certificate(const std::vector<Point_np>& servers,
                              const std::vector<Point_np>& requests, const CostScale& scale,
                              const std::vector<int>& server_of, const DualCertificate& duals) {
    return certificate_defect(servers.data(), servers.size(), requests.data(), requests.size(),
                              scale, server_of, duals);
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
                coordinate_magnitude_ = std::max(coordinate_magnitude_, std::fabs(p.coords[c]));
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

    tree_ = std::make_unique<Index>();
    tree_->tree = planar::build_tree(servers_);
    // First candidates: the nearest servers, and the greedy partner, which
    // keeps every prefix of the candidate graph feasible.
    GreedyMatcher greedy(servers_);
    cand_.resize(requests_.size());
    const unsigned k = static_cast<unsigned>(std::max(1, options_.neighbours));
    std::vector<planar::Entry> found;
    for (std::size_t r = 0; r < requests_.size(); ++r) {
        found.clear();
        tree_->tree.query(planar::bgi::nearest(planar::location(requests_[r]), k),
                          std::back_inserter(found));
        std::vector<int>& c = cand_[r];
        for (const planar::Entry& e : found) c.push_back(e.second);
        c.push_back(greedy.match(requests_[r]));
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
    }
}

DualCertificate OptimumSolver::coarse_duals(std::size_t k, int* cells_per_side) const {
    // Requests and servers counted in the cells of a g x g grid over the
    // bounding box; a transportation problem between the cell centres gives
    // potentials that carry the large-scale shape of the true duals.
    const std::size_t n = servers_.size();
    const int g = std::clamp(
        static_cast<int>(std::lround(std::sqrt(double(k) / std::max(1, options_.cell_load)))), 1,
        40);
    *cells_per_side = g;
    auto cell_of = [&](const Point_np& p) {
        int ix[2];
        for (int c = 0; c < 2; ++c) {
            const double w = hi_[c] - lo_[c];
            const double f = w > 0.0 ? (p.coords[c] - lo_[c]) / w : 0.0;
            ix[c] = std::clamp(static_cast<int>(f * g), 0, g - 1);
        }
        return ix[1] * g + ix[0];
    };
    auto centre = [&](int cell) {
        const double fx = (cell % g + 0.5) / g, fy = (cell / g + 0.5) / g;
        return Point_np({lo_[0] + fx * (hi_[0] - lo_[0]), lo_[1] + fy * (hi_[1] - lo_[1])});
    };
    const int cells = g * g;
    std::vector<int> request_cell(k), server_cell(n), req_count(cells, 0), srv_count(cells, 0);
    for (std::size_t r = 0; r < k; ++r) ++req_count[request_cell[r] = cell_of(requests_[r])];
    for (std::size_t s = 0; s < n; ++s) ++srv_count[server_cell[s] = cell_of(servers_[s])];

    Transport t;
    std::vector<int> left_of(cells, -1), right_of(cells, -1), left_cell, right_cell;
    for (int c = 0; c < cells; ++c) {
        if (req_count[c] > 0) {
            left_of[c] = static_cast<int>(t.supply.size());
            t.supply.push_back(req_count[c]);
            left_cell.push_back(c);
        }
        if (srv_count[c] > 0) {
            right_of[c] = static_cast<int>(t.capacity.size());
            t.capacity.push_back(srv_count[c]);
            right_cell.push_back(c);
        }
    }
    for (std::size_t i = 0; i < left_cell.size(); ++i) {
        const Point_np a = centre(left_cell[i]);
        for (std::size_t j = 0; j < right_cell.size(); ++j) {
            t.arc_left.push_back(static_cast<int>(i));
            t.arc_right.push_back(static_cast<int>(j));
            t.arc_cost.push_back(scale_.cost(centre(right_cell[j]), a));
        }
    }
    const TransportSolution sol = solve_transport(t);
    DualCertificate d;
    d.request_potential.resize(k);
    d.server_potential.resize(n);
    for (std::size_t r = 0; r < k; ++r) d.request_potential[r] = sol.u[left_of[request_cell[r]]];
    for (std::size_t s = 0; s < n; ++s) d.server_potential[s] = sol.v[right_of[server_cell[s]]];
    return d;
}

std::size_t OptimumSolver::propose(std::vector<std::vector<int>>& cand,
                                   const DualCertificate& duals, long long threshold,
                                   std::size_t per_request, bool strict) const {
    // Adds to the candidates of each of the first k requests up to
    // per_request servers of smallest reduced cost c - u - v below threshold
    // (>= 0); returns how many added pairs had a negative reduced cost.
    //
    // c - u - v < threshold needs c < u + v + threshold, and c >= d * scale
    // - 0.5, so d + w < R with w = -v / scale >= 0 and R = (u + threshold +
    // 0.5) / scale: the server lifted to (x, y, w) lies in a cone of apex
    // height R over the request. Slabs of w, each a box as wide as the cone
    // at its bottom, enclose the cone; R is widened for the rounding of
    // every floating step, so no such server is missed.
    const std::vector<long long>& u = duals.request_potential;
    const std::vector<long long>& v = duals.server_potential;
    const std::size_t n = servers_.size();
    std::vector<planar::LiftedEntry> lifted;
    lifted.reserve(n);
    for (std::size_t s = 0; s < n; ++s)
        lifted.emplace_back(planar::Lifted(servers_[s].coords[0], servers_[s].coords[1],
                                           static_cast<double>(-v[s]) / scale_.scale),
                            static_cast<int>(s));
    const planar::LiftedTree tree(lifted.begin(), lifted.end());

    const double margin = 4.0 * coordinate_magnitude_ * std::numeric_limits<double>::epsilon();
    constexpr int slabs = 8;
    const bool bounded =
        scale_.exponent > -400 && scale_.exponent < 400 && coordinate_magnitude_ < 0x1p400;
    const std::size_t k = cand.size();
    std::size_t violations = 0;
    std::vector<int> mark(n, -1);  // mark[s] == r: s is a candidate of r already
    std::vector<planar::LiftedEntry> found;
    std::vector<std::pair<Wide, int>> near;
    for (std::size_t r = 0; r < k; ++r) {
        const Wide reach = Wide(u[r]) + threshold;
        if (reach <= 0) continue;  // c >= 0 >= u + threshold >= u + v + threshold
        std::vector<int>& c = cand[r];
        for (int s : c) mark[s] = static_cast<int>(r);
        const double radius =
            (static_cast<double>(reach) + 1.0) / scale_.scale * (1.0 + 0x1p-30) + margin;
        const double top = radius * (1.0 + 0x1p-30);
        const double x = requests_[r].coords[0], y = requests_[r].coords[1];
        const double reach_d = static_cast<double>(reach);
        near.clear();
        for (int i = 0; i < slabs; ++i) {
            const double lo = top * i / slabs;
            const double hi = i + 1 == slabs ? top : top * (i + 1) / slabs;
            const double half = radius - lo * (1.0 - 0x1p-40);
            const planar::LiftedBox box(planar::Lifted(x - half, y - half, lo),
                                        planar::Lifted(x + half, y + half, hi));
            found.clear();
            tree.query(planar::bgi::intersects(box), std::back_inserter(found));
            for (const planar::LiftedEntry& e : found) {
                if (i + 1 < slabs && e.first.get<2>() >= hi) continue;  // the next slab's
                if (bounded) {
                    // Settled by the coordinates alone, as in the certificate
                    // check: c >= 0 and c >= d * scale - 0.5 with d >=
                    // sqrt(dx^2 + dy^2) (1 - 2^-52), against an upper bound of
                    // reach + v.
                    const double dx = e.first.get<0>() - x, dy = e.first.get<1>() - y;
                    const double lifted_v = e.first.get<2>() * scale_.scale;  // about -v
                    const double t =
                        reach_d - lifted_v + 2.0 + (std::fabs(reach_d) + lifted_v) * 0x1p-50;
                    if (t <= 0.0) continue;
                    const double q = (t + 0.5) / scale_.scale;
                    if (dx * dx + dy * dy >= q * q * (1.0 + 0x1p-30)) continue;
                }
                const int s = e.second;
                const Wide slack =
                    Wide(scale_.cost(servers_[s], requests_[r])) - Wide(u[r]) - Wide(v[s]);
                if (slack >= threshold) continue;
                if (mark[s] == static_cast<int>(r)) {
                    if (strict && slack < 0)
                        throw std::logic_error("optimum: a candidate pair violates the duals");
                    continue;
                }
                near.emplace_back(slack, s);
            }
        }
        if (near.size() > per_request) {
            std::nth_element(near.begin(), near.begin() + per_request, near.end());
            near.resize(per_request);
        }
        for (const auto& p : near) {
            c.push_back(p.second);
            if (p.first < 0) ++violations;
        }
    }
    return violations;
}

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
    if (options_.seed_pairs > 0) {
        int cells_per_side = 1;
        const DualCertificate seed = coarse_duals(k, &cells_per_side);
        const long long reach =
            std::llround(options_.seed_slack * scale_.scale * box_diagonal / cells_per_side);
        propose(cand, seed, reach, static_cast<std::size_t>(options_.seed_pairs), false);
    }
    // Pairs this close to tight (in units of the typical spacing of k
    // points) join the violated ones: they tend to turn violated next round.
    const long long near_slack = std::llround(options_.near_slack * scale_.scale * box_diagonal /
                                              std::sqrt(2.0 * static_cast<double>(k)));

    std::size_t per_request = static_cast<std::size_t>(std::max(1, options_.pricing_pairs));
    std::size_t last_violations = std::numeric_limits<std::size_t>::max();
    for (;;) {
        Transport t;
        t.supply.assign(k, 1);
        t.capacity.assign(n, 1);
        for (std::size_t r = 0; r < k; ++r)
            for (int s : cand[r]) {
                t.arc_left.push_back(static_cast<int>(r));
                t.arc_right.push_back(s);
                t.arc_cost.push_back(scale_.cost(servers_[s], requests_[r]));
            }
        const TransportSolution sol = solve_transport(t);
        ++out.rounds;
        out.arcs = t.arc_cost.size();
        for (std::size_t a = 0; a < t.arc_cost.size(); ++a)
            if (sol.flow[a] > 0) out.server_of[t.arc_left[a]] = t.arc_right[a];
        out.duals.request_potential = sol.u;
        out.duals.server_potential = sol.v;
        const std::size_t violations = propose(cand, out.duals, near_slack, per_request, true);
        if (violations == 0) break;
        // Slow progress means the duals are still far off: widen the next
        // round's additions.
        if (violations > last_violations / 2) per_request *= 2;
        last_violations = violations;
    }

    const std::string defect = certificate_defect(servers_.data(), n, requests_.data(), k, scale_,
                                                  out.server_of, out.duals);
    if (!defect.empty()) throw std::logic_error("optimum: certificate rejected: " + defect);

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
    return out;
}

Optimum min_cost_matching(const std::vector<Point_np>& servers,
                          const std::vector<Point_np>& requests, const OptimumOptions& options) {
    OptimumSolver solver(servers, requests, options);
    return solver.solve();
}
