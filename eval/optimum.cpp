#include "eval/optimum.h"

#include "geometry/cancel.h"
#include "geometry/clones.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <queue>
#include <set>
#include <stdexcept>

#include <omp.h>

#include <lemon/network_simplex.h>
#include <lemon/smart_graph.h>

#include "eval/greedy.h"
#include "eval/planar_index.h"
#include "eval/potential_tree.h"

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

// False when the network has no feasible flow (a sparse coarse problem
// may leave a cell's supply without reachable capacity).
bool solve_transport(const Transport& t, TransportSolution& sol);

TransportSolution solve_transport(const Transport& t) {
    TransportSolution sol;
    if (!solve_transport(t, sol))
        throw std::logic_error("optimum: the candidate network has no optimal flow");
    return sol;
}

bool solve_transport(const Transport& t, TransportSolution& sol) {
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
    if (simplex.run(Simplex::CANDIDATE_LIST) != Simplex::OPTIMAL) return false;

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
    return true;
}

// Sizes of the request batches that run in parallel between two
// cancellation checks: doubled while a batch takes under 2 ms, halved above
// 8 ms, so a batch is long enough to pay for starting the threads and short
// enough for a prompt stop. The results never depend on the sizes.
class BatchSizer {
public:
    std::size_t size() const { return size_; }
    void start() { begin_ = std::chrono::steady_clock::now(); }
    void done() {
        const auto took = std::chrono::steady_clock::now() - begin_;
        if (took < std::chrono::milliseconds(2) && size_ < (std::size_t(1) << 16))
            size_ *= 2;
        else if (took > std::chrono::milliseconds(8) && size_ > 16)
            size_ /= 2;
    }

private:
    std::size_t size_ = 64;
    std::chrono::steady_clock::time_point begin_;
};

// OpenMP's default thread count outside a parallel region, 1 inside one.
int default_threads() {
    return omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
}

std::string pair_name(std::size_t r, std::size_t s) {
    return "(request " + std::to_string(r) + ", server " + std::to_string(s) + ")";
}

std::string certificate_defect(const std::vector<Point_np>& servers,
                               const std::vector<Point_np>& requests, std::size_t m,
                               const CostScale& scale, const std::vector<int>& server_of,
                               const DualCertificate& duals, planar::PotentialTree* tree,
                               int threads) {
    const std::size_t n = servers.size();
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
    auto finite_planar = [](const Point_np& p) {
        return p.coords.size() == 2 && std::isfinite(p.coords[0]) && std::isfinite(p.coords[1]);
    };
    for (std::size_t s = 0; s < n; ++s)
        if (!finite_planar(servers[s]))
            return "server " + std::to_string(s) + " is not a finite planar point";
    for (std::size_t r = 0; r < m; ++r)
        if (!finite_planar(requests[r]))
            return "request " + std::to_string(r) + " is not a finite planar point";
    if (!(scale.scale > 0.0) || !std::isfinite(scale.scale)) return "the cost scale is not finite";

    // Every pair is covered: the tree reports each server whose reduced cost
    // against the request is negative, and dismisses a box of servers only
    // when its distance lower bound already keeps all of them at or above 0.
    planar::PotentialTree own;
    if (tree == nullptr) {
        own = planar::PotentialTree(servers);
        tree = &own;
    }
    tree->set_potentials(v);
    // Requests are checked in batches, in parallel within a batch; the
    // first defect in request order is reported, whatever the thread count.
    enum Defect : signed char { kNone, kNegativeMatched, kNonzeroMatched, kViolated };
    BatchSizer batch;
    std::vector<signed char> defect;
    std::vector<long long> violated;
    for (std::size_t first = 0, last = 0; first < m; first = last) {
        throw_if_cancelled();
        batch.start();
        last = std::min(m, first + batch.size());
        defect.resize(last - first);
        violated.resize(last - first);
        const long long count = static_cast<long long>(last - first);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 8) if (threads > 1)
        for (long long i = 0; i < count; ++i) {
            const std::size_t r = first + static_cast<std::size_t>(i);
            const std::size_t mine = static_cast<std::size_t>(server_of[r]);
            const double rx = requests[r].coords[0], ry = requests[r].coords[1];
            const long long slack =
                planar::rounded_cost(servers[mine].coords[0], servers[mine].coords[1], rx, ry,
                                     scale.scale) -
                u[r] - v[mine];
            defect[i] = slack < 0 ? kNegativeMatched : (slack != 0 ? kNonzeroMatched : kNone);
            long long worst = -1;
            if (slack == 0)
                tree->visit_below(rx, ry, u[r], 0, scale.scale, [&](int s, long long, long long) {
                    if (worst < 0 || s < worst) worst = s;
                });
            violated[i] = worst;
            if (worst >= 0) defect[i] = kViolated;
        }
        for (std::size_t r = first; r < last; ++r) {
            const std::size_t mine = static_cast<std::size_t>(server_of[r]);
            switch (defect[r - first]) {
                case kNone: break;
                case kNegativeMatched:
                    return "pair " + pair_name(r, mine) + " has a negative reduced cost";
                case kNonzeroMatched:
                    return "matched pair " + pair_name(r, mine) + " has a nonzero reduced cost";
                case kViolated:
                    return "pair " +
                           pair_name(r, static_cast<std::size_t>(violated[r - first])) +
                           " has a negative reduced cost";
            }
        }
        batch.done();
    }
    return std::string();
}

void require_planar(const std::vector<Point_np>& points, const char* role) {
    for (std::size_t i = 0; i < points.size(); ++i)
        planar::require_planar(points[i], role, static_cast<long long>(i));
}

}  // namespace

struct OptimumSolver::Index {
    planar::Tree tree;                // every server, for nearest-neighbour queries
    planar::Tree request_tree;        // every request
    planar::PotentialTree potentials;  // every server, for the pricing and the certificate
    std::vector<std::vector<int>> mark;  // scratch of propose, one per thread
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
    return certificate_defect(servers, requests, requests.size(), scale, server_of, duals,
                              nullptr, default_threads());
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
    tree_->tree = planar::build_tree(servers_);
    tree_->potentials = planar::PotentialTree(servers_);
    // First candidates: the nearest servers, the greedy partner, which keeps
    // every prefix of the candidate graph feasible, and the servers to which
    // the request is among the nearest requests.
    GreedyMatcher greedy(servers_);
    cand_.resize(requests_.size());
    const unsigned k = static_cast<unsigned>(std::max(1, options_.neighbours));
    std::vector<planar::Entry> found;
    for (std::size_t r = 0; r < requests_.size(); ++r) {
        throw_if_cancelled();
        found.clear();
        tree_->tree.query(planar::bgi::nearest(planar::location(requests_[r]), k),
                          std::back_inserter(found));
        std::vector<int>& c = cand_[r];
        for (const planar::Entry& e : found) c.push_back(e.second);
        c.push_back(greedy.match(requests_[r]));
    }
    if (options_.reverse_neighbours > 0 && !requests_.empty()) {
        tree_->request_tree = planar::build_tree(requests_);
        const unsigned q = static_cast<unsigned>(options_.reverse_neighbours);
        for (std::size_t s = 0; s < servers_.size(); ++s) {
            found.clear();
            tree_->request_tree.query(planar::bgi::nearest(planar::location(servers_[s]), q),
                                      std::back_inserter(found));
            for (const planar::Entry& e : found) cand_[e.second].push_back(static_cast<int>(s));
        }
        tree_->request_tree.clear();
    }
    for (std::vector<int>& c : cand_) {
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
    }
}

DualCertificate OptimumSolver::coarse_duals(std::size_t k, int* cells_per_side,
                                            bool* refined) const {
    // Requests and servers counted in the cells of a g x g grid over the
    // bounding box; a transportation problem between the cell centres gives
    // potentials that carry the large-scale shape of the true duals. The
    // first grid (at most kDenseCells per side) has every pair of cells as
    // an arc; each finer grid, twice as fine up to cells of about cell_load
    // requests, only the pairs of nearby cells whose reduced cost under the
    // blended potentials of the grid before is small, so the grids cost
    // about linear time and keep the shape of the coarser ones.
    constexpr int kDenseCells = 40;
    constexpr int kMaxCells = 4096;
    const std::size_t n = servers_.size();
    const int g_final = std::clamp(
        static_cast<int>(std::lround(std::sqrt(double(k) / std::max(1, options_.cell_load)))), 1,
        options_.seed_levels ? kMaxCells : kDenseCells);
    struct Level {
        int g = 1;
        std::vector<int> left_of, right_of;  // cell -> transport node, -1 when empty
        std::vector<long long> u, v;         // potentials of the nodes
    };
    auto cell_index = [&](double x, double y, int g) {
        int ix[2];
        const double p[2] = {x, y};
        for (int c = 0; c < 2; ++c) {
            const double w = hi_[c] - lo_[c];
            const double f = w > 0.0 ? (p[c] - lo_[c]) / w : 0.0;
            ix[c] = std::clamp(static_cast<int>(f * g), 0, g - 1);
        }
        return ix[1] * g + ix[0];
    };
    auto centre = [&](int cell, int g) {
        const double fx = (cell % g + 0.5) / g, fy = (cell / g + 0.5) / g;
        return Point_np({lo_[0] + fx * (hi_[0] - lo_[0]), lo_[1] + fy * (hi_[1] - lo_[1])});
    };
    // The bilinear blend of a level's potentials at the four cell centres
    // around (x, y), or those of the cell `own` where one of them has no
    // points of its kind: the blend follows the slope of the true potentials
    // across a cell instead of a step at every cell border.
    auto blend = [&](double x, double y, const Level& L, bool request, int own) {
        const std::vector<int>& index_of = request ? L.left_of : L.right_of;
        const std::vector<long long>& value = request ? L.u : L.v;
        const int g = L.g;
        double f[2];
        int i0[2];
        const double p[2] = {x, y};
        for (int c = 0; c < 2; ++c) {
            const double w = hi_[c] - lo_[c];
            const double t = w > 0.0 ? (p[c] - lo_[c]) / w * g - 0.5 : 0.0;
            const double fl = std::floor(t);
            i0[c] = static_cast<int>(fl);
            f[c] = t - fl;
        }
        double sum = 0.0;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                const int cx = i0[0] + dx, cy = i0[1] + dy;
                const double weight = (dx ? f[0] : 1.0 - f[0]) * (dy ? f[1] : 1.0 - f[1]);
                if (weight == 0.0) continue;
                if (cx < 0 || cy < 0 || cx >= g || cy >= g || index_of[cy * g + cx] < 0)
                    return value[index_of[own]];
                sum += weight * static_cast<double>(value[index_of[cy * g + cx]]);
            }
        return std::llround(sum);
    };

    Level level;
    std::vector<int> req_count, srv_count, req_parent, srv_parent;
    // The dense grid has cells of about 16 requests (at most kDenseCells
    // per side).
    const int g_dense = std::min(
        g_final, std::clamp(static_cast<int>(std::lround(std::sqrt(double(k) / 16.0))), 1,
                            kDenseCells));
    for (int g = g_dense;;) {
        throw_if_cancelled();
        const int cells = g * g;
        req_count.assign(cells, 0);
        srv_count.assign(cells, 0);
        // Per cell, the coarser grid's cell of one of its points: a cell of
        // that grid with points of the same kind, whatever the two sizes.
        req_parent.assign(cells, -1);
        srv_parent.assign(cells, -1);
        for (std::size_t r = 0; r < k; ++r) {
            const int c = cell_index(rx_[r], ry_[r], g);
            ++req_count[c];
            if (req_parent[c] < 0) req_parent[c] = cell_index(rx_[r], ry_[r], level.g);
        }
        for (std::size_t s = 0; s < n; ++s) {
            const int c = cell_index(sx_[s], sy_[s], g);
            ++srv_count[c];
            if (srv_parent[c] < 0) srv_parent[c] = cell_index(sx_[s], sy_[s], level.g);
        }
        Level next;
        next.g = g;
        next.left_of.assign(cells, -1);
        next.right_of.assign(cells, -1);
        Transport t;
        std::vector<int> left_cell, right_cell;
        for (int c = 0; c < cells; ++c) {
            if (req_count[c] > 0) {
                next.left_of[c] = static_cast<int>(t.supply.size());
                t.supply.push_back(req_count[c]);
                left_cell.push_back(c);
            }
            if (srv_count[c] > 0) {
                next.right_of[c] = static_cast<int>(t.capacity.size());
                t.capacity.push_back(srv_count[c]);
                right_cell.push_back(c);
            }
        }
        if (level.u.empty()) {
            for (std::size_t i = 0; i < left_cell.size(); ++i) {
                const Point_np a = centre(left_cell[i], g);
                for (std::size_t j = 0; j < right_cell.size(); ++j) {
                    t.arc_left.push_back(static_cast<int>(i));
                    t.arc_right.push_back(static_cast<int>(j));
                    t.arc_cost.push_back(scale_.cost(centre(right_cell[j], g), a));
                }
            }
        } else {
            // Pairs of cells at most kReach cells apart: the 3 x 3 around a
            // cell always, the others when their reduced cost under the
            // coarser potentials is below one cell diagonal.
            constexpr int kReach = 3;
            const double cell_diagonal = std::hypot(hi_[0] - lo_[0], hi_[1] - lo_[1]) / g;
            const long long slack = std::llround(cell_diagonal * scale_.scale);
            std::vector<long long> right_potential(right_cell.size());
            for (std::size_t j = 0; j < right_cell.size(); ++j) {
                const Point_np b = centre(right_cell[j], g);
                right_potential[j] =
                    blend(b.coords[0], b.coords[1], level, false, srv_parent[right_cell[j]]);
            }
            for (std::size_t i = 0; i < left_cell.size(); ++i) {
                throw_if_cancelled();
                const Point_np a = centre(left_cell[i], g);
                const long long ua =
                    blend(a.coords[0], a.coords[1], level, true, req_parent[left_cell[i]]);
                const int ax = left_cell[i] % g, ay = left_cell[i] / g;
                for (int by = std::max(0, ay - kReach); by <= std::min(g - 1, ay + kReach); ++by)
                    for (int bx = std::max(0, ax - kReach); bx <= std::min(g - 1, ax + kReach);
                         ++bx) {
                        const int j = next.right_of[by * g + bx];
                        if (j < 0) continue;
                        const long long c = scale_.cost(centre(by * g + bx, g), a);
                        const bool near = std::abs(bx - ax) <= 1 && std::abs(by - ay) <= 1;
                        if (!near && Wide(c) - ua - right_potential[j] > slack) continue;
                        t.arc_left.push_back(static_cast<int>(i));
                        t.arc_right.push_back(j);
                        t.arc_cost.push_back(c);
                    }
            }
        }
        TransportSolution sol;
        // A sparse grid without a feasible flow keeps the coarser potentials.
        if (!solve_transport(t, sol)) break;
        next.u = std::move(sol.u);
        next.v = std::move(sol.v);
        level = std::move(next);
        if (g >= g_final) break;
        g = std::min(2 * g, g_final);
    }
    *cells_per_side = level.g;
    *refined = level.g > g_dense;

    DualCertificate d;
    d.request_potential.resize(k);
    d.server_potential.resize(n);
    for (std::size_t r = 0; r < k; ++r)
        d.request_potential[r] =
            blend(rx_[r], ry_[r], level, true, cell_index(rx_[r], ry_[r], level.g));
    for (std::size_t s = 0; s < n; ++s)
        d.server_potential[s] =
            blend(sx_[s], sy_[s], level, false, cell_index(sx_[s], sy_[s], level.g));
    return d;
}

std::size_t OptimumSolver::propose(std::vector<std::vector<int>>& cand,
                                   const DualCertificate& duals, long long threshold,
                                   std::size_t per_request, bool strict,
                                   std::size_t* violated_pairs, Wide* deficit) const {
    // Adds to the candidates of each of the first k requests up to
    // per_request servers of smallest reduced cost c - u - v below threshold
    // (>= 0), ties by server index; returns how many added pairs had a
    // negative reduced cost, and sets *violated_pairs to the number of
    // violated pairs outside the candidates, added or not. The potential
    // tree reports every server below the threshold, so a round that adds no
    // violated pair proves the duals feasible on every pair.
    const std::vector<long long>& u = duals.request_potential;
    Index& index = *tree_;
    index.potentials.set_potentials(duals.server_potential);
    const std::size_t k = cand.size();
    // Requests in batches, in parallel within a batch; each request's
    // additions depend on its own candidates only, so the result is the
    // same whatever the thread count.
    const int threads = threads_;
    if (index.mark.size() < static_cast<std::size_t>(threads)) index.mark.resize(threads);
    for (std::vector<int>& mark : index.mark) mark.assign(servers_.size(), -1);
    BatchSizer batch;
    std::size_t violations = 0, all_violated = 0;
    bool candidate_violated = false;
    // Sum over the requests of their most negative reduced cost (0 when
    // none is negative): lowering each u by it makes the duals feasible on
    // every pair. Summed per batch in request order, so it does not depend
    // on the thread count.
    std::vector<long long> lowest;
    Wide lowered = 0;
    for (std::size_t first = 0, last = 0; first < k; first = last) {
        throw_if_cancelled();
        batch.start();
        last = std::min(k, first + batch.size());
        const long long count = static_cast<long long>(last - first);
        lowest.resize(last - first);
#pragma omp parallel num_threads(threads) if (threads > 1) \
    reduction(+ : violations, all_violated) reduction(|| : candidate_violated)
        {
            // mark[s] == r: s is a candidate of r already
            std::vector<int>& mark = index.mark[static_cast<std::size_t>(omp_get_thread_num())];
            std::vector<std::pair<long long, int>> near;
#pragma omp for schedule(dynamic, 8)
            for (long long i = 0; i < count; ++i) {
                const std::size_t r = first + static_cast<std::size_t>(i);
                std::vector<int>& c = cand[r];
                for (int s : c) mark[s] = static_cast<int>(r);
                near.clear();
                long long& low = lowest[static_cast<std::size_t>(i)];
                low = 0;
                index.potentials.visit_below(
                    requests_[r].coords[0], requests_[r].coords[1], u[r], threshold,
                    scale_.scale, [&](int s, long long, long long reduced) {
                        low = std::min(low, reduced);
                        if (mark[s] == static_cast<int>(r)) {
                            if (strict && reduced < 0) candidate_violated = true;
                            return;
                        }
                        near.emplace_back(reduced, s);
                        if (reduced < 0) ++all_violated;
                    });
                if (near.size() > per_request) {
                    std::nth_element(near.begin(),
                                     near.begin() + static_cast<std::ptrdiff_t>(per_request),
                                     near.end());
                    near.resize(per_request);
                }
                for (const auto& p : near) {
                    c.push_back(p.second);
                    if (p.first < 0) ++violations;
                }
            }
        }
        if (candidate_violated)
            throw std::logic_error("optimum: a candidate pair violates the duals");
        for (long long i = 0; i < count; ++i) lowered += lowest[static_cast<std::size_t>(i)];
        batch.done();
    }
    if (deficit != nullptr) *deficit = lowered;
    if (violated_pairs != nullptr) *violated_pairs = all_violated;
    return violations;
}

namespace {

// Exact repair of an optimal flow after candidate arcs were added: the
// network of the candidates (request -> server, cost c; server -> sink,
// capacity 1) with node potentials phi such that every residual arc has
// reduced cost c + phi(tail) - phi(head) >= 0. A request with a new arc of
// negative reduced cost gives up its server and raises its potential; then
// each such request is routed along a shortest residual path (Dijkstra on
// reduced costs) to a server left without a request, and the potentials of
// the scanned nodes are lowered by their distance short of the path's.
// Every step keeps all residual reduced costs >= 0, so the result is again
// optimal on the candidate graph. Requests that start without a server
// (server_of -1) are routed the same way; the sink then takes their unit.
class FlowRepair {
public:
    FlowRepair(const std::vector<double>& sx, const std::vector<double>& sy,
               const std::vector<double>& rx, const std::vector<double>& ry, double scale,
               const std::vector<std::vector<int>>& cand, const std::vector<int>& server_of,
               const DualCertificate& duals)
        : sx_(sx), sy_(sy), rx_(rx), ry_(ry), scale_(scale), cand_(cand),
          k_(server_of.size()), n_(sx.size()), partner_(server_of), owner_(sx.size(), -1),
          used_(sx.size(), 0), phi_r_(k_), phi_s_(duals.server_potential),
          dist_(k_ + n_ + 1, 0), pred_(k_ + n_ + 1, -1), seen_(k_ + n_ + 1, 0),
          done_(k_ + n_ + 1, 0) {
        // phi(sink) = 0, phi(r) = -u, phi(s) = v: pair arcs have reduced cost
        // c - u - v, used servers v <= 0 = phi(sink), free ones v = 0.
        for (std::size_t r = 0; r < k_; ++r) {
            phi_r_[r] = -duals.request_potential[r];
            if (partner_[r] < 0) continue;
            owner_[partner_[r]] = static_cast<int>(r);
            used_[partner_[r]] = 1;
            ++used_count_;
        }
        track_sink_ = k_ < n_;
        if (k_ == n_ && used_count_ == 0) {
            // Nothing is matched yet and every server will be: each one
            // owes the sink its unit, so any free server ends a path,
            // whatever its potential.
            std::fill(used_.begin(), used_.end(), 1);
            used_count_ = n_;
        }
        if (track_sink_)
            for (std::size_t s = 0; s < n_; ++s)
                if (used_[s]) by_potential_.insert({phi_s_[s], static_cast<int>(s)});
    }

    // Restores optimality after new candidates; returns how many requests
    // were rerouted.
    std::size_t run() {
        std::vector<int> excess;
        for (std::size_t r = 0; r < k_; ++r) {
            long long need = phi_r_[r];
            bool violated = false;
            for (int s : cand_[r]) {
                const long long c = cost(r, s);
                // c + phi(r) - phi(s) >= 0 needs phi(r) >= phi(s) - c.
                const long long low = checked(Wide(phi_s_[s]) - c);
                if (low > phi_r_[r]) violated = true;
                need = std::max(need, low);
            }
            if (!violated && partner_[r] >= 0) continue;
            const int s0 = partner_[r];
            partner_[r] = -1;
            if (s0 >= 0) owner_[s0] = -1;  // still used: a server owing its sink a unit
            phi_r_[r] = need;  // r has no incoming residual arc now
            excess.push_back(static_cast<int>(r));
        }
        for (int r : excess) route(r);
        return excess.size();
    }

    // Optimal duals of the repaired flow, in the form the certificate checks.
    void result(std::vector<int>& server_of, DualCertificate& duals) const {
        server_of = partner_;
        duals.request_potential.resize(k_);
        duals.server_potential.resize(n_);
        for (std::size_t r = 0; r < k_; ++r)
            duals.request_potential[r] = checked(-Wide(phi_r_[r]) + phi_t_);
        for (std::size_t s = 0; s < n_; ++s)
            duals.server_potential[s] = used_[s] ? checked(Wide(phi_s_[s]) - phi_t_) : 0;
        if (k_ == n_ && n_ > 0) {
            const long long top = *std::max_element(duals.server_potential.begin(),
                                                    duals.server_potential.end());
            for (long long& x : duals.server_potential) x = checked(Wide(x) - top);
            for (long long& x : duals.request_potential) x = checked(Wide(x) + top);
        }
    }

private:
    static long long checked(Wide x) {
        if (x > (Wide(1) << 62) || x < -(Wide(1) << 62))
            throw std::logic_error("optimum: node potentials out of range");
        return static_cast<long long>(x);
    }

    long long cost(std::size_t r, int s) const {
        return planar::rounded_cost(sx_[s], sy_[s], rx_[r], ry_[r], scale_);
    }

    long long& phi(int node) {
        if (node < static_cast<int>(k_)) return phi_r_[node];
        if (node < static_cast<int>(k_ + n_)) return phi_s_[node - k_];
        return phi_t_;
    }

    void relax(int node, Wide d, int from) {
        if (d > (Wide(1) << 62)) throw std::logic_error("optimum: path length out of range");
        const long long dl = static_cast<long long>(d);
        if (seen_[node] == stamp_ && dl >= dist_[node]) return;
        seen_[node] = stamp_;
        dist_[node] = dl;
        pred_[node] = from;
        heap_.push({dl, node});
    }

    void set_server_potential(int s, long long value) {
        if (track_sink_ && used_[s]) {
            by_potential_.erase({phi_s_[s], s});
            by_potential_.insert({value, s});
        }
        phi_s_[s] = value;
    }

    void set_used(int s, bool used) {
        if (track_sink_) {
            if (used)
                by_potential_.insert({phi_s_[s], s});
            else
                by_potential_.erase({phi_s_[s], s});
        }
        used_[s] = used;
    }

    void route(int r0) {
        const int k = static_cast<int>(k_), n = static_cast<int>(n_);
        const int sink = k + n, cursor = k + n + 1;
        ++stamp_;
        heap_ = {};
        scanned_.clear();
        relax(r0, 0, -1);
        int target = -1;
        long long reach = 0;
        // Arcs out of the sink go to every used server, cheapest (largest
        // potential) first; they are offered one at a time.
        auto next = by_potential_.end();
        long long sink_dist = 0;
        while (!heap_.empty()) {
            const auto [d, x] = heap_.top();
            heap_.pop();
            if (x == cursor) {
                const int s = next->second;
                ++next;
                relax(k + s, Wide(sink_dist) + phi_t_ - phi_s_[s], sink);
                if (next != by_potential_.end())
                    heap_.push({checked(Wide(sink_dist) + phi_t_ - next->first), cursor});
                continue;
            }
            if (done_[x] == stamp_ || d != dist_[x]) continue;
            done_[x] = stamp_;
            scanned_.push_back(x);
            if (x < k) {
                for (int s : cand_[x])
                    relax(k + s, Wide(d) + cost(x, s) + phi_r_[x] - phi_s_[s], x);
            } else if (x < sink) {
                const int s = x - k;
                if (used_[s] && owner_[s] == -1) {
                    target = x;
                    reach = d;
                    break;
                }
                if (owner_[s] != -1) {
                    const int r = owner_[s];
                    relax(r, Wide(d) - cost(r, s) + phi_s_[s] - phi_r_[r], x);
                }
                if (!used_[s]) relax(sink, Wide(d) + phi_s_[s] - phi_t_, x);
            } else {
                if (used_count_ < k_) {  // the sink still takes a unit
                    target = x;
                    reach = d;
                    break;
                }
                sink_dist = d;
                next = by_potential_.begin();
                if (next != by_potential_.end())
                    heap_.push({checked(Wide(d) + phi_t_ - next->first), cursor});
            }
        }
        if (target < 0) throw std::logic_error("optimum: a request has no augmenting path");
        // phi -= (reach - dist) on the scanned nodes keeps every reduced cost
        // >= 0 and makes the path tight.
        for (int x : scanned_) {
            const long long lowered = checked(Wide(phi(x)) - (Wide(reach) - dist_[x]));
            if (x >= k && x < sink)
                set_server_potential(x - k, lowered);
            else
                phi(x) = lowered;
        }
        for (int x = target; x != r0;) {
            const int p = pred_[x];
            if (p < k) {  // request p takes server x - k
                partner_[p] = x - k;
                owner_[x - k] = p;
            } else if (p < sink && x < k) {  // x leaves server p - k
                if (owner_[p - k] == x) owner_[p - k] = -1;
            } else if (p < sink) {  // server p - k starts feeding the sink
                set_used(p - k, true);
                ++used_count_;
            } else {  // server x - k stops feeding the sink
                set_used(x - k, false);
                --used_count_;
            }
            x = p;
        }
    }

    const std::vector<double>& sx_;
    const std::vector<double>& sy_;
    const std::vector<double>& rx_;
    const std::vector<double>& ry_;
    const double scale_;
    const std::vector<std::vector<int>>& cand_;
    const std::size_t k_, n_;
    std::vector<int> partner_, owner_;
    std::vector<char> used_;
    std::vector<long long> phi_r_, phi_s_;
    long long phi_t_ = 0;
    std::size_t used_count_ = 0;  // servers feeding the sink
    bool track_sink_ = false;
    std::set<std::pair<long long, int>, std::greater<>> by_potential_;  // used servers
    std::vector<long long> dist_;
    std::vector<int> pred_;
    std::vector<unsigned> seen_, done_;
    unsigned stamp_ = 0;
    std::priority_queue<std::pair<long long, int>, std::vector<std::pair<long long, int>>,
                        std::greater<>>
        heap_;
    std::vector<int> scanned_;
};

// Scans are cut into blocks of kBlock servers; a block's minimum lets the
// selection of the smallest values skip it whole.
constexpr std::size_t kBlock = 16;

// val[s] = |s - (x, y)| + price[s] for s in [begin, end), and block_min[i]
// the smallest of val[begin + i kBlock, begin + (i + 1) kBlock). The AVX2
// clone and the default one compute the same doubles (no contraction).
LX_AVX2_CLONES
void value_scan(const double* __restrict sx, const double* __restrict sy,
                const double* __restrict price, double* __restrict val,
                double* __restrict block_min, std::size_t begin, std::size_t end, double x,
                double y) {
    for (std::size_t b = begin; b < end; b += kBlock) {
        const std::size_t e = std::min(end, b + kBlock);
        double m = INFINITY;
#pragma omp simd reduction(min : m)
        for (std::size_t s = b; s < e; ++s) {
            const double dx = sx[s] - x, dy = sy[s] - y;
            const double v = std::sqrt(dx * dx + dy * dy) + price[s];
            val[s] = v;
            m = v < m ? v : m;
        }
        block_min[(b - begin) / kBlock] = m;
    }
}

// The servers of smallest value d + price for one request at its last full
// scan, and a floor under the value of every other server: prices never
// fall, so that floor stays valid until the request scans again.
struct BidList {
    static constexpr int kSize = 16;
    int server[kSize];
    double distance[kSize];
    int size = 0;
    double floor = INFINITY;
};

// The kSize + 1 smallest (value, server) pairs of val[begin, end), in
// increasing order (values tied by server index); returns how many (fewer
// when the range is shorter). Only blocks whose minimum is at most the
// (kSize + 1)-th smallest block minimum are read: kSize + 1 blocks hold a
// value at most that large, so every one of the smallest values lies in
// such a block, and reading them in index order keeps the ties as a full
// scan would.
int smallest_values(const double* val, const double* block_min, std::size_t begin,
                    std::size_t end, double (&best_val)[BidList::kSize + 1],
                    int (&best_srv)[BidList::kSize + 1]) {
    constexpr int K = BidList::kSize;
    const std::size_t blocks = (end - begin + kBlock - 1) / kBlock;
    double cut[K + 1];
    int cuts = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        const double v = block_min[i];
        if (cuts == K + 1 && !(v < cut[K])) continue;
        int j = cuts < K + 1 ? cuts++ : K;
        while (j > 0 && cut[j - 1] > v) {
            cut[j] = cut[j - 1];
            --j;
        }
        cut[j] = v;
    }
    const double limit = cuts == K + 1 ? cut[K] : INFINITY;
    int count = 0;
    double cutoff = INFINITY;  // the (K+1)-th smallest so far once full
    for (std::size_t i = 0; i < blocks; ++i) {
        if (!(block_min[i] <= limit) || !(block_min[i] < cutoff)) continue;
        const std::size_t b = begin + i * kBlock, e = std::min(end, b + kBlock);
        for (std::size_t s = b; s < e; ++s) {
            const double v = val[s];
            if (!(v < cutoff)) continue;
            int j = count < K + 1 ? count++ : K;
            while (j > 0 && best_val[j - 1] > v) {
                best_val[j] = best_val[j - 1];
                best_srv[j] = best_srv[j - 1];
                --j;
            }
            best_val[j] = v;
            best_srv[j] = static_cast<int>(s);
            if (count == K + 1) cutoff = best_val[K];
        }
    }
    return count;
}

// Full scans of all servers for one request at a time, split into fixed
// blocks whose partial results are merged in block order: the lists are
// the same whatever the number of threads.
class ServerScan {
public:
    ServerScan(const std::vector<double>& sx, const std::vector<double>& sy, int threads)
        : sx_(sx), sy_(sy), val_(sx.size()), block_min_(sx.size() / kBlock + 64),
          threads_(std::max(1, threads)) {
        const std::size_t n = sx.size();
        blocks_ = threads_ > 1 ? std::max<std::size_t>(1, std::min<std::size_t>(64, n / kMinBlock))
                               : 1;
        part_val_.resize(blocks_);
        part_srv_.resize(blocks_);
        part_count_.resize(blocks_);
    }

    // Refills `list` for the request at (x, y) under `price`.
    void refill(double x, double y, const std::vector<double>& price, BidList& list) {
        const std::size_t n = sx_.size();
        constexpr int K = BidList::kSize;
        double best_val[K + 1];
        int best_srv[K + 1];
        int count = 0;
        if (blocks_ == 1) {
            value_scan(sx_.data(), sy_.data(), price.data(), val_.data(), block_min_.data(), 0, n,
                       x, y);
            count = smallest_values(val_.data(), block_min_.data(), 0, n, best_val, best_srv);
        } else {
            const std::size_t blocks = blocks_;
#pragma omp parallel for num_threads(threads_) schedule(static)
            for (std::size_t b = 0; b < blocks; ++b) {
                // Parts start at multiples of kBlock, so part b's block
                // minima start at block_min_[begin / kBlock].
                const std::size_t begin = (n / kBlock) * b / blocks * kBlock;
                const std::size_t end = b + 1 == blocks ? n : (n / kBlock) * (b + 1) / blocks * kBlock;
                double* bmin = block_min_.data() + begin / kBlock;
                value_scan(sx_.data(), sy_.data(), price.data(), val_.data(), bmin, begin, end, x,
                           y);
                part_count_[b] = smallest_values(val_.data(), bmin, begin, end, part_val_[b].v,
                                                 part_srv_[b].v);
            }
            // Merge in block order; a value tied with a kept one is kept only
            // when its server index is smaller, which is what a single scan
            // of increasing indices keeps.
            for (std::size_t b = 0; b < blocks; ++b)
                for (int j = 0; j < part_count_[b]; ++j) {
                    const double v = part_val_[b].v[j];
                    const int srv = part_srv_[b].v[j];
                    if (count == K + 1 && !(v < best_val[K])) break;
                    int i = count < K + 1 ? count++ : K;
                    while (i > 0 && (best_val[i - 1] > v ||
                                     (best_val[i - 1] == v && best_srv[i - 1] > srv))) {
                        best_val[i] = best_val[i - 1];
                        best_srv[i] = best_srv[i - 1];
                        --i;
                    }
                    best_val[i] = v;
                    best_srv[i] = srv;
                }
        }
        list.size = std::min(count, K);
        for (int i = 0; i < list.size; ++i) {
            const int s = best_srv[i];
            const double dx = sx_[s] - x, dy = sy_[s] - y;
            list.server[i] = s;
            list.distance[i] = std::sqrt(dx * dx + dy * dy);
        }
        list.floor = count == K + 1 ? best_val[K] : INFINITY;
    }

private:
    static constexpr std::size_t kMinBlock = 8192;  // servers per block, at least
    struct Values {
        double v[BidList::kSize + 1];
    };
    struct Servers {
        int v[BidList::kSize + 1];
    };
    const std::vector<double>& sx_;
    const std::vector<double>& sy_;
    std::vector<double> val_, block_min_;
    int threads_;
    std::size_t blocks_ = 1;
    std::vector<Values> part_val_;
    std::vector<Servers> part_srv_;
    std::vector<int> part_count_;
};

// The best and second-best value d + price over a list (second INFINITY for
// a single entry), and the best entry's server.
void list_best(const BidList& list, const std::vector<double>& price, double& best,
               double& second, int& server) {
    best = second = INFINITY;
    server = -1;
    for (int i = 0; i < list.size; ++i) {
        const double v = list.distance[i] + price[list.server[i]];
        if (v < best) {
            second = best;
            best = v;
            server = list.server[i];
        } else if (v < second) {
            second = v;
        }
    }
}

struct AuctionResult {
    std::vector<double> price;  // per server, >= 0, in distance units
    std::vector<int> partner;   // server of each request
    long long bids = 0;
    long long scans = 0;  // bids that scanned every server
    int phases = 0;
};

// Prices and matching an auction may start from: prices >= 0 and, per
// request, a server or -1.
struct AuctionStart {
    std::vector<double> price;
    std::vector<int> partner;
};

// Forward auction of k requests over all n >= k servers (Gauss-Seidel),
// epsilon divided by 5 per phase down to eps_final, the assignment cleared
// and the prices kept between phases. Without a start, prices start at 0
// and epsilon at eps_start. With one, the auction starts from its prices;
// the first epsilon is the 90th percentile of the requests' distance from
// their best (at most eps_start), and a request within that distance keeps
// its starting server in the first phase.
// A bid reads the request's BidList; only when the list's best value has
// risen above the list's floor does it scan every server again, so most
// late bids cost kSize distance reads instead of n. A bid's second-best
// value is the smaller of the list's second and its floor, a lower bound of
// the true second: the bid may raise the price less than a full scan would,
// never more, so each request still ends within eps of its best. On return
// every request r holds a server within eps_final of its best:
// |r - s_r| + p[s_r] <= min_s (|r - s| + p[s]) + eps_final.
// Deterministic: the same points give the same prices on every machine and
// with any number of threads.
AuctionResult auction(const std::vector<double>& sx, const std::vector<double>& sy,
                      const std::vector<double>& rx, const std::vector<double>& ry,
                      std::size_t k, double eps_start, double eps_final, int threads,
                      const AuctionStart* start,
                      const std::function<void(const std::string&)>& progress) {
    const std::size_t n = sx.size();
    AuctionResult a;
    a.price = start != nullptr ? start->price : std::vector<double>(n, 0.0);
    a.partner.assign(k, -1);
    std::vector<int> owner(n, -1), todo;
    std::vector<BidList> lists(k);
    ServerScan scan(sx, sy, threads);
    double eps = std::max(eps_start, eps_final);
    std::vector<double> slack;
    if (start != nullptr) {
        slack.resize(k);
        for (std::size_t r = 0; r < k; ++r) {
            throw_if_cancelled();
            scan.refill(rx[r], ry[r], a.price, lists[r]);
            ++a.scans;
            const int s = start->partner[r];
            double best = 0.0, second = 0.0;
            int top = -1;
            list_best(lists[r], a.price, best, second, top);
            if (s < 0) {
                slack[r] = INFINITY;
                continue;
            }
            const double dx = sx[s] - rx[r], dy = sy[s] - ry[r];
            slack[r] = std::sqrt(dx * dx + dy * dy) + a.price[s] - best;
        }
        std::vector<double> sorted = slack;
        const std::size_t q = std::min(k - 1, k * 9 / 10);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(q),
                         sorted.end());
        eps = std::max(std::min(sorted[q], eps), eps_final);
    }
    for (bool first_phase = true;; first_phase = false) {
        std::fill(owner.begin(), owner.end(), -1);
        std::fill(a.partner.begin(), a.partner.end(), -1);
        todo.clear();
        for (std::size_t r = k; r-- > 0;) {
            if (first_phase && start != nullptr) {
                const int s = start->partner[r];
                if (s >= 0 && owner[s] < 0 && slack[r] <= eps) {
                    owner[s] = static_cast<int>(r);
                    a.partner[r] = s;
                    continue;
                }
            }
            todo.push_back(static_cast<int>(r));
        }
        const long long phase_bids = a.bids;
        while (!todo.empty()) {
            throw_if_cancelled();
            const int r = todo.back();
            todo.pop_back();
            BidList& list = lists[r];
            double best = INFINITY, second = INFINITY;
            int s = -1;
            list_best(list, a.price, best, second, s);
            if (!(list.size > 0 && best <= list.floor)) {
                scan.refill(rx[r], ry[r], a.price, list);
                ++a.scans;
                list_best(list, a.price, best, second, s);
            }
            second = std::min(second, list.floor);
            if (!(second < INFINITY)) second = best;  // a single server
            ++a.bids;
            a.price[s] += (second - best) + eps;
            if (owner[s] >= 0) {
                a.partner[owner[s]] = -1;
                todo.push_back(owner[s]);
            }
            owner[s] = r;
            a.partner[r] = s;
            if (progress && (a.bids & 0xffff) == 0) {
                char e[32];
                std::snprintf(e, sizeof e, "%.3g", eps);
                progress("auction phase " + std::to_string(a.phases + 1) + ", epsilon " + e +
                         ": " + std::to_string(todo.size()) +
                         " requests bidding, " + std::to_string(a.bids - phase_bids) +
                         " bids this phase");
            }
        }
        ++a.phases;
        if (eps <= eps_final) break;
        eps = std::max(eps / 5.0, eps_final);
    }
    return a;
}

}  // namespace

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
        a = auction(sx_, sy_, rx_, ry_, k, diagonal / 4.0, eps, threads_, &start,
                    options_.progress);
    } else {
        a = auction(sx_, sy_, rx_, ry_, k, diagonal / 4.0, eps, threads_, nullptr,
                    options_.progress);
    }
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
    propose(cand, seed, reach, static_cast<std::size_t>(std::max(1, options_.seed_pairs)),
            false);
    for (std::size_t r = 0; r < k; ++r) {
        std::vector<int>& c = cand[r];
        if (std::find(c.begin(), c.end(), a.partner[r]) == c.end()) c.push_back(a.partner[r]);
    }
    FlowRepair repair(sx_, sy_, rx_, ry_, scale_.scale, cand, a.partner, seed);
    repair.run();
    repair.result(out.server_of, out.duals);
    out.auction_bids = a.bids;
    out.auction_scans = a.scans;
    ++out.rounds;
    return true;
}

namespace {

// Indices 0..count-1 sorted along a Z-order curve over the box [lo, hi]
// (coordinates quantised to 16 bits), ties by index. Numbering the network's
// nodes this way keeps the simplex's pivots local: on clustered points the
// first solve runs about three times faster than in input order.
std::vector<int> z_order(const std::vector<double>& x, const std::vector<double>& y,
                         std::size_t count, const double lo[2], const double hi[2]) {
    auto quantise = [](double v, double l, double h) {
        const double f = h > l ? (v - l) / (h - l) : 0.0;
        return static_cast<std::uint32_t>(std::clamp(f, 0.0, 1.0) * 65535.0);
    };
    std::vector<std::uint64_t> key(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t a = quantise(x[i], lo[0], hi[0]), b = quantise(y[i], lo[1], hi[1]);
        std::uint64_t m = 0;
        for (int bit = 0; bit < 16; ++bit)
            m |= (std::uint64_t((a >> bit) & 1u) << (2 * bit)) |
                 (std::uint64_t((b >> bit) & 1u) << (2 * bit + 1));
        key[i] = m;
    }
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
    return order;
}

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
    DualCertificate seed;  // coarse duals, when there are any
    bool refined = false;  // they come from a grid finer than the first
    if (options_.seed_pairs > 0) {
        int cells_per_side = 1;
        seed = coarse_duals(k, &cells_per_side, &refined);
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
        propose(cand, seed, reach, static_cast<std::size_t>(std::max(1, pairs)), false);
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
        const std::vector<int> request_order = z_order(rx_, ry_, k, lo_, hi_);
        const std::vector<int> server_order = z_order(sx_, sy_, n, lo_, hi_);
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
    if (options_.progress) options_.progress("solving the candidate graph");
    if (options_.warm_first_solve && k == n && refined) {
        // Shortest paths from the coarse duals: the same optimum of the
        // candidate network as a solve from scratch. Only from the duals of
        // a finer grid: from the first grid's alone (clustered points) the
        // late paths grow long and the network simplex is faster.
        FlowRepair repair(sx_, sy_, rx_, ry_, scale_.scale, cand, out.server_of, seed);
        repair.run();
        repair.result(out.server_of, out.duals);
        ++out.rounds;
    } else {
        solve_from_scratch();
    }
    std::size_t per_request = static_cast<std::size_t>(std::max(1, options_.pricing_pairs));
    std::size_t last_violations = std::numeric_limits<std::size_t>::max();
    bool restarted = false;
    for (;;) {
        throw_if_cancelled();
        std::size_t violated_pairs = 0;
        Wide deficit = 0;
        const std::size_t violations =
            propose(cand, out.duals, near_slack, per_request, true, &violated_pairs, &deficit);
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
            (options_.dense_fraction < 0.0 ||
             (violations > 0 && static_cast<double>(violated_pairs) >
                                    options_.dense_fraction * static_cast<double>(k) *
                                        static_cast<double>(n)));
        if (restart) {
            restarted = true;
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
        if (static_cast<double>(violations) > options_.resolve_pairs * static_cast<double>(k)) {
            solve_from_scratch();
        } else {
            FlowRepair repair(sx_, sy_, rx_, ry_, scale_.scale, cand, out.server_of, out.duals);
            repair.run();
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
        const std::string defect = certificate_defect(servers_, requests_, k, scale_,
                                                      out.server_of, out.duals,
                                                      &tree_->potentials, threads_);
        if (!defect.empty()) throw std::logic_error("optimum: certificate rejected: " + defect);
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
