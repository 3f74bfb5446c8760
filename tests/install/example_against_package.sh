#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/cpp on its own
# against the installed CMake package (find_package(tavix)), and runs it on the
# bundled example: the installed archive and header are enough for a user.
#   example_against_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
test -f "$tmp/prefix/include/tavix/tavix.hpp"
cmake -S "$src/examples/cpp" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/example" >/dev/null
# the example reads the directory and must leave it as it was
cp -r "$src/examples/ld1212_10d" "$tmp/wd"
before=$(cd "$tmp/wd" && sha256sum * | sha256sum)
"$tmp/example/tavix_example" "$tmp/wd" clock 48 | tee "$tmp/out.txt"
after=$(cd "$tmp/wd" && sha256sum * | sha256sum)
[ "$before" = "$after" ] || { echo "the example changed its working directory"; exit 1; }
grep -Eq "^as read +complete: 416 rows x 22 outputs" "$tmp/out.txt"
grep -Eq "^P\(1\) x 2 +complete" "$tmp/out.txt"
echo "installed package: example built and run"
