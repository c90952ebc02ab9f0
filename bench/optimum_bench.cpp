// Time, solver rounds, candidate arcs and peak memory of the certified
// offline optimum on seeded instances of the point families (data/families.h,
// default parameters). Every instance runs in a child process of its own, so
// the peak resident set size printed is that instance's alone.
// Usage: optimum_bench [options]                     the suite (below)
//        optimum_bench [options] FAMILY N [seed...]  one configuration (default seeds 1 2 3)
// Options: --threads T   solver threads (default 1; 0: OpenMP's default)
//          --gap G       bounds mode: stop within relative gap G (prints both bounds)
//          --side-by-side  also solve every instance with scipy's dense
//                        linear_sum_assignment and, when the python3-pot package is
//                        installed, POT's dense network simplex ot.emd, each in a child
//                        process of /usr/bin/python3 on the same points (skipped above
//                        --dense-limit points, default 20000: the n x n matrix;
//                        --dense scipy or --dense pot runs one of them only)
//          --progress    the solver's progress lines on standard error, timed
//          --auction-precision P  the auction's last epsilon, times the box diagonal
//          --cold-first-solve  solve the first candidate graph from scratch, not from the
//                        coarse duals (the result is the same optimum)
//          --write-points FILE  write the first seed's instance as a point file, solve nothing
//          --max-n N     the suite's rows of at most N points only (default 316228)
//          --seed-support  a finer seed grid without a feasible flow on its nearby cell
//                        pairs gains the cell pairs inside the coarser grid's flow instead of
//                        ending the refinement (the result is the same optimum)
//          --bounded-pricing  the pricing keeps per request only the pairs it adds and counts
//                        boxes of violated pairs whole (the same optimum; where several
//                        matchings are optimal, possibly another one)
//          --adaptive-seeds  the coarse duals from a kd-tree over all points (cells that follow
//                        the points) instead of the grids (the same optimum; where several
//                        matchings are optimal, possibly another one)
//          --no-shielding  with --adaptive-seeds: each finer level on the children of the
//                        coarser flow's pairs alone
//          --depth-step D  with --adaptive-seeds: tree depths per level (default 2)
//          --epsilon-scaling  the first solve of the candidate graph by the epsilon-scaling
//                        auction from the coarse duals, then the flow repair (the same optimum;
//                        where several matchings are optimal, possibly another one)
// The suite: uniform 10000, 50000, 100000, 200000, clustered 50000, concentrated and
// two-scale 10000 (seeds 1 2 3 each), concentrated and two-scale 50000, clustered 316228,
// concentrated and two-scale 100000 (seed 1), and with --max-n 1000000 clustered 1000000
// (seed 1).
// Per instance: time, threads, rounds, arcs, auction bids and full scans (and the bids of
// the epsilon scaling when it is on), peak RSS, the optimum, its rounded value and a hash of
// the matching (to show that two builds give the same result);
// per configuration: the medians of time and peak RSS. A dense solver's line gives its
// solve time (matrix built outside it), its whole process time, peak RSS and optimum.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "data/families.h"
#include "eval/optimum.h"

namespace {

struct Settings {
    int threads = 1;
    double gap = 0.0;
    bool side_by_side = false;
    int dense_limit = 20000;
    std::vector<std::string> dense = {"scipy", "pot"};
    bool progress = false;
    std::string write_points;
    double auction_precision = 0.0;  // 0: the solver's default
    bool cold_first_solve = false;
    int max_n = 316228;
    bool seed_support = false;
    bool bounded_pricing = false;
    bool epsilon_scaling = false;
    bool adaptive_seeds = false;
    bool adaptive_shielding = true;
    int adaptive_depth_step = 2;
};
Settings settings;

struct Figures {
    double seconds = 0.0;
    int threads = 1;  // as asked (0: OpenMP's default)
    int rounds = 0;
    unsigned long long arcs = 0;
    long long auction_bids = 0;
    long long auction_scans = 0;
    long long scaling_bids = 0;
    double cost = 0.0;
    long long scaled_cost = 0;
    std::uint64_t matching_hash = 0;
    bool bounded = false;
    double lower_bound = 0.0;
};

std::uint64_t hash_matching(const std::vector<int>& server_of) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over the server indices
    for (int s : server_of) {
        h ^= static_cast<std::uint32_t>(s);
        h *= 1099511628211ULL;
    }
    return h;
}

Figures solve_instance(Family family, int n, unsigned seed) {
    std::mt19937 engine(seed);
    const PointLists points = generate_family(family, n, engine);
    const auto start = std::chrono::steady_clock::now();
    OptimumOptions options;
    options.threads = settings.threads;
    options.gap = settings.gap;
    options.warm_first_solve = !settings.cold_first_solve;
    options.seed_support = settings.seed_support;
    options.bounded_pricing = settings.bounded_pricing;
    options.epsilon_scaling = settings.epsilon_scaling;
    options.adaptive_seeds = settings.adaptive_seeds;
    options.adaptive_shielding = settings.adaptive_shielding;
    options.adaptive_depth_step = settings.adaptive_depth_step;
    if (settings.auction_precision > 0.0) options.auction_precision = settings.auction_precision;
    if (settings.progress)
        options.progress = [start](const std::string& line) {
            std::fprintf(stderr, "%8.2f s  %s\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                             .count(),
                         line.c_str());
        };
    OptimumSolver solver(points.servers, points.requests, options);
    const Optimum opt = solver.solve();
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.threads = settings.threads;
    f.rounds = opt.rounds;
    f.arcs = opt.arcs;
    f.auction_bids = opt.auction_bids;
    f.auction_scans = opt.auction_scans;
    f.scaling_bids = opt.scaling_bids;
    f.cost = opt.cost;
    f.scaled_cost = opt.scaled_cost;
    f.matching_hash = hash_matching(opt.server_of);
    f.bounded = opt.bounded;
    f.lower_bound = opt.lower_bound;
    return f;
}

// Runs one instance in a child process; false when the child failed.
bool run_in_child(Family family, int n, unsigned seed, Figures* out, double* peak_mb) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        const Figures f = solve_instance(family, n, seed);
        const ssize_t written = write(fds[1], &f, sizeof f);
        _exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], out, sizeof *out);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return false;
    *peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
    return got == static_cast<ssize_t>(sizeof *out) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The dense solvers, run by /usr/bin/python3 on a point file: prints
// "<seconds of the solve> <cost>" or "unavailable". The distance matrix is
// built before the clock starts, as a user of these solvers would.
const char* const kDenseScript = R"(
import sys, time
import numpy as np
pts = np.loadtxt(sys.argv[1], delimiter=',', skiprows=1, ndmin=2)
s, r = pts[:, 0:2], pts[:, 2:4]
try:
    from scipy.spatial.distance import cdist
    if sys.argv[2] == 'pot':
        import ot
except ImportError:
    print('unavailable')
    sys.exit(0)
m = cdist(r, s)
t = time.perf_counter()
if sys.argv[2] == 'scipy':
    from scipy.optimize import linear_sum_assignment
    row, col = linear_sum_assignment(m)
    cost = m[row, col].sum()
else:
    a = np.ones(len(r)); b = np.ones(len(s))
    g = ot.emd(a, b, m, numItermax=2**31 - 1)
    cost = float((g * m).sum())
print('%.3f %.17g' % (time.perf_counter() - t, cost))
)";

// Writes the instance as a point file (header, then sx,sy,rx,ry, 17 digits).
bool write_points(Family family, int n, unsigned seed, const std::string& path) {
    std::mt19937 engine(seed);
    const PointLists points = generate_family(family, n, engine);
    std::ofstream out(path);
    out << "server_x,server_y,request_x,request_y\n";
    char line[160];
    for (std::size_t i = 0; i < points.servers.size(); ++i) {
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g\n",
                      points.servers[i].coords[0], points.servers[i].coords[1],
                      points.requests[i].coords[0], points.requests[i].coords[1]);
        out << line;
    }
    out.close();
    return static_cast<bool>(out);
}

void run_dense_solvers(Family family, int n, unsigned seed) {
    const std::string label = family_name(family) + " n=" + std::to_string(n) +
                              " seed=" + std::to_string(seed);
    if (n > settings.dense_limit) {
        std::printf("  dense solvers skipped: a %d x %d matrix is %.1f GB\n", n, n,
                    8.0 * n * static_cast<double>(n) / 1e9);
        return;
    }
    char path[] = "/tmp/optimum_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::fprintf(stderr, "optimum_bench: cannot create a temporary point file\n");
        return;
    }
    close(fd);
    if (!write_points(family, n, seed, path)) {
        std::fprintf(stderr, "optimum_bench: cannot write %s\n", path);
        unlink(path);
        return;
    }
    for (const std::string& which : settings.dense) {
        const char* solver = which.c_str();
        int fds[2];
        if (pipe(fds) != 0) break;
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            execl("/usr/bin/python3", "python3", "-c", kDenseScript, path, solver,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        char buf[256];
        ssize_t got = 0;
        while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
        close(fds[0]);
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        const double whole =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const char* name = std::string(solver) == "scipy" ? "scipy linear_sum_assignment"
                                                           : "POT ot.emd";
        if (text == "unavailable") {
            std::printf("  %s: not installed\n", name);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
            std::printf("  %s: failed\n", name);
        } else {
            double seconds = 0.0, cost = 0.0;
            std::sscanf(text.c_str(), "%lf %lf", &seconds, &cost);
            std::printf("  %s on %s: %.2f s solve, %.2f s whole process, peak RSS %.0f MB; "
                        "optimum %.17g\n",
                        name, label.c_str(), seconds, whole,
                        static_cast<double>(usage.ru_maxrss) / 1024.0, cost);
        }
        std::fflush(stdout);
    }
    unlink(path);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

bool run_configuration(Family family, int n, const std::vector<unsigned>& seeds) {
    std::vector<double> times, peaks;
    for (unsigned seed : seeds) {
        Figures f;
        double peak = 0.0;
        if (!run_in_child(family, n, seed, &f, &peak)) {
            std::fprintf(stderr, "optimum_bench: %s n=%d seed=%u failed\n",
                         family_name(family).c_str(), n, seed);
            return false;
        }
        times.push_back(f.seconds);
        peaks.push_back(peak);
        const std::string scaling =
            settings.epsilon_scaling ? ", " + std::to_string(f.scaling_bids) + " scaling bids" : "";
        std::printf(
            "%s n=%d seed=%u: %.2f s, threads %d, %d rounds, %llu arcs, %lld auction bids (%lld "
            "scans)%s, peak RSS %.0f MB; optimum %.17g (rounded %lld, matching %016" PRIx64 ")\n",
            family_name(family).c_str(), n, seed, f.seconds, f.threads, f.rounds, f.arcs,
            f.auction_bids, f.auction_scans, scaling.c_str(), peak, f.cost, f.scaled_cost,
            f.matching_hash);
        if (f.bounded)
            std::printf("  stopped within the gap: optimum between %.17g and %.17g\n",
                        f.lower_bound, f.cost);
        std::fflush(stdout);
        if (settings.side_by_side) run_dense_solvers(family, n, seed);
    }
    std::printf("%s n=%d: median %.2f s, median peak RSS %.0f MB over %zu seeds\n",
                family_name(family).c_str(), n, median(times), median(peaks), seeds.size());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "optimum_bench: %s needs a value\n", name);
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--threads") {
            settings.threads = std::atoi(value("--threads"));
        } else if (a == "--gap") {
            settings.gap = std::atof(value("--gap"));
        } else if (a == "--dense-limit") {
            settings.dense_limit = std::atoi(value("--dense-limit"));
        } else if (a == "--side-by-side") {
            settings.side_by_side = true;
        } else if (a == "--dense") {
            settings.dense.clear();
            std::string list = value("--dense");
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                const std::string name = list.substr(at, comma - at);
                if (name != "scipy" && name != "pot") {
                    std::fprintf(stderr, "optimum_bench: --dense takes scipy and/or pot\n");
                    return 1;
                }
                settings.dense.push_back(name);
                at = comma + 1;
            }
        } else if (a == "--auction-precision") {
            settings.auction_precision = std::atof(value("--auction-precision"));
        } else if (a == "--write-points") {
            settings.write_points = value("--write-points");
        } else if (a == "--progress") {
            settings.progress = true;
        } else if (a == "--bounded-pricing") {
            settings.bounded_pricing = true;
        } else if (a == "--epsilon-scaling") {
            settings.epsilon_scaling = true;
        } else if (a == "--adaptive-seeds") {
            settings.adaptive_seeds = true;
        } else if (a == "--no-shielding") {
            settings.adaptive_shielding = false;
        } else if (a == "--depth-step") {
            settings.adaptive_depth_step = std::max(1, std::atoi(value("--depth-step")));
        } else if (a == "--seed-support") {
            settings.seed_support = true;
        } else if (a == "--max-n") {
            settings.max_n = std::atoi(value("--max-n"));
        } else if (a == "--cold-first-solve") {
            settings.cold_first_solve = true;
        } else if (a == "--help" || (a.size() > 1 && a[0] == '-')) {
            std::fprintf(stderr,
                         "usage: optimum_bench [--threads T] [--gap G] [--progress] [--side-by-side] "
                         "[--dense scipy,pot] [--dense-limit N] [--auction-precision P] [--cold-first-solve] "
                         "[--write-points FILE] [--max-n N] [--seed-support] [--bounded-pricing] [--epsilon-scaling] "
                         "[--adaptive-seeds] [--no-shielding] [--depth-step D] "
                         "[FAMILY N [seed...]]\n");
            return 1;
        } else {
            args.push_back(a);
        }
    }
    if (args.size() == 1) {
        std::fprintf(stderr, "optimum_bench: give FAMILY and N, or nothing for the suite\n");
        return 1;
    }
    std::vector<unsigned> seeds;
    for (std::size_t i = 2; i < args.size(); ++i)
        seeds.push_back(static_cast<unsigned>(std::atoi(args[i].c_str())));
    if (seeds.empty()) seeds = {1, 2, 3};
    if (args.size() >= 2) {
        Family family;
        if (!parse_family(args[0], family)) {
            std::fprintf(stderr, "optimum_bench: unknown family '%s'\n", args[0].c_str());
            return 1;
        }
        const int n = std::atoi(args[1].c_str());
        if (n <= 0) {
            std::fprintf(stderr, "optimum_bench: the point count must be positive: '%s'\n",
                         args[1].c_str());
            return 1;
        }
        if (!settings.write_points.empty()) {
            const std::string tmp = settings.write_points + ".tmp";
            if (!write_points(family, n, seeds.front(), tmp) ||
                std::rename(tmp.c_str(), settings.write_points.c_str()) != 0) {
                std::fprintf(stderr, "optimum_bench: cannot write %s\n",
                             settings.write_points.c_str());
                std::remove(tmp.c_str());
                return 1;
            }
            return 0;
        }
        return run_configuration(family, n, seeds) ? 0 : 1;
    }
    struct Row {
        Family family;
        int n;
        std::vector<unsigned> seeds;
    };
    const std::vector<unsigned> three = {1, 2, 3}, one = {1};
    const std::vector<Row> suite = {
        {Family::uniform, 10000, three},      {Family::uniform, 50000, three},
        {Family::uniform, 100000, three},     {Family::uniform, 200000, three},
        {Family::clustered, 50000, three},    {Family::concentrated, 10000, three},
        {Family::two_scale, 10000, three},    {Family::concentrated, 50000, one},
        {Family::two_scale, 50000, one},      {Family::clustered, 316228, one},
        {Family::concentrated, 100000, one},  {Family::two_scale, 100000, one},
        {Family::clustered, 1000000, one},
    };
    for (const Row& row : suite)
        if (row.n <= settings.max_n && !run_configuration(row.family, row.n, row.seeds)) return 1;
    return 0;
}
