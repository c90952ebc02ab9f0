// Epsilon-scaling forward auction on the candidate graph, in the integer costs of the rounded
// problem, started from given prices (coarse duals or the last round's duals) at the epsilon
// those prices leave. On return every request holds a candidate server within eps_final of its
// best candidate under the final prices: an approximate solution of the candidate graph only.
// Not a proof and not exact: the flow repair makes it optimal on the candidate graph and the
// certificate decides on all pairs. Cost: O(degree) per bid; memory O(candidate pairs).
// Gauss-Seidel bids in a fixed order; with several threads the bids of a large pass are
// computed ahead in parallel and kept where they are still the bid the fixed order makes: the
// result is the same for every thread count. Cancellable every 1024 bids and between the
// batches of bids computed ahead.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "eval/optimum.h"

namespace optimum {

struct ScalingResult {
    // The server of each request (every request holds one) and duals in
    // the certificate's form: v = -price on held servers, 0 on the others
    // (more servers than requests), u tight on each held pair. They satisfy
    // u + v <= c + eps_final on every candidate pair of a held server.
    std::vector<int> server_of;
    DualCertificate duals;
    long long bids = 0;
    long long passes = 0;         // passes over many requests without a server
    long long passes_bids = 0;    // the bids made in them (the rest in chains)
    int phases = 0;
    long long first_epsilon = 0;  // in cost units
    // The rounded cost of every candidate pair in the candidates' order,
    // for the flow repair that follows.
    std::vector<long long> pair_cost;
};

enum class ScalingOutcome {
    solved,
    declined,  // the first epsilon was below min_first_epsilon: nothing was done
    overflow,  // a price would have passed 2^61: out is unspecified
};

// Epsilon divided by `reduction` per phase down to eps_final (>= 1, cost
// units). Prices start at max(0, -start.server_potential[s]); a request
// whose start server (start_server_of[r], or -1) lies within the first
// epsilon of its best candidate keeps it. The first epsilon is the 90th
// percentile of those distances over the requests with a start server (at
// most eps_start), eps_start when none has one. Between phases a request
// keeps its server while that server stays within the new epsilon of its
// best. Declines when the first epsilon is below min_first_epsilon (the
// start is already close to optimal and the caller's repair is cheaper).
// Every bid is against the current prices. While at least 1024 requests
// are without a server, a phase bids in passes: those requests in
// increasing order, then the ones they displaced, in increasing order, in
// the next pass. Below that, one request bids at a time and the one it
// displaces bids next. threads: how many compute the costs, the slacks and
// the bids of a pass ahead (a bid computed ahead is kept only when its best
// and second-best servers' prices are unchanged at its turn, which makes it
// the bid computed then); the result does not depend on it.
ScalingOutcome epsilon_scaling(const std::vector<double>& sx, const std::vector<double>& sy,
                               const std::vector<double>& rx, const std::vector<double>& ry,
                               double scale, const std::vector<std::vector<int>>& cand,
                               const DualCertificate& start,
                               const std::vector<int>& start_server_of, long long eps_start,
                               long long eps_final, long long reduction,
                               long long min_first_epsilon, ScalingResult& out,
                               const std::function<void(const std::string&)>& progress,
                               int threads = 1);

}  // namespace optimum
