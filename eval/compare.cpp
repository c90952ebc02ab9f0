#include "eval/compare.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>

#include "eval/greedy.h"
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
    "max_run_time_ms";

struct Inputs {
    int instance = 0;
    std::string point_path;
    PointFile points;
    OnlineRun run;
};

double ratio(double cost, double optimum) {
    if (optimum != 0.0) return cost / optimum;
    return cost == 0.0 ? 1.0 : std::numeric_limits<double>::infinity();
}

// The instance number of a result file name, or -1 when it is none.
int result_instance(const std::string& name) {
    const std::string suffix = kResultSuffix;
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string digits = name.substr(0, name.size() - suffix.size());
    if (digits.size() > 9 || digits[0] == '0') return -1;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    return std::stoi(digits);
}

InstanceComparison evaluate(const Inputs& in) {
    const std::vector<Point_np>& servers = in.points.servers;
    const std::vector<Point_np>& requests = in.points.requests;
    InstanceComparison c;
    c.instance = in.instance;
    const std::size_t m = requests.size();

    OptimumSolver solver(servers, requests);
    const GreedyRun greedy = run_greedy(servers, requests);
    for (std::size_t k : checkpoint_counts(m)) {
        const Optimum opt = solver.solve(k);
        Checkpoint p;
        p.k = k;
        p.online_cost = in.run.cost[k - 1];
        p.prefix_optimum = opt.cost;
        p.greedy_cost = greedy.cost[k - 1];
        c.checkpoints.push_back(p);
        if (k == m) {
            c.optimum = opt.cost;
            c.optimum_error_bound = opt.error_bound;
        }
    }
    c.online_cost = m ? in.run.cost.back() : 0.0;
    c.greedy_cost = m ? greedy.cost.back() : 0.0;
    c.online_ratio = ratio(c.online_cost, c.optimum);
    c.greedy_ratio = ratio(c.greedy_cost, c.optimum);
    double sum = 0.0;
    for (double t : in.run.run_time) {
        sum += t;
        c.max_run_time_ms = std::max(c.max_run_time_ms, t);
    }
    c.mean_run_time_ms = m ? sum / static_cast<double>(m) : 0.0;
    return c;
}

std::string csv_row(const InstanceComparison& c) {
    std::string row = std::to_string(c.instance);
    for (double v : {c.online_cost, c.optimum, c.greedy_cost, c.online_ratio, c.greedy_ratio,
                     c.mean_run_time_ms, c.max_run_time_ms})
        row += "," + format_double_exact(v);
    return row;
}

bool write_file(const std::string& path, const std::string& text, std::ostream& err) {
    std::ofstream f(path, std::ios::out | std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
        err << "compare: cannot write " << path << "\n";
        return false;
    }
    return true;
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

}  // namespace

std::string point_file_name(int instance) { return std::to_string(instance) + kPointSuffix; }
std::string result_file_name(int instance) { return std::to_string(instance) + kResultSuffix; }

std::vector<std::size_t> checkpoint_counts(std::size_t m) {
    std::vector<std::size_t> ks = {m / 10, m / 4, m / 2, 3 * m / 4, m};
    ks.erase(std::remove(ks.begin(), ks.end(), std::size_t(0)), ks.end());
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    return ks;
}

std::vector<InstanceComparison> compare_instances(const std::string& dir, std::ostream& err) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw InputError(dir + ": not a directory");
    std::vector<int> numbers;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const int i = result_instance(it->path().filename().string());
        if (i >= 0) numbers.push_back(i);
    }
    if (ec) throw InputError(dir + ": cannot list the directory: " + ec.message());
    if (numbers.empty()) throw InputError(dir + ": no result files (i" + kResultSuffix + ")");
    std::sort(numbers.begin(), numbers.end());

    std::vector<Inputs> inputs;
    for (int i : numbers) {
        const std::string result_path = (fs::path(dir) / result_file_name(i)).string();
        const std::string point_path = (fs::path(dir) / point_file_name(i)).string();
        if (!fs::exists(point_path, ec)) {
            err << "compare: skipping " << result_path << ": no point file " << point_path << "\n";
            continue;
        }
        Inputs in;
        in.instance = i;
        in.point_path = point_path;
        in.points = read_point_file(point_path);
        in.run = read_result_file(result_path);
        if (in.run.cost.size() != in.points.requests.size())
            throw InputError(result_path + ": " + std::to_string(in.run.cost.size()) +
                             " rows, but " + point_path + " has " +
                             std::to_string(in.points.requests.size()) + " requests");
        inputs.push_back(std::move(in));
    }

    std::vector<InstanceComparison> results(inputs.size());
    std::vector<std::string> errors(inputs.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t j = 0; j < inputs.size(); ++j) {
        try {
            results[j] = evaluate(inputs[j]);
        } catch (const std::exception& e) {
            errors[j] = inputs[j].point_path + ": " + e.what();
        }
    }
    for (const std::string& e : errors)
        if (!e.empty()) throw InputError(e);
    return results;
}

int compare_directory(const std::string& dir, std::ostream& out, std::ostream& err,
                      const CompareOptions& options) {
    std::vector<InstanceComparison> rows;
    try {
        rows = compare_instances(dir, err);
    } catch (const std::exception& e) {
        err << "compare: " << e.what() << "\n";
        return 1;
    }

    char line[512];
    std::snprintf(line, sizeof line, "%8s %18s %18s %18s %12s %12s %14s %14s\n", "instance",
                  "online_cost", "optimum", "greedy_cost", "online/opt", "greedy/opt",
                  "mean_time_ms", "max_time_ms");
    out << line;
    double worst_bound = 0.0;
    std::string table = std::string(kColumns) + "\n";
    std::string prefix = "instance,k,online_cost,prefix_optimum,greedy_cost\n";
    for (const InstanceComparison& c : rows) {
        std::snprintf(line, sizeof line,
                      "%8d %18.10g %18.10g %18.10g %12.6f %12.6f %14.6g %14.6g\n", c.instance,
                      c.online_cost, c.optimum, c.greedy_cost, c.online_ratio, c.greedy_ratio,
                      c.mean_run_time_ms, c.max_run_time_ms);
        out << line;
        worst_bound = std::max(worst_bound, c.optimum_error_bound);
        table += csv_row(c) + "\n";
        for (const Checkpoint& p : c.checkpoints)
            prefix += std::to_string(c.instance) + "," + std::to_string(p.k) + "," +
                      format_double_exact(p.online_cost) + "," +
                      format_double_exact(p.prefix_optimum) + "," +
                      format_double_exact(p.greedy_cost) + "\n";
    }
    std::snprintf(line, sizeof line,
                  "optimum: certified exact for integer-rounded costs; within %.3g of the "
                  "exact optimum of the distance sums\n",
                  worst_bound);
    out << line;

    const std::string table_path = (fs::path(dir) / "compare.csv").string();
    const std::string prefix_path = (fs::path(dir) / "compare_prefix.csv").string();
    const std::string plot_path = (fs::path(dir) / "compare.png").string();
    if (!write_file(table_path, table, err) || !write_file(prefix_path, prefix, err)) return 1;
    out << "wrote " << table_path << " and " << prefix_path << "\n";
    if (!options.plot) return 0;

    const std::string script = options.plot_script.empty()
                                   ? std::string(LX_SOURCE_DIR) + "/scripts/plot_compare.py"
                                   : options.plot_script;
    const int rc = run_program({options.python, script, "--table", table_path, "--prefix",
                                prefix_path, "--dir", dir, "--out", plot_path});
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
