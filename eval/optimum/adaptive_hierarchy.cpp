#include "eval/optimum/adaptive_hierarchy.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "eval/optimum/transport.h"
#include "eval/potential_tree.h"
#include "geometry/cancel.h"

namespace optimum {

namespace {

// A node of the kd-tree: the region it covers (the regions of one depth
// tile the bounding box) and its points order[begin, end).
struct Node {
    double lo[2] = {0.0, 0.0}, hi[2] = {0.0, 0.0};
    int begin = 0, end = 0;
    int child[2] = {-1, -1};
    int depth = 0;
    bool leaf() const { return child[0] < 0; }
};

struct Tree {
    std::vector<Node> nodes;  // breadth first, the root at 0
    std::vector<int> order;   // point ids: servers 0..n-1, then requests n..n+k-1
    int max_depth = 0;
};

// The cells of a level at `depth`: the nodes of that depth and the leaves
// above it.
bool is_cell(const Node& nd, int depth) {
    return nd.depth == depth || (nd.leaf() && nd.depth < depth);
}

bool touches(const Node& a, const Node& b) {
    return a.lo[0] <= b.hi[0] && b.lo[0] <= a.hi[0] && a.lo[1] <= b.hi[1] && b.lo[1] <= a.hi[1];
}

// Splits at the median along the wider side of the points' bounding box
// (ties broken by point id, so tied coordinates, even a node whose points
// all coincide, still halve a node) until a node holds at most leaf_points
// points: no leaf is larger, whatever the input repeats.
Tree build_tree(const FlatPoints& pts, std::size_t k, int leaf_points) {
    const std::size_t n = pts.sx.size();
    Tree tr;
    tr.order.resize(n + k);
    std::iota(tr.order.begin(), tr.order.end(), 0);
    auto coord = [&](int id, int axis) {
        const std::size_t i = static_cast<std::size_t>(id);
        if (i < n) return axis ? pts.sy[i] : pts.sx[i];
        return axis ? pts.ry[i - n] : pts.rx[i - n];
    };
    Node root;
    for (int c = 0; c < 2; ++c) {
        root.lo[c] = pts.lo[c];
        root.hi[c] = pts.hi[c];
    }
    root.end = static_cast<int>(n + k);
    tr.nodes.push_back(root);
    for (std::size_t i = 0; i < tr.nodes.size(); ++i) {
        if (i % 1024 == 0) throw_if_cancelled();
        const Node nd = tr.nodes[i];
        tr.max_depth = std::max(tr.max_depth, nd.depth);
        if (nd.end - nd.begin <= leaf_points) continue;
        double plo[2] = {std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity()};
        double phi[2] = {-plo[0], -plo[1]};
        for (int p = nd.begin; p < nd.end; ++p)
            for (int c = 0; c < 2; ++c) {
                const double x = coord(tr.order[p], c);
                plo[c] = std::min(plo[c], x);
                phi[c] = std::max(phi[c], x);
            }
        const int axis = phi[0] - plo[0] >= phi[1] - plo[1] ? 0 : 1;
        const int mid = nd.begin + (nd.end - nd.begin) / 2;
        std::nth_element(tr.order.begin() + nd.begin, tr.order.begin() + mid,
                         tr.order.begin() + nd.end, [&](int a, int b) {
                             const double ca = coord(a, axis), cb = coord(b, axis);
                             return ca < cb || (ca == cb && a < b);
                         });
        const double split = coord(tr.order[mid], axis);
        Node lower = nd, upper = nd;
        lower.end = mid;
        upper.begin = mid;
        lower.hi[axis] = split;
        upper.lo[axis] = split;
        lower.depth = upper.depth = nd.depth + 1;
        tr.nodes[i].child[0] = static_cast<int>(tr.nodes.size());
        tr.nodes.push_back(lower);
        tr.nodes[i].child[1] = static_cast<int>(tr.nodes.size());
        tr.nodes.push_back(upper);
    }
    return tr;
}

// A level: its cells, their masses and centroids, its transport and its solution.
struct Level {
    int depth = 0;
    std::vector<int> cell;                   // node of each cell, depth first
    std::vector<int> cell_of_node;           // node -> cell, -1 for the other nodes
    std::vector<int> left_of, right_of;      // cell -> transport node, -1 without requests / servers
    std::vector<int> left_cell, right_cell;  // transport node -> cell
    std::vector<double> rx, ry;              // request centroid of each left node
    std::vector<double> sx, sy;              // server centroid of each right node
    Transport t;
    TransportSolution sol;
};

Level make_level(const Tree& tr, const FlatPoints& pts, int depth) {
    const std::size_t n = pts.sx.size();
    Level L;
    L.depth = depth;
    std::vector<int> stack = {0};
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        const Node& nd = tr.nodes[v];
        if (is_cell(nd, depth)) {
            L.cell.push_back(v);
            continue;
        }
        stack.push_back(nd.child[1]);
        stack.push_back(nd.child[0]);
    }
    L.cell_of_node.assign(tr.nodes.size(), -1);
    L.left_of.assign(L.cell.size(), -1);
    L.right_of.assign(L.cell.size(), -1);
    for (std::size_t c = 0; c < L.cell.size(); ++c) {
        if (c % 4096 == 0) throw_if_cancelled();
        const Node& nd = tr.nodes[L.cell[c]];
        L.cell_of_node[L.cell[c]] = static_cast<int>(c);
        int requests = 0, servers = 0;
        double rsx = 0.0, rsy = 0.0, ssx = 0.0, ssy = 0.0;
        for (int p = nd.begin; p < nd.end; ++p) {
            const std::size_t id = static_cast<std::size_t>(tr.order[p]);
            if (id < n) {
                ++servers;
                ssx += pts.sx[id];
                ssy += pts.sy[id];
            } else {
                ++requests;
                rsx += pts.rx[id - n];
                rsy += pts.ry[id - n];
            }
        }
        if (requests > 0) {
            L.left_of[c] = static_cast<int>(L.left_cell.size());
            L.left_cell.push_back(static_cast<int>(c));
            L.t.supply.push_back(requests);
            L.rx.push_back(rsx / requests);
            L.ry.push_back(rsy / requests);
        }
        if (servers > 0) {
            L.right_of[c] = static_cast<int>(L.right_cell.size());
            L.right_cell.push_back(static_cast<int>(c));
            L.t.capacity.push_back(servers);
            L.sx.push_back(ssx / servers);
            L.sy.push_back(ssy / servers);
        }
    }
    return L;
}

// The cells of `fine` inside each cell of `coarse` (a cell of a deeper
// level lies within exactly one cell of a shallower one), as offsets into
// one list.
void children_of(const Tree& tr, const Level& coarse, const Level& fine,
                 std::vector<int>& begin, std::vector<int>& list) {
    begin.assign(coarse.cell.size() + 1, 0);
    list.clear();
    std::vector<int> stack;
    for (std::size_t c = 0; c < coarse.cell.size(); ++c) {
        if (c % 4096 == 0) throw_if_cancelled();
        begin[c] = static_cast<int>(list.size());
        stack.assign(1, coarse.cell[c]);
        while (!stack.empty()) {
            const int v = stack.back();
            stack.pop_back();
            if (fine.cell_of_node[v] >= 0) {
                list.push_back(fine.cell_of_node[v]);
                continue;
            }
            stack.push_back(tr.nodes[v].child[1]);
            stack.push_back(tr.nodes[v].child[0]);
        }
    }
    begin[coarse.cell.size()] = static_cast<int>(list.size());
}

// More server cells than this touching one cell means a region shared by
// many cells (coincident points), not a neighbourhood.
constexpr std::size_t kMaxTouching = 64;

// The server nodes of `fine` whose cells' regions touch (share a point
// with) the region of `node`, itself included.
void touching_servers(const Tree& tr, const Level& fine, int node, std::vector<int>& out) {
    out.clear();
    const Node& q = tr.nodes[node];
    std::vector<int> stack = {0};
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        const Node& nd = tr.nodes[v];
        if (!touches(nd, q)) continue;
        const int c = fine.cell_of_node[v];
        if (c >= 0) {
            if (fine.right_of[c] >= 0) out.push_back(fine.right_of[c]);
            continue;
        }
        stack.push_back(nd.child[1]);
        stack.push_back(nd.child[0]);
    }
}

// Sets the arcs of `fine` from the support of `coarse`: every pair of a
// request child and a server child of a pair that carries coarse flow,
// and with shielding every server cell touching such a partner.
void refine_pairs(const Tree& tr, const Level& coarse, Level& fine, bool shielding,
                  const CostScale& scale) {
    std::vector<int> begin, list;
    children_of(tr, coarse, fine, begin, list);
    const long long right_count = static_cast<long long>(fine.right_cell.size());
    std::vector<long long> keys;  // left * right_count + right
    for (std::size_t a = 0; a < coarse.sol.flow.size(); ++a) {
        if (a % 4096 == 0) throw_if_cancelled();
        if (coarse.sol.flow[a] <= 0) continue;
        const int A = coarse.left_cell[coarse.t.arc_left[a]];
        const int B = coarse.right_cell[coarse.t.arc_right[a]];
        for (int x = begin[A]; x < begin[A + 1]; ++x) {
            const int i = fine.left_of[list[x]];
            if (i < 0) continue;
            for (int y = begin[B]; y < begin[B + 1]; ++y) {
                const int j = fine.right_of[list[y]];
                if (j >= 0) keys.push_back(i * right_count + j);
            }
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (shielding) {
        std::vector<std::vector<int>> near(fine.right_cell.size());
        std::vector<char> known(fine.right_cell.size(), 0);
        const std::size_t support = keys.size();
        for (std::size_t x = 0; x < support; ++x) {
            if (x % 4096 == 0) throw_if_cancelled();
            const long long i = keys[x] / right_count;
            const int j = static_cast<int>(keys[x] % right_count);
            if (!known[j]) {
                touching_servers(tr, fine, fine.cell[fine.right_cell[j]], near[j]);
                // Cells of coincident points share one region and all touch
                // each other: such a cell gets no neighbourhood, so the pairs
                // stay near-linear in the number of cells.
                if (near[j].size() > kMaxTouching) near[j].assign(1, j);
                known[j] = 1;
            }
            for (int j2 : near[j]) keys.push_back(i * right_count + j2);
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    fine.t.arc_left.resize(keys.size());
    fine.t.arc_right.resize(keys.size());
    fine.t.arc_cost.resize(keys.size());
    for (std::size_t x = 0; x < keys.size(); ++x) {
        if (x % 65536 == 0) throw_if_cancelled();
        const int i = static_cast<int>(keys[x] / right_count);
        const int j = static_cast<int>(keys[x] % right_count);
        fine.t.arc_left[x] = i;
        fine.t.arc_right[x] = j;
        fine.t.arc_cost[x] =
            planar::rounded_cost(fine.sx[j], fine.sy[j], fine.rx[i], fine.ry[i], scale.scale);
    }
}

void dense_pairs(Level& L, const CostScale& scale) {
    for (std::size_t i = 0; i < L.left_cell.size(); ++i) {
        throw_if_cancelled();
        for (std::size_t j = 0; j < L.right_cell.size(); ++j) {
            L.t.arc_left.push_back(static_cast<int>(i));
            L.t.arc_right.push_back(static_cast<int>(j));
            L.t.arc_cost.push_back(
                planar::rounded_cost(L.sx[j], L.sy[j], L.rx[i], L.ry[i], scale.scale));
        }
    }
}

}  // namespace

AdaptiveSeeds adaptive_seeds(const FlatPoints& pts, std::size_t k, const CostScale& scale,
                             int leaf_points, int depth_step, bool shielding,
                             const std::function<void(const std::string&)>& progress) {
    if (k == 0) throw std::invalid_argument("adaptive seeds need at least one request");
    const std::size_t n = pts.sx.size();
    AdaptiveSeeds out;
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::to_string(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    };
    const Tree tr = build_tree(pts, k, std::max(1, leaf_points));
    // The coarsest level is dense: at most 2^10 cells on each side, and
    // three steps above the leaves on small inputs, so that they too are
    // refined level by level.
    constexpr int kDenseDepth = 10;
    const int step = std::max(1, depth_step);
    // The finer levels are counted from the leaves up, so that a step
    // shorter than depth_step, if any, comes right after the coarsest level,
    // where the levels are small.
    const int coarsest = std::min(tr.max_depth, std::clamp(tr.max_depth - 3 * step, 1, kDenseDepth));
    std::vector<int> depths;
    for (int d = tr.max_depth; d > coarsest; d -= step) depths.push_back(d);
    depths.push_back(coarsest);
    std::reverse(depths.begin(), depths.end());

    Level solved;  // the finest level solved so far
    bool any = false;
    for (int depth : depths) {
        throw_if_cancelled();
        Level L = make_level(tr, pts, depth);
        if (!any)
            dense_pairs(L, scale);
        else
            refine_pairs(tr, solved, L, shielding, scale);
        AdaptiveLevel info;
        info.depth = depth;
        info.request_cells = L.left_cell.size();
        info.server_cells = L.right_cell.size();
        info.pairs = L.t.arc_cost.size();
        info.solved = solve_transport(L.t, L.sol);
        if (info.solved)
            for (int f : L.sol.flow) {
                info.flow += f;
                info.support_pairs += f > 0;
            }
        out.stats.levels.push_back(info);
        if (progress)
            progress("adaptive seeds: depth " + std::to_string(depth) + ", " +
                     std::to_string(info.request_cells) + " x " +
                     std::to_string(info.server_cells) + " cells, " +
                     std::to_string(info.pairs) + " pairs" +
                     (info.solved ? "" : ", no feasible flow") + " at " + seconds() + " s");
        if (!info.solved) break;
        solved = std::move(L);
        any = true;
    }
    if (!any) throw std::logic_error("optimum: the coarsest adaptive level has no feasible flow");
    out.stats.leaves = solved.cell.size();

    // Each point's potential by the c-transform over its cell's pairs: a
    // request's u is the least cost to a partner cell's server centroid
    // minus that cell's v; a server's v the least cost from a partner
    // cell's request centroid minus its u (at most 0; a server cell
    // without pairs keeps its own v). Both are exact to first order in the
    // offset of the point from its cell's centroid.
    const Transport& t = solved.t;
    const TransportSolution& sol = solved.sol;
    const std::size_t left = solved.left_cell.size(), right = solved.right_cell.size();
    std::vector<int> by_left(left + 1, 0), by_right(right + 1, 0);
    for (std::size_t a = 0; a < t.arc_cost.size(); ++a) {
        ++by_left[t.arc_left[a] + 1];
        ++by_right[t.arc_right[a] + 1];
    }
    for (std::size_t i = 0; i < left; ++i) by_left[i + 1] += by_left[i];
    for (std::size_t j = 0; j < right; ++j) by_right[j + 1] += by_right[j];
    std::vector<int> left_arcs(t.arc_cost.size()), right_arcs(t.arc_cost.size());
    {
        std::vector<int> fill_left(by_left.begin(), by_left.end() - 1);
        std::vector<int> fill_right(by_right.begin(), by_right.end() - 1);
        for (std::size_t a = 0; a < t.arc_cost.size(); ++a) {
            left_arcs[fill_left[t.arc_left[a]]++] = static_cast<int>(a);
            right_arcs[fill_right[t.arc_right[a]]++] = static_cast<int>(a);
        }
    }
    DualCertificate& d = out.duals;
    d.request_potential.assign(k, 0);
    d.server_potential.assign(n, 0);
    for (std::size_t c = 0; c < solved.cell.size(); ++c) {
        if (c % 4096 == 0) throw_if_cancelled();
        const Node& nd = tr.nodes[solved.cell[c]];
        const int i = solved.left_of[c], j = solved.right_of[c];
        for (int p = nd.begin; p < nd.end; ++p) {
            const std::size_t id = static_cast<std::size_t>(tr.order[p]);
            if (id >= n) {
                const std::size_t r = id - n;
                long long u = std::numeric_limits<long long>::max();
                for (int x = by_left[i]; x < by_left[i + 1]; ++x) {
                    const int a = left_arcs[x], b = t.arc_right[a];
                    u = std::min(u, planar::rounded_cost(solved.sx[b], solved.sy[b], pts.rx[r],
                                                         pts.ry[r], scale.scale) -
                                        sol.v[b]);
                }
                d.request_potential[r] = u;
            } else {
                long long v = sol.v[j];
                if (by_right[j] < by_right[j + 1]) {
                    v = 0;
                    for (int x = by_right[j]; x < by_right[j + 1]; ++x) {
                        const int a = right_arcs[x], b = t.arc_left[a];
                        v = std::min(v, planar::rounded_cost(pts.sx[id], pts.sy[id], solved.rx[b],
                                                             solved.ry[b], scale.scale) -
                                            sol.u[b]);
                    }
                }
                d.server_potential[id] = v;
            }
        }
    }
    // The points' pairs: the children of the finest support.
    out.pairs.assign(k, {});
    std::vector<int> servers;
    for (std::size_t i = 0; i < left; ++i) {
        if (i % 4096 == 0) throw_if_cancelled();
        servers.clear();
        for (int x = by_left[i]; x < by_left[i + 1]; ++x) {
            const int a = left_arcs[x];
            if (sol.flow[a] <= 0) continue;
            const Node& nd = tr.nodes[solved.cell[solved.right_cell[t.arc_right[a]]]];
            for (int p = nd.begin; p < nd.end; ++p)
                if (static_cast<std::size_t>(tr.order[p]) < n) servers.push_back(tr.order[p]);
        }
        const Node& nd = tr.nodes[solved.cell[solved.left_cell[i]]];
        for (int p = nd.begin; p < nd.end; ++p)
            if (static_cast<std::size_t>(tr.order[p]) >= n) out.pairs[tr.order[p] - n] = servers;
    }
    if (progress)
        progress("adaptive seeds: " + std::to_string(solved.cell.size()) + " cells at depth " +
                 std::to_string(solved.depth) + ", point potentials and pairs at " + seconds() +
                 " s");
    return out;
}

}  // namespace optimum
