// Benchmark of the level-based matcher: fixed-seed instances run request by
// request through OnlineDynamicMatching, and (with --reference) through the
// plain transcription in the same run, with a check that both give the same
// cost after every request. Prints seconds per instance, mean and maximum
// milliseconds per request (time spent in match_request only), and the peak
// resident memory.
//   matching_bench [--reference] [--only NAME]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "matching/online_dynamic_matching.h"
#include "tests/reference/reference_matcher.h"

namespace {

struct Instance {
    std::string name;
    std::vector<Point_np> servers, requests;
};

Instance uniform(const std::string& name, int n, unsigned seed) {
    std::mt19937 engine(seed);
    Instance inst{name, generateRandomPoints(n, 0.0, 100.0, 2, engine), {}};
    inst.requests = generateRandomPoints(n, 0.0, 100.0, 2, engine);
    return inst;
}

// A few tight clusters: augmenting chains are longest here.
Instance clustered(const std::string& name, int n, unsigned seed) {
    std::mt19937 engine(seed);
    const std::vector<Point_np> centres = generateRandomPoints(5, 10.0, 90.0, 2, engine);
    std::normal_distribution<double> spread(0.0, 0.5);
    Instance inst{name, {}, {}};
    for (std::vector<Point_np>* list : {&inst.servers, &inst.requests}) {
        for (int i = 0; i < n; ++i) {
            const Point_np& c = centres[engine() % centres.size()];
            const double x = c.coords[0] + spread(engine);
            list->push_back(Point_np({x, c.coords[1] + spread(engine)}));
        }
    }
    return inst;
}

struct Run {
    double seconds = 0.0, max_ms = 0.0;
    std::vector<double> cost;
};

template <class Matcher>
Run run(Matcher& m, const Instance& inst) {
    for (const Point_np& p : inst.servers) m.add_server(p);
    Run r;
    for (const Point_np& p : inst.requests) {
        const auto t0 = std::chrono::steady_clock::now();
        m.match_request(p);
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        r.max_ms = std::max(r.max_ms, ms);
        r.seconds += ms / 1000.0;
        r.cost.push_back(m.getTotalcost());  // outside the timed interval, as in the driver
    }
    return r;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    bool reference = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reference") == 0) {
            reference = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--reference] [--only NAME]\n", argv[0]);
            return 2;
        }
    }
    std::vector<Instance> instances;
    for (const auto& make : {+[] { return uniform("uniform-10000", 10000, 1); },
                             +[] { return uniform("uniform-2000", 2000, 2); },
                             +[] { return clustered("clustered-5000", 5000, 3); }}) {
        Instance inst = make();
        if (only.empty() || only == inst.name) instances.push_back(std::move(inst));
    }

    std::printf("%-16s %10s %12s %12s %14s\n", "instance", "fast s", "mean ms/req", "max ms/req", "final cost");
    std::vector<Run> fast_runs;
    for (const Instance& inst : instances) {
        OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
        fast_runs.push_back(run(m, inst));
        const Run& r = fast_runs.back();
        std::printf("%-16s %10.3f %12.4f %12.3f %14.6f\n", inst.name.c_str(), r.seconds,
                    1e3 * r.seconds / static_cast<double>(inst.requests.size()), r.max_ms, r.cost.back());
        std::fflush(stdout);
    }
    std::printf("peak resident memory after the fast runs: %.1f MB\n", peak_rss_mb());
    if (!reference) return 0;

    std::printf("\n%-16s %10s %10s %9s %10s\n", "instance", "plain s", "fast s", "speed-up", "identical");
    for (std::size_t i = 0; i < instances.size(); ++i) {
        ReferenceMatcher ref(0.001);
        const Run r = run(ref, instances[i]);
        const bool same = r.cost == fast_runs[i].cost;
        std::printf("%-16s %10.3f %10.3f %8.1fx %10s\n", instances[i].name.c_str(), r.seconds, fast_runs[i].seconds,
                    r.seconds / fast_runs[i].seconds, same ? "yes" : "NO");
        std::fflush(stdout);
    }
    return 0;
}
