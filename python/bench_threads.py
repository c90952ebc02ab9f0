#!/usr/bin/env python3
"""Wall-clock time of lxmatch calls run one after another and in threads.

Fixed seeds; prints one line per function with the sequential time of
THREADS instances, the time of the same instances in THREADS threads at
once, and the ratio. A ratio near THREADS means the GIL was released.

    PYTHONPATH=build/python /usr/bin/python3 python/bench_threads.py [N] [THREADS]
"""
import sys
import threading
import time

import numpy as np

import lxmatch

n = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
threads = int(sys.argv[2]) if len(sys.argv) > 2 else 2
jobs = [np.random.default_rng(100 + i).uniform(0, 100, (2, n, 2)) for i in range(threads)]

for name in ("online_match", "greedy", "optimum"):
    f = getattr(lxmatch, name)
    f(*jobs[0])  # warm-up
    t0 = time.perf_counter()
    sequential = [f(s, r) for s, r in jobs]
    t1 = time.perf_counter()
    parallel = [None] * threads

    def work(i):
        parallel[i] = f(*jobs[i])

    pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    t2 = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    t3 = time.perf_counter()
    same = all(np.array_equal(np.asarray(a[0]), np.asarray(b[0])) for a, b in zip(sequential, parallel))
    print(f"{name:12s} n={n} instances={threads}: sequential {t1 - t0:7.3f} s, "
          f"threads {t3 - t2:7.3f} s, speed-up {(t1 - t0) / (t3 - t2):4.2f}, same results {same}")
