// Small pieces shared by the parts of the certified optimum: the wide integer type of exact
// sums, the sizer of the request batches that run in parallel between two cancellation
// checks, and the default thread count. The batch sizes never change a result.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include <omp.h>

namespace optimum {

using Wide = __int128;

// Sizes of the request batches that run in parallel between two
// cancellation checks: doubled while a batch takes under 2 ms, halved above
// 8 ms, so a batch is long enough to pay for starting the threads and short
// enough for a prompt stop. The results never depend on the sizes.
class BatchSizer {
public:
    std::size_t size() const { return size_; }
    void start() { begin_ = std::chrono::steady_clock::now(); }
    void done() {
        const auto took = std::chrono::steady_clock::now() - begin_;
        if (took < std::chrono::milliseconds(2) && size_ < (std::size_t(1) << 16))
            size_ *= 2;
        else if (took > std::chrono::milliseconds(8) && size_ > 16)
            size_ /= 2;
    }

private:
    std::size_t size_ = 64;
    std::chrono::steady_clock::time_point begin_;
};

// OpenMP's default thread count outside a parallel region, 1 inside one.
inline int default_threads() {
    return omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
}

}  // namespace optimum
