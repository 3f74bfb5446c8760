#!/usr/bin/env bash
# Runs that cannot finish or that are large, as the calling tool sees them:
# wall time and peak memory (GNU time's maximum resident set) of one process
# each, its exit status, the rows it left and the head of its message.
#
#   - backward spans: tmax -100, and state-change times 20 then 10, per solver;
#   - very long spans: tmax 1e6 and 1e7 h at maxStep 1 (ode45);
#   - many state-change records: 20,000 / 50,000 / 200,000 (ode45, tmax 48);
#   - large inputs: a 100 MB Vern.txt of short lines, a 100 MB LD.txt.
#
#   bench/hard_runs.sh [BUILD_DIR] [CASES]   (CASES: a grep pattern on the case names)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
only="${2:-.}"
bin="$(cd "$build" && pwd)/app/tavix_05b"
example="$here/../examples/ld1212_10d"
[ -x "$bin" ] || { echo "no program at $bin (build the tavix_05b target)"; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "GNU time (/usr/bin/time) is needed"; exit 1; }

work="$(mktemp -d /tmp/tavix_hard_runs.XXXXXX)"
trap 'rm -rf "$work"' EXIT

prepare() {  # prepare SOLVER: a fresh working directory with the example's inputs
  rm -rf "$work/run" && mkdir "$work/run"
  cp "$example"/{LD.txt,Params.txt,Settings.txt,States.txt,clock.ops} "$work/run/"
  sed -i "s/^solver=.*/solver=$1/" "$work/run/Settings.txt"
}

one() {  # one NAME TMAX: runs the prepared directory and prints a line
  local name=$1 tmax=$2
  echo "$name" | grep -q -- "$only" || return 0
  local rc=0
  (cd "$work/run" && /usr/bin/time -f "%e %M" -o "$work/time" timeout 600 "$bin" clock "$tmax") || rc=$?
  read -r secs kb <"$work/time" || true
  local rows=0
  [ -f "$work/run/Time.txt" ] && rows=$(wc -l <"$work/run/Time.txt")
  local msg=""
  [ -f "$work/run/ReturnMsg.txt" ] && msg=$(head -c 110 "$work/run/ReturnMsg.txt" | tr '\n' ' ')
  printf '%-34s %8s s %9s MB  exit %-3s %9s rows  %s\n' "$name" "$secs" "$((kb / 1024))" "$rc" "$rows" "$msg"
}

echo "program: $bin"
for s in ode45 ode23 ode113 ode23s ode23t ode23tb ode15s; do
  prepare $s; one "backward tmax -100, $s" -100
  prepare $s; printf '1 20 0 x\n1 10 0 x\n' >"$work/run/clock.stpt"; one "stpt 20 then 10, $s" 48
done
for t in 1e6 1e7; do prepare ode45; one "tmax $t, ode45" $t; done
for n in 20000 50000 200000; do
  prepare ode45
  /usr/bin/python3 - "$work/run/clock.stpt" "$n" <<'EOF'
import sys
n = int(sys.argv[2])
with open(sys.argv[1], "w") as f:
    for k in range(n):  # records at n distinct times in [1, 47), in order, adding nothing
        f.write("%d %.9f 0 x\n" % (1 + k % 17, 1 + k * 46.0 / n))
EOF
  one "$n state-change records, ode45" 48
done
prepare ode45
/usr/bin/python3 -c "
import sys
with open(sys.argv[1], 'w') as f:
    f.write('ab\n' * (100 * 1024 * 1024 // 3))" "$work/run/Vern.txt"
one "100 MB Vern.txt, ode45" 48
prepare ode45
/usr/bin/python3 -c "
import sys
with open(sys.argv[1], 'w') as f:
    t, n = 0.0, 100 * 1024 * 1024 // 14
    for k in range(n):
        f.write('%.4f\t%d\n' % (k * 0.001, (k // 12000) % 2))" "$work/run/LD.txt"
one "100 MB LD.txt, ode45" 48
