#!/usr/bin/env python3
"""Benchmarks of the in-process Python module against the program run as a
whole process.

    /usr/bin/python3 bench/python_core.py [--build build-rel] [single|many|scaling|memory|all]

single   per shared scenario: tavix.simulate(inputs, tmax) in-process against
         the program as a process (tavix_05b in a prepared directory) plus
         numpy.loadtxt of its Time.txt and Data.txt; A B A B interleaved,
         minimum and median of each (goal: in-process >= 2x faster)
many     2,000 ten-day ld1212 ode45 runs with varied parameters:
         simulate_many on all cores against the same 2,000 runs of the
         program with xargs -P (all cores), A B A B (goal: >= 4x the runs/s)
scaling  simulate_many of the same runs on 1, 2, 4, 8 and all threads:
         speed-up and efficiency against 1 thread (goal: >= 80% of linear)
memory   peak resident memory of simulate_many (in a fresh process) above
         the returned results, against threads x one run's tables

The machine is shared: figures of runs on all cores vary with the load of
other work; the interleaving puts both sides under the same load.
"""

import argparse
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHARED = pathlib.Path(os.environ.get("TAVIX_DATA_DIR", ROOT / "tests" / "data"))
SCENARIOS = ["ld1212_10d", "ll_free_10d", "ld_multi", "stiff_fast", "bvp_seed"]
INPUT_NAMES = ["Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt",
               "Time.txt", "Data.txt", "clock.ops", "clock.pmpt", "clock.stpt"]


def setup(build):
    sys.path.insert(0, str(build / "python"))
    global tavix, np
    import numpy as np  # noqa: F401
    import tavix  # noqa: F401
    if not hasattr(tavix, "_core"):
        sys.exit(f"tavix._core not built in {build}/python")


def copy_inputs(src, dst):
    dst.mkdir(parents=True, exist_ok=True)
    for n in INPUT_NAMES:
        if (src / n).is_file():
            shutil.copyfile(src / n, dst / n)


def stats_ms(ts):
    return min(ts) * 1e3, statistics.median(ts) * 1e3


def bench_single(binary, reps):
    print("## simulate in-process against the program as a process + numpy.loadtxt\n")
    print(f"{reps} runs of each, interleaved A B A B; times in ms (minimum / median).\n")
    print("| scenario | solver | rows | in-process min | median | process + loadtxt min | "
          "median | speed-up (min) | speed-up (median) |")
    print("|---|---|---|---|---|---|---|---|---|")
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for s in SCENARIOS:
            src = SHARED / "scenarios" / s
            tmax = (src / "tmax").read_text().strip()
            inp = tavix.read_workdir(src, "clock")
            a, b = [], []
            rows = 0
            for i in range(reps):
                d = tmp / f"{s}-{i}"
                copy_inputs(src, d)          # the caller's preparation, not timed
                t0 = time.perf_counter()
                res = tavix.simulate(inp, float(tmax))
                a.append(time.perf_counter() - t0)
                rows = res.rows
                t0 = time.perf_counter()
                subprocess.run([str(binary), "clock", tmax], cwd=d, check=True)
                np.loadtxt(d / "Time.txt")
                np.loadtxt(d / "Data.txt", ndmin=2)
                b.append(time.perf_counter() - t0)
                shutil.rmtree(d)
            (amin, amed), (bmin, bmed) = stats_ms(a), stats_ms(b)
            out[s] = (amin, amed, bmin, bmed)
            print(f"| {s} | {inp.solver} | {rows} | {amin:.2f} | {amed:.2f} | {bmin:.2f} | "
                  f"{bmed:.2f} | {bmin / amin:.1f}x | {bmed / amed:.1f}x |")
    print()
    return out


def varied_inputs(n, seed=1):
    src = SHARED / "scenarios" / "ld1212_10d"
    base = tavix.read_workdir(src, "clock")
    rng = np.random.default_rng(seed)
    runs = []
    for _ in range(n):
        inp = base.copy()
        inp.params = base.params * rng.uniform(0.9, 1.1, base.params.shape)
        runs.append(inp)
    return runs


def write_dirs(runs, root):
    src = SHARED / "scenarios" / "ld1212_10d"
    dirs = []
    for i, inp in enumerate(runs):
        d = root / f"r{i:05d}"
        copy_inputs(src, d)
        (d / "Params.txt").write_text("".join("%.17g\n" % p for p in inp.params))
        dirs.append(d)
    return dirs


def run_xargs(binary, dirs, jobs):
    listing = "\n".join(str(d) for d in dirs) + "\n"
    t0 = time.perf_counter()
    subprocess.run(["xargs", "-P", str(jobs), "-I{}", "sh", "-c",
                    f'cd "{{}}" && exec "{binary}" clock 240'],
                   input=listing, text=True, check=True)
    return time.perf_counter() - t0


def bench_many(binary, n, rounds):
    cores = os.cpu_count()
    print(f"## simulate_many of {n} ten-day runs on all {cores} cores against xargs -P {cores}\n")
    runs = varied_inputs(n)
    a, b, c = [], [], []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for r in range(rounds):
            t0 = time.perf_counter()
            res = tavix.simulate_many(runs, 240, threads=0)
            a.append(time.perf_counter() - t0)
            del res
            dirs = write_dirs(runs, tmp / f"round{r}")   # the caller's preparation, not timed
            b.append(run_xargs(binary, dirs, cores))
            t0 = time.perf_counter()
            for d in dirs:               # what the caller does next: read the results back
                np.loadtxt(d / "Time.txt")
                np.loadtxt(d / "Data.txt", ndmin=2)
            c.append(b[-1] + time.perf_counter() - t0)
            shutil.rmtree(tmp / f"round{r}")
    ra = [n / t for t in a]
    rb = [n / t for t in b]
    rc = [n / t for t in c]
    print("| side | runs/s (best) | runs/s (median) | seconds (min) |")
    print("|---|---|---|---|")
    print(f"| simulate_many, threads={cores} | {max(ra):.0f} | {statistics.median(ra):.0f} | "
          f"{min(a):.2f} |")
    print(f"| tavix_05b, xargs -P {cores} | {max(rb):.0f} | {statistics.median(rb):.0f} | "
          f"{min(b):.2f} |")
    print(f"| tavix_05b, xargs -P {cores}, then numpy.loadtxt of Time.txt and Data.txt | "
          f"{max(rc):.0f} | {statistics.median(rc):.0f} | {min(c):.2f} |")
    print(f"\nratio of runs per second against xargs alone: {max(ra) / max(rb):.1f}x (best), "
          f"{statistics.median(ra) / statistics.median(rb):.1f}x (median); against xargs and "
          f"reading the results back: {max(ra) / max(rc):.1f}x (best)\n")
    return max(ra) / max(rb)


def bench_scaling(n, rounds):
    cores = os.cpu_count()
    counts = sorted({1, 2, 4, 8, cores})
    print(f"## simulate_many scaling: {n} ten-day runs, threads {counts}\n")
    print("Wall time against 1 thread (efficiency = speed-up / threads), and the process's CPU "
          "time (user + system) for the same work: where the CPU time stays that of 1 thread "
          "the runs do not slow each other down, and the wall-clock efficiency is what the "
          "machine's free cores allow (load average "
          f"{os.getloadavg()[0]:.1f} on {cores} cores at the start).\n")
    runs = varied_inputs(n, seed=2)
    times = {t: [] for t in counts}
    cpu = {t: [] for t in counts}
    for _ in range(rounds):
        for t in counts:      # interleaved: every round runs every thread count
            r0 = resource.getrusage(resource.RUSAGE_SELF)
            t0 = time.perf_counter()
            tavix.simulate_many(runs, 240, threads=t)
            times[t].append(time.perf_counter() - t0)
            r1 = resource.getrusage(resource.RUSAGE_SELF)
            cpu[t].append(r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)
    base = min(times[1])
    cbase = min(cpu[1])
    print("| threads | seconds (min) | seconds (median) | runs/s | speed-up | efficiency | "
          "CPU seconds (min) | CPU time of 1 thread / CPU time |")
    print("|---|---|---|---|---|---|---|---|")
    for t in counts:
        m = min(times[t])
        print(f"| {t} | {m:.3f} | {statistics.median(times[t]):.3f} | {n / m:.0f} | "
              f"{base / m:.2f} | {100 * base / m / t:.0f}% | {min(cpu[t]):.2f} | "
              f"{100 * cbase / min(cpu[t]):.0f}% |")
    print(f"\nload average at the end: {os.getloadavg()[0]:.1f}\n")


MEMORY_CHILD = r"""
import sys


def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024



sys.path.insert(0, sys.argv[1] + "/python")
import numpy as np, tavix
n, threads = int(sys.argv[2]), int(sys.argv[3])
base = tavix.read_workdir(sys.argv[4], "clock")
rng = np.random.default_rng(3)
runs = []
for _ in range(n):
    inp = base.copy()
    inp.params = base.params * rng.uniform(0.9, 1.1, base.params.shape)
    runs.append(inp)
one = tavix.simulate(runs[0], 240)
one_bytes = sum(a.nbytes for a in (one.time, one.data, one.light) if a is not None)
del one
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")               # the high-water mark starts again from here
before = status("VmRSS")
res = tavix.simulate_many(runs, 240, threads=threads)
peak = status("VmHWM")
after = status("VmRSS")
kept = sum(a.nbytes for r in res for a in (r.time, r.data, r.light) if a is not None)
print(before, peak, after, kept, one_bytes)
"""


def bench_memory(build, n):
    cores = os.cpu_count()
    print(f"## peak memory of simulate_many ({n} ten-day runs)\n")
    print("Resident memory of a fresh process: its high-water mark during the call (VmHWM, "
          "reset just before it) and its resident size after the call, both above the size "
          "before it. What the call holds only while it runs is the peak less the size after "
          "(the returned results, arrays and Python objects, stay); compare it with threads x "
          "one run's tables.\n")
    print("| threads | peak (MiB) | after the call (MiB) | of which result arrays (MiB) | "
          "peak less result arrays (MiB) | peak less after (MiB) | one run's tables (MiB) | "
          "threads x one run (MiB) |")
    print("|---|---|---|---|---|---|---|---|")
    src = SHARED / "scenarios" / "ld1212_10d"
    for threads in sorted({1, 4, cores}):
        out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(build), str(n),
                              str(threads), str(src)], check=True, capture_output=True,
                             text=True).stdout.split()
        before, peak, after, kept, one = (int(v) for v in out)
        mib = 1 / 2**20
        print(f"| {threads} | {(peak - before) * mib:.1f} | {(after - before) * mib:.1f} | "
              f"{kept * mib:.1f} | {(peak - before - kept) * mib:.1f} | "
              f"{(peak - after) * mib:.1f} | {one * mib:.2f} | "
              f"{threads * one * mib:.1f} |")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", nargs="?", default="all",
                    choices=["single", "many", "scaling", "memory", "all"])
    ap.add_argument("--build", default=str(ROOT / "build-rel"))
    ap.add_argument("--reps", type=int, default=20, help="runs per scenario (single)")
    ap.add_argument("--runs", type=int, default=2000, help="runs of many and memory")
    ap.add_argument("--rounds", type=int, default=3, help="A B rounds (many, scaling)")
    ap.add_argument("--scaling-runs", type=int, default=480)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    setup(build)
    binary = build / "app" / "tavix_05b"
    print(f"machine: {os.cpu_count()} cores; build {build}\n")
    if args.what in ("single", "all"):
        bench_single(binary, args.reps)
    if args.what in ("many", "all"):
        bench_many(binary, args.runs, args.rounds)
    if args.what in ("scaling", "all"):
        bench_scaling(args.scaling_runs, args.rounds)
    if args.what in ("memory", "all"):
        bench_memory(build, args.runs)


if __name__ == "__main__":
    main()
