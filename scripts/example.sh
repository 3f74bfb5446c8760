#!/usr/bin/env bash
# Runs the bundled example (10 days of 12:12 light/dark, ode45) in a fresh
# directory under run/, with the program of build/ (built first when it is
# missing; scripts/setup.sh builds the whole of build/).
# Usage: scripts/example.sh      JOBS=N: parallel build jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  "$root/scripts/deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVIX_TESTS=OFF -DTAVIX_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target tavix_05b -j"${JOBS:-$(nproc)}" >/dev/null
mkdir -p "$root/run"
dir=$(mktemp -d "$root/run/example-XXXXXX")
src="$root/examples/ld1212_10d"
cp "$src"/LD.txt "$src"/Params.txt "$src"/Settings.txt "$src"/States.txt "$src"/clock.ops "$dir"/
tmax=$(cat "$src/tmax")
start=$(date +%s.%N)
(cd "$dir" && "$build/app/tavix_05b" clock "$tmax")
end=$(date +%s.%N)
echo "Results are in $dir"
if [ -f "$dir/ReturnMsg.txt" ]; then
  echo "Status: $(cat "$dir/ReturnMsg.txt")"
fi
rows=$(wc -l < "$dir/Time.txt")
final=$(tail -n 1 "$dir/Time.txt")
awk -v r="$rows" -v f="$final" -v s="$start" -v e="$end" \
  'BEGIN { printf "rows: %d, final time: %s h, time taken: %.1f ms\n", r, f, (e - s) * 1000 }'
