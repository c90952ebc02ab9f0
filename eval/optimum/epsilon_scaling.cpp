#include "eval/optimum/epsilon_scaling.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "eval/optimum/common.h"
#include "eval/potential_tree.h"
#include "geometry/cancel.h"

namespace optimum {

namespace {

constexpr long long kPriceLimit = 1LL << 61;

// Fewer requests than this in one batch are handled on the calling thread:
// starting the others would cost more than the batch.
constexpr long long kParallelBatch = 256;

// A phase bids in passes while at least this many requests are without a
// server, one displacement chain at a time below; the bids of a pass this
// large are computed ahead in parallel when there are several threads.
constexpr std::size_t kPassBidders = 1024;

// The best and second-best value c + price over one request's candidates
// (second the largest long long when there is a single candidate), and the
// positions of the best one and of the first candidate of second-best value
// (at_second = degree when there is none). Ties go to the earlier candidate.
struct Best {
    long long best, second;
    std::size_t at, at_second;
};

inline Best best_of(const long long* cost, const int* server, std::size_t degree,
                    const std::vector<long long>& price) {
    Best b{std::numeric_limits<long long>::max(), std::numeric_limits<long long>::max(), 0,
           degree};
    for (std::size_t i = 0; i < degree; ++i) {
        const long long v = cost[i] + price[server[i]];
        if (v < b.best) {
            b.second = b.best;
            b.at_second = b.at;
            b.best = v;
            b.at = i;
        } else if (v < b.second) {
            b.second = v;
            b.at_second = i;
        }
    }
    if (degree < 2) b.at_second = degree;
    return b;
}

// f(i) for every i in [0, count), in parallel batches with a cancellation
// check before each. f must write only its own slots: the result is then
// the same for every thread count and batch size.
template <class F>
void for_each_batched(std::size_t count, int threads, BatchSizer& batch, F&& f) {
    for (std::size_t lo = 0, hi = 0; lo < count; lo = hi) {
        throw_if_cancelled();
        batch.start();
        hi = std::min(count, lo + batch.size());
        const long long m = static_cast<long long>(hi - lo);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 64) \
    if (threads > 1 && m >= kParallelBatch)
        for (long long i = 0; i < m; ++i) f(lo + static_cast<std::size_t>(i));
        batch.done();
    }
}

}  // namespace

ScalingOutcome epsilon_scaling(const std::vector<double>& sx, const std::vector<double>& sy,
                               const std::vector<double>& rx, const std::vector<double>& ry,
                               double scale, const std::vector<std::vector<int>>& cand,
                               const DualCertificate& start,
                               const std::vector<int>& start_server_of, long long eps_start,
                               long long eps_final, long long reduction,
                               long long min_first_epsilon, ScalingResult& out,
                               const std::function<void(const std::string&)>& progress,
                               int threads) {
    const std::size_t k = cand.size(), n = sx.size();
    threads = std::max(1, threads);
    eps_final = std::max(1LL, eps_final);
    reduction = std::max(2LL, reduction);
    BatchSizer batch;
    // The candidates' servers and costs, flat, in the candidates' order.
    std::vector<std::size_t> first(k + 1, 0);
    for (std::size_t r = 0; r < k; ++r) {
        if (cand[r].empty()) throw std::logic_error("optimum: a request has no candidate pair");
        first[r + 1] = first[r] + cand[r].size();
    }
    std::vector<int> server(first[k]);
    std::vector<long long> cost(first[k]);
    for_each_batched(k, threads, batch, [&](std::size_t r) {
        std::size_t a = first[r];
        for (int s : cand[r]) {
            server[a] = s;
            cost[a++] = planar::rounded_cost(sx[s], sy[s], rx[r], ry[r], scale);
        }
    });
    std::vector<long long> price(n, 0);
    for (std::size_t s = 0; s < n; ++s)
        price[s] = std::min(kPriceLimit, std::max(0LL, -start.server_potential[s]));
    std::vector<int> partner(k, -1), owner(n, -1);
    // How far each request's held server is from its best candidate.
    auto slack_of = [&](std::size_t r, int s) {
        const Best b = best_of(cost.data() + first[r], server.data() + first[r],
                               first[r + 1] - first[r], price);
        for (std::size_t a = first[r]; a < first[r + 1]; ++a)
            if (server[a] == s) return cost[a] + price[s] - b.best;
        return std::numeric_limits<long long>::max();  // not a candidate
    };
    long long eps = std::max(eps_start, eps_final);
    {
        std::vector<long long> slack(k, std::numeric_limits<long long>::max());
        const auto start_of = [&](std::size_t r) {
            return r < start_server_of.size() ? start_server_of[r] : -1;
        };
        for_each_batched(k, threads, batch, [&](std::size_t r) {
            if (start_of(r) >= 0) slack[r] = slack_of(r, start_of(r));
        });
        std::vector<long long> held;
        for (std::size_t r = 0; r < k; ++r)
            if (start_of(r) >= 0) held.push_back(slack[r]);
        if (!held.empty()) {
            const std::size_t q = std::min(held.size() - 1, held.size() * 9 / 10);
            std::nth_element(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(q),
                             held.end());
            eps = std::max(std::min(held[q], eps), eps_final);
        }
        if (eps < min_first_epsilon) return ScalingOutcome::declined;
        // A held server within the first epsilon is kept, the first request
        // holding it wins.
        for (std::size_t r = 0; r < k; ++r) {
            const int s = start_of(r);
            if (s >= 0 && slack[r] <= eps && owner[s] < 0) {
                owner[s] = static_cast<int>(r);
                partner[r] = s;
            }
        }
    }
    out.first_epsilon = eps;
    out.bids = 0;
    out.passes = 0;
    out.passes_bids = 0;
    out.phases = 0;
    // Every bid is Gauss-Seidel: against the current prices. A phase runs
    // passes while many requests are without a server: they bid in
    // increasing order, and the requests they displace bid in the next pass,
    // in increasing order. With several threads the bids of a pass are
    // computed ahead, in parallel, against the prices at its start; one
    // whose best and second-best servers' prices have not changed when its
    // turn comes is the bid it would compute then (prices only rise), any
    // other is computed again. The rest of a phase (price wars and chains of
    // displacements among a few requests) bids one request at a time, each
    // displaced request next. Nothing depends on the thread count.
    struct Bid {
        int server;
        long long price;   // -1: it would pass kPriceLimit
        int second;        // the second-best server, -1 for none
        long long seen;    // the prices of both when the bid was computed
        long long seen_second;
    };
    const auto bid_of = [&](int r) {
        const std::size_t degree = first[r + 1] - first[r];
        const int* srv = server.data() + first[r];
        const Best b = best_of(cost.data() + first[r], srv, degree, price);
        const int s = srv[b.at];
        const int t = b.at_second < degree ? srv[b.at_second] : -1;
        // A single candidate has no second best: any raise keeps its
        // request within epsilon, the smallest one is taken.
        const long long raise = degree > 1 ? (b.second - b.best) + eps : eps;
        return Bid{s, raise > kPriceLimit - price[s] ? -1 : price[s] + raise, t, price[s],
                   t >= 0 ? price[t] : 0};
    };
    const auto current = [&](const Bid& b) {
        return price[b.server] == b.seen && (b.second < 0 || price[b.second] == b.seen_second);
    };
    std::vector<int> todo, next;
    std::vector<Bid> ahead;
    std::vector<char> release(k, 0);
    long long report_at = 1LL << 20;
    const auto report = [&](long long phase_bids, std::size_t bidding) {
        if (!progress || out.bids < report_at) return;
        report_at = out.bids + (1LL << 20);
        progress("epsilon scaling phase " + std::to_string(out.phases + 1) + ", epsilon " +
                 std::to_string(eps) + ": " + std::to_string(bidding) + " requests bidding, " +
                 std::to_string(out.bids - phase_bids) + " bids this phase");
    };
    // Request r takes server b.server at b.price; its owner, if any, is
    // displaced (returned, else -1).
    const auto take = [&](int r, const Bid& b) {
        const int s = b.server;
        price[s] = b.price;
        ++out.bids;
        const int was = owner[s];
        if (was >= 0) partner[was] = -1;
        owner[s] = r;
        partner[r] = s;
        return was;
    };
    for (;;) {
        todo.clear();
        for (std::size_t r = 0; r < k; ++r)
            if (partner[r] < 0) todo.push_back(static_cast<int>(r));
        const long long phase_bids = out.bids;
        while (todo.size() >= kPassBidders) {
            const std::size_t m = todo.size();
            const bool parallel = threads > 1;
            if (parallel) {
                ahead.resize(m);
                for_each_batched(m, threads, batch,
                                 [&](std::size_t i) { ahead[i] = bid_of(todo[i]); });
            }
            next.clear();
            for (std::size_t i = 0; i < m; ++i) {
                if ((i & 1023) == 0) throw_if_cancelled();
                const int r = todo[i];
                const Bid b = parallel && current(ahead[i]) ? ahead[i] : bid_of(r);
                if (b.price < 0) return ScalingOutcome::overflow;
                const int was = take(r, b);
                if (was >= 0) next.push_back(was);
            }
            ++out.passes;
            out.passes_bids += static_cast<long long>(m);
            std::sort(next.begin(), next.end());
            todo.swap(next);
            report(phase_bids, todo.size());
        }
        // The tail, lowest request first (todo as a stack).
        std::reverse(todo.begin(), todo.end());
        while (!todo.empty()) {
            if ((out.bids & 1023) == 0) throw_if_cancelled();
            const int r = todo.back();
            todo.pop_back();
            const Bid b = bid_of(r);
            if (b.price < 0) return ScalingOutcome::overflow;
            const int was = take(r, b);
            if (was >= 0) todo.push_back(was);
            report(phase_bids, todo.size());
        }
        ++out.phases;
        if (eps <= eps_final) break;
        eps = std::max(eps / reduction, eps_final);
        // Prices only rose: a request whose server is still within the new
        // epsilon of its best keeps it.
        for_each_batched(k, threads, batch, [&](std::size_t r) {
            release[r] = slack_of(r, partner[r]) > eps;
        });
        for (std::size_t r = 0; r < k; ++r) {
            if (!release[r]) continue;
            owner[partner[r]] = -1;
            partner[r] = -1;
        }
    }
    out.server_of = partner;
    out.duals.server_potential.assign(n, 0);
    out.duals.request_potential.assign(k, 0);
    for (std::size_t r = 0; r < k; ++r) {
        const int s = partner[r];
        out.duals.server_potential[s] = -price[s];
    }
    for (std::size_t r = 0; r < k; ++r) {
        const int s = partner[r];
        out.duals.request_potential[r] =
            planar::rounded_cost(sx[s], sy[s], rx[r], ry[r], scale) + price[s];
    }
    out.pair_cost = std::move(cost);
    return ScalingOutcome::solved;
}

}  // namespace optimum
