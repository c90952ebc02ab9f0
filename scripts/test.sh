#!/usr/bin/env bash
# The project's test command: installs what is missing, then builds and runs
# the whole test suite twice, in the Release build and in the
# address + undefined sanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lx_install_deps
# The Slurm test starts a cluster of its own on this machine.
lx_install_slurm_deps

jobs="$(nproc 2>/dev/null || echo 2)"

echo "== Release build =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== Sanitizer build (address + undefined) =="
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_SANITIZE=ON -DLX_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "All tests passed in both builds."
