// A kd-tree over planar servers whose nodes keep the largest server potential below them,
// for finding every server whose reduced cost c(s, r) - u - v[s] against a request is below a
// threshold without looking at the servers that provably are not.
// Invariant: a node is dismissed only when llround(box distance * scale) >= u + max v + threshold,
// and the box distance is computed with the same rounded operations, in the same order, as
// Point_np::distance, so it is never above the computed distance of a server in the box.
// Cost: O(n log n) to build, O(n) to set potentials, a query visits the nodes it cannot dismiss.
// Owns copies of the server coordinates.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

#include "geometry/point.h"

namespace planar {

// The rounded cost of a pair, c = llround(d * scale) with d computed exactly as
// Point_np::distance computes it (coordinate differences server minus
// request, squares summed in coordinate order). Costs at or beyond 2^62 are
// reported as kHugeCost, above any sum of potentials the checks accept.
constexpr long long kHugeCost = 1LL << 62;

inline long long rounded_cost(double sx, double sy, double rx, double ry, double scale) {
    const double dx = sx - rx;
    double sum = dx * dx + 0.0;
    const double dy = sy - ry;
    sum = dy * dy + sum;
    const double x = std::sqrt(sum) * scale;
    if (!(x < 0x1p62)) return kHugeCost;
    // llround(x) for 0 <= x < 2^62 without the library call: the integer
    // part and the fraction x - t are exact, so this rounds half away from
    // zero exactly as llround does.
    const long long t = static_cast<long long>(x);
    return t + (x - static_cast<double>(t) >= 0.5 ? 1 : 0);
}

class PotentialTree {
public:
    PotentialTree() = default;

    // Every point must have two finite coordinates.
    explicit PotentialTree(const std::vector<Point_np>& points) {
        const std::size_t n = points.size();
        order_.resize(n);
        std::iota(order_.begin(), order_.end(), 0);
        x_.resize(n);
        y_.resize(n);
        potential_.assign(n, 0);
        if (n == 0) return;
        nodes_.reserve(2 * (n / kLeaf + 1));
        build(points, 0, n);
        for (std::size_t i = 0; i < n; ++i) {
            x_[i] = points[order_[i]].coords[0];
            y_[i] = points[order_[i]].coords[1];
        }
        for (std::size_t i = nodes_.size(); i-- > 0;) {
            Node& node = nodes_[i];
            node.xmin = node.ymin = INFINITY;
            node.xmax = node.ymax = -INFINITY;
            for (std::size_t j = node.begin; j < node.end; ++j) {
                node.xmin = std::min(node.xmin, x_[j]);
                node.xmax = std::max(node.xmax, x_[j]);
                node.ymin = std::min(node.ymin, y_[j]);
                node.ymax = std::max(node.ymax, y_[j]);
            }
        }
    }

    std::size_t size() const { return order_.size(); }

    // v[s] for every point s (v.size() == size()).
    void set_potentials(const std::vector<long long>& v) {
        for (std::size_t i = 0; i < order_.size(); ++i) potential_[i] = v[order_[i]];
        for (std::size_t i = nodes_.size(); i-- > 0;) {
            Node& node = nodes_[i];
            if (node.left < 0) {
                long long m = potential_[node.begin];
                for (std::size_t j = node.begin + 1; j < node.end; ++j)
                    m = std::max(m, potential_[j]);
                long long low = potential_[node.begin];
                for (std::size_t j = node.begin + 1; j < node.end; ++j)
                    low = std::min(low, potential_[j]);
                node.max_potential = m;
                node.min_potential = low;
            } else {
                node.max_potential = std::max(nodes_[node.left].max_potential,
                                              nodes_[node.left + 1].max_potential);
                node.min_potential = std::min(nodes_[node.left].min_potential,
                                              nodes_[node.left + 1].min_potential);
            }
        }
    }

    // Calls f(s, cost, reduced) for every point s with reduced = cost - u - v[s]
    // < threshold, where cost = rounded_cost(s, (rx, ry), scale); |u|, |v| and
    // threshold must be at most 2^61. The order of the calls is fixed by the
    // tree, not by the reduced costs.
    template <class F>
    void visit_below(double rx, double ry, long long u, long long threshold, double scale,
                     F&& f) const {
        if (nodes_.empty()) return;
        const long long base = u + threshold;  // |base| <= 2^62
        int stack[128];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const Node& node = nodes_[stack[--top]];
            // Reduced costs in the node are at least lower - u - max v.
            const long long bound = base + node.max_potential;
            if (bound <= 0) continue;  // costs are never negative
            const double gx =
                rx < node.xmin ? node.xmin - rx : (rx > node.xmax ? rx - node.xmax : 0.0);
            const double gy =
                ry < node.ymin ? node.ymin - ry : (ry > node.ymax ? ry - node.ymax : 0.0);
            if (rounded_cost(gx, gy, 0.0, 0.0, scale) >= bound) continue;
            if (node.left >= 0) {
                stack[top++] = node.left + 1;
                stack[top++] = node.left;
                continue;
            }
            for (std::size_t j = node.begin; j < node.end; ++j) {
                const long long c = rounded_cost(x_[j], y_[j], rx, ry, scale);
                const long long reduced = c - u - potential_[j];
                if (reduced < threshold) f(order_[j], c, reduced);
            }
        }
    }

    // The at most `keep` pairs (reduced, s) smallest in that order with
    // reduced = cost - u - v[s] < threshold (>= 0) among the points s for which
    // skip(s) is false, in increasing order, in `out`; returns how many points
    // have reduced < 0, skipped ones included. Same bounds on u, v and
    // threshold as visit_below. A box is read only when it may hold a pair
    // of the selection, or violated pairs that its bounds cannot count whole:
    // its largest cost (the far corner, rounded as a point's distance is) less
    // u and its smallest potential bounds every reduced cost in it from above.
    template <class Skip>
    long long select_below(double rx, double ry, long long u, long long threshold, double scale,
                           std::size_t keep, Skip&& skip,
                           std::vector<std::pair<long long, int>>& out) const {
        out.clear();
        long long violated = 0;
        if (nodes_.empty()) return 0;
        const long long base = u + threshold;
        // out is a max-heap of the selection while the tree is searched.
        auto offer = [&](long long reduced, int s) {
            const std::pair<long long, int> p(reduced, s);
            if (out.size() < keep) {
                out.push_back(p);
                std::push_heap(out.begin(), out.end());
            } else if (keep > 0 && p < out.front()) {
                std::pop_heap(out.begin(), out.end());
                out.back() = p;
                std::push_heap(out.begin(), out.end());
            }
        };
        int stack[128];  // node * 2 + 1 when the node's violated pairs are counted already
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const int entry = stack[--top];
            const Node& node = nodes_[entry >> 1];
            bool counted = (entry & 1) != 0;
            const long long bound = base + node.max_potential;
            if (bound <= 0) continue;
            const double gx =
                rx < node.xmin ? node.xmin - rx : (rx > node.xmax ? rx - node.xmax : 0.0);
            const double gy =
                ry < node.ymin ? node.ymin - ry : (ry > node.ymax ? ry - node.ymax : 0.0);
            const long long low_cost = rounded_cost(gx, gy, 0.0, 0.0, scale);
            if (low_cost >= bound) continue;  // every reduced cost >= threshold >= 0
            const long long lowest = low_cost - u - node.max_potential;
            if (!counted) {
                const double fx = std::max(rx - node.xmin, node.xmax - rx);
                const double fy = std::max(ry - node.ymin, node.ymax - ry);
                const long long high_cost = rounded_cost(fx, fy, 0.0, 0.0, scale);
                if (high_cost < kHugeCost && __int128(high_cost) - u - node.min_potential < 0) {
                    violated += static_cast<long long>(node.end - node.begin);
                    counted = true;
                }
            }
            const bool may_select = out.size() < keep || (keep > 0 && lowest <= out.front().first);
            if (!may_select && (counted || lowest >= 0)) continue;
            if (node.left >= 0) {
                const int flag = counted ? 1 : 0;
                stack[top++] = ((node.left + 1) << 1) | flag;
                stack[top++] = (node.left << 1) | flag;
                continue;
            }
            for (std::size_t j = node.begin; j < node.end; ++j) {
                const long long c = rounded_cost(x_[j], y_[j], rx, ry, scale);
                const long long reduced = c - u - potential_[j];
                if (reduced < 0 && !counted) ++violated;
                if (reduced < threshold && !skip(order_[j])) offer(reduced, order_[j]);
            }
        }
        std::sort_heap(out.begin(), out.end());
        return violated;
    }

private:
    static constexpr std::size_t kLeaf = 8;

    struct Node {
        double xmin = 0.0, xmax = 0.0, ymin = 0.0, ymax = 0.0;
        long long max_potential = 0;
        long long min_potential = 0;
        std::size_t begin = 0, end = 0;
        int left = -1;  // children at left and left + 1; -1 for a leaf
    };

    // Splits order_[begin, end) at its median along the wider side of its
    // bounding box; children are stored next to each other.
    void build(const std::vector<Point_np>& points, std::size_t begin, std::size_t end) {
        struct Range {
            std::size_t node, begin, end;
        };
        nodes_.push_back(Node{});
        nodes_[0].begin = begin;
        nodes_[0].end = end;
        std::vector<Range> todo = {{0, begin, end}};
        while (!todo.empty()) {
            const Range r = todo.back();
            todo.pop_back();
            if (r.end - r.begin <= kLeaf) continue;
            double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
            for (std::size_t j = r.begin; j < r.end; ++j)
                for (int c = 0; c < 2; ++c) {
                    lo[c] = std::min(lo[c], points[order_[j]].coords[c]);
                    hi[c] = std::max(hi[c], points[order_[j]].coords[c]);
                }
            const int axis = hi[0] - lo[0] >= hi[1] - lo[1] ? 0 : 1;
            const std::size_t mid = r.begin + (r.end - r.begin) / 2;
            std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(r.begin),
                             order_.begin() + static_cast<std::ptrdiff_t>(mid),
                             order_.begin() + static_cast<std::ptrdiff_t>(r.end),
                             [&](int a, int b) {
                                 const double pa = points[a].coords[axis];
                                 const double pb = points[b].coords[axis];
                                 return pa < pb || (pa == pb && a < b);
                             });
            const int left = static_cast<int>(nodes_.size());
            nodes_[r.node].left = left;
            nodes_.push_back(Node{});
            nodes_.push_back(Node{});
            nodes_[left].begin = r.begin;
            nodes_[left].end = mid;
            nodes_[left + 1].begin = mid;
            nodes_[left + 1].end = r.end;
            todo.push_back({static_cast<std::size_t>(left), r.begin, mid});
            todo.push_back({static_cast<std::size_t>(left) + 1, mid, r.end});
        }
    }

    std::vector<Node> nodes_;
    std::vector<int> order_;  // point index at each tree position
    std::vector<double> x_, y_;
    std::vector<long long> potential_;
};

}  // namespace planar
