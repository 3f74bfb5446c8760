#!/usr/bin/env python3
"""Parameter windows by the hundred thousand: the whole run of the bundled
example (tmax 240) with a .pmpt file of

  - 200,000 identical windows (one entry, [10, 20) h),
  - 160,000 open-ended windows on one entry, one after the other,
  - 1,000,000 windows, none in force before t = 10^6 h (past the run),

for each build given: wall time and peak memory (the process's maximum
resident set), and whether the result files of the builds are the same.

Usage: param_windows.py --example DIR BINARY [BINARY ...]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

RECIPES = {
    "200,000 identical windows": lambda: ["5 10 20 1.0000001 f\n"] * 200000,
    "160,000 open-ended windows": lambda: ["7 %g -1 1.0000001 f\n" % (0.001 * i)
                                           for i in range(160000)],
    "1,000,000 windows past the run": lambda: ["%d %d %d 2 f\n" % (1 + i % 70, 1000000 + i,
                                                                 1000001 + i)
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
                t0 = time.perf_counter()
                p = subprocess.Popen([os.path.abspath(b), "clock", args.tmax], cwd=work,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                _, _, usage = os.wait4(p.pid, 0)
                wall = time.perf_counter() - t0
                line += "%10.2f s %8.0f MB" % (wall, usage.ru_maxrss / 1024)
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
