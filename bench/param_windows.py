#!/usr/bin/env python3
"""Parameter windows by the hundred thousand: the whole run of the bundled
example (tmax 240) with a .pmpt file of

  - 200,000 identical windows (one entry, [10, 20) h),
  - 160,000 open-ended windows on one entry, one after the other,
  - 1,000,000 windows, none in force before t = 10^6 h (past the run),
  - 1,000,000 records that are never in force (on = off): what reading costs,

for each build given: wall time and peak memory (the process's maximum
resident set), and whether the result files of the builds are the same.
Each run is started by a small helper process, not by this one: a process
forked from a parent that holds a file's million lines counts the parent's
memory in its own peak, even after it has run exec.

Usage: param_windows.py --example DIR BINARY [BINARY ...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# forks the program from a small process and prints its wall time and peak
# resident set (kB)
_LAUNCH = """
import os, sys, time
t0 = time.perf_counter()
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.execv(sys.argv[1], sys.argv[1:])
_, _, usage = os.wait4(pid, 0)
print(time.perf_counter() - t0, usage.ru_maxrss)
"""

RECIPES = {
    "200,000 identical windows": lambda: ["5 10 20 1.0000001 f\n"] * 200000,
    "160,000 open-ended windows": lambda: ["7 %g -1 1.0000001 f\n" % (0.001 * i)
                                           for i in range(160000)],
    "1,000,000 windows past the run": lambda: ["%d %d %d 2 f\n" % (1 + i % 70, 1000000 + i,
                                                                 1000001 + i)
                                               for i in range(1000000)],
    # the floor of the row above: records read and never in force (on = off)
    "1,000,000 records never in force": lambda: ["%d %d %d 2 f\n" % (1 + i % 70, 1000000 + i,
                                                                   1000000 + i)
                                                 for i in range(1000000)],
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--example", required=True)
    ap.add_argument("--tmax", default="240")
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tavix-param-windows-")
    try:
        for name, make in RECIPES.items():
            pmpt = "".join(make())
            outputs = []
            line = "%-32s" % name
            for b in args.binaries:
                work = tempfile.mkdtemp(dir=root)
                for f in os.listdir(args.example):
                    if f != "tmax":
                        shutil.copy(os.path.join(args.example, f), work)
                with open(os.path.join(work, "clock.pmpt"), "w") as fh:
                    fh.write(pmpt)
                out = subprocess.run([sys.executable, "-c", _LAUNCH, os.path.abspath(b),
                                      "clock", args.tmax], cwd=work, check=True,
                                     capture_output=True, text=True).stdout.split()
                wall, maxrss = float(out[0]), float(out[1])
                line += "%10.2f s %8.0f MB" % (wall, maxrss / 1024)
                outs = {}
                for f in ("Data.txt", "ParamVals.txt", "ReturnMsg.txt"):
                    path = os.path.join(work, f)
                    outs[f] = open(path, "rb").read() if os.path.exists(path) else None
                outputs.append(outs)
                shutil.rmtree(work)
            same = all(o == outputs[0] for o in outputs)
            print(line + ("   results the same" if same else "   RESULTS DIFFER"))
            sys.stdout.flush()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
