#!/usr/bin/env bash
# Work-precision table of every integrator on ld1212_10d and stiff_fast at
# RelTol 1e-3, 1e-6, 1e-9 (AbsTol = RelTol * 1e-2, maxStep 1), the SUNDIALS
# peer methods beside them, our runs matched to the peers' errors, then the
# targets (see bench/README.md).
#
#   bench/work_precision.sh [BUILD_DIR] [extra arguments of bench_work_precision]
#   SHARED=/path/to/shared bench/work_precision.sh ...  (the folder holding the peer, peers/cvode; none by default)
#
# Builds the tavix_05b and bench_work_precision targets in BUILD_DIR (default
# build/), copies shared/peers/cvode to a temporary directory and builds the
# peer there (needs libsundials-dev; without it the table has no peer rows).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
shift || true
# the scenarios carried in the checkout; SHARED (none by default) only for the optional SUNDIALS peer, SHARED/peers/cvode
data="$here/../tests/data"
shared="${SHARED:-}"  # the peer is optional: without SHARED there is none
jobs="${JOBS:-2}"

[ -d "$data/scenarios" ] || { echo "no scenarios at $data/scenarios"; exit 1; }
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" -j"$jobs" --target tavix_05b bench_work_precision > /dev/null
build="$(cd "$build" && pwd)"

tmp="$(mktemp -d /tmp/tavix_wp_peer.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
peer_args=()
if [ -d "$shared/peers/cvode" ] && cp -r "$shared/peers/cvode" "$tmp/peer" &&
   chmod -R u+w "$tmp/peer" && make -s -C "$tmp/peer" cvode_peer > "$tmp/peer_build.log" 2>&1; then
  peer_args=(--peer "$tmp/peer/cvode_peer")
else
  echo "(the peer did not build: $(tail -1 "$tmp/peer_build.log" 2>/dev/null))"
fi

"$build/bench/bench_work_precision" --binary "$build/app/tavix_05b" --shared "$data" \
  "${peer_args[@]}" "$@"
