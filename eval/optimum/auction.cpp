#include "eval/optimum/auction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "geometry/cancel.h"
#include "geometry/clones.h"

namespace optimum {

namespace {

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

}  // namespace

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

}  // namespace optimum
