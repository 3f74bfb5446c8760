#!/usr/bin/env bash
# Set-up of a fresh checkout on Debian, in one build folder, build/:
#   1. the Debian packages of the build (scripts/deps.sh) and uPlot from npm,
#      which the report inlines (scripts/npm_deps.sh --runtime);
#   2. the release build: the program build/app/tavix_05b, the Python package
#      with its compiled core build/python/tavix, and the commands
#      build/bin/tavix and build/bin/tavix_05b (put build/bin on PATH);
#   3. the bundled example (scripts/example.sh), then `tavix --version` and a
#      readout of the example's run through the tavix command.
# Usage: scripts/setup.sh        JOBS=N: parallel build jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
jobs=${JOBS:-$(nproc)}
"$root/scripts/deps.sh"
"$root/scripts/npm_deps.sh" --runtime
echo "== building the program and the Python package into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVIX_TESTS=OFF -DTAVIX_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
echo "== the bundled example"
out=$(JOBS=$jobs "$root/scripts/example.sh")
echo "$out"
dir=$(printf '%s\n' "$out" | sed -n 's/^Results are in //p')
echo "== the tavix command"
"$build/bin/tavix" --version
"$build/bin/tavix" readout "$dir" --outputs 1
echo
echo "Set up. The commands of this build: export PATH=$build/bin:\$PATH"
