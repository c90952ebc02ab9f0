#include "eval/optimum/hierarchy.h"

#include <algorithm>
#include <cmath>

#include "eval/optimum/common.h"
#include "eval/optimum/transport.h"
#include "geometry/cancel.h"

namespace optimum {

DualCertificate coarse_duals(const FlatPoints& pts, std::size_t k, const CostScale& scale,
                             int cell_load, bool seed_levels, bool support_children,
                             int* cells_per_side, bool* refined) {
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
    const std::size_t n = pts.sx.size();
    const int g_final = std::clamp(
        static_cast<int>(std::lround(std::sqrt(double(k) / std::max(1, cell_load)))), 1,
        seed_levels ? kMaxCells : kDenseCells);
    struct Level {
        int g = 1;
        std::vector<int> left_of, right_of;  // cell -> transport node, -1 when empty
        std::vector<long long> u, v;         // potentials of the nodes
        // (request cell, server cell) of every arc that carries flow
        std::vector<std::pair<int, int>> support;
    };
    auto cell_index = [&](double x, double y, int g) {
        int ix[2];
        const double p[2] = {x, y};
        for (int c = 0; c < 2; ++c) {
            const double w = pts.hi[c] - pts.lo[c];
            const double f = w > 0.0 ? (p[c] - pts.lo[c]) / w : 0.0;
            ix[c] = std::clamp(static_cast<int>(f * g), 0, g - 1);
        }
        return ix[1] * g + ix[0];
    };
    auto centre = [&](int cell, int g) {
        const double fx = (cell % g + 0.5) / g, fy = (cell / g + 0.5) / g;
        return Point_np({pts.lo[0] + fx * (pts.hi[0] - pts.lo[0]), pts.lo[1] + fy * (pts.hi[1] - pts.lo[1])});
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
            const double w = pts.hi[c] - pts.lo[c];
            const double t = w > 0.0 ? (p[c] - pts.lo[c]) / w * g - 0.5 : 0.0;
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

    // Adds to t the arcs between every request cell and every server cell
    // whose coarser cells (their points' cells one grid up) form a pair of
    // `support`, each pair of cells once.
    auto add_support_children = [&](Transport& t,
                                    const std::vector<std::pair<int, int>>& support,
                                    const std::vector<int>& left_cell,
                                    const std::vector<int>& right_cell,
                                    const std::vector<int>& req_up, const std::vector<int>& srv_up,
                                    int g) {
        std::vector<std::pair<int, int>> left_by_up, right_by_up;  // (coarser cell, node)
        for (std::size_t i = 0; i < left_cell.size(); ++i)
            left_by_up.emplace_back(req_up[left_cell[i]], static_cast<int>(i));
        for (std::size_t j = 0; j < right_cell.size(); ++j)
            right_by_up.emplace_back(srv_up[right_cell[j]], static_cast<int>(j));
        std::sort(left_by_up.begin(), left_by_up.end());
        std::sort(right_by_up.begin(), right_by_up.end());
        std::vector<long long> arcs;  // left * right count + right
        const long long right_count = static_cast<long long>(right_cell.size());
        for (std::size_t a = 0; a < t.arc_left.size(); ++a)
            arcs.push_back(t.arc_left[a] * right_count + t.arc_right[a]);
        for (const auto& [up_left, up_right] : support) {
            throw_if_cancelled();
            auto l = std::lower_bound(left_by_up.begin(), left_by_up.end(),
                                      std::make_pair(up_left, -1));
            for (; l != left_by_up.end() && l->first == up_left; ++l) {
                auto r = std::lower_bound(right_by_up.begin(), right_by_up.end(),
                                          std::make_pair(up_right, -1));
                for (; r != right_by_up.end() && r->first == up_right; ++r)
                    arcs.push_back(l->second * right_count + r->second);
            }
        }
        std::sort(arcs.begin(), arcs.end());
        arcs.erase(std::unique(arcs.begin(), arcs.end()), arcs.end());
        t.arc_left.clear();
        t.arc_right.clear();
        t.arc_cost.clear();
        for (long long key : arcs) {
            const int i = static_cast<int>(key / right_count), j = static_cast<int>(key % right_count);
            t.arc_left.push_back(i);
            t.arc_right.push_back(j);
            t.arc_cost.push_back(scale.cost(centre(right_cell[j], g), centre(left_cell[i], g)));
        }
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
            const int c = cell_index(pts.rx[r], pts.ry[r], g);
            ++req_count[c];
            if (req_parent[c] < 0) req_parent[c] = cell_index(pts.rx[r], pts.ry[r], level.g);
        }
        for (std::size_t s = 0; s < n; ++s) {
            const int c = cell_index(pts.sx[s], pts.sy[s], g);
            ++srv_count[c];
            if (srv_parent[c] < 0) srv_parent[c] = cell_index(pts.sx[s], pts.sy[s], level.g);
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
                    t.arc_cost.push_back(scale.cost(centre(right_cell[j], g), a));
                }
            }
        } else {
            // Pairs of cells at most kReach cells apart: the 3 x 3 around a
            // cell always, the others when their reduced cost under the
            // coarser potentials is below one cell diagonal.
            constexpr int kReach = 3;
            const double cell_diagonal = std::hypot(pts.hi[0] - pts.lo[0], pts.hi[1] - pts.lo[1]) / g;
            const long long slack = std::llround(cell_diagonal * scale.scale);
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
                        const long long c = scale.cost(centre(by * g + bx, g), a);
                        const bool near = std::abs(bx - ax) <= 1 && std::abs(by - ay) <= 1;
                        if (!near && Wide(c) - ua - right_potential[j] > slack) continue;
                        t.arc_left.push_back(static_cast<int>(i));
                        t.arc_right.push_back(j);
                        t.arc_cost.push_back(c);
                    }
            }
        }
        TransportSolution sol;
        if (!solve_transport(t, sol)) {
            // Where the nearby pairs leave a cell's requests without servers
            // (the sparse tails of clustered points), the pairs of cells
            // within the coarser grid's flow are added: splitting that flow
            // among the cells of each pair is feasible whenever each cell
            // lies within one coarser cell. A grid still without a feasible
            // flow keeps the coarser potentials.
            if (!support_children || level.u.empty()) break;
            add_support_children(t, level.support, left_cell, right_cell, req_parent,
                                 srv_parent, g);
            if (!solve_transport(t, sol)) break;
        }
        for (std::size_t a = 0; a < sol.flow.size(); ++a)
            if (sol.flow[a] > 0)
                next.support.emplace_back(left_cell[t.arc_left[a]], right_cell[t.arc_right[a]]);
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
            blend(pts.rx[r], pts.ry[r], level, true, cell_index(pts.rx[r], pts.ry[r], level.g));
    for (std::size_t s = 0; s < n; ++s)
        d.server_potential[s] =
            blend(pts.sx[s], pts.sy[s], level, false, cell_index(pts.sx[s], pts.sy[s], level.g));
    return d;
}

}  // namespace optimum
