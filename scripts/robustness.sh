#!/usr/bin/env bash
# Robustness passes: libFuzzer over every reader, then the random
# working-directory property test of the whole program.
#
#   scripts/robustness.sh short   CI pass: 20,000 executions per fuzz target,
#                                 2,000 random working directories
#   scripts/robustness.sh full    long pass: 1,000,000 executions per target,
#                                 20,000 directories
#
# The fuzz targets are built with clang, libFuzzer and the address and
# undefined-behaviour sanitizers in build-fuzz/. The property test runs the
# sanitizer build of the program (build-asan/, else build-test/, else one built
# here); a directory that the sanitizer build does not finish within its limit
# is run again on the release build (build-test/), which must finish it.
# Environment: FUZZ_RUNS, PROPERTY_COUNT, PROPERTY_SEED override the counts;
# PROPERTY_BINARY and PROPERTY_FALLBACK the two builds of the property test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
pass=${1:-short}
case "$pass" in
  short) runs=${FUZZ_RUNS:-20000}; count=${PROPERTY_COUNT:-2000}; seed=${PROPERTY_SEED:-1} ;;
  full) runs=${FUZZ_RUNS:-1000000}; count=${PROPERTY_COUNT:-20000}; seed=${PROPERTY_SEED:-$(date +%s)} ;;
  *) echo "usage: $0 short|full" >&2; exit 2 ;;
esac
"$root/scripts/deps.sh" clang libclang-rt-14-dev
command -v python3 >/dev/null || "$root/scripts/deps.sh" python3
jobs=$(nproc)
build="$root/build-fuzz"
started=$(date +%s)

echo "== fuzz targets (clang, libFuzzer, address and undefined-behaviour sanitizers)"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTAVIX_FUZZ=ON -DTAVIX_SANITIZE=ON \
  -DTAVIX_TESTS=OFF -DTAVIX_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_all

shared="$root/tests/data/scenarios"
corpus="$build/corpus"
"$root/fuzz/make_corpus.sh" "$corpus" "$shared"
mkdir -p "$build/artifacts" "$build/logs"

targets=$(ls "$corpus")
fuzz_one() {
  local t=$1 log="$build/logs/$1.log"
  # bounded memory: 2 GB resident, no single allocation above 512 MB
  if ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$t" -runs="$runs" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$corpus/$t" >"$log" 2>&1; then
    printf '  %-26s %s\n' "$t" "$(grep -m1 '^Done' "$log"), $(grep -o 'cov: [0-9]*' "$log" | tail -1), corpus $(ls "$corpus/$t" | wc -l)"
  else
    printf '  %-26s FAILED (see %s)\n' "$t" "$log"
    grep -m5 -E 'ERROR|contract broken|runtime error|SUMMARY' "$log" | sed 's/^/    /'
    return 1
  fi
}
export -f fuzz_one
export build corpus runs
echo "$targets" | xargs -P "$jobs" -I{} bash -c 'fuzz_one {}' || { echo "fuzzing found a fault"; exit 1; }
echo "fuzzing: $runs executions per target, $(echo "$targets" | wc -l) targets, $(( $(date +%s) - started )) s"

echo "== property test over random working directories"
binary=${PROPERTY_BINARY:-}
fallback=${PROPERTY_FALLBACK:-}
if [ -n "$binary" ]; then
  :
elif [ -x "$root/build-asan/app/tavix_05b" ]; then
  binary="$root/build-asan/app/tavix_05b"
  [ -x "$root/build-test/app/tavix_05b" ] && fallback="$root/build-test/app/tavix_05b"
elif [ -x "$root/build-test/app/tavix_05b" ]; then
  binary="$root/build-test/app/tavix_05b"
else
  cmake --build "$build" -j"$jobs" --target tavix_05b
  binary="$build/app/tavix_05b"
fi
# a sanitizer build is several times slower than the release build: its limit
# is short when the release build can take over a directory it does not finish
if [ -n "$fallback" ]; then
  limit=10
elif [ "$binary" = "$root/build-test/app/tavix_05b" ]; then
  limit=120
else
  limit=600  # a sanitizer build that nothing takes over from
fi
args=(--binary "$binary" --count "$count" --seed "$seed" --jobs "$jobs" --timeout "$limit"
  --keep "$build/property_failures" --scenarios "$root/examples/ld1212_10d")
[ -n "$fallback" ] && args+=(--fallback "$fallback" --fallback-timeout 120)
[ -d "$shared" ] && args+=(--scenarios "$shared")
rm -rf "$build/property_failures"
echo "binary: $binary${fallback:+ (re-runs on $fallback)}"
python3 "$root/tools/property/property.py" "${args[@]}"
echo "robustness $pass pass: $(( $(date +%s) - started )) s"
