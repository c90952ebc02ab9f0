// Subcommands of the lx tool. Each register_* function adds its subcommands
// to the app; the callbacks set the process exit status through `status`.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

void register_experiment_commands(CLI::App& app, int& status);  // generate, run, sample
void register_eval_commands(CLI::App& app, int& status);        // optimum, greedy, compare
void register_sweep_commands(CLI::App& app, int& status);       // sweep run, plan, task, slurm, report

// A --threads value capped at the cores this process may use
// (cap_to_available_cores), with one line on standard error naming
// `option` when it was capped.
int capped_threads(const std::string& option, int threads);

// Whether paths a and b name one file: the same file when both exist (also
// through links and hard links), the same normalized path otherwise.
bool same_file(const std::string& a, const std::string& b);

// The arguments after "--" of lx sweep slurm, which go to sbatch as given
// (main takes them off the command line before parsing it).
std::vector<std::string>& sbatch_arguments();
