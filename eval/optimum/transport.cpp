#include "eval/optimum/transport.h"

#include <algorithm>
#include <stdexcept>

#include <lemon/smart_graph.h>

#include "eval/optimum/network_simplex.h"
#include "geometry/cancel.h"

namespace optimum {

namespace {

long long checked_sub(long long a, long long b) {
    long long d = 0;
    if (__builtin_sub_overflow(a, b, &d))
        throw std::logic_error("optimum: node potentials out of range");
    return d;
}

}  // namespace

TransportSolution solve_transport(const Transport& t) {
    TransportSolution sol;
    if (!solve_transport(t, sol))
        throw std::logic_error("optimum: the candidate network has no optimal flow");
    return sol;
}

bool solve_transport(const Transport& t, TransportSolution& sol) {
    using Graph = lemon::SmartDigraph;
    using Simplex = lemon::CancellableNetworkSimplex<Graph, int, long long>;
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
        if (a % (std::size_t(1) << 20) == 0) throw_if_cancelled();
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

}  // namespace optimum
