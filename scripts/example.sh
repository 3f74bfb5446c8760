#!/usr/bin/env bash
# Builds tavix_05b and runs the bundled example (10 days of 12:12 light/dark,
# ode45) in a fresh directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DTAVIX_TESTS=OFF -DTAVIX_BENCH=OFF >/dev/null
cmake --build "$root/build" --target tavix_05b -j"$(nproc)" >/dev/null
mkdir -p "$root/run"
dir=$(mktemp -d "$root/run/example-XXXXXX")
src="$root/examples/ld1212_10d"
cp "$src"/LD.txt "$src"/Params.txt "$src"/Settings.txt "$src"/States.txt "$src"/clock.ops "$dir"/
tmax=$(cat "$src/tmax")
start=$(date +%s.%N)
(cd "$dir" && "$root/build/app/tavix_05b" clock "$tmax")
end=$(date +%s.%N)
echo "Results are in $dir"
if [ -f "$dir/ReturnMsg.txt" ]; then
  echo "Status: $(cat "$dir/ReturnMsg.txt")"
fi
rows=$(wc -l < "$dir/Time.txt")
final=$(tail -n 1 "$dir/Time.txt")
awk -v r="$rows" -v f="$final" -v s="$start" -v e="$end" \
  'BEGIN { printf "rows: %d, final time: %s h, time taken: %.1f ms\n", r, f, (e - s) * 1000 }'
