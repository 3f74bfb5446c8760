#!/usr/bin/env bash
# Whole-run time of the program as the calling tool sees it: one process on a
# fresh copy of a scenario (default ld1212_10d; ode45, relt 1e-6, abst 1e-8,
# maxStep 1), from start to exit, reading its inputs and writing its result
# files. Prints min and median wall time over N runs. When the SUNDIALS peer
# (shared/peers/cvode) can be built, runs `cvode_peer <scenario> dopri` the
# same way beside it (Dormand-Prince 5(4) of ARKODE on the same model; one
# solve per process, no reference comparison, its result files written), and
# prints the peer's own line once (its best in-process solve time, error).
#
#   bench/whole_run.sh [BUILD_DIR] [N] [SCENARIO]
#   SHARED=/path/to/shared bench/whole_run.sh ...   (the folder holding the peer, peers/cvode; none by default)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
n="${2:-21}"
# the scenarios carried in the checkout; SHARED (none by default) only for the optional SUNDIALS peer, SHARED/peers/cvode
data="$here/../tests/data"
shared="${SHARED:-}"  # the peer is optional: without SHARED there is none
name="${3:-ld1212_10d}"
scenario="$data/scenarios/$name"
bin="$(cd "$build" && pwd)/app/tavix_05b"

[ -x "$bin" ] || { echo "no program at $bin (build the tavix_05b target)"; exit 1; }
[ -d "$scenario" ] || { echo "no scenario at $scenario"; exit 1; }

work="$(mktemp -d /tmp/tavix_whole_run.XXXXXX)"
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

# min and median of the numbers (ns) on stdin, printed in ms
stats() {
  sort -n | awk '{ v[NR] = $1 } END {
    med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "min %8.2f ms   median %8.2f ms   (%d runs)\n", v[1] / 1e6, med / 1e6, NR }'
}

prepare() {  # fresh working directory with the scenario's inputs
  rm -rf "$work/run" && mkdir "$work/run"
  for f in "$scenario"/*; do
    case "$(basename "$f")" in about.md|tmax|ref_*) ;; *) cp "$f" "$work/run/" ;; esac
  done
  chmod -R u+w "$work/run"
  printf 'maxStep=1\nrelt=1e-6\nabst=1e-8\nrefine=1\nsolver=ode45\n' > "$work/run/Settings.txt"
}

tmax="$(tr -d ' \r\n' < "$scenario/tmax")"
times=()
for ((i = 0; i < n; i++)); do
  prepare
  t0=$(now_ns)
  (cd "$work/run" && "$bin" clock "$tmax")
  t1=$(now_ns)
  times+=($((t1 - t0)))
  if [ -e "$work/run/ReturnMsg.txt" ]; then
    echo "the run failed: $(cat "$work/run/ReturnMsg.txt")"
    exit 1
  fi
done
rows=$(wc -l < "$work/run/Time.txt")
echo "$name ode45 relt 1e-6 (tavix_05b, $((rows - 1)) recorded steps):"
printf '  tavix_05b         : '
printf '%s\n' "${times[@]}" | stats

# the SUNDIALS peer, when it builds here
peer_src="$shared/peers/cvode"
peer="$work/peer"
if [ -d "$peer_src" ] && cp -r "$peer_src" "$peer" && chmod -R u+w "$peer" &&
   make -s -C "$peer" cvode_peer > "$work/peer_build.log" 2>&1; then
  mkdir -p "$work/peer_out"
  ptimes=()
  for ((i = 0; i < n; i++)); do
    t0=$(now_ns)
    # one solve, no comparison with the reference grid, result files written
    "$peer/cvode_peer" "$scenario" dopri --reps 1 --nogrid --out "$work/peer_out" \
      > "$work/peer_line.txt" 2>&1 ||
      { echo "cvode_peer failed: $(cat "$work/peer_line.txt")"; break; }
    t1=$(now_ns)
    ptimes+=($((t1 - t0)))
  done
  if [ "${#ptimes[@]}" -gt 0 ]; then
    printf '  cvode_peer dopri  : '
    printf '%s\n' "${ptimes[@]}" | stats
    # its own figures: steps, evaluations, best in-process solve time, error
    "$peer/cvode_peer" "$scenario" dopri --reps 5 > "$work/peer_line.txt" 2>&1 || true
    echo "  peer's own line   : $(head -1 "$work/peer_line.txt")"
  fi
else
  echo "  cvode_peer: not built here (needs libsundials-dev; see $work/peer_build.log)"
fi
