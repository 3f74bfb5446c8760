#!/usr/bin/env python3
"""The file protocol's system calls and the whole process, side by side for
two builds of tavix_05b (e.g. an earlier one and this one).

For each build: the system calls of one run of the scenario, by name
(strace -f -c), the time the kernel spent in them (strace -T, summed over
the calls on files and directories), then the wall time of whole runs,
interleaved build by build (a fresh copy of the scenario for every run).

Usage: file_protocol.py --scenario DIR --tmax H --runs N BINARY [BINARY ...]
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILE_CALLS = {"openat", "open", "read", "write", "close", "newfstatat", "fstat", "lstat",
              "stat", "statx", "fcntl", "rename", "renameat", "renameat2", "unlink",
              "unlinkat", "flock", "getdents64", "ftruncate", "fstatfs", "lseek",
              "faccessat", "faccessat2", "fsync"}


def fresh(scenario, root):
    work = tempfile.mkdtemp(dir=root)
    for f in os.listdir(scenario):
        if f in ("tmax", "about.md") or f.startswith("ref_"):
            continue
        shutil.copy(os.path.join(scenario, f), work)
    return work


def calls(binary, scenario, tmax, root):
    work = fresh(scenario, root)
    trace = os.path.join(root, "trace")
    subprocess.run(["strace", "-f", "-T", "-o", trace, binary, "clock", tmax], cwd=work,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    count, cost = {}, {}
    with open(trace) as fh:
        for line in fh:
            m = re.match(r"\d+\s+([a-z0-9_]+)\(.*<([0-9.]+)>$", line.strip())
            if not m:
                continue
            name = m.group(1)
            count[name] = count.get(name, 0) + 1
            cost[name] = cost.get(name, 0.0) + float(m.group(2))
    shutil.rmtree(work)
    return count, cost


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--tmax", required=True)
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("binaries", nargs="+")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tavix-file-protocol-")
    try:
        stats = [calls(os.path.abspath(b), args.scenario, args.tmax, root)
                 for b in args.binaries]
        names = sorted(set().union(*(c for c, _ in stats)) & FILE_CALLS)
        print("%-12s" % "call" + "".join("%22s" % os.path.basename(os.path.dirname(
            os.path.dirname(os.path.abspath(b)))) for b in args.binaries))
        for n in names:
            print("%-12s" % n + "".join("%10d %8.1f us" % (c.get(n, 0), 1e6 * t.get(n, 0.0))
                                        for c, t in stats))
        print("%-12s" % "file calls" + "".join(
            "%10d %8.1f us" % (sum(c.get(n, 0) for n in FILE_CALLS),
                               1e6 * sum(t.get(n, 0.0) for n in FILE_CALLS))
            for c, t in stats))
        print("%-12s" % "all calls" + "".join("%10d" % sum(c.values()) + " " * 12
                                              for c, _ in stats))
        walls = [[] for _ in args.binaries]
        for _ in range(args.runs):
            for k, b in enumerate(args.binaries):  # interleaved
                work = fresh(args.scenario, root)
                t0 = time.perf_counter()
                subprocess.run([os.path.abspath(b), "clock", args.tmax], cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                walls[k].append(time.perf_counter() - t0)
                shutil.rmtree(work)
        print("%-12s" % "wall (median)" + "".join(
            "%19.3f ms" % (1e3 * statistics.median(w)) for w in walls))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
