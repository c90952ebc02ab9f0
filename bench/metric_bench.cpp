// Benchmark of the residual-graph matcher as a large hand-over uses it: K
// servers and K requests of one family (fixed seed per row), every request
// through OnlineMetricMatching::processRequest, the cost read after each.
// Per row it prints
//   serve s    the K requests, cost reads included
//   us/req     serve s / K
// and with --reference (rows of at most 2000 servers) the same requests
// through the search on the residual graph built in full, its time, the
// speed-up, and whether the two runs agree bit for bit (every cost, every
// dual, the matching and the arrivals).
//   metric_bench [--reference] [--max-k K] [--only NAME]...
// NAME is a row name such as uniform-1000; --max-k drops the rows above K
// servers (default 5000; rows go up to 20000).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/families.h"
#include "metric/online_metric_matching.h"
#include "tests/reference/explicit_metric_step.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
    Family family;
    int k;
    std::string name() const { return family_name(family) + "-" + std::to_string(k); }
};

struct Served {
    double seconds = 0.0;
    std::vector<double> costs;
    OnlineMetricMatching matcher;
};

template <class Insert>
Served serve(const PointLists& inst, Insert insert) {
    Served s;
    const Clock::time_point start = Clock::now();
    s.matcher.loadServers(inst.servers);
    for (const Point_np& p : inst.requests) {
        insert(s.matcher, p);
        s.costs.push_back(s.matcher.getTotalCost());
    }
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return s;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_run(const Served& a, const Served& b) {
    const OnlineMetricMatching& x = a.matcher;
    const OnlineMetricMatching& y = b.matcher;
    return same_bits(a.costs, b.costs) && same_bits(x.server_duals, y.server_duals) &&
           same_bits(x.request_duals, y.request_duals) && x.matched_server == y.matched_server &&
           x.matched_request == y.matched_request && x.arrival_server == y.arrival_server &&
           x.free_servers == y.free_servers;
}

}  // namespace

int main(int argc, char** argv) {
    bool reference = false;
    int max_k = 5000;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reference") {
            reference = true;
        } else if ((a == "--max-k" || a == "--only") && i + 1 < argc) {
            if (a == "--max-k") max_k = std::atoi(argv[++i]);
            else only.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: metric_bench [--reference] [--max-k K] [--only NAME]...\n");
            return 1;
        }
    }
    std::vector<Row> rows;
    for (int k : {500, 1000, 2000, 5000, 10000, 20000}) {
        for (Family f : {Family::uniform, Family::clustered}) rows.push_back({f, k});
    }
    std::printf("%-16s %10s %10s %12s %9s %10s\n", "row", "serve s", "us/req", "full-graph s", "speed-up", "identical");
    for (const Row& row : rows) {
        const bool asked = std::find(only.begin(), only.end(), row.name()) != only.end();
        if (only.empty() ? row.k > max_k : !asked) continue;
        std::mt19937 engine(104729u * static_cast<unsigned>(row.family) + static_cast<unsigned>(row.k));
        const PointLists inst = generate_family(row.family, row.k, engine);
        const Served fast = serve(inst, [](OnlineMetricMatching& m, const Point_np& p) { m.processRequest(p); });
        std::printf("%-16s %10.3f %10.1f", row.name().c_str(), fast.seconds, 1e6 * fast.seconds / row.k);
        if (reference && row.k <= 2000) {
            const Served full = serve(inst, explicit_process_request);
            std::printf(" %12.3f %9.1f %10s\n", full.seconds, full.seconds / fast.seconds,
                        same_run(fast, full) ? "yes" : "NO");
        } else {
            std::printf(" %12s %9s %10s\n", "-", "-", "-");
        }
        std::fflush(stdout);
    }
    return 0;
}
