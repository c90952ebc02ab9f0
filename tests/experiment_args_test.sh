#!/usr/bin/env bash
# scripts/experiment.sh's command line: --help and refused arguments start
# nothing; a tiny --size/--instances run (with LX_BIN, so nothing is built)
# writes the driver's result and events names, the plot and the comparison.
# Usage: experiment_args_test.sh LX_BINARY SOURCE_DIR SCRATCH_DIR
set -euo pipefail
LX="$(realpath "$1")"
SRC="$2"
SCRATCH="$3"
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/scripts"
# A copy of the scripts: the job writes PlotData/ beside its scripts/ folder.
cp "$SRC"/scripts/experiment.sh "$SRC"/scripts/deps.sh "$SRC"/scripts/plot_*.py "$SCRATCH/scripts/"
cd "$SCRATCH"
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(scripts/experiment.sh --help) || fail "--help exited with $?"
[[ "$out" == "Usage: scripts/experiment.sh [--size N] [--instances K] [--threads T]"* ]] || fail "--help: $out"
[ ! -e PlotData ] && [ ! -e build ] || fail "--help started the job"

# (arguments, the first line on standard error)
check_refused() {
    local expected="$1"; shift
    local status=0 err
    err=$(scripts/experiment.sh "$@" 2>&1 >/dev/null) || status=$?
    [ "$status" -eq 2 ] || fail "$* exited with $status, not 2"
    [ "$(head -n1 <<<"$err")" = "experiment.sh: $expected" ] || fail "$*: first line: $(head -n1 <<<"$err")"
    [ "$(sed -n 2p <<<"$err")" = "Usage: scripts/experiment.sh [--size N] [--instances K] [--threads T]" ] || fail "$*: no usage"
    [ ! -e PlotData ] && [ ! -e build ] || fail "$* started the job"
}
check_refused "unknown argument: --bogus" --bogus
check_refused "unknown argument: 300" 300
check_refused "unknown argument: --instance" --size 300 --instance 2
check_refused "--size needs a value" --size
check_refused "--size must be a whole number from 1 to 100000000, got '0'" --size 0
check_refused "--size must be a whole number from 1 to 100000000, got 'ten'" --size ten
check_refused "--instances must be a whole number from 1 to 100000, got '-3'" --instances -3
check_refused "--instances must be a whole number from 1 to 100000, got '1e3'" --instances=1e3
check_refused "--threads needs a value" --threads
check_refused "--threads must be a whole number from 1 to 4096, got '0'" --threads 0
check_refused "--threads must be a whole number from 1 to 4096, got 'all'" --threads=all

# Only missing point files are written: the user's own file 2 stays as it is.
mkdir -p PlotData/300
"$LX" generate --size 300 --instances 3 --seed 99 --dir own >/dev/null
cp own/300/3_Point_0.001000_Real_Eu_2dim.csv PlotData/300/2_Point_0.001000_Real_Eu_2dim.csv
own_sum=$(cksum <PlotData/300/2_Point_0.001000_Real_Eu_2dim.csv)

LX_BIN="$LX" scripts/experiment.sh --size 300 --instances 2 --threads 1 >run.log 2>&1 || { cat run.log; fail "tiny run"; }
grep -qx "Generating 1 missing point file(s) of 300 points in PlotData/300" run.log || fail "generated: $(cat run.log)"
[ "$(cksum <PlotData/300/2_Point_0.001000_Real_Eu_2dim.csv)" = "$own_sum" ] || fail "the user's point file was rewritten"
cmp -s <("$LX" generate --size 300 --instances 1 --dir again >/dev/null && cat again/300/1_Point_0.001000_Real_Eu_2dim.csv) \
    PlotData/300/1_Point_0.001000_Real_Eu_2dim.csv || fail "the missing file is not lx generate's"
grep -q "Running lx run: 2 instances of 300 requests, 1 at a time" run.log || fail "--threads 1: $(cat run.log)"
[ -z "$(find PlotData -name '.generate.*')" ] || fail "a generation folder was left"
for i in 1 2; do
    result="PlotData/300/${i}_LX_0.001000_Real_Eu_2dim.csv"
    [ "$(wc -l <"$result")" -eq 301 ] || fail "$result has not 300 rows"
    # 50 servers are left free at request 251.
    grep -q "^handover,251," "PlotData/300/${i}_LX_0.001000_Real_Eu_2dim.events" || fail "no hand-over in the events of $i"
    # The same cost series as lx run by hand.
    "$LX" run "PlotData/300/${i}_Point_0.001000_Real_Eu_2dim.csv" --quiet --out by_hand.csv
    cmp -s <(cut -d, -f1,2 "$result") <(cut -d, -f1,2 by_hand.csv) || fail "instance $i differs from lx run"
done
[ "$(wc -l <PlotData/300/compare.csv)" -eq 3 ] || fail "compare.csv"
[ -s PlotData/300/results.png ] && [ -s PlotData/300/compare.png ] || fail "pictures missing"
[ ! -e PlotData/300/3_LX_0.001000_Real_Eu_2dim.csv ] || fail "ran a third instance"

# OMP_NUM_THREADS limits the job as --threads does; nothing is generated
# when every file is there.
OMP_NUM_THREADS=1 LX_BIN="$LX" scripts/experiment.sh --size 300 --instances 2 >run2.log 2>&1 ||
    { cat run2.log; fail "second run"; }
grep -q "Running lx run: 2 instances of 300 requests, 1 at a time" run2.log || fail "OMP_NUM_THREADS=1: $(cat run2.log)"
! grep -q "Generating" run2.log || fail "generated again: $(cat run2.log)"

# lx run --events: written with the result or not at all.
point_file=PlotData/300/1_Point_0.001000_Real_Eu_2dim.csv
echo "earlier" >kept.csv
status=0
"$LX" run "$point_file" --quiet --out kept.csv --events no_such_folder/kept.events 2>err.txt || status=$?
[ "$status" -eq 1 ] && [ "$(cat kept.csv)" = earlier ] || fail "a failed events file changed the result ($status)"
grep -q "no_such_folder/kept.events" err.txt || fail "the message does not name the events file: $(cat err.txt)"
status=0
"$LX" run "$point_file" --quiet --out kept.csv --events ./kept.csv 2>err.txt || status=$?
[ "$status" -eq 1 ] && [ "$(cat kept.csv)" = earlier ] || fail "--events naming the result file ($status)"
status=0
"$LX" run "$point_file" --quiet --events alone.events 2>/dev/null || status=$?
[ "$status" -ne 0 ] && [ ! -e alone.events ] || fail "--events without --out ($status)"
echo "experiment.sh arguments: ok"
