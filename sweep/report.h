// The report of a sweep folder: the complete tasks aggregated per
// (family, n, delta) over instances, as a terminal table, sweep.csv and
// sweep.png (drawn by the plotting script). Impossible results (an online
// cost below the certified optimum) stop the report; missing ones are
// counted and named.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sweep/store.h"

// One task's outcome, a row of runs.csv. status: "ok", "failed" (the run
// stopped: promotion past the last level) or "missing" (no complete
// result); the numbers are NaN (empty in the CSV) where there are none.
struct RunRow {
    std::string family;
    int n = 0;
    double delta = 0.0;
    int instance = 1;
    std::string seed;        // the plan's seed for a generated family, empty for a user's file
    std::string point_file;  // relative to the sweep folder
    std::string status = "missing";
    std::vector<std::string> warnings;  // what lx run warns about on it (runs.csv joins them by " | ")
    // The task's research variant as the plan writes it ("1" and "50" for
    // the experiment's run). In a scaled row (scale F) the online cost is
    // that of the scaled points, and optimum, optimum_lower and greedy_cost
    // are F times the point file's, so the ratios compare like with like.
    std::string scale = "1", handover_free = "50";
    // Omega after the last request, and the rebuilds' requests (1-based)
    // and omegas; NaN and empty when the record does not hold them.
    double final_omega = 0.0;
    std::vector<int> rebuild_requests;
    std::vector<double> rebuild_omegas;
    // With prefix optima in the plan: the run's cost after k requests
    // against the optimum of those k requests (in the scaled units of a
    // scaled row, as above), for each k the point file has one for.
    struct Prefix {
        int k = 0;
        double online_cost = 0.0, optimum = 0.0, optimum_lower = 0.0, greedy_cost = 0.0;
    };
    std::vector<Prefix> prefixes;
    // optimum: the certified optimum, or in a bounded row the upper end
    // (a matching's cost); optimum_lower: the lower end (the optimum itself
    // in an exact row). The ratios are over optimum; the _high ones over
    // optimum_lower, so the true ratio lies between the two.
    double online_cost = 0.0, optimum = 0.0, greedy_cost = 0.0;
    double online_ratio = 0.0, greedy_ratio = 0.0;
    double optimum_lower = 0.0, online_ratio_high = 0.0, greedy_ratio_high = 0.0;
    bool bounded = false;
    int rebuilds = -1, handover = -1;
    double time_mean_ms = 0.0, time_p99_ms = 0.0;
    // The largest rise of the cost in one request (the first such request,
    // 1-based; a rebuild late in a run shows here) and that rise over the optimum.
    double largest_jump = 0.0;
    int largest_jump_request = -1;
    double largest_jump_opt = 0.0;
    // Where that request falls (request / n), and the rise over the run's
    // excess (online cost - optimum; NaN when there is none).
    double largest_jump_at = 0.0, largest_jump_excess = 0.0;
    // The last request that doubled omega (0: none) and whether the largest
    // rise came from such a request (1 or 0); both -1 for a record written
    // before those requests were kept.
    int last_rebuild_request = -1;
    int largest_jump_rebuild = -1;
};

// One row of the report: a (family, size, delta) over its instances; only
// combinations with at least one successful run have a row.
struct ReportRow {
    Family family = Family::uniform;
    // The row's research variant ("1" and "50": the experiment's run); the
    // table appends a variant's settings to the family, e.g.
    // "uniform scale=2^0.25".
    std::string scale = "1", handover_free = "50";
    // Median over instances of the final omega (NaN when no record holds it).
    double final_omega_median = 0.0;
    std::string label;           // the family's name (also of a user's files)
    std::string file;            // a row of a single user's file: its file name; else empty
    int n = 0;
    double delta = 0.0;
    int instances = 0;           // instances with a successful run (>= 1)
    int failed = 0;              // runs that stopped (promotion past the last level)
    double online_ratio_mean = 0.0;  // online cost / optimum
    double online_ratio_sd = 0.0;    // sample standard deviation (NaN with one instance)
    double greedy_ratio_mean = 0.0;
    double greedy_ratio_sd = 0.0;
    // Median over instances, and the 95% confidence interval of the mean
    // (Student t with instances - 1 degrees of freedom; NaN with one instance).
    double online_ratio_median = 0.0, online_ci_low = 0.0, online_ci_high = 0.0;
    double greedy_ratio_median = 0.0, greedy_ci_low = 0.0, greedy_ci_high = 0.0;
    double time_mean_ms = 0.0;   // over every request of every instance
    double time_p99_ms = 0.0;    // nearest-rank 99th percentile over the same requests
    double rebuilds_mean = 0.0;  // per instance
    // Instances whose optimum is only bounded (0: every optimum is exact),
    // and the means of the upper ends of their ratios (the other instances'
    // exact ratios included); the *_mean fields above are then the means of
    // the lower ends.
    int bounded = 0;
    double online_ratio_high_mean = 0.0;
    double greedy_ratio_high_mean = 0.0;
    // Medians over instances of the largest one-request rise over the
    // optimum and of where it falls (request / n); the instances whose
    // largest rise is at least half their excess over the optimum; and, of
    // the instances whose rebuild requests are known (rebuilds_known), those
    // whose largest rise came from a rebuild.
    double largest_jump_opt_median = 0.0, largest_jump_at_median = 0.0;
    int largest_jump_half_excess = 0;
    int rebuilds_known = 0, largest_jump_rebuild = 0;
};

// What aggregate saw besides the rows.
struct ReportGaps {
    int missing_runs = 0;          // tasks without a complete result
    std::string first_missing;     // result file of the first one
    int empty_rows = 0;            // (family, n, delta) left out: no successful run
    std::string first_empty;       // "family n=.. delta=.." of the first one
    std::vector<std::string> empty;  // every one, in table order
    int failed_runs = 0;           // runs that stopped (promotion past the last level)
    std::string first_failed;      // result file of the first one
};

// Aggregates the complete tasks of the plan. Tasks without a complete result
// are counted in *missing (and the first one named in *first_missing).
// Throws InputError (eval/inputs.h), one line naming the file, on a
// malformed result file or an impossible row: an evaluation that is not
// sane, or an online cost below the optimum by more than its error bound
// and the rounding of the result text (below the optimum's lower bound when
// it is bounded).
std::vector<ReportRow> aggregate(const SweepPlan& plan, int* missing, std::string* first_missing);
// The same, with every task's row (in task order) and the gaps.
std::vector<ReportRow> aggregate(const SweepPlan& plan, std::vector<RunRow>* runs, ReportGaps* gaps);

// sweep.csv of the rows (full precision; an interval or sd that does not
// exist is empty; the last column, file, names a single user's file).
std::string report_csv(const std::vector<ReportRow>& rows);
// runs.csv of the task rows (full precision; fields quoted where needed).
std::string runs_csv(const std::vector<RunRow>& runs);
// prefix.csv: one row per prefix optimum of every run that has them.
std::string prefix_csv(const std::vector<RunRow>& runs);
// The terminal table of the rows; when a row is bounded, three more columns
// (bounded instances, the upper ends of both ratios) and a line saying what
// the ends mean.
std::string report_table(const std::vector<ReportRow>& rows);

struct ReportOptions {
    bool plot = true;
    std::string python = "/usr/bin/python3";
    std::string plot_script;  // empty: scripts/plot_sweep.py of the source tree
};

// Reads the folder's plan record (plan_record_path), prints the table on
// `out`, writes dir/sweep.csv, dir/runs.csv and dir/sweep.png. Returns 0, or
// 1 after one line on `err` (also when tasks are missing or runs stopped:
// the report of the complete ones is written all the same; not when a row
// is impossible: then nothing is written). A point file of the plan that is
// gone is named in a warning line. Takes no lock.
int report_directory(const std::string& dir, std::ostream& out, std::ostream& err,
                     const ReportOptions& options = {});
