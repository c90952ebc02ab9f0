#include "eval/optimum/candidates.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "eval/greedy.h"
#include "eval/planar_index.h"
#include "geometry/cancel.h"

namespace optimum {

std::vector<std::vector<int>> first_candidates(const std::vector<Point_np>& servers,
                                               const std::vector<Point_np>& requests,
                                               int neighbours, int reverse_neighbours,
                                               int threads) {
    std::vector<std::vector<int>> cand;
    const planar::Tree server_tree = planar::build_tree(servers);
    GreedyMatcher greedy(servers);
    cand.resize(requests.size());
    const unsigned k = static_cast<unsigned>(std::max(1, neighbours));
    // The nearest servers of each request in parallel batches (each request's
    // own list), the greedy partners in request order after each batch: the
    // lists are sorted at the end, so they do not depend on the thread count.
    // A batch takes well under a second on one thread, and it is large:
    // every batch waits for its slowest thread, which on a busy machine may
    // wait for a core.
    constexpr std::size_t kBatch = 8192;
    std::vector<std::vector<planar::Entry>> found(static_cast<std::size_t>(std::max(1, threads)));
    for (std::size_t first = 0, last = 0; first < requests.size(); first = last) {
        throw_if_cancelled();
        last = std::min(requests.size(), first + kBatch);
        const long long count = static_cast<long long>(last - first);
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic, 64)
        for (long long i = 0; i < count; ++i) {
            const std::size_t r = first + static_cast<std::size_t>(i);
            std::vector<planar::Entry>& f = found[static_cast<std::size_t>(omp_get_thread_num())];
            f.clear();
            server_tree.query(planar::bgi::nearest(planar::location(requests[r]), k),
                              std::back_inserter(f));
            for (const planar::Entry& e : f) cand[r].push_back(e.second);
        }
        for (std::size_t r = first; r < last; ++r) cand[r].push_back(greedy.match(requests[r]));
    }
    if (reverse_neighbours > 0 && !requests.empty()) {
        // Each server's nearest requests in parallel batches, handed to those
        // requests in server order after each batch.
        const planar::Tree request_tree = planar::build_tree(requests);
        const unsigned q = static_cast<unsigned>(reverse_neighbours);
        std::vector<int> nearest;
        for (std::size_t first = 0, last = 0; first < servers.size(); first = last) {
            throw_if_cancelled();
            last = std::min(servers.size(), first + kBatch);
            const long long count = static_cast<long long>(last - first);
            nearest.assign(static_cast<std::size_t>(count) * q, -1);
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(dynamic, 64)
            for (long long i = 0; i < count; ++i) {
                const std::size_t s = first + static_cast<std::size_t>(i);
                std::vector<planar::Entry>& f =
                    found[static_cast<std::size_t>(omp_get_thread_num())];
                f.clear();
                request_tree.query(planar::bgi::nearest(planar::location(servers[s]), q),
                                   std::back_inserter(f));
                for (std::size_t j = 0; j < f.size(); ++j)
                    nearest[static_cast<std::size_t>(i) * q + j] = f[j].second;
            }
            for (long long i = 0; i < count; ++i)
                for (unsigned j = 0; j < q; ++j) {
                    const int r = nearest[static_cast<std::size_t>(i) * q + j];
                    if (r >= 0)
                        cand[static_cast<std::size_t>(r)].push_back(
                            static_cast<int>(first + static_cast<std::size_t>(i)));
                }
        }
    }
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(static)
    for (long long r = 0; r < static_cast<long long>(cand.size()); ++r) {
        std::vector<int>& c = cand[static_cast<std::size_t>(r)];
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
    }
    return cand;
}

CandidatePricing::CandidatePricing(const std::vector<Point_np>& servers, double scale, int threads,
                                   bool bounded)
    : server_count_(servers.size()), scale_(scale), threads_(threads), bounded_(bounded),
      potentials_(servers) {}

std::size_t CandidatePricing::propose(const std::vector<Point_np>& servers,
                                      const std::vector<Point_np>& requests,
                                      std::vector<std::vector<int>>& cand,
                                      const DualCertificate& duals, long long threshold,
                                      std::size_t per_request, bool strict,
                                      std::size_t* violated_pairs, Wide* deficit) {
    const std::vector<long long>& u = duals.request_potential;
    const std::vector<long long>& v = duals.server_potential;
    potentials_.set_potentials(duals.server_potential);
    const std::size_t k = cand.size();
    // Requests in batches, in parallel within a batch; each request's
    // additions depend on its own candidates only, so the result is the
    // same whatever the thread count and the order. The order is a Z-order
    // curve: consecutive requests search the same boxes of the tree.
    if (order_.size() != k) {
        double lo[2] = {0.0, 0.0}, hi[2] = {0.0, 0.0};
        std::vector<double> x(k), y(k);
        for (std::size_t r = 0; r < k; ++r) {
            x[r] = requests[r].coords[0];
            y[r] = requests[r].coords[1];
            for (int c = 0; c < 2; ++c) {
                const double value = requests[r].coords[c];
                lo[c] = r == 0 ? value : std::min(lo[c], value);
                hi[c] = r == 0 ? value : std::max(hi[c], value);
            }
        }
        order_ = z_order(x, y, k, lo, hi);
    }
    const int threads = threads_;
    if (mark_.size() < static_cast<std::size_t>(threads)) mark_.resize(threads);
    for (std::vector<int>& mark : mark_) mark.assign(server_count_, -1);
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
            std::vector<int>& mark = mark_[static_cast<std::size_t>(omp_get_thread_num())];
            std::vector<std::pair<long long, int>> near;
#pragma omp for schedule(dynamic, 8)
            for (long long i = 0; i < count; ++i) {
                const std::size_t r =
                    static_cast<std::size_t>(order_[first + static_cast<std::size_t>(i)]);
                std::vector<int>& c = cand[r];
                for (int s : c) mark[s] = static_cast<int>(r);
                long long& low = lowest[static_cast<std::size_t>(i)];
                low = 0;
                const double rx = requests[r].coords[0], ry = requests[r].coords[1];
                if (bounded_) {
                    // The candidates themselves, read directly: in a strict
                    // round none may be violated.
                    long long violated_candidates = 0;
                    for (int s : c) {
                        const long long reduced =
                            planar::rounded_cost(servers[s].coords[0], servers[s].coords[1], rx,
                                                 ry, scale_) -
                            u[r] - v[s];
                        if (reduced < 0) {
                            ++violated_candidates;
                            low = std::min(low, reduced);
                        }
                    }
                    if (strict && violated_candidates > 0) candidate_violated = true;
                    const long long below = potentials_.select_below(
                        rx, ry, u[r], threshold, scale_, per_request,
                        [&](int s) { return mark[s] == static_cast<int>(r); }, near);
                    all_violated += static_cast<std::size_t>(below - violated_candidates);
                    if (!near.empty()) low = std::min(low, near.front().first);
                } else {
                    near.clear();
                    potentials_.visit_below(rx, ry, u[r], threshold, scale_,
                                            [&](int s, long long, long long reduced) {
                                                low = std::min(low, reduced);
                                                if (mark[s] == static_cast<int>(r)) {
                                                    if (strict && reduced < 0)
                                                        candidate_violated = true;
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

}  // namespace optimum
