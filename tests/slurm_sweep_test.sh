#!/usr/bin/env bash
# Runs a small sweep through a real single-node Slurm cluster and checks that
# it gives the same report as the same plan run locally.
#
#   slurm_sweep_test.sh LX SOURCE_DIR SCRATCH_BASE [PLAN LOCAL_DIR]
#
# With PLAN and LOCAL_DIR (a folder where `lx sweep run PLAN` has finished),
# that plan goes through the cluster instead of the built-in small one and is
# compared with LOCAL_DIR; this is how a full sweep is checked by hand.
#
# The cluster is this run's own: munged, slurmctld and slurmd are started
# from a slurm.conf in a fresh scratch folder (own ports, socket, pid files,
# state and spool folders, node and cluster names), so two runs at the same
# time do not meet. The daemons are stopped by process id on every exit.
# If Slurm cannot start, the test fails with the reason.
set -uo pipefail

LX="$1"
SRC="$2"
BASE="$3"
USER_PLAN="${4:-}"
USER_LOCAL="${5:-}"
if [ -n "$USER_PLAN" ]; then
    [ -f "$USER_PLAN" ] || { echo "FAIL: no plan file $USER_PLAN" >&2; exit 1; }
    [ -f "$USER_LOCAL/sweep.csv" ] || { echo "FAIL: no sweep.csv in $USER_LOCAL" >&2; exit 1; }
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

[ -x "$LX" ] || fail "no lx binary at $LX"
if [ "$(id -u)" -ne 0 ]; then
    fail "slurmd must run as root to start jobs; run this test as root"
fi

# The packages are installed by the project's dependency script if missing.
if ! command -v munged >/dev/null || ! command -v slurmctld >/dev/null || ! command -v slurmd >/dev/null ||
    ! command -v sbatch >/dev/null; then
    # shellcheck source=/dev/null
    source "$SRC/scripts/deps.sh" && lx_install_slurm_deps || fail "cannot install munge and Slurm (scripts/deps.sh)"
fi
for tool in munged mungekey slurmctld slurmd sbatch squeue sinfo scontrol; do
    command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin"
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

mkdir -p "$BASE"
SCRATCH="$(mktemp -d "$BASE/slurm-sweep.XXXXXX")" || fail "cannot create a scratch folder under $BASE"
chmod 755 "$SCRATCH"
TAG="lx$$$(basename "$SCRATCH" | tr -dc 'a-zA-Z0-9' | tail -c 6)"
TAG="$(echo "$TAG" | tr 'A-Z' 'a-z')"

stop_pid_file() {
    local file="$1" pid
    [ -s "$file" ] || return 0
    pid="$(cat "$file")"
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        # A daemon whose parent is gone may linger as a zombie: that is stopped.
        [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = "Z" ] && return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

show_logs() {
    for f in "$SCRATCH"/log/*.log "$SCRATCH"/munge/munged.log "$SCRATCH"/slurm/slurm/*.out; do
        [ -f "$f" ] || continue
        echo "---- $f (last lines)" >&2
        tail -n 20 "$f" >&2
    done
}

STATUS=1
cleanup() {
    stop_pid_file "$SCRATCH/slurmd.pid"
    stop_pid_file "$SCRATCH/slurmctld.pid"
    stop_pid_file "$SCRATCH/munge/munged.pid"
    if [ "$STATUS" -eq 0 ]; then
        rm -rf "$SCRATCH"
    else
        show_logs
        echo "scratch folder kept: $SCRATCH" >&2
    fi
}
trap cleanup EXIT

# Three free TCP ports (slurmctld, slurmd, spare) from the kernel.
read -r CTLD_PORT SLURMD_PORT < <(/usr/bin/python3 - <<'EOF'
import socket
socks = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
) || fail "cannot find free ports"

mkdir -p "$SCRATCH/munge" "$SCRATCH/state" "$SCRATCH/spool" "$SCRATCH/log"
chmod 700 "$SCRATCH/munge"
mungekey -c -k "$SCRATCH/munge/munge.key" -b 1024 >/dev/null 2>&1 ||
    dd if=/dev/urandom of="$SCRATCH/munge/munge.key" bs=1024 count=1 status=none ||
    fail "cannot create a munge key"
chmod 600 "$SCRATCH/munge/munge.key"
munged --key-file="$SCRATCH/munge/munge.key" --socket="$SCRATCH/munge/munge.socket" \
    --pid-file="$SCRATCH/munge/munged.pid" --log-file="$SCRATCH/munge/munged.log" \
    --seed-file="$SCRATCH/munge/munge.seed" --force || fail "munged did not start"

CPUS="$(nproc)"
NODE="n$TAG"
cat >"$SCRATCH/slurm.conf" <<EOF
ClusterName=c$TAG
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$SCRATCH/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$SCRATCH/state
SlurmdSpoolDir=$SCRATCH/spool
SlurmctldPidFile=$SCRATCH/slurmctld.pid
SlurmdPidFile=$SCRATCH/slurmd.pid
SlurmctldLogFile=$SCRATCH/log/slurmctld.log
SlurmdLogFile=$SCRATCH/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MinJobAge=600
NodeName=$NODE NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$CPUS State=UNKNOWN
PartitionName=p$TAG Nodes=$NODE Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$SCRATCH/slurm.conf"

slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start"
slurmd -f "$SLURM_CONF" -N "$NODE" || fail "slurmd did not start"

state=""
for _ in $(seq 1 60); do
    state="$(sinfo -h -n "$NODE" -o '%t' 2>/dev/null | head -n 1)"
    [ "$state" = "idle" ] && break
    sleep 0.5
done
[ "$state" = "idle" ] || fail "the Slurm node did not become idle within 30 s (state '$state')"
echo "cluster c$TAG up: node $NODE with $CPUS CPUs, ports $CTLD_PORT/$SLURMD_PORT"

if [ -n "$USER_PLAN" ]; then
    # Any dir line of the plan is overridden below.
    grep -v '^[[:space:]]*dir[[:space:]]*=' "$USER_PLAN" >"$SCRATCH/plan.txt"
    LOCAL="$USER_LOCAL"
else
    # The plan: 4 families x 2 sizes x 2 deltas x 2 instances = 32 tasks.
    cat >"$SCRATCH/plan.txt" <<EOF
sizes = 150, 300
deltas = 0.001, 0.01
families = uniform, clustered, concentrated, two-scale
instances = 2
seed = 11
EOF
    LOCAL="$SCRATCH/local"
    "$LX" sweep run "$SCRATCH/plan.txt" --dir "$LOCAL" --no-plot >"$SCRATCH/local.out" 2>&1 ||
        { cat "$SCRATCH/local.out" >&2; fail "the local run of the plan failed"; }
fi

cp "$SCRATCH/plan.txt" "$SCRATCH/plan_slurm.txt"
echo "dir = $SCRATCH/slurm" >>"$SCRATCH/plan_slurm.txt"
submitted="$(cd "$SCRATCH" && "$LX" sweep slurm "$SCRATCH/plan_slurm.txt" -- --partition="p$TAG" --time=10)" ||
    fail "lx sweep slurm failed: $submitted"
echo "$submitted"
ARRAY_ID="$(echo "$submitted" | sed -n 's/^array job \([0-9]*\):.*/\1/p')"
REPORT_ID="$(echo "$submitted" | sed -n 's/^report job \([0-9]*\):.*/\1/p')"
[ -n "$ARRAY_ID" ] && [ -n "$REPORT_ID" ] || fail "no job ids in the output of lx sweep slurm"

WAIT_STEPS=600
[ -n "$USER_PLAN" ] && WAIT_STEPS=7200
for _ in $(seq 1 "$WAIT_STEPS"); do
    [ -z "$(squeue -h -j "$ARRAY_ID,$REPORT_ID" 2>/dev/null)" ] && break
    sleep 0.5
done
[ -z "$(squeue -h -j "$ARRAY_ID,$REPORT_ID" 2>/dev/null)" ] ||
    fail "the jobs did not finish within $((WAIT_STEPS / 2)) s"

report_state="$(scontrol show job "$REPORT_ID" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -n 1)"
[ "$report_state" = "COMPLETED" ] || fail "the report job $REPORT_ID ended in state '$report_state'"
bad="$(scontrol show job "$ARRAY_ID" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | grep -vc COMPLETED)"
[ "$bad" = "0" ] || fail "$bad array element(s) did not complete"

[ -f "$SCRATCH/slurm/sweep.csv" ] || fail "the report job wrote no sweep.csv"
[ -s "$SCRATCH/slurm/sweep.png" ] || fail "the report job wrote no sweep.png"

# Everything but the two time columns (mean and 99th percentile of the
# measured wall-clock times) must be equal.
strip_times() { cut -d, -f1-9,12- "$1"; }
diff <(strip_times "$LOCAL/sweep.csv") <(strip_times "$SCRATCH/slurm/sweep.csv") >&2 ||
    fail "sweep.csv of the Slurm run differs from the local run"
if [ -z "$USER_PLAN" ]; then
    [ "$(wc -l <"$SCRATCH/slurm/sweep.csv")" -eq 17 ] || fail "sweep.csv should hold 16 rows"
fi
# The same point files, cached evaluations and online costs.
diff -r "$LOCAL/points" "$SCRATCH/slurm/points" >&2 || fail "the point files or evaluations differ"
for f in "$LOCAL"/results/*.csv; do
    g="$SCRATCH/slurm/results/$(basename "$f")"
    [ -f "$g" ] || fail "no Slurm result $g"
    cmp -s <(cut -d, -f1,2 "$f") <(cut -d, -f1,2 "$g") || fail "the costs of $(basename "$f") differ"
done
echo "Slurm sweep ($ARRAY_ID, report $REPORT_ID, $(($(wc -l <"$SCRATCH/slurm/sweep.csv") - 1)) rows) matches the local run"

if [ -z "$USER_PLAN" ]; then
    # Elements that start after another plan was written to their folder
    # stop with one line instead of running a task of that plan: submit held,
    # rewrite the plan, release. The folder's name holds a '%', which the
    # log names given to sbatch must keep.
    STALE="$SCRATCH/stale%A"
    printf 'sizes = 20\ninstances = 2\nseed = 5\ndir = %s\n' "$STALE" >"$SCRATCH/plan_stale.txt"
    submitted="$("$LX" sweep slurm "$SCRATCH/plan_stale.txt" -- --partition="p$TAG" --time=10 --hold)" ||
        fail "lx sweep slurm --hold failed: $submitted"
    STALE_ID="$(echo "$submitted" | sed -n 's/^array job \([0-9]*\):.*/\1/p')"
    STALE_REPORT="$(echo "$submitted" | sed -n 's/^report job \([0-9]*\):.*/\1/p')"
    [ -n "$STALE_ID" ] && [ -n "$STALE_REPORT" ] || fail "no job ids in: $submitted"
    "$LX" sweep plan "$STALE/plan.txt" --sizes 21 >/dev/null || fail "cannot rewrite the stale plan"
    scontrol release "$STALE_ID" || fail "cannot release the held array $STALE_ID"
    for _ in $(seq 1 240); do
        [ -z "$(squeue -h -j "$STALE_ID" 2>/dev/null)" ] && break
        sleep 0.5
    done
    scancel "$STALE_REPORT" 2>/dev/null || true
    [ -z "$(squeue -h -j "$STALE_ID" 2>/dev/null)" ] || fail "the stale array $STALE_ID did not finish within 120 s"
    ok="$(scontrol show job "$STALE_ID" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | grep -c '^COMPLETED$')"
    [ "$ok" = "0" ] || fail "$ok element(s) of the stale array ran a task of the other plan"
    for i in 0 1; do
        grep -q "is not the plan this job was submitted with" "$STALE/slurm/task-${STALE_ID}_$i.out" ||
            fail "element $i of the stale array did not name the changed plan"
    done
    [ -z "$(ls "$STALE/results")" ] || fail "the stale array wrote results"
    echo "elements of a replaced plan ($STALE_ID) stopped without running a task"
fi
STATUS=0
