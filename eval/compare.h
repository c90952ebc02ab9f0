// Online runs against the certified optimum and the greedy baseline, for any
// pairs of a point file and a result file: those of a directory
// (<i>_Point_..._Real_Eu_<dim>dim.csv beside <i>_LX_<delta>_Real_Eu_<dim>dim.csv,
// any delta) or two lists given in the same order.
// Cost: per pair one greedy run and one optimum per checkpoint; pairs run in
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
    double prefix_error_bound = 0.0;  // |prefix_optimum - exact optimum of k requests| bound
    double greedy_cost = 0.0;
    // With a gap: prefix_optimum is a matching's cost (the upper end) and
    // prefix_optimum_lower a lower bound; exact: both are the optimum.
    double prefix_optimum_lower = 0.0;
    bool bounded = false;
};

struct InstanceComparison {
    int instance = 0;          // the instance column of the tables (see ComparePair)
    std::string label;         // the result file the row belongs to, as named in the table
    double online_cost = 0.0;  // last row of the result file
    double optimum = 0.0;
    double optimum_error_bound = 0.0;
    double greedy_cost = 0.0;
    double online_ratio = 0.0;  // online_cost / optimum (1 when both are 0)
    double greedy_ratio = 0.0;
    // Bounded (the solver stopped at the gap): optimum is a matching's cost
    // and optimum_lower a lower bound of the true optimum; the true ratios
    // lie between *_ratio and *_ratio_high (cost / optimum_lower). Exact:
    // optimum_lower == optimum and the ends coincide.
    bool bounded = false;
    double optimum_lower = 0.0;
    double online_ratio_high = 0.0;
    double greedy_ratio_high = 0.0;
    double mean_run_time_ms = 0.0;
    double max_run_time_ms = 0.0;
    std::vector<Checkpoint> checkpoints;  // k = m/10, m/4, m/2, 3m/4, m (distinct, > 0)
};

// One online run to compare: the point file it ran on and its result file.
struct ComparePair {
    std::string point_path;
    std::string result_path;
    std::string label;  // how the table names it
    // The instance column: the number leading the result file's name when
    // every compared name has a distinct one, otherwise the 1-based position.
    int instance = 0;
};

// The default names of the experiment's instance i (delta 0.001, two dimensions).
std::string point_file_name(int instance);
std::string result_file_name(int instance);

// Every result file <i>_LX_<delta>_Real_Eu_<dim>dim.csv of dir (any delta
// text), ordered by i, then by name, with its point file: the
// <i>_Point_<delta>_Real_Eu_<dim>dim.csv of the same delta text when it
// exists, else the only <i>_Point_*_Real_Eu_<dim>dim.csv of instance i. A
// result file without one (none, or several to choose from) is left out
// after one line on `err`. Labels are the result file names. Throws
// InputError when dir cannot be listed or holds no result file.
std::vector<ComparePair> directory_pairs(const std::string& dir, std::ostream& err);

// Pairs point_paths[j] with result_paths[j], labelled by the result path.
// Throws InputError when the lists are empty or differ in length.
std::vector<ComparePair> list_pairs(const std::vector<std::string>& point_paths,
                                    const std::vector<std::string>& result_paths);

struct CompareOptions {
    bool plot = true;
    std::string python = "/usr/bin/python3";
    std::string plot_script;  // empty: scripts/plot_compare.py of the source tree, else the installed one
    std::string out_dir;      // where the outputs go (created if missing); empty: the compared directory
    // Progress on `err` while the optima are computed: one line rewritten in
    // place (live, for a terminal) or one line per finished instance.
    bool progress = false;
    bool live_progress = false;
    // Relative gap of the optima, in [0, 1): 0 is the exact, certified
    // optimum; > 0 lets each solve stop with a matching and a lower bound
    // within that gap. threads: threads of each solve (>= 1; with more than
    // one, fewer instances run at once, so that about as many threads as
    // OpenMP offers compute in total).
    double gap = 0.0;
    int threads = 1;
    // OptimumOptions::epsilon_scaling, bounded_pricing and adaptive_seeds of
    // each solve: the same certified optima, where several matchings are
    // optimal possibly other ones (whose floating sums may differ in their
    // last digits).
    bool epsilon_scaling = false;
    bool bounded_pricing = false;
    bool adaptive_seeds = false;
};

// Comparisons of the pairs, in order. Throws InputError on unreadable or
// malformed inputs (also when a result file's row count differs from its
// point file's request count).
std::vector<InstanceComparison> compare_pairs(const std::vector<ComparePair>& pairs, std::ostream& err,
                                              const CompareOptions& options = {});

// The pairs of dir, compared (a pair without its point file is left out with
// one line on `err`).
std::vector<InstanceComparison> compare_instances(const std::string& dir, std::ostream& err);

// Prints the table (one row per pair, then the mean and the sample standard
// deviation over the pairs) on `out` and writes out_dir/compare.csv (full
// precision, one row per pair), out_dir/compare_prefix.csv (the checkpoints)
// and out_dir/compare.png, each whole or not at all. Returns the process exit
// status: 0, or 1 after one line on `err` when an input is bad, no pair is
// left to compare, a file cannot be written, or an online cost lies below the
// certified optimum (its lower bound, when bounded) of the same requests by
// more than the optimum's error bound and the rounding of the result file's
// text (such a run cannot be
// right: each is named; no output file is written then). A python without
// matplotlib skips the plot with one line on `out`.
int compare_directory(const std::string& dir, std::ostream& out, std::ostream& err,
                      const CompareOptions& options = {});
int compare_files(const std::vector<ComparePair>& pairs, std::ostream& out, std::ostream& err,
                  const CompareOptions& options = {});

// The checkpoint request counts of an instance with m requests.
std::vector<std::size_t> checkpoint_counts(std::size_t m);

// Mean and sample standard deviation (n - 1 in the divisor; 0 for fewer than
// two values) of values.
struct MeanSd {
    double mean = 0.0;
    double sd = 0.0;
};
MeanSd mean_sd(const std::vector<double>& values);

// Largest amount by which a cost read from a result file may lie below the
// cost of the run: the rounding of its text (six significant digits at least,
// the result files' default) plus the rounding of the floating sums.
double result_text_tolerance(double cost);
