#!/usr/bin/env bash
# The whole process against its floor on the scenarios of tests/data, interleaved
# with the SUNDIALS peer (bench_whole_floor; see the comment at its top).
#
#   bench/whole_floor.sh [BUILD_DIR] [options of bench_whole_floor]
#   SHARED=/path/to/shared bench/whole_floor.sh build --reps 21 --fewest ld1212_10d=12000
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
cmake --build "$build" -j"$jobs" --target tavix_05b bench_whole_floor bench_empty_process > /dev/null
build="$(cd "$build" && pwd)"
tmp="$(mktemp -d /tmp/tavix_floor_peer.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
peer_args=()
if [ -d "$shared/peers/cvode" ] && cp -r "$shared/peers/cvode" "$tmp/peer" &&
   chmod -R u+w "$tmp/peer" && make -s -C "$tmp/peer" cvode_peer > "$tmp/peer_build.log" 2>&1; then
  peer_args=(--peer "$tmp/peer/cvode_peer")
else
  echo "(the peer did not build: $(tail -1 "$tmp/peer_build.log" 2>/dev/null); needs libsundials-dev)"
fi
"$build/bench/bench_whole_floor" --binary "$build/app/tavix_05b" --shared "$data" \
  "${peer_args[@]}" "$@"
