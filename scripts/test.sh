#!/usr/bin/env bash
# Builds and runs the whole test suite:
#   1. release build: unit, problem-suite and end-to-end tests;
#   2. the same tests built with the address and undefined-behaviour sanitizers;
#   3. the library's concurrency test under the thread sanitizer; the bundled
#      example from both builds must give identical result files
#      (results do not depend on the optimisation level);
#   4. the Python package's tests (pytest, Debian's python3; the report's test
#      drives Debian's chromium with playwright-core from npm);
#   5. a short fuzzing pass over every reader and the random working-directory
#      property test (clang/libFuzzer build);
#   6. a short differential pass: the same random working directories on the
#      release build of the commit in tools/property/differential_base, with
#      the same files, exit status and stderr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
# uPlot for the report (copied into the Python package by the build) and
# playwright-core for its browser test (npm ci, once)
"$root/scripts/npm_deps.sh"
jobs=$(nproc)

echo "== release build and tests"
cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-test" -j"$jobs"
(cd "$root/build-test" && ctest --output-on-failure -j"$jobs")

echo "== sanitizer build (address, undefined) and tests"
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTAVIX_SANITIZE=ON \
  -DTAVIX_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j"$jobs"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs")

echo "== thread sanitizer: runs of the library on many threads at once"
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DTAVIX_STATIC=OFF -DTAVIX_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j"$jobs" --target test_lib
TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/tests/test_lib" --gtest_filter='*Concurrent*'

echo "== identical results at both optimisation levels"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for b in build-test build-asan; do
  mkdir -p "$tmp/$b"
  cp "$root"/examples/ld1212_10d/{LD.txt,Params.txt,Settings.txt,States.txt,clock.ops} "$tmp/$b/"
  (cd "$tmp/$b" && "$root/$b/app/tavix_05b" clock "$(cat "$root/examples/ld1212_10d/tmax")")
done
for f in Time.txt Data.txt LD.txt; do
  cmp "$tmp/build-test/$f" "$tmp/build-asan/$f"
done
echo "result files identical"

echo "== Python package tests"
"$root/scripts/pytest.sh" "$root/build-test"

if [ -f "$root/scripts/robustness.sh" ]; then
  echo "== short fuzzing pass and working-directory property test"
  "$root/scripts/robustness.sh" short
fi

echo "== differential pass against the program of tools/property/differential_base"
"$root/scripts/differential.sh" 300
