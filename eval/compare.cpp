#include "eval/compare.h"

#include <omp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "data/atomic_file.h"
#include "eval/greedy.h"
#include "eval/script_path.h"
#include "eval/inputs.h"
#include "eval/optimum.h"
#include "geometry/format.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* const kPointSuffix = "_Point_0.001000_Real_Eu_2dim.csv";
const char* const kResultSuffix = "_LX_0.001000_Real_Eu_2dim.csv";

const char* const kColumns =
    "instance,online_cost,optimum,greedy_cost,online_ratio,greedy_ratio,mean_run_time_ms,"
    "max_run_time_ms,optimum_lower,online_ratio_high,greedy_ratio_high,bounded";

struct Inputs {
    const ComparePair* pair = nullptr;
    PointFile points;
    OnlineRun run;
};

double ratio(double cost, double optimum) {
    if (optimum != 0.0) return cost / optimum;
    return cost == 0.0 ? 1.0 : std::numeric_limits<double>::infinity();
}

// A decimal number without sign (leading zeros allowed) of at most 9
// significant digits, or -1.
int leading_number(const std::string& digits) {
    if (digits.empty()) return -1;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    if (digits.size() - first > 9) return -1;
    return first == digits.size() ? 0 : std::stoi(digits.substr(first));
}

// A file name <i>_<kind>_<middle>_Real_Eu_<dim>dim.csv, split into its parts.
struct NameParts {
    int instance = -1;
    std::string number;  // the instance number as written (01 stays 01)
    std::string middle;  // the delta text
    std::string dim;     // the dimension text, with "dim.csv"
};

bool split_name(const std::string& name, const std::string& kind, NameParts& parts) {
    const std::string tag = "_" + kind + "_";
    const std::size_t at = name.find(tag);
    if (at == std::string::npos) return false;
    parts.number = name.substr(0, at);
    parts.instance = leading_number(parts.number);
    if (parts.instance < 0) return false;
    const std::string rest = name.substr(at + tag.size());
    const std::string real = "_Real_Eu_";
    const std::size_t r = rest.rfind(real);
    if (r == std::string::npos || r == 0) return false;
    parts.middle = rest.substr(0, r);
    parts.dim = rest.substr(r + real.size());
    const std::string end = "dim.csv";
    if (parts.dim.size() <= end.size() || parts.dim.compare(parts.dim.size() - end.size(), end.size(), end) != 0)
        return false;
    for (std::size_t c = 0; c + end.size() < parts.dim.size(); ++c)
        if (!std::isdigit(static_cast<unsigned char>(parts.dim[c]))) return false;
    return true;
}

// Serialises progress lines of the parallel optimum loop onto one stream.
class OptimumProgress {
public:
    OptimumProgress(std::ostream& err, const CompareOptions& options, std::size_t instances, std::size_t solves)
        : err_(err), on_(options.progress), live_(options.live_progress), instances_(instances), solves_(solves),
          start_(std::chrono::steady_clock::now()) {
        if (on_ && !live_)
            emit("compare: computing " + std::to_string(solves_) + " optima of " + std::to_string(instances_) +
                 " instances\n");
    }

    void solved() {
        if (!on_) return;
        const std::size_t done = ++solves_done_;
        if (!live_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (done != solves_ && now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        write_live(done);
    }

    void instance_done(const std::string& label) {
        if (!on_) return;
        const std::size_t done = ++instances_done_;
        if (live_) return;
        emit("compare: " + label + ": optima done (" + std::to_string(done) + "/" + std::to_string(instances_) +
             " instances, " + elapsed() + ")\n");
    }

    // Ends the live line.
    void finish() {
        if (!on_ || !live_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        write_live(solves_done_);
        err_ << "\n" << std::flush;
    }

private:
    std::string elapsed() const {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.0f s", s);
        return text;
    }
    void write_live(std::size_t done) {
        char text[160];
        std::snprintf(text, sizeof text, "\rcompare: optima %zu/%zu, instances %zu/%zu, %s ", done, solves_,
                      static_cast<std::size_t>(instances_done_), instances_, elapsed().c_str());
        err_ << text << std::flush;
    }
    void emit(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        err_ << line << std::flush;
    }

    std::ostream& err_;
    bool on_, live_;
    std::size_t instances_, solves_;
    std::atomic<std::size_t> solves_done_{0}, instances_done_{0};
    std::chrono::steady_clock::time_point start_, last_{};
    std::mutex mutex_;
};

InstanceComparison evaluate(const Inputs& in, const CompareOptions& options, OptimumProgress& progress) {
    const std::vector<Point_np>& servers = in.points.servers;
    const std::vector<Point_np>& requests = in.points.requests;
    InstanceComparison c;
    c.instance = in.pair->instance;
    c.label = in.pair->label;
    const std::size_t m = requests.size();

    OptimumOptions solve;
    solve.gap = options.gap;
    solve.threads = std::max(1, options.threads);
    solve.epsilon_scaling = options.epsilon_scaling;
    solve.bounded_pricing = options.bounded_pricing;
    solve.adaptive_seeds = options.adaptive_seeds;
    OptimumSolver solver(servers, requests, solve);
    const GreedyRun greedy = run_greedy(servers, requests);
    for (std::size_t k : checkpoint_counts(m)) {
        const Optimum opt = solver.solve(k);
        progress.solved();
        Checkpoint p;
        p.k = k;
        p.online_cost = in.run.cost[k - 1];
        p.prefix_optimum = opt.cost;
        p.prefix_error_bound = opt.error_bound;
        p.greedy_cost = greedy.cost[k - 1];
        p.bounded = opt.bounded;
        p.prefix_optimum_lower = opt.bounded ? opt.lower_bound : opt.cost;
        c.checkpoints.push_back(p);
        if (k == m) {
            c.optimum = opt.cost;
            c.optimum_error_bound = opt.error_bound;
            c.bounded = p.bounded;
            c.optimum_lower = p.prefix_optimum_lower;
        }
    }
    c.online_cost = m ? in.run.cost.back() : 0.0;
    c.greedy_cost = m ? greedy.cost.back() : 0.0;
    c.online_ratio = ratio(c.online_cost, c.optimum);
    c.greedy_ratio = ratio(c.greedy_cost, c.optimum);
    c.online_ratio_high = ratio(c.online_cost, c.optimum_lower);
    c.greedy_ratio_high = ratio(c.greedy_cost, c.optimum_lower);
    double sum = 0.0;
    for (double t : in.run.run_time) {
        sum += t;
        c.max_run_time_ms = std::max(c.max_run_time_ms, t);
    }
    c.mean_run_time_ms = m ? sum / static_cast<double>(m) : 0.0;
    progress.instance_done(c.label);
    return c;
}

std::string csv_row(const InstanceComparison& c) {
    std::string row = std::to_string(c.instance);
    for (double v : {c.online_cost, c.optimum, c.greedy_cost, c.online_ratio, c.greedy_ratio,
                     c.mean_run_time_ms, c.max_run_time_ms, c.optimum_lower, c.online_ratio_high,
                     c.greedy_ratio_high})
        row += "," + format_double_exact(v);
    return row + (c.bounded ? ",1" : ",0");
}

bool write_output(const std::string& path, const std::string& text, std::ostream& err) {
    std::string error;
    if (write_file_atomically(path, text, &error)) return true;
    err << "compare: " << error << "\n";
    return false;
}

// Runs args[0] with args and waits: its exit status, -1 when it could not be
// started, -2 when it did not exit normally.
int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

// The plotting script: the given one, else the one lx_script_path finds.
std::string plot_script(const CompareOptions& options) {
    if (!options.plot_script.empty()) return options.plot_script;
    return lx_script_path("plot_compare.py");
}

// One line per online cost that lies below the certified optimum (or the
// optimum's lower bound) of the same requests by more than the optimum's
// error bound and the text rounding.
std::vector<std::string> impossible_costs(const std::vector<InstanceComparison>& rows) {
    std::vector<std::string> lines;
    for (const InstanceComparison& c : rows) {
        for (const Checkpoint& p : c.checkpoints) {
            const double slack = p.prefix_error_bound + result_text_tolerance(p.online_cost);
            if (!(p.online_cost < p.prefix_optimum_lower - slack)) continue;
            char text[256];
            std::snprintf(text, sizeof text,
                          ": online cost %.10g after %zu requests is below the %s %.10g of "
                          "the same requests (error bound %.3g); the result file does not belong to this "
                          "point file, or the run is wrong",
                          p.online_cost, p.k, p.bounded ? "optimum's lower bound" : "certified optimum",
                          p.prefix_optimum_lower, slack);
            lines.push_back("compare: " + c.label + text);
            break;
        }
    }
    return lines;
}

// A row of the table; with `bounds` (some optimum is bounded) also the
// lower end of the optimum, the upper ends of both ratios and `bounded`.
void print_row(std::ostream& out, const char* first, const double v[10], const std::string& label, bool bounds,
               const char* bounded) {
    char line[512];
    std::snprintf(line, sizeof line, "%8s %18.10g %18.10g %18.10g %12.6f %12.6f %14.6g %14.6g  ", first, v[0], v[1],
                  v[2], v[3], v[4], v[5], v[6]);
    out << line;
    if (bounds) {
        std::snprintf(line, sizeof line, "%18.10g %12.6f %12.6f %7s  ", v[7], v[8], v[9], bounded);
        out << line;
    }
    out << label << "\n";
}

}  // namespace

std::string point_file_name(int instance) { return std::to_string(instance) + kPointSuffix; }
std::string result_file_name(int instance) { return std::to_string(instance) + kResultSuffix; }

std::vector<std::size_t> checkpoint_counts(std::size_t m) {
    std::vector<std::size_t> ks = {m / 10, m / 4, m / 2, 3 * m / 4, m};
    ks.erase(std::remove(ks.begin(), ks.end(), std::size_t(0)), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    return ks;
}

MeanSd mean_sd(const std::vector<double>& values) {
    MeanSd r;
    if (values.empty()) return r;
    double sum = 0.0;
    for (double v : values) sum += v;
    r.mean = sum / static_cast<double>(values.size());
    if (values.size() < 2) return r;
    double squares = 0.0;
    for (double v : values) squares += (v - r.mean) * (v - r.mean);
    r.sd = std::sqrt(squares / static_cast<double>(values.size() - 1));
    return r;
}

double result_text_tolerance(double cost) { return 1e-5 * std::fabs(cost); }

std::vector<ComparePair> directory_pairs(const std::string& dir, std::ostream& err) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw InputError(dir + ": not a directory");
    struct Result {
        NameParts parts;
        std::string name;
    };
    std::vector<Result> results;
    std::map<std::pair<int, std::string>, std::vector<NameParts>> points;  // (instance, dim) -> point files
    // Names that hold "_LX_" and end in ".csv" but do not fit the pattern
    // are named as skipped, after the listing (in name order).
    std::vector<std::string> misnamed;
    const std::string csv = ".csv";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        NameParts parts;
        if (split_name(name, "LX", parts)) results.push_back({parts, name});
        else if (split_name(name, "Point", parts)) points[{parts.instance, parts.dim}].push_back(parts);
        else if (name.find("_LX_") != std::string::npos && name.size() > csv.size() &&
                 name.compare(name.size() - csv.size(), csv.size(), csv) == 0)
            misnamed.push_back(name);
    }
    if (ec) throw InputError(dir + ": cannot list the directory: " + ec.message());
    std::sort(misnamed.begin(), misnamed.end());
    for (const std::string& name : misnamed)
        err << "compare: skipping " << (fs::path(dir) / quote_for_message(name, 255)).string()
            << ": not named <i>_LX_<delta>_Real_Eu_<dim>dim.csv with a decimal instance number i\n";
    if (results.empty()) throw InputError(dir + ": no result files (<i>_LX_<delta>_Real_Eu_<dim>dim.csv)");
    std::sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
        return a.parts.instance != b.parts.instance ? a.parts.instance < b.parts.instance : a.name < b.name;
    });

    std::vector<ComparePair> pairs;
    for (const Result& r : results) {
        const std::string result_path = (fs::path(dir) / r.name).string();
        const std::vector<NameParts>& candidates = points[{r.parts.instance, r.parts.dim}];
        // The point file of the same delta text, written with the same
        // number if there are several (1_ and 01_), else the only one.
        const NameParts* chosen = nullptr;
        for (const NameParts& p : candidates)
            if (p.middle == r.parts.middle && (!chosen || p.number == r.parts.number)) chosen = &p;
        if (!chosen && candidates.size() == 1) chosen = &candidates.front();
        if (!chosen) {
            const std::string same = r.parts.number + "_Point_" + r.parts.middle + "_Real_Eu_" + r.parts.dim;
            err << "compare: skipping " << result_path << ": no point file "
                << (fs::path(dir) / same).string()
                << (candidates.empty() ? std::string()
                                       : " and " + std::to_string(candidates.size()) +
                                             " point files of instance " + std::to_string(r.parts.instance) +
                                             " to choose from")
                << "\n";
            continue;
        }
        ComparePair pair;
        pair.point_path = (fs::path(dir) / (chosen->number + "_Point_" + chosen->middle + "_Real_Eu_" + chosen->dim))
                              .string();
        pair.result_path = result_path;
        pair.label = r.name;
        pair.instance = r.parts.instance;
        pairs.push_back(pair);
    }
    std::set<int> numbers;
    for (const ComparePair& p : pairs) numbers.insert(p.instance);
    if (numbers.size() != pairs.size())
        for (std::size_t j = 0; j < pairs.size(); ++j) pairs[j].instance = static_cast<int>(j + 1);
    return pairs;
}

std::vector<ComparePair> list_pairs(const std::vector<std::string>& point_paths,
                                    const std::vector<std::string>& result_paths) {
    if (point_paths.empty() || result_paths.empty()) throw InputError("no point files or no result files given");
    if (point_paths.size() != result_paths.size())
        throw InputError(std::to_string(point_paths.size()) + " point files but " +
                         std::to_string(result_paths.size()) + " result files; give them in pairs");
    std::vector<ComparePair> pairs(point_paths.size());
    std::set<int> numbers;
    for (std::size_t j = 0; j < pairs.size(); ++j) {
        pairs[j].point_path = point_paths[j];
        pairs[j].result_path = result_paths[j];
        pairs[j].label = result_paths[j];
        const std::string name = fs::path(result_paths[j]).filename().string();
        pairs[j].instance = leading_number(name.substr(0, name.find('_')));
        numbers.insert(pairs[j].instance);
    }
    if (numbers.size() != pairs.size() || numbers.count(-1))
        for (std::size_t j = 0; j < pairs.size(); ++j) pairs[j].instance = static_cast<int>(j + 1);
    return pairs;
}

std::vector<InstanceComparison> compare_pairs(const std::vector<ComparePair>& pairs, std::ostream& err,
                                              const CompareOptions& options) {
    std::vector<Inputs> inputs;
    std::size_t solves = 0;
    for (const ComparePair& pair : pairs) {
        Inputs in;
        in.pair = &pair;
        in.points = read_point_file(pair.point_path);
        in.run = read_result_file(pair.result_path);
        if (in.run.cost.size() != in.points.requests.size())
            throw InputError(pair.result_path + ": " + std::to_string(in.run.cost.size()) + " rows, but " +
                             pair.point_path + " has " + std::to_string(in.points.requests.size()) + " requests");
        solves += checkpoint_counts(in.points.requests.size()).size();
        inputs.push_back(std::move(in));
    }

    OptimumProgress progress(err, options, inputs.size(), solves);
    std::vector<InstanceComparison> results(inputs.size());
    std::vector<std::string> errors(inputs.size());
    // Solves with several threads each run inside the instance loop: the
    // loop gets fewer threads, and one level of nesting is allowed while it
    // runs.
    const int solve_threads = std::max(1, options.threads);
    const int loop_threads = std::max(1, omp_get_max_threads() / solve_threads);
    const int levels = omp_get_max_active_levels();
    if (solve_threads > 1) omp_set_max_active_levels(std::max(levels, 2));
#pragma omp parallel for schedule(dynamic, 1) num_threads(loop_threads)
    for (std::size_t j = 0; j < inputs.size(); ++j) {
        try {
            results[j] = evaluate(inputs[j], options, progress);
        } catch (const std::exception& e) {
            errors[j] = inputs[j].pair->point_path + ": " + e.what();
        }
    }
    omp_set_max_active_levels(levels);
    progress.finish();
    for (const std::string& e : errors)
        if (!e.empty()) throw InputError(e);
    return results;
}

std::vector<InstanceComparison> compare_instances(const std::string& dir, std::ostream& err) {
    return compare_pairs(directory_pairs(dir, err), err);
}

int compare_directory(const std::string& dir, std::ostream& out, std::ostream& err,
                      const CompareOptions& options) {
    std::vector<ComparePair> pairs;
    try {
        pairs = directory_pairs(dir, err);
    } catch (const std::exception& e) {
        err << "compare: " << e.what() << "\n";
        return 1;
    }
    if (pairs.empty()) {
        err << "compare: " << dir << ": no instance compared: every result file was skipped\n";
        return 1;
    }
    CompareOptions o = options;
    if (o.out_dir.empty()) o.out_dir = dir;
    return compare_files(pairs, out, err, o);
}

int compare_files(const std::vector<ComparePair>& pairs, std::ostream& out, std::ostream& err,
                  const CompareOptions& options) {
    std::vector<InstanceComparison> rows;
    try {
        rows = compare_pairs(pairs, err, options);
    } catch (const std::exception& e) {
        err << "compare: " << e.what() << "\n";
        return 1;
    }
    if (rows.empty()) {
        err << "compare: no instance compared\n";
        return 1;
    }

    char line[1024];
    std::size_t bounded = 0;
    for (const InstanceComparison& c : rows) bounded += c.bounded ? 1 : 0;
    const bool bounds = bounded > 0;
    std::snprintf(line, sizeof line, "%8s %18s %18s %18s %12s %12s %14s %14s  ", "instance", "online_cost",
                  "optimum", "greedy_cost", "online/opt", "greedy/opt", "mean_time_ms", "max_time_ms");
    out << line;
    if (bounds) {
        std::snprintf(line, sizeof line, "%18s %12s %12s %7s  ", "optimum_lower", "online/opt up", "greedy/opt up",
                      "bounded");
        out << line;
    }
    out << "file\n";
    double worst_bound = 0.0;
    std::string table = std::string(kColumns) + "\n";
    std::string prefix = "instance,k,online_cost,prefix_optimum,greedy_cost,prefix_optimum_lower,bounded\n";
    std::vector<std::vector<double>> columns(10);
    for (const InstanceComparison& c : rows) {
        const double v[10] = {c.online_cost,      c.optimum,         c.greedy_cost,   c.online_ratio,
                              c.greedy_ratio,     c.mean_run_time_ms, c.max_run_time_ms, c.optimum_lower,
                              c.online_ratio_high, c.greedy_ratio_high};
        for (int j = 0; j < 10; ++j) columns[j].push_back(v[j]);
        print_row(out, std::to_string(c.instance).c_str(), v, c.label, bounds, c.bounded ? "yes" : "no");
        worst_bound = std::max(worst_bound, c.optimum_error_bound);
        table += csv_row(c) + "\n";
        for (const Checkpoint& p : c.checkpoints)
            prefix += std::to_string(c.instance) + "," + std::to_string(p.k) + "," +
                      format_double_exact(p.online_cost) + "," + format_double_exact(p.prefix_optimum) + "," +
                      format_double_exact(p.greedy_cost) + "," + format_double_exact(p.prefix_optimum_lower) +
                      (p.bounded ? ",1" : ",0") + "\n";
    }
    double means[10], sds[10];
    for (int j = 0; j < 10; ++j) {
        const MeanSd s = mean_sd(columns[j]);
        means[j] = s.mean;
        sds[j] = s.sd;
    }
    const std::string over = "over " + std::to_string(rows.size()) + " instance" + (rows.size() == 1 ? "" : "s");
    print_row(out, "mean", means, over, bounds, "");
    print_row(out, "sd", sds, "sample standard deviation " + over, bounds, "");
    if (bounds) {
        std::snprintf(line, sizeof line,
                      "optimum: %zu of %zu bounded within relative gap %g: the optimum lies between optimum_lower "
                      "(from duals made feasible on every pair) and optimum (a matching's cost), and the true "
                      "ratios between online/opt and online/opt up (greedy alike)%s; all within %.3g of the "
                      "distance sums\n",
                      bounded, rows.size(), options.gap, bounded < rows.size() ? "; the others certified exact" : "",
                      worst_bound);
    } else {
        std::snprintf(line, sizeof line,
                      "optimum: certified exact for integer-rounded costs; within %.3g of the "
                      "exact optimum of the distance sums\n",
                      worst_bound);
    }
    out << line;

    const std::vector<std::string> impossible = impossible_costs(rows);
    if (!impossible.empty()) {
        for (const std::string& l : impossible) err << l << "\n";
        err << "compare: " << impossible.size() << " of " << rows.size()
            << " runs cost less than the optimum; no output written\n";
        return 1;
    }

    const fs::path dir = options.out_dir.empty() ? fs::path(".") : fs::path(options.out_dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) {
            err << "compare: cannot create the output folder " << dir.string() << " (" << ec.message() << ")\n";
            return 1;
        }
    }
    const std::string table_path = (dir / "compare.csv").string();
    const std::string prefix_path = (dir / "compare_prefix.csv").string();
    const std::string plot_path = (dir / "compare.png").string();
    if (!write_output(table_path, table, err) || !write_output(prefix_path, prefix, err)) return 1;
    out << "wrote " << table_path << " and " << prefix_path << "\n";
    if (!options.plot) return 0;

    const std::string script = plot_script(options);
    const int rc =
        run_program({options.python, script, "--table", table_path, "--prefix", prefix_path, "--out", plot_path});
    if (rc == 0) {
        out << "wrote " << plot_path << "\n";
    } else if (rc == 3) {
        out << "plot skipped: matplotlib is not available to " << options.python << "\n";
    } else if (rc == -1 || rc == 127) {
        out << "plot skipped: cannot run " << options.python << "\n";
    } else {
        err << "compare: the plot script " << script << " failed (exit status " << rc << ")\n";
        return 1;
    }
    return 0;
}
