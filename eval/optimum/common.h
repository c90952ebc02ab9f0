// Small pieces shared by the parts of the certified optimum: the wide integer type of exact
// sums, the sizer of the request batches that run in parallel between two cancellation
// checks, and the default thread count. The batch sizes never change a result.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include <omp.h>

namespace optimum {

using Wide = __int128;

// Sizes of the request batches that run in parallel between two
// cancellation checks: doubled while a batch takes under 16 ms, halved above
// 64 ms, so a batch is long enough to pay for starting the threads and for
// waiting at its end for a thread that another job's process took off its
// core (a few ms each time on a busy machine), and short enough for a stop
// well within a second. The results never depend on the sizes.
class BatchSizer {
public:
    std::size_t size() const { return size_; }
    void start() { begin_ = std::chrono::steady_clock::now(); }
    void done() {
        const auto took = std::chrono::steady_clock::now() - begin_;
        if (took < std::chrono::milliseconds(16) && size_ < (std::size_t(1) << 16))
            size_ *= 2;
        else if (took > std::chrono::milliseconds(64) && size_ > 16)
            size_ /= 2;
    }

private:
    std::size_t size_ = 64;
    std::chrono::steady_clock::time_point begin_;
};

// Indices 0..count-1 sorted along a Z-order curve over the box [lo, hi]
// (coordinates quantised to 16 bits), ties by index: nodes numbered this way
// lie near the nodes they are near in the plane, in memory too.
inline std::vector<int> z_order(const std::vector<double>& x, const std::vector<double>& y,
                                std::size_t count, const double lo[2], const double hi[2]) {
    auto quantise = [](double v, double l, double h) {
        const double f = h > l ? (v - l) / (h - l) : 0.0;
        return static_cast<std::uint32_t>(std::clamp(f, 0.0, 1.0) * 65535.0);
    };
    std::vector<std::uint64_t> key(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t a = quantise(x[i], lo[0], hi[0]), b = quantise(y[i], lo[1], hi[1]);
        std::uint64_t m = 0;
        for (int bit = 0; bit < 16; ++bit)
            m |= (std::uint64_t((a >> bit) & 1u) << (2 * bit)) |
                 (std::uint64_t((b >> bit) & 1u) << (2 * bit + 1));
        key[i] = m;
    }
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return key[a] < key[b] || (key[a] == key[b] && a < b); });
    return order;
}

// OpenMP's default thread count outside a parallel region, 1 inside one.
inline int default_threads() {
    return omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
}

}  // namespace optimum
