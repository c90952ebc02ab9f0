// Time and memory of the certified offline optimum (and of the greedy
// baseline) on uniform instances: n servers and n requests with coordinates
// uniform in [0, 100), drawn by generateRandomPoints from fixed seeds.
// Usage: optimum_bench [n [seed...]]   (default: 10000 points, seeds 1 2 3)
// Prints one line per instance and the peak resident set size of the process.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "data/dataset.h"
#include "eval/greedy.h"
#include "eval/optimum.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::vector<unsigned> seeds;
    for (int i = 2; i < argc; ++i) seeds.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (seeds.empty()) seeds = {1, 2, 3};
    if (n <= 0) {
        std::fprintf(stderr, "optimum_bench: the point count must be positive\n");
        return 1;
    }

    for (unsigned seed : seeds) {
        std::mt19937 engine(seed);
        const std::vector<Point_np> servers = generateRandomPoints(n, 0.0, 100.0, 2, engine);
        const std::vector<Point_np> requests = generateRandomPoints(n, 0.0, 100.0, 2, engine);

        auto start = std::chrono::steady_clock::now();
        const GreedyRun greedy = run_greedy(servers, requests);
        const double greedy_s = seconds_since(start);

        start = std::chrono::steady_clock::now();
        OptimumSolver solver(servers, requests);
        const Optimum opt = solver.solve();
        const double optimum_s = seconds_since(start);

        std::printf(
            "n=%d seed=%u: optimum %.17g in %.2f s (%d simplex runs, %zu candidate pairs, "
            "bound %.2g); greedy %.10g in %.3f s (ratio %.4f)\n",
            n, seed, opt.cost, optimum_s, opt.rounds, opt.arcs, opt.error_bound, greedy.cost.back(),
            greedy_s, greedy.cost.back() / opt.cost);
        std::fflush(stdout);
    }
    std::printf("peak RSS %.1f MB\n", peak_rss_mb());
    return 0;
}
