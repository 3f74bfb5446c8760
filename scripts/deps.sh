#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# Usage: scripts/deps.sh [--test] [extra-package ...]
#   --test   also what the whole test suite needs
set -euo pipefail
# the build, the bundled example and the companion commands (python3 -m tavix)
need=(cmake make g++ git libeigen3-dev libgtest-dev python3 python3-dev python3-pybind11 python3-numpy
  python3-matplotlib python3-tqdm python3-scipy python3-nlopt python3-emcee)
# npm for uPlot, which the report inlines: the machine's own where there is
# one, else Debian's
command -v npm >/dev/null || need+=(npm)
if [ "${1:-}" = "--test" ]; then
  shift
  # fuzzing (clang, libFuzzer), the Python tests and what they drive: figures,
  # progress bars, bulk data, GNU parallel, a single-node Slurm, a browser,
  # strace (kills injected at every system call of a run's commit), the
  # continuation peer AUTO-07p
  need+=(clang libclang-rt-14-dev python3-pytest python3-h5py strace auto-07p
    parallel slurmctld slurmd slurm-client munge chromium nodejs python3-venv python3-pip
    python3-distributed)
fi
need+=("$@")
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
