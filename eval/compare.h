// Online runs of a directory against the certified optimum and the greedy baseline.
// Instance i: point file i_Point_0.001000_Real_Eu_2dim.csv, result i_LX_0.001000_Real_Eu_2dim.csv.
// Cost: per instance one greedy run and one optimum per checkpoint; instances run in
// parallel (OpenMP). Results are returned by value.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

// Costs after the first k requests.
struct Checkpoint {
    std::size_t k = 0;
    double online_cost = 0.0;
    double prefix_optimum = 0.0;
    double greedy_cost = 0.0;
};

struct InstanceComparison {
    int instance = 0;
    double online_cost = 0.0;  // last row of the result file
    double optimum = 0.0;
    double optimum_error_bound = 0.0;
    double greedy_cost = 0.0;
    double online_ratio = 0.0;  // online_cost / optimum (1 when both are 0)
    double greedy_ratio = 0.0;
    double mean_run_time_ms = 0.0;
    double max_run_time_ms = 0.0;
    std::vector<Checkpoint> checkpoints;  // k = m/10, m/4, m/2, 3m/4, m (distinct, > 0)
};

std::string point_file_name(int instance);
std::string result_file_name(int instance);

// Instances of dir, in increasing order. A result file without its point
// file is left out after one line on `err` naming the missing file. Throws
// InputError on unreadable or malformed inputs (also when a result file's row
// count differs from its point file's request count) and on a directory
// holding no result file.
std::vector<InstanceComparison> compare_instances(const std::string& dir, std::ostream& err);

struct CompareOptions {
    bool plot = true;
    std::string python = "/usr/bin/python3";
    std::string plot_script;  // empty: scripts/plot_compare.py of the source tree
};

// Prints the table on `out` and writes dir/compare.csv (full precision),
// dir/compare_prefix.csv (the checkpoints) and dir/compare.png. Returns the
// process exit status: 0, or 1 after one line on `err` when an input is bad
// or a file cannot be written. A python without matplotlib skips the plot
// with one line on `out`.
int compare_directory(const std::string& dir, std::ostream& out, std::ostream& err,
                      const CompareOptions& options = {});

// The checkpoint request counts of an instance with m requests.
std::vector<std::size_t> checkpoint_counts(std::size_t m);
