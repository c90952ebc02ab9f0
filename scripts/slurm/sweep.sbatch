#!/bin/bash
# One element of a sweep's task array: runs task $SLURM_ARRAY_TASK_ID of the plan.
# Submitted by `lx sweep slurm PLAN [--KEY VALUE...] [-- sbatch options...]` as
#   sbatch --array=LIST ... sweep.sbatch LX PLAN [HASH]
# where LIST holds the indices of the tasks that were not complete (3,5,7-9),
# LX is the absolute path of the lx binary and PLAN the sweep folder's
# record of its plan (plan.txt, or sweep_plan.txt beside a user's own
# plan.txt); both must be visible at the same path on the compute nodes.
# HASH is the plan's content hash at submission: an element that starts after
# another plan was written to the folder stops with one line instead of
# running a task of that plan.
#SBATCH --job-name=lx-sweep
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
set -euo pipefail
if [ "$#" -ne 2 ] && [ "$#" -ne 3 ]; then
    echo "usage: sbatch --array=0-N sweep.sbatch LX PLAN [HASH]" >&2
    exit 2
fi
if [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "sweep.sbatch: SLURM_ARRAY_TASK_ID is not set (submit it with --array)" >&2
    exit 2
fi
if [ "$#" -eq 3 ]; then
    exec "$1" sweep task "$2" --index "$SLURM_ARRAY_TASK_ID" --plan-hash "$3"
fi
exec "$1" sweep task "$2" --index "$SLURM_ARRAY_TASK_ID"
