// Evaluation subcommands: optimum (certified offline optimum of a point file),
// greedy (nearest-free-server baseline, written as a result CSV) and compare
// (online runs of a directory against both).
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/console.h"
#include "runner/result.h"
#include "eval/compare.h"
#include "eval/greedy.h"
#include "eval/inputs.h"
#include "eval/optimum.h"
#include "lx/commands.h"

namespace {

struct OptimumArgs {
    std::string point_file;
    std::vector<std::size_t> prefixes;
    double gap = 0.0;
    int threads = 1;
    bool epsilon_scaling = false;
    bool bounded_pricing = false;
    bool adaptive_seeds = false;
    bool quiet = false;
};

struct GreedyArgs {
    std::string point_file;
    std::string out;
    int precision = 6;
};

struct CompareArgs {
    std::string dir;
    std::vector<std::string> points;
    std::vector<std::string> results;
    CompareOptions options;
    bool no_plot = false;
    bool quiet = false;
};

int run_compare(CompareArgs& args) {
    if (!(args.options.gap >= 0.0 && args.options.gap < 1.0)) {
        std::cerr << "lx compare: --gap: expected a number in [0, 1), got " << args.options.gap << std::endl;
        return 2;
    }
    args.options.threads = capped_threads("lx compare: --threads", args.options.threads);
    args.options.plot = !args.no_plot;
    args.options.progress = !args.quiet;
    args.options.live_progress = !args.quiet && isatty(STDERR_FILENO);
    int rc = 0;
    if (!args.dir.empty()) {
        rc = compare_directory(args.dir, std::cout, std::cerr, args.options);
    } else if (!args.points.empty() || !args.results.empty()) {
        std::vector<ComparePair> pairs;
        try {
            pairs = list_pairs(args.points, args.results);
        } catch (const std::exception& e) {
            std::cerr << "lx compare: " << e.what() << std::endl;
            return 2;
        }
        rc = compare_files(pairs, std::cout, std::cerr, args.options);
    } else {
        std::cerr << "lx compare: give a directory DIR, or --points and --results" << std::endl;
        return 2;
    }
    return rc;  // a failed write of standard output is reported by main

}

void fail(const char* command, const std::string& message, int& status) {
    write_line(stderr, std::string("lx ") + command + ": " + message);
    status = 1;
}

int run_optimum(const OptimumArgs& args) {
    if (!(args.gap >= 0.0 && args.gap < 1.0)) {
        std::cerr << "lx optimum: --gap: expected a number in [0, 1), got " << args.gap << std::endl;
        return 2;
    }
    const PointFile pf = read_point_file(args.point_file);
    OptimumOptions options;
    options.gap = args.gap;
    options.threads = capped_threads("lx optimum: --threads", args.threads);
    options.epsilon_scaling = args.epsilon_scaling;
    options.bounded_pricing = args.bounded_pricing;
    options.adaptive_seeds = args.adaptive_seeds;
    if (!args.quiet && isatty(STDERR_FILENO)) {
        // One line, redrawn, at most a few times a second; cleared at the end.
        auto last = std::make_shared<std::chrono::steady_clock::time_point>();
        options.progress = [last](const std::string& line) {
            const auto now = std::chrono::steady_clock::now();
            if (now - *last < std::chrono::milliseconds(200)) return;
            *last = now;
            std::fprintf(stderr, "\r\033[Klx optimum: %s", line.c_str());
            std::fflush(stderr);
        };
    }
    struct ClearLine {
        bool on;
        ~ClearLine() {
            if (on) std::fprintf(stderr, "\r\033[K");
        }
    } clear{static_cast<bool>(options.progress)};
    OptimumSolver solver(pf.servers, pf.requests, options);
    for (std::size_t k : args.prefixes)
        if (k > pf.requests.size())
            throw std::invalid_argument("--prefix " + std::to_string(k) + " exceeds the " +
                                        std::to_string(pf.requests.size()) + " requests");
    const Optimum full = solver.solve();
    std::vector<std::pair<std::size_t, Optimum>> prefixes;
    for (std::size_t k : args.prefixes)
        prefixes.emplace_back(k, k == pf.requests.size() ? full : solver.solve(k));
    if (clear.on) {
        std::fprintf(stderr, "\r\033[K");
        clear.on = false;
    }
    if (args.gap > 0.0) {
        // Bounds mode: a matching's cost above, duals feasible on every pair below.
        auto line = [](const std::string& what, const Optimum& o) {
            const double upper = o.cost + o.error_bound;
            std::printf("%s between %.17g and %.17g (%s)\n", what.c_str(), o.lower_bound, upper,
                        o.bounded ? "relative gap reached" : "exact: certified optimum");
        };
        line("optimum", full);
        for (const auto& [k, opt] : prefixes) line("prefix " + std::to_string(k), opt);
        std::printf(
            "bounds: lower from duals made feasible over all %zu x %zu pairs, upper from a "
            "matching; relative gap at most %g\n",
            pf.requests.size(), pf.servers.size(), args.gap);
        return 0;
    }
    double bound = full.error_bound;
    std::printf("optimum %.17g\n", full.cost);
    for (const auto& [k, opt] : prefixes) {
        bound = std::max(bound, opt.error_bound);
        std::printf("prefix %zu %.17g\n", k, opt.cost);
    }
    if (pf.requests.empty()) {
        std::printf("precision: no requests, the optimum is exactly 0\n");
        return 0;
    }
    std::printf(
        "precision: optimal for costs rounded to multiples of 2^%d, certified over all %zu x %zu "
        "pairs; every value above is within %.3g of the exact optimum of the distance sums\n",
        -solver.scale().exponent, pf.requests.size(), pf.servers.size(), bound);
    return 0;
}

int run_greedy_command(const GreedyArgs& args) {
    if (!args.out.empty() && same_file(args.out, args.point_file)) {
        write_line(stderr, "lx greedy: --out names the point file itself: " + args.out);
        return 1;
    }
    const PointFile pf = read_point_file(args.point_file);
    if (pf.requests.size() > pf.servers.size())
        throw std::invalid_argument("more requests than servers");
    const GreedyRun run = run_greedy(pf.servers, pf.requests);
    // A distance, or the running sum, beyond the double range: refuse rather
    // than write inf (lx optimum refuses such points as well).
    for (std::size_t k = 0; k < run.cost.size(); ++k)
        if (!std::isfinite(run.cost[k]))
            throw std::invalid_argument("the distances overflow: the cost after request " + std::to_string(k + 1) +
                                        " is not a finite number");
    Result r;
    r.servers = pf.servers;
    r.requests = pf.requests;
    r.cost = run.cost;
    r.run_time = run.run_time_ms;
    const std::vector<double> zeros(run.cost.size(), 0.0);
    r.time_computing_distances = zeros;
    r.time_find_admissible = zeros;
    r.time_dual_updates = zeros;
    r.time_update_matching = zeros;
    return write_result_to(args.out, r, args.precision) ? 0 : 1;
}

// Runs body, turning bad input into one line on standard error and status 1.
template <typename Body>
void guarded(const char* command, const std::string& file, int& status, Body body) {
    try {
        status = body();
    } catch (const InputError& e) {
        fail(command, e.what(), status);
    } catch (const std::invalid_argument& e) {
        fail(command, file + ": " + e.what(), status);
    } catch (const std::exception& e) {
        fail(command, e.what(), status);
    }
}

// --epsilon-scaling, --bounded-pricing and --adaptive-seeds of lx optimum and
// lx compare: they change the work of a solve, never the certified optimum.
void add_solver_flags(CLI::App* app, bool& epsilon_scaling, bool& bounded_pricing, bool& adaptive_seeds,
                      const std::string& whose) {
    const std::string same =
        " The certified optimum is the same; where several matchings are optimal, another of them may come out, "
        "and the last digits of its floating cost sum may differ (default: off)";
    app->add_flag("--epsilon-scaling", epsilon_scaling,
                  "solve " + whose + " candidate graph by an epsilon-scaling auction from the coarse duals, "
                  "then make it exact by shortest-path repairs; faster on large clustered point files." + same);
    app->add_flag("--bounded-pricing", bounded_pricing,
                  "let " + whose + " pricing keep only the pairs it adds and count violated pairs from box bounds: "
                  "faster pricing rounds, the most together with --epsilon-scaling." + same);
    app->add_flag("--adaptive-seeds", adaptive_seeds,
                  "start " + whose + " solve from the duals of a kd-tree hierarchy over all points (cells that "
                  "follow the points) instead of uniform grids; faster on clustered point files." + same);
}

}  // namespace

void register_eval_commands(CLI::App& app, int& status) {
    auto optimum = std::make_shared<OptimumArgs>();
    CLI::App* opt = app.add_subcommand(
        "optimum", "Exact minimum-cost matching of a point file's requests to its servers");
    opt->add_option("POINTFILE", optimum->point_file, "point file: a header, then sx,sy,rx,ry lines (required)")
        ->required();
    opt->add_option("--prefix", optimum->prefixes,
                    "also the optimum of the first K requests, for each K of a comma list (default: none)")
        ->delimiter(',')
        ->check(CLI::Range(0, std::numeric_limits<int>::max()));
    opt->add_option("--gap", optimum->gap,
                    "stop once a matching and a lower bound are within this relative gap, and "
                    "print both bounds (default 0: the exact, certified optimum)")
        ->check(CLI::Range(0.0, 1.0));
    opt->add_option("--threads", optimum->threads,
                    "threads of the solver's scans, pricing, epsilon-scaling bids and check, capped at the cores (0: OpenMP's default); "
                    "the result is the same for every count")
        ->capture_default_str()
        ->check(CLI::Range(0, 4096));
    add_solver_flags(opt, optimum->epsilon_scaling, optimum->bounded_pricing, optimum->adaptive_seeds, "the");
    opt->add_flag("--quiet", optimum->quiet, "no progress line on a terminal (default: a progress line on a terminal)");
    opt->callback([optimum, &status] {
        guarded("optimum", optimum->point_file, status, [&] { return run_optimum(*optimum); });
    });

    auto greedy = std::make_shared<GreedyArgs>();
    CLI::App* gr = app.add_subcommand(
        "greedy", "Greedy baseline: each request takes the nearest free server; result CSV");
    gr->add_option("POINTFILE", greedy->point_file, "point file, read as lx optimum reads it (required)")->required();
    gr->add_option("--out", greedy->out, "result CSV to write, whole or not at all (default: standard output)");
    gr->add_option("--precision", greedy->precision, "significant digits of the CSV numbers, 1 to 17")
        ->capture_default_str()
        ->check(CLI::Range(1, 17));
    gr->callback([greedy, &status] {
        guarded("greedy", greedy->point_file, status, [&] { return run_greedy_command(*greedy); });
    });

    auto compare = std::make_shared<CompareArgs>();
    CLI::App* cmp = app.add_subcommand(
        "compare", "Online runs against the optimum and the greedy baseline");
    CLI::Option* dir = cmp->add_option(
        "DIR", compare->dir,
        "directory of <i>_Point_*_Real_Eu_<dim>dim.csv and <i>_LX_<delta>_Real_Eu_<dim>dim.csv files (any delta); "
        "give it or --points and --results");
    CLI::Option* points =
        cmp->add_option("--points", compare->points, "point files, comma-separated, in the order of --results (default: none; needs --results)")
            ->delimiter(',');
    CLI::Option* results =
        cmp->add_option("--results", compare->results, "result files, comma-separated; result j ran on point file j (default: none; needs --points)")
            ->delimiter(',');
    dir->excludes(points)->excludes(results);
    points->needs(results);
    results->needs(points);
    cmp->add_option("--out-dir", compare->options.out_dir,
                    "folder of compare.csv, compare_prefix.csv and compare.png (default: DIR, or the current "
                    "folder with --points/--results)");
    cmp->add_option("--plot-script", compare->options.plot_script,
                    "plotting script (default: plot_compare.py beside an installed lx, in PREFIX/share/online_matching; "
                    "scripts/ of the source tree when lx runs from its build folder)");
    cmp->add_option("--python", compare->options.python, "python interpreter that runs the plotting script")
        ->capture_default_str();
    cmp->add_option("--gap", compare->options.gap,
                    "let each optimum stop once a matching and a lower bound are within this relative gap; "
                    "the tables then give both ends of the ratios (default 0: the exact, certified optimum)")
        ->check(CLI::Range(0.0, 1.0));
    cmp->add_option("--threads", compare->options.threads,
                    "threads of each optimum, capped at the cores (fewer instances then run at once); the result is "
                    "the same for every count")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));
    add_solver_flags(cmp, compare->options.epsilon_scaling, compare->options.bounded_pricing,
                     compare->options.adaptive_seeds, "each optimum's");
    cmp->add_flag("--no-plot", compare->no_plot, "write the tables only (default: also compare.png)");
    cmp->add_flag("--quiet", compare->quiet,
                  "no progress on standard error while the optima are computed (default: progress shown)");
    cmp->callback([compare, &status] { status = run_compare(*compare); });
}
