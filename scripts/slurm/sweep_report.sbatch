#!/bin/bash
# The report of a sweep: table, sweep.csv and sweep.png in the sweep folder.
# Submitted by `lx sweep slurm` as a job that starts after the task array
# ended with every element successful (--dependency=afterok:ARRAY):
#   sbatch ... sweep_report.sbatch LX DIR
#SBATCH --job-name=lx-sweep-report
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
set -euo pipefail
if [ "$#" -ne 2 ]; then
    echo "usage: sbatch sweep_report.sbatch LX DIR" >&2
    exit 2
fi
exec "$1" sweep report "$2"
