#!/usr/bin/env bash
# Installs the npm packages of package-lock.json (uPlot, inlined into each
# report; playwright-core, which drives Debian's chromium in the report's
# browser test) into node_modules/ at the repository root when they are
# missing. Needs npm (Debian's or the machine's own) and the npm registry.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/node_modules/uplot/dist/uPlot.iife.min.js" ] &&
   [ -f "$root/node_modules/playwright-core/package.json" ]; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm_deps.sh: npm is not installed (Debian: apt-get install npm)" >&2
  exit 1
fi
echo "Installing npm packages (package-lock.json) into $root/node_modules"
(cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
