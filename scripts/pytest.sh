#!/usr/bin/env bash
# Runs the Python package's tests with Debian's python3 (the interpreter the
# Debian packages numpy, pybind11, matplotlib ... belong to).
# Usage: scripts/pytest.sh [BUILD_DIR] [test files or folders] [pytest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-test}" && pwd)
shift || true
py=${PYTHON:-/usr/bin/python3}
# the build tree's package (with the compiled core) first, the sources after it
export PYTHONPATH="$build/python:$root/python${PYTHONPATH:+:$PYTHONPATH}"
export TAVIX_BINARY="${TAVIX_BINARY:-$build/app/tavix_05b}"
cd "$root"
# the whole of python/tests unless the arguments name test files or folders
where=("$root/python/tests")
for a in "$@"; do
  case "$a" in -*) ;; *) [ -e "${a%%::*}" ] && where=() ;; esac
done
"$py" -m pytest -q -p no:cacheprovider "${where[@]}" "$@"
