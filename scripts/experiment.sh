#!/usr/bin/env bash
# The main job: installs what is missing, builds Release, generates the ten
# default point files (PlotData/10000/) if they are missing, runs driver_LX with
# the ten instances in parallel, keeps its output in PlotData/10000/driver_LX.log
# (standard error in driver_LX.err, shown when it ends; a failed driver run stops
# the job with its exit status),
# draws PlotData/10000/results.png, and ends with the table comparing each run
# with the offline optimum and the greedy baseline (compare.csv, compare.png).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
lx_install_deps

N=10000
INSTANCES=10
DIR="PlotData/$N"
LOG="$DIR/driver_LX.log"
ERRLOG="$DIR/driver_LX.err"

jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs" --target driver_LX lx

missing=0
for i in $(seq 1 "$INSTANCES"); do
    [ -f "$DIR/${i}_Point_0.001000_Real_Eu_2dim.csv" ] || missing=1
done
if [ "$missing" -eq 1 ]; then
    echo "Generating $INSTANCES point files of $N points in $DIR"
    build/lx/lx generate --size "$N" --instances "$INSTANCES" --dir PlotData >/dev/null
fi

# The driver nests an instance loop inside its size loop and allows two
# active levels itself unless OMP_MAX_ACTIVE_LEVELS says otherwise. One
# thread for the size loop, up to ten for the instances.
inner=$(( jobs < INSTANCES ? jobs : INSTANCES ))
export OMP_MAX_ACTIVE_LEVELS="${OMP_MAX_ACTIVE_LEVELS:-2}"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-1,$inner}"

echo "Running driver_LX: $INSTANCES instances of $N requests ($OMP_NUM_THREADS threads); log in $LOG"
start=$(date +%s)
# For the plot's title: the times depend on how busy the machine was.
machine="a $jobs-core machine, load $(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo '?') at the start"
# Its standard error is kept apart and shown after the progress line ends.
build/driver_LX/driver_LX >"$LOG" 2>"$ERRLOG" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' INT TERM
total=$(( N * INSTANCES ))
while kill -0 "$pid" 2>/dev/null; do
    sleep 2
    # Every progress line is written whole, so lines can be counted.
    done_requests=$(grep -c "is processed" "$LOG" || true)
    done_instances=$(grep -c "in Taxi with delta" "$LOG" || true)
    printf "\r  instances done %d/%d, requests done %d/%d, elapsed %ds " \
        "$done_instances" "$INSTANCES" "$done_requests" "$total" "$(( $(date +%s) - start ))"
done
status=0
wait "$pid" || status=$?
elapsed=$(( $(date +%s) - start ))
done_instances=$(grep -c "in Taxi with delta" "$LOG" || true)
printf "\r  instances done %d/%d, elapsed %ds%*s\n" "$done_instances" "$INSTANCES" "$elapsed" 20 ""
if [ -s "$ERRLOG" ]; then cat "$ERRLOG" >&2; fi
# A failed instance (its line on standard error names it) stops the job here,
# with the driver's status, before anything is plotted or compared.
if [ "$status" -ne 0 ]; then
    echo "driver_LX failed with exit status $status (see the lines above, $ERRLOG and $LOG); nothing plotted or compared" >&2
    exit "$status"
fi

/usr/bin/python3 scripts/plot_results.py "$DIR" --parallel "$inner" --machine "$machine"
echo "Results: $DIR/*_LX_0.001000_Real_Eu_2dim.csv, plot: $DIR/results.png ($elapsed s)"

# How far the online cost is from the offline optimum and from greedy.
echo
echo "Comparing with the offline optimum and the greedy baseline (lx compare $DIR):"
# Every core for the optima (the thread settings above are the driver's).
OMP_NUM_THREADS="$jobs" build/lx/lx compare "$DIR" --plot-script scripts/plot_compare.py
