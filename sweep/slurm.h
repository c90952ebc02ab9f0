// Submitting a sweep to Slurm: the plan is written to its folder (under the
// folder's exclusive lock, released before submitting), then a job array of
// its tasks and a report job that starts after every element succeeded.
// Every job carries the plan file's content hash, so an element that starts
// after another plan was written to the folder stops without running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <ostream>
#include <string>
#include <vector>

#include "sweep/plan.h"

struct SlurmSubmission {
    std::string lx;          // absolute path of the lx binary the jobs run
    std::string script_dir;  // folder holding sweep.sbatch and sweep_report.sbatch
    std::vector<std::string> sbatch_args;  // handed to both sbatch calls as they are
};

// Submits the tasks that are not complete (an index list per array); when
// none is left, submits nothing and says so on `out`. A failed submission
// takes back what it wrote (the plan record, tasks.csv and tasks.check,
// copies, folders made), under the folder's exclusive lock and only where
// no other command wrote since: a folder in use by another command is left
// as it is (one line says so), and files or folders another command wrote
// or filled stay.
// Prints the job ids on `out`. 0, 1 after one line on
// `err` ("sweep slurm: ..."), or 2 for a folder sbatch cannot carry.
int submit_sweep(const SweepPlan& plan, const SlurmSubmission& how, std::ostream& out, std::ostream& err);

// Index lists for sbatch --array of the ascending `indices` ("3,5,7-9"),
// each at most `limit` bytes (a single range longer than that stands alone),
// with the number of tasks each holds.
std::vector<std::pair<std::string, std::uint64_t>> array_index_lists(const std::vector<std::uint64_t>& indices,
                                                               std::size_t limit);

// Longest --array index list given to one sbatch call; more tasks are
// split over several arrays, and the report job waits for all of them.
constexpr std::size_t kMaxArrayIndexList = 4000;
