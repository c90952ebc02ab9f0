#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing.
# Sourced by the other scripts; needs root (or sudo) only when something is missing.
#   lx_install_deps        what building, testing and the main job need
#   lx_install_slurm_deps  munge and the Slurm daemons and client, for a
#                          single-machine cluster (the real-cluster test, or
#                          trying `lx sweep slurm` without a cluster of one's own)
LX_PACKAGES=(cmake make g++ git libgtest-dev libbenchmark-dev libboost-graph-dev liblemon-dev
             libcli11-dev python3-matplotlib python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest
             python3-setuptools python3-wheel python3-pip python3-venv
             python3-scipy)
LX_SLURM_PACKAGES=(munge slurmctld slurmd slurm-client)

# Installs those of the named packages that are missing.
lx_install_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo="sudo"
        else
            echo "Missing packages (${missing[*]}); run this script as root to install them." >&2
            return 1
        fi
    fi
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

lx_install_deps() { lx_install_packages "${LX_PACKAGES[@]}"; }
lx_install_slurm_deps() { lx_install_packages "${LX_SLURM_PACKAGES[@]}"; }
