/*
 * Counts the usable cores afresh on each call, caching nothing, and limits thread requests to that
 * count.
 */
#include "data/cores.h"

#include <sched.h>

#include <thread>

int available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread; fails when the kernel's mask is larger than cpu_set_t.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    // Returns 0 when the count is unknown.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

int cap_to_available_cores(int threads) {
    if (threads < 1) return threads;
    const int cores = available_cores();
    return threads > cores ? cores : threads;
}
