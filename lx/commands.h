// Subcommands of the lx tool. Each register_* function adds its subcommands
// to the app; the callbacks set the process exit status through `status`.
#pragma once

#include <CLI/CLI.hpp>

void register_experiment_commands(CLI::App& app, int& status);  // generate, run, sample
void register_eval_commands(CLI::App& app, int& status);        // optimum, greedy, compare
void register_sweep_commands(CLI::App& app, int& status);       // sweep run, plan, task, slurm, report
