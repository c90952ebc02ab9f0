// Running a whole sweep on one machine: every task's online run and every
// point file's evaluation are separate work items on a pool of threads,
// largest n first; a memory gate keeps concurrent evaluations within the
// memory available; a progress line shows tasks done and an estimate of the
// time left. Work already complete is counted, never redone.
#pragma once

#include <ostream>

#include "sweep/store.h"

// Runs every task on `threads` worker threads (0: every core), largest first,
// the online run and the evaluation of a task as separate work items (an
// evaluation of size n starts only while the memory set aside for the
// running ones, 4 to 32 KB x n by family, fits in three quarters of the
// available memory; one always may), never
// more than `threads` threads computing at once (an evaluation counts as the
// plan's optimum_threads, capped at `threads`), with a
// progress line on `progress` (rewritten in place when `in_place`).
// Returns the number of failed tasks; each failure is one line on `err`.
int run_all_tasks(const SweepPlan& plan, int threads, std::ostream& progress, bool in_place, std::ostream& err);
