#!/usr/bin/env bash
# Differential property pass: the release build of the base commit named in
# tools/property/differential_base and the release build of this checkout run
# the same random working directories; every file left behind, the exit
# status and stderr must be the same.
#
#   scripts/differential.sh [COUNT]   (default 300; PROPERTY_SEED, default 1)
#
# The base is built from the git history into build-base/ (its sources by
# git archive, its build beside them); the pass is skipped, saying so, only
# when the base commit is not in this clone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-300}
seed=${PROPERTY_SEED:-1}
jobs=${PROPERTY_JOBS:-$(nproc)}
base=$(grep -v '^#' "$root/tools/property/differential_base" | head -n 1 | tr -d '[:space:]')
if ! git -C "$root" cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "differential pass skipped: the base commit $base is not in this clone"
  exit 0
fi
base=$(git -C "$root" rev-parse "$base")
src="$root/build-base/src-$base"
if [ ! -f "$src/CMakeLists.txt" ]; then
  rm -rf "$src"
  mkdir -p "$src"
  git -C "$root" archive "$base" | tar -x -C "$src"
fi
echo "base commit $base"
# a build folder configured for another base commit's sources: started anew
cache="$root/build-base/release/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$cache"; then
  rm -rf "$root/build-base/release"
fi
cmake -S "$src" -B "$root/build-base/release" -DCMAKE_BUILD_TYPE=Release -DTAVIX_TESTS=OFF \
  -DTAVIX_BENCH=OFF >/dev/null
cmake --build "$root/build-base/release" -j"$jobs" --target tavix_05b >/dev/null
cmake -S "$root" -B "$root/build-test" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-test" -j"$jobs" --target tavix_05b >/dev/null
args=(--binary "$root/build-test/app/tavix_05b" --base "$root/build-base/release/app/tavix_05b"
  --count "$count" --seed "$seed" --jobs "$jobs" --timeout 120
  --scenarios "$root/examples/ld1212_10d" --keep "$root/build-base/differential_failures")
shared="$root/tests/data/scenarios"
[ -d "$shared" ] && args+=(--scenarios "$shared")
rm -rf "$root/build-base/differential_failures"
python3 "$root/tools/property/property.py" "${args[@]}"
