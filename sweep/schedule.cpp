#include "sweep/schedule.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
}

std::string clock_text(double seconds) {
    if (!(seconds >= 0.0) || !std::isfinite(seconds)) return "?";
    const long long s = std::llround(seconds);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    }
    return buf;
}

// Bytes set aside per point for an evaluation: about twice the largest
// peak measured per point of its family (the optimum's candidate graph,
// the simplex's arc arrays of the coarse problems and the pricing lists:
// about 1.1 KB on 10^6 uniform points and 2 KB on clustered ones, whose
// first solve runs from the coarse duals; 5 KB on concentrated, 16 KB on
// two-scale ones), and the two-scale figure for a user's file, whose shape
// (and number of requests) is not known. Memory the optimum needs grows
// linearly with n on these inputs; the gate is a reservation, not a limit.
double eval_bytes_per_point(const SweepTask& t) {
    if (t.file >= 0) return 32768.0;
    switch (t.family) {
        case Family::uniform:
        case Family::clustered: return 4096.0;
        case Family::concentrated: return 10240.0;
        // Servers and requests of different shapes: one optimum of 100000
        // uniform-clustered points peaked at 482 MB (4.8 KB per point), and
        // nine sweep tasks of such points with prefix optima, 4 KB set
        // aside, filled 24 GB; they get the figure of an unknown shape.
        case Family::uniform_clustered:
        case Family::clustered_uniform:
        case Family::two_scale: break;
    }
    return 32768.0;
}

// Three quarters of the memory the system reports available (MemAvailable);
// unlimited when it cannot be read.
double memory_budget() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kb = 0.0;
    std::string unit;
    while (in >> key >> kb >> unit) {
        if (key == "MemAvailable:") return 0.75 * kb * 1024.0;
    }
    return std::numeric_limits<double>::infinity();
}

// Expected one-core seconds of a work item, for the estimate of the time
// left: measured at n = 10000 on each family and
// scaled by a power of n. The optimum of families whose pairs are nearly all
// nearly tight (concentrated, two-scale) grows much faster than the others.
double item_seconds(const SweepTask& t, bool evaluation) {
    struct Cost {
        double online, evaluation, evaluation_power;
    };
    Cost c{1.5, 1.0, 1.5};  // uniform
    switch (t.family) {
        case Family::uniform: break;
        case Family::clustered: c = {4.0, 3.0, 1.5}; break;
        case Family::concentrated: c = {3.0, 30.0, 2.2}; break;
        case Family::two_scale: c = {18.0, 47.0, 2.2}; break;
        case Family::uniform_clustered:
        case Family::clustered_uniform: c = {4.0, 3.0, 1.5}; break;
    }
    const double x = static_cast<double>(t.n) / 10000.0;
    return evaluation ? c.evaluation * std::pow(x, c.evaluation_power) : c.online * std::pow(x, 1.5);
}

}  // namespace

int run_all_tasks(const SweepPlan& plan, int threads, std::ostream& progress, bool in_place, std::ostream& err) {
    std::string too_big;
    if (!check_plan_size(plan, &too_big)) {
        err << too_big << "\n";
        return 1;
    }
    const std::vector<SweepTask> tasks = plan_tasks(plan);
    const int total = static_cast<int>(tasks.size());

    // Work items: every task's online run, and apart from it the optimum and
    // greedy run of each point file, so that the two run side by side.
    // Largest n first; at one n the evaluations (the slower part) first, in
    // plan order. (Ordering by expected time instead gains nothing: the
    // optima of one n share the memory gate, so their total time is the same
    // in any order, and cheap ones would wait behind the expensive ones.)
    struct Item {
        std::size_t task = 0;
        TaskParts part = TaskParts::online;
        double weight = 0.0;
    };
    std::vector<Item> items;
    std::vector<int> parts_left(tasks.size(), 0);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (tasks[i].first_delta) {
            items.push_back({i, TaskParts::evaluation, item_seconds(tasks[i], true)});
            ++parts_left[i];
        }
        items.push_back({i, TaskParts::online, item_seconds(tasks[i], false)});
        ++parts_left[i];
    }
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
        if (tasks[a.task].n != tasks[b.task].n) return tasks[a.task].n > tasks[b.task].n;
        return a.part == TaskParts::evaluation && b.part != TaskParts::evaluation;
    });
    const int item_count = static_cast<int>(items.size());
    // At most `capacity` threads compute at once: an online run counts as
    // one, an evaluation as the threads of its optimum (the plan's
    // optimum_threads, at most capacity).
    const int capacity = std::max(1, threads > 0 ? threads : usable_cores());
    const int workers = std::max(1, std::min(capacity, item_count));
    SweepPlan run_plan = plan;
    run_plan.optimum_threads = std::max(1, std::min(plan.optimum_threads, capacity));
    const auto slots_of = [&](const Item& it) {
        return it.part == TaskParts::evaluation ? run_plan.optimum_threads : 1;
    };
    int busy = 0;  // threads of the running items

    std::mutex mu;
    std::condition_variable cv;
    int finished = 0, skipped = 0, failed = 0, items_finished = 0;
    std::vector<bool> task_ran(tasks.size(), false), task_failed(tasks.size(), false);
    // For the estimate of the time left: the expected one-core seconds of
    // the items not started, the measured seconds and expected weight of the
    // finished ones (their ratio calibrates the weights to this machine and
    // load), and the start time of every running item.
    double work_done = 0.0, work_total = 0.0, seconds_done = 0.0;
    for (const Item& it : items) work_total += it.weight;
    std::vector<std::chrono::steady_clock::time_point> started(items.size());
    std::vector<bool> running(items.size(), false);
    std::vector<std::string> failures;
    const auto start = std::chrono::steady_clock::now();

    // Memory: an evaluation is given eval_bytes_per_point * n bytes;
    // evaluations start only while their sum stays within three quarters of
    // the memory available at the start, except that one may always run. A worker that
    // cannot start the next evaluation takes the next online run instead.
    const double budget = memory_budget();
    double reserved = 0.0;
    int running_evals = 0;
    std::vector<bool> taken(items.size(), false);
    std::size_t first_open = 0;  // every item before it is taken

    // Parts that are complete already count as done before any work starts,
    // so that the estimate of the time left covers only what is missing.
    for (std::size_t j = 0; j < items.size(); ++j) {
        const Item& it = items[j];
        const bool complete = it.part == TaskParts::online ? result_complete(plan, tasks[it.task], nullptr)
                                                           : eval_complete(plan, tasks[it.task], nullptr);
        if (!complete) continue;
        taken[j] = true;
        ++items_finished;
        work_total -= it.weight;
        if (--parts_left[it.task] == 0) {
            ++finished;
            if (!task_ran[it.task]) ++skipped;
        }
    }

    const auto worker = [&] {
        for (;;) {
            std::size_t pick = items.size();
            double need = 0.0;
            {
                std::unique_lock<std::mutex> lock(mu);
                for (;;) {
                    bool left = false;
                    while (first_open < items.size() && taken[first_open]) ++first_open;
                    for (std::size_t j = first_open; j < items.size(); ++j) {
                        if (taken[j]) continue;
                        left = true;
                        const double n = static_cast<double>(tasks[items[j].task].n);
                        need = items[j].part == TaskParts::evaluation
                                   ? eval_bytes_per_point(tasks[items[j].task]) * n
                                   : 0.0;
                        if (busy + slots_of(items[j]) > capacity) continue;
                        if (need == 0.0 || running_evals == 0 || reserved + need <= budget) {
                            pick = j;
                            break;
                        }
                    }
                    if (!left) return;
                    if (pick < items.size()) break;
                    cv.wait(lock);  // nothing left fits the memory or the free threads now
                }
                taken[pick] = true;
                busy += slots_of(items[pick]);
                reserved += need;
                if (need > 0.0) ++running_evals;
                running[pick] = true;
                started[pick] = std::chrono::steady_clock::now();
            }
            const Item& it = items[pick];
            std::string error;
            const TaskOutcome o = run_task(run_plan, tasks[it.task], &error, it.part);
            std::lock_guard<std::mutex> lock(mu);
            busy -= slots_of(it);
            reserved -= need;
            if (need > 0.0) --running_evals;
            running[pick] = false;
            ++items_finished;
            if (o == TaskOutcome::skipped) {
                work_total -= it.weight;
            } else {
                work_done += it.weight;
                // Thread-seconds, as the weights are one-core seconds.
                seconds_done += slots_of(it) *
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - started[pick]).count();
                task_ran[it.task] = true;
            }
            if (o == TaskOutcome::failed) {
                task_failed[it.task] = true;
                failures.push_back(error);
            }
            if (--parts_left[it.task] == 0) {
                ++finished;
                if (!task_ran[it.task]) ++skipped;
                if (task_failed[it.task]) ++failed;
            }
            cv.notify_all();
        }
    };

    const auto line = [&](bool last) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string left = "?";
        if (last) {
            left = "0:00";
        } else if (work_done > 0.0) {
            // Seconds per unit of expected work, from the finished items; the
            // work not started is shared by the workers, and no estimate is
            // below the expected rest of the longest running item.
            const double rate = seconds_done / work_done;
            const auto now = std::chrono::steady_clock::now();
            double waiting = 0.0, longest = 0.0;
            for (std::size_t j = 0; j < items.size(); ++j) {
                if (!taken[j]) {
                    waiting += items[j].weight * rate;
                } else if (running[j]) {
                    const double rest =
                        std::max(0.0, items[j].weight * rate -
                                          std::chrono::duration<double>(now - started[j]).count());
                    waiting += rest;
                    longest = std::max(longest, rest);
                }
            }
            left = clock_text(std::max(waiting / workers, longest));
        }
        std::string text = "sweep: " + std::to_string(finished) + "/" + std::to_string(total) + " tasks done";
        if (skipped > 0) text += " (" + std::to_string(skipped) + " already complete)";
        if (failed > 0) text += ", " + std::to_string(failed) + " failed";
        text += ", elapsed " + clock_text(elapsed) + ", left ~" + left;
        progress << (in_place ? "\r" + text + "\033[K" : text + "\n") << std::flush;
    };

    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) pool.emplace_back(worker);
    {
        std::unique_lock<std::mutex> lock(mu);
        int shown = -1;
        auto last_line = std::chrono::steady_clock::now();
        while (items_finished < item_count) {
            cv.wait_for(lock, std::chrono::milliseconds(500));
            const auto now = std::chrono::steady_clock::now();
            const auto every = in_place ? std::chrono::milliseconds(250) : std::chrono::milliseconds(5000);
            if ((in_place || finished != shown) && now - last_line >= every) {
                line(false);
                shown = finished;
                last_line = now;
            }
        }
        line(true);
        if (in_place) progress << "\n" << std::flush;
    }
    for (std::thread& t : pool) t.join();
    for (const std::string& f : failures) err << f << "\n";
    return failed;
}
