#!/usr/bin/env bash
# Installs the npm packages of package-lock.json (uPlot, inlined into each
# report; playwright-core, which drives Debian's chromium in the report's
# browser test) into node_modules/ at the repository root when they are
# missing. Needs npm (Debian's or the machine's own) and the npm registry.
# Usage: scripts/npm_deps.sh [--runtime]
#   --runtime   only what the package itself needs (uPlot), not the test's
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
have_uplot=no
[ -f "$root/node_modules/uplot/dist/uPlot.iife.min.js" ] && have_uplot=yes
if [ "${1:-}" = "--runtime" ]; then
  [ "$have_uplot" = yes ] && exit 0
  only=(--omit=dev)
elif [ "$have_uplot" = yes ] && [ -f "$root/node_modules/playwright-core/package.json" ]; then
  exit 0
else
  only=()
fi
if ! command -v npm >/dev/null; then
  echo "npm_deps.sh: npm is not installed (Debian: apt-get install npm)" >&2
  exit 1
fi
echo "Installing npm packages (package-lock.json) into $root/node_modules"
(cd "$root" && npm ci "${only[@]}" --no-audit --no-fund --loglevel=error)
