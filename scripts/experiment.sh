#!/usr/bin/env bash
# The main job: installs what is missing (not the Slurm cluster packages),
# builds Release, generates those of the ten default point files
# (PlotData/10000/) that are missing, runs driver_LX with
# the ten instances in parallel, keeps its output in PlotData/10000/driver_LX.log
# (standard error in driver_LX.err, shown when it ends; a failed driver run stops
# the job with its exit status),
# draws PlotData/10000/results.png, and ends with the table comparing each run
# with the offline optimum and the greedy baseline (compare.csv, compare.png).
# With --size or --instances other than the driver's fixed 10000 and 10, each
# point file is run by `lx run` instead (see usage below). --threads (or
# OMP_NUM_THREADS) limits the threads of the build, the runs and lx compare.
set -euo pipefail
# LX_BIN (see usage) is taken relative to where the script was started.
case "${LX_BIN:-}" in
    ""|/*) ;;
    *) LX_BIN="$PWD/$LX_BIN" ;;
esac
cd "$(dirname "$0")/.."

usage() {
    cat <<'EOF'
Usage: scripts/experiment.sh [--size N] [--instances K] [--threads T]

The main job: build (Release, in build/), generate the point files
PlotData/N/<i>_Point_0.001000_Real_Eu_2dim.csv (i = 1..K; only those missing:
a file that is there, yours or an earlier one, is never rewritten), run every
instance in parallel, draw PlotData/N/results.png, then compare each run with
the offline optimum and the greedy baseline (lx compare PlotData/N:
compare.csv, compare_prefix.csv, compare.png).

  --size N       points per file, servers and requests each (default 10000)
  --instances K  number of point files (default 10)
  --threads T    threads (and build jobs) to use at most: the build, the runs
                 (min(T, K) instances at once) and the optima of lx compare
                 (default: the first number of OMP_NUM_THREADS when it is set,
                 else every core, nproc)
  -h, --help     show this text and exit

With the defaults, driver_LX runs the ten instances (its size and count are
fixed). Otherwise `lx run` runs each file (delta 0.001), writing the driver's
names: PlotData/N/<i>_LX_0.001000_Real_Eu_2dim.csv and .events beside it;
standard error of the runs goes to PlotData/N/lx_run.err. The plot and the
comparison cover every result file in PlotData/N/.
Environment: LX_BIN=<path of lx> uses that lx and builds nothing (only
without the defaults, where the driver is not needed).
EOF
}

# Refuses a bad command line: one line naming the fault, then the usage.
refuse() {
    echo "experiment.sh: $1" >&2
    usage >&2
    exit 2
}

# A whole number in [1, max].
check_count() {
    local name="$1" value="$2" max="$3"
    if ! [[ "$value" =~ ^[0-9]+$ ]] || [ "${#value}" -gt 9 ] || [ "$value" -lt 1 ] || [ "$value" -gt "$max" ]; then
        refuse "$name must be a whole number from 1 to $max, got '$value'"
    fi
}

N=10000
INSTANCES=10
THREADS=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) usage; exit 0 ;;
        --size|--instances|--threads)
            [ $# -ge 2 ] || refuse "$1 needs a value"
            case "$1" in
                --size) N="$2" ;;
                --instances) INSTANCES="$2" ;;
                *) THREADS="$2" ;;
            esac
            shift 2 ;;
        --size=*) N="${1#*=}"; shift ;;
        --instances=*) INSTANCES="${1#*=}"; shift ;;
        --threads=*) THREADS="${1#*=}"; shift ;;
        *) refuse "unknown argument: $1" ;;
    esac
done
check_count --size "$N" 100000000
check_count --instances "$INSTANCES" 100000
N=$((10#$N))
INSTANCES=$((10#$INSTANCES))
cores="$(nproc 2>/dev/null || echo 2)"
if [ -n "$THREADS" ]; then
    check_count --threads "$THREADS" 4096
    jobs=$((10#$THREADS))
elif [[ "${OMP_NUM_THREADS:-}" =~ ^[0-9]+ ]] && [ "${BASH_REMATCH[0]}" -ge 1 ] 2>/dev/null; then
    # OMP_NUM_THREADS=T or T,U,...: its first level's count.
    jobs=$((10#${BASH_REMATCH[0]}))
else
    jobs="$cores"
fi

# The driver's size and instance count are fixed.
use_driver=0
if [ "$N" -eq 10000 ] && [ "$INSTANCES" -eq 10 ]; then use_driver=1; fi

DIR="PlotData/$N"
if [ "$use_driver" -eq 1 ] || [ -z "${LX_BIN:-}" ]; then
    source scripts/deps.sh
    lx_install_deps
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
    if [ "$use_driver" -eq 1 ]; then
        cmake --build build -j"$jobs" --target driver_LX lx
    else
        cmake --build build -j"$jobs" --target lx
    fi
    LX="build/lx/lx"
else
    LX="$LX_BIN"
fi

missing=()
for i in $(seq 1 "$INSTANCES"); do
    [ -e "$DIR/${i}_Point_0.001000_Real_Eu_2dim.csv" ] || missing+=("$i")
done
if [ "${#missing[@]}" -gt 0 ]; then
    # Drawn in a folder of their own (file i is the same whichever are drawn),
    # then only the missing ones are moved in: a file that is there stays.
    echo "Generating ${#missing[@]} missing point file(s) of $N points in $DIR"
    mkdir -p "$DIR"
    fresh="$(mktemp -d "$DIR/.generate.XXXXXX")"
    trap 'rm -rf "$fresh"' EXIT
    "$LX" generate --size "$N" --instances "${missing[-1]}" --dir "$fresh" >/dev/null
    for i in "${missing[@]}"; do
        name="${i}_Point_0.001000_Real_Eu_2dim.csv"
        [ -e "$DIR/$name" ] || mv -n "$fresh/$N/$name" "$DIR/$name"
    done
    rm -rf "$fresh"
    trap - EXIT
fi

inner=$(( jobs < INSTANCES ? jobs : INSTANCES ))
start=$(date +%s)
# For the plot's title: the times depend on how busy the machine was.
machine="$jobs threads on a $cores-core machine, load $(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo '?') at the start"

if [ "$use_driver" -eq 1 ]; then
    LOG="$DIR/driver_LX.log"
    ERRLOG="$DIR/driver_LX.err"
    # The driver nests an instance loop inside its size loop and allows two
    # active levels itself unless OMP_MAX_ACTIVE_LEVELS says otherwise. One
    # thread for the size loop, up to ten for the instances.
    export OMP_MAX_ACTIVE_LEVELS="${OMP_MAX_ACTIVE_LEVELS:-2}"
    # --threads decides; without it a user's OMP_NUM_THREADS stays as given.
    if [ -n "$THREADS" ] || [ -z "${OMP_NUM_THREADS:-}" ]; then export OMP_NUM_THREADS="1,$inner"; fi

    echo "Running driver_LX: $INSTANCES instances of $N requests ($OMP_NUM_THREADS threads); log in $LOG"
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
else
    ERRLOG="$DIR/lx_run.err"
    echo "Running lx run: $INSTANCES instances of $N requests, $inner at a time; standard error in $ERRLOG"
    work="$(mktemp -d)"
    # Each run is a job of its own process group, so that stopping the script
    # stops the runs too.
    set -m
    trap 'for p in $(jobs -p); do kill -- "-$p" 2>/dev/null || true; done; rm -rf "$work"; exit 130' INT TERM
    run_one() {
        local i="$1" status=0
        # Read as the driver reads its point files.
        "$LX" run "$DIR/${i}_Point_0.001000_Real_Eu_2dim.csv" --lenient --quiet \
            --out "$DIR/${i}_LX_0.001000_Real_Eu_2dim.csv" --events "$DIR/${i}_LX_0.001000_Real_Eu_2dim.events" \
            2>"$work/$i.err" || status=$?
        echo "$status" >"$work/$i.status"
    }
    next=1
    while :; do
        while [ "$next" -le "$INSTANCES" ] && [ "$(jobs -rp | wc -l)" -lt "$inner" ]; do
            run_one "$next" &
            next=$((next + 1))
        done
        finished=$(find "$work" -name '*.status' | wc -l)
        printf "\r  instances done %d/%d, elapsed %ds " "$finished" "$INSTANCES" "$(( $(date +%s) - start ))"
        [ "$finished" -ge "$INSTANCES" ] && break
        sleep 1
    done
    wait
    set +m
    trap - INT TERM
    elapsed=$(( $(date +%s) - start ))
    printf "\r  instances done %d/%d, elapsed %ds%*s\n" "$INSTANCES" "$INSTANCES" "$elapsed" 20 ""
    failed=()
    : >"$ERRLOG"
    for i in $(seq 1 "$INSTANCES"); do
        cat "$work/$i.err" >>"$ERRLOG"
        [ "$(cat "$work/$i.status")" = 0 ] || failed+=("$i")
    done
    rm -rf "$work"
    if [ -s "$ERRLOG" ]; then cat "$ERRLOG" >&2; fi
    if [ "${#failed[@]}" -ne 0 ]; then
        echo "lx run failed for instance(s) ${failed[*]} of $DIR (see the lines above and $ERRLOG); nothing plotted or compared" >&2
        exit 1
    fi
fi

/usr/bin/python3 scripts/plot_results.py "$DIR" --parallel "$inner" --machine "$machine"
echo "Results: $DIR/*_LX_0.001000_Real_Eu_2dim.csv, plot: $DIR/results.png ($elapsed s)"

# How far the online cost is from the offline optimum and from greedy.
echo
echo "Comparing with the offline optimum and the greedy baseline (lx compare $DIR):"
# The job's threads for the optima (the thread settings above are the driver's).
OMP_NUM_THREADS="$jobs" "$LX" compare "$DIR" --no-plot
# The picture is drawn here, where the points' family and delta are known.
/usr/bin/python3 scripts/plot_compare.py --table "$DIR/compare.csv" --prefix "$DIR/compare_prefix.csv" \
    --out "$DIR/compare.png" --n "$N" --delta 0.001 --family "uniform in [0, 100)²"
echo "wrote $DIR/compare.png"
