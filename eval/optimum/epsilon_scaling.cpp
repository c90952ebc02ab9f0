#include "eval/optimum/epsilon_scaling.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "eval/potential_tree.h"
#include "geometry/cancel.h"

namespace optimum {

namespace {

constexpr long long kPriceLimit = 1LL << 61;

// The best and second-best value c + price over one request's candidates
// (second = best + eps_none when there is a single candidate), and the
// position of the best one. Ties go to the earlier candidate.
struct Best {
    long long best, second;
    std::size_t at;
};

inline Best best_of(const long long* cost, const int* server, std::size_t degree,
                    const std::vector<long long>& price) {
    Best b{std::numeric_limits<long long>::max(), std::numeric_limits<long long>::max(), 0};
    for (std::size_t i = 0; i < degree; ++i) {
        const long long v = cost[i] + price[server[i]];
        if (v < b.best) {
            b.second = b.best;
            b.best = v;
            b.at = i;
        } else if (v < b.second) {
            b.second = v;
        }
    }
    return b;
}

}  // namespace

ScalingOutcome epsilon_scaling(const std::vector<double>& sx, const std::vector<double>& sy,
                               const std::vector<double>& rx, const std::vector<double>& ry,
                               double scale, const std::vector<std::vector<int>>& cand,
                               const DualCertificate& start,
                               const std::vector<int>& start_server_of, long long eps_start,
                               long long eps_final, long long reduction,
                               long long min_first_epsilon, ScalingResult& out,
                               const std::function<void(const std::string&)>& progress) {
    const std::size_t k = cand.size(), n = sx.size();
    eps_final = std::max(1LL, eps_final);
    reduction = std::max(2LL, reduction);
    // The candidates' servers and costs, flat, in the candidates' order.
    std::vector<std::size_t> first(k + 1, 0);
    for (std::size_t r = 0; r < k; ++r) first[r + 1] = first[r] + cand[r].size();
    std::vector<int> server(first[k]);
    std::vector<long long> cost(first[k]);
    for (std::size_t r = 0; r < k; ++r) {
        if ((r & 4095) == 0) throw_if_cancelled();
        std::size_t a = first[r];
        for (int s : cand[r]) {
            server[a] = s;
            cost[a++] = planar::rounded_cost(sx[s], sy[s], rx[r], ry[r], scale);
        }
    }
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
    std::vector<long long> slack(k, std::numeric_limits<long long>::max());
    {
        std::vector<long long> held;
        for (std::size_t r = 0; r < k; ++r) {
            const int s = r < start_server_of.size() ? start_server_of[r] : -1;
            if (s < 0) continue;
            slack[r] = slack_of(r, s);
            held.push_back(slack[r]);
        }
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
            const int s = r < start_server_of.size() ? start_server_of[r] : -1;
            if (s >= 0 && slack[r] <= eps && owner[s] < 0) {
                owner[s] = static_cast<int>(r);
                partner[r] = s;
            }
        }
    }
    out.first_epsilon = eps;
    out.bids = 0;
    out.phases = 0;
    std::vector<int> todo;
    for (;;) {
        todo.clear();
        for (std::size_t r = k; r-- > 0;)
            if (partner[r] < 0) todo.push_back(static_cast<int>(r));
        const long long phase_bids = out.bids;
        while (!todo.empty()) {
            if ((out.bids & 1023) == 0) throw_if_cancelled();
            const int r = todo.back();
            todo.pop_back();
            const std::size_t degree = first[r + 1] - first[r];
            if (degree == 0) throw std::logic_error("optimum: a request has no candidate pair");
            const int* srv = server.data() + first[r];
            const Best b = best_of(cost.data() + first[r], srv, degree, price);
            const int s = srv[b.at];
            // A single candidate has no second best: any raise keeps its
            // request within epsilon, the smallest one is taken.
            const long long raise = degree > 1 ? (b.second - b.best) + eps : eps;
            if (raise > kPriceLimit - price[s]) return ScalingOutcome::overflow;
            price[s] += raise;
            ++out.bids;
            if (owner[s] >= 0) {
                partner[owner[s]] = -1;
                todo.push_back(owner[s]);
            }
            owner[s] = r;
            partner[r] = s;
            if (progress && (out.bids & 0xfffff) == 0)
                progress("epsilon scaling phase " + std::to_string(out.phases + 1) +
                         ", epsilon " + std::to_string(eps) + ": " +
                         std::to_string(todo.size()) + " requests bidding, " +
                         std::to_string(out.bids - phase_bids) + " bids this phase");
        }
        ++out.phases;
        if (eps <= eps_final) break;
        eps = std::max(eps / reduction, eps_final);
        // Prices only rose: a request whose server is still within the new
        // epsilon of its best keeps it.
        for (std::size_t r = 0; r < k; ++r) {
            if ((r & 4095) == 0) throw_if_cancelled();
            if (slack_of(r, partner[r]) > eps) {
                owner[partner[r]] = -1;
                partner[r] = -1;
            }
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
    return ScalingOutcome::solved;
}

}  // namespace optimum
