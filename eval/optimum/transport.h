// Optimal flow of a transportation problem (supplies on the left, capacities on the right,
// integer arc costs) by LEMON's network simplex, with duals in the form the certificate uses.
// Invariant of a solution: u + v <= cost on every arc, equality where flow runs, v <= 0, v = 0
// wherever capacity is left. Cost: one network simplex run, which checks for cancellation
// before every pivot. Owns nothing beyond its results.
#pragma once

#include <vector>

namespace optimum {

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

// False when the network has no feasible flow (a sparse coarse problem
// may leave a cell's supply without reachable capacity).
bool solve_transport(const Transport& t, TransportSolution& sol);
// The same, throwing std::logic_error when there is no feasible flow.
TransportSolution solve_transport(const Transport& t);

}  // namespace optimum
