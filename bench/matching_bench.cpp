// Benchmark of the level-based matcher on the instance families: fixed-seed
// instances run request by request through OnlineDynamicMatching, with the
// cost read after every request as the instance runner does. Every row runs
// in its own child process, so that the peak resident memory is the row's.
// Per row it prints
//   match s    time spent inside match_request, summed over the requests
//   wall s     the whole run: matcher set-up, every request and every cost read
//   searches   admissible-edge searches answered (rebuilds included)
//   us/search  match s / searches
//   max req ms the slowest single request
//   peak MB    peak resident memory of the row's process after the fast run
//   misses     cache misses of the fast run (the generic hardware cache-miss
//              counter via perf_event_open, usually last-level misses; "-"
//              where the kernel or machine offers none)
// and with --reference (rows of at most 2000 points) the plain transcription's
// match time in the same process, the speed-up, and whether the two cost
// series (one cost per request) are bit-identical.
//   matching_bench [--reference] [--only NAME]... [--max-n N] [--repeat K]
// NAME is a row name such as uniform-10000 or two-scale-1000; --max-n drops
// the rows above N points; --repeat runs the fast matcher K times per row and
// prints the median match and wall time (the other columns of that run).
// The large rows (uniform and clustered at 200000 and 500000 points, every
// family at 1000000, uniform at 10000000) run only when asked for: by a
// --max-n at or above their size, or by --only.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/families.h"
#include "matching/online_dynamic_matching.h"
#include "tests/reference/reference_matcher.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Row {
    Family family;
    int n;
    bool large;  // run only when asked for by --max-n or --only
    std::string name() const { return family_name(family) + "-" + std::to_string(n); }
};

std::vector<Row> all_rows() {
    std::vector<Row> rows;
    // The four families the benchmark was measured on (not the mixed pair).
    const Family measured[] = {Family::uniform, Family::clustered, Family::concentrated, Family::two_scale};
    for (int n : {1000, 2000, 10000, 50000}) {
        for (Family f : measured) rows.push_back({f, n, false});
    }
    rows.push_back({Family::uniform, 100000, false});
    for (int n : {200000, 500000}) {
        for (Family f : {Family::uniform, Family::clustered}) rows.push_back({f, n, true});
    }
    for (Family f : measured) rows.push_back({f, 1000000, true});
    rows.push_back({Family::uniform, 10000000, true});
    return rows;
}

// Cache misses of the calling thread (the generic hardware cache-miss event,
// user space only); -1 where none is offered.
class CacheMisses {
public:
    CacheMisses() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_CACHE_MISSES;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~CacheMisses() {
        if (fd_ >= 0) close(fd_);
    }
    CacheMisses(const CacheMisses&) = delete;
    CacheMisses& operator=(const CacheMisses&) = delete;
    void start() {
        if (fd_ < 0) return;
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    long long stop() {
        if (fd_ < 0) return -1;
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        long long value = 0;
        if (read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return -1;
        return value;
    }

private:
    int fd_ = -1;
};

// One fixed seed per row.
unsigned row_seed(const Row& row) {
    return 7919u * static_cast<unsigned>(row.family) + static_cast<unsigned>(row.n);
}

struct Run {
    double match_s = 0.0, wall_s = 0.0, max_ms = 0.0;
    unsigned long long searches = 0;
    long long misses = -1;
    std::vector<double> cost;
    std::string error;
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

template <class Matcher>
void serve(Matcher& m, const PointLists& inst, Run& r, Clock::time_point start) {
    for (const Point_np& p : inst.requests) {
        const Clock::time_point t0 = Clock::now();
        m.match_request(p);
        const Clock::time_point t1 = Clock::now();
        const double s = seconds(t0, t1);
        r.max_ms = std::max(r.max_ms, 1e3 * s);
        r.match_s += s;
        r.cost.push_back(m.getTotalcost());  // outside the timed interval, as in the runner
    }
    r.wall_s = seconds(start, Clock::now());
}

Run run_fast(const PointLists& inst) {
    Run r;
    CacheMisses counter;
    counter.start();
    const Clock::time_point start = Clock::now();
    OnlineDynamicMatching m(2, 0.001, 0.0, 100.0);
    for (const Point_np& p : inst.servers) m.add_server(p);
    try {
        serve(m, inst, r, start);
    } catch (const PromotionPastLastLevel& e) {
        r.error = e.what();
    }
    r.misses = counter.stop();
    r.searches = m.searches;
    return r;
}

Run run_reference(const PointLists& inst) {
    Run r;
    const Clock::time_point start = Clock::now();
    ReferenceMatcher m(0.001);
    for (const Point_np& p : inst.servers) m.add_server(p);
    serve(m, inst, r, start);  // the reference ends the process on a promotion past the last level
    return r;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run_row(const Row& row, bool reference, int repeat) {
    std::mt19937 engine(row_seed(row));
    const PointLists inst = generate_family(row.family, row.n, engine);
    std::vector<Run> runs;
    for (int k = 0; k < repeat; ++k) runs.push_back(run_fast(inst));
    std::vector<std::size_t> order(runs.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return runs[a].match_s < runs[b].match_s; });
    const Run& r = runs[order[order.size() / 2]];
    std::vector<double> walls;
    for (const Run& x : runs) walls.push_back(x.wall_s);
    std::sort(walls.begin(), walls.end());
    const double rss = peak_rss_mb();
    std::printf("%-18s %9.3f %9.3f %12llu %10.3f %10.1f %8.1f", row.name().c_str(), r.match_s,
                walls[walls.size() / 2], r.searches,
                r.searches ? 1e6 * r.match_s / static_cast<double>(r.searches) : 0.0, r.max_ms, rss);
    if (r.misses >= 0) {
        std::printf(" %12lld", r.misses);
    } else {
        std::printf(" %12s", "-");
    }
    if (!r.error.empty()) std::printf("  stopped: %s", r.error.c_str());
    if (reference && row.n <= 2000) {
        std::fflush(stdout);
        const Run p = run_reference(inst);
        std::printf(" %9.3f %8.1fx %10s", p.match_s, p.match_s / r.match_s,
                    p.cost == r.cost ? "identical" : "DIFFERENT");
    }
    std::printf("\n");
    std::fflush(stdout);
}

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--reference] [--only NAME]... [--max-n N] [--repeat K]\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool reference = false;
    std::vector<std::string> only;
    long max_n = -1;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reference") == 0) {
            reference = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--max-n") == 0 && i + 1 < argc) {
            char* end = nullptr;
            max_n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || max_n < 0) return usage(argv[0]);
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long k = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || k < 1 || k > 99) return usage(argv[0]);
            repeat = static_cast<int>(k);
        } else {
            return usage(argv[0]);
        }
    }
    std::vector<Row> rows;
    for (const Row& row : all_rows()) {
        const bool named = std::find(only.begin(), only.end(), row.name()) != only.end();
        if (max_n >= 0 && row.n > max_n) continue;
        if (row.large && max_n < row.n && !named) continue;
        if (!only.empty() && !named) continue;
        rows.push_back(row);
    }
    if (rows.empty()) {
        std::fprintf(stderr, "matching_bench: no row matches the options\n");
        return 2;
    }
    std::printf("%-18s %9s %9s %12s %10s %10s %8s %12s", "instance", "match s", "wall s", "searches", "us/search",
                "max req ms", "peak MB", "misses");
    if (reference) std::printf(" %9s %9s %10s", "plain s", "speed-up", "cost");
    std::printf("\n");
    std::fflush(stdout);
    int status = 0;
    for (const Row& row : rows) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("matching_bench: fork");
            return 1;
        }
        if (pid == 0) {
            run_row(row, reference, repeat);
            std::fflush(stdout);
            _exit(0);
        }
        int ws = 0;
        if (waitpid(pid, &ws, 0) < 0 || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            std::printf("%-18s failed\n", row.name().c_str());
            std::fflush(stdout);
            status = 1;
        }
    }
    return status;
}
