// The number of cores this process may run on, and thread counts capped to it.
#pragma once

// Cores in this process's CPU affinity mask (what taskset, cgroups and Slurm
// leave it), or the hardware's count when the mask cannot be read; at least 1.
int available_cores();

// min(threads, available_cores()) for threads >= 1; other values (0: the
// runtime's default) unchanged. More threads than cores would only make
// them wait for one another.
int cap_to_available_cores(int threads);
