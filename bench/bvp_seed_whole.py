#!/usr/bin/python3
"""Whole-process time of the limit-cycle search ("bvp4c") as a calling tool
sees it: spawn to exit on a fresh working directory, inputs read, result files
written. Two seeds: the bvp_seed scenario as it is, and the same with every
seed value times 1 + 0.05 N(0, 1) (fixed random seed). With a second program
(e.g. a build of an earlier commit) the two are run interleaved, A B A B, and
their result files compared.

    bench/bvp_seed_whole.py BUILD_DIR [--other PROGRAM] [--runs N] [--shared DIR]

Prints, per seed and program: min and median wall time over N runs, the
status message and the rows written; then, per seed, the largest difference
between the two programs' Data.txt values and whether Time.txt is the same.
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path


def noisy_copy(src: Path, dst: Path) -> None:
    """The scenario with Data.txt values times 1 + 0.05 N(0, 1), written as the program writes them."""
    shutil.copytree(src, dst)
    rng = random.Random(20261222)
    lines = []
    for line in (src / "Data.txt").read_text().splitlines():
        vals = [float(v) for v in line.split()]
        if vals:
            lines.append("".join("%f\t" % (v * (1 + 0.05 * rng.gauss(0.0, 1.0))) for v in vals))
    (dst / "Data.txt").write_text("\n".join(lines) + "\n")


def prepare(scenario: Path, run: Path) -> None:
    if run.exists():
        shutil.rmtree(run)
    run.mkdir()
    for f in scenario.iterdir():
        if f.name in ("about.md", "tmax") or f.name.startswith("ref_"):
            continue
        shutil.copy(f, run / f.name)


def run_once(program: str, scenario: Path, run: Path, tmax: str) -> float:
    prepare(scenario, run)
    cwd = os.getcwd()
    os.chdir(run)
    try:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(program, [program, "clock", tmax], os.environ)
        _, status = os.waitpid(pid, 0)
        t1 = time.perf_counter_ns()
    finally:
        os.chdir(cwd)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{program} exited with {os.waitstatus_to_exitcode(status)} on {scenario}")
    return (t1 - t0) / 1e6


def read_numbers(path: Path):
    return [[float(v) for v in line.split()] for line in path.read_text().splitlines() if line.split()]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", type=Path)
    ap.add_argument("--other", help="a second program to run interleaved with this build's")
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--shared", type=Path, default=Path(__file__).resolve().parent.parent / "tests" / "data")
    args = ap.parse_args()

    programs = {"this": str((args.build / "app" / "tavix_05b").resolve())}
    if args.other:
        programs["other"] = str(Path(args.other).resolve())
    for p in programs.values():
        if not os.access(p, os.X_OK):
            sys.exit(f"no program at {p}")
    base = args.shared / "scenarios" / "bvp_seed"
    tmax = (base / "tmax").read_text().strip()
    with tempfile.TemporaryDirectory(prefix="tavix_bvp_whole.") as tmp:
        work = Path(tmp)
        seeds = {"bvp_seed": base, "noisy seed": work / "noisy"}
        noisy_copy(base, seeds["noisy seed"])
        for label, scenario in seeds.items():
            times = {k: [] for k in programs}
            for _ in range(args.runs):
                for key, prog in programs.items():  # interleaved: A B A B ...
                    times[key].append(run_once(prog, scenario, work / f"run_{key}", tmax))
            for key, prog in programs.items():
                run = work / f"run_{key}"
                msg = (run / "ReturnMsg.txt").read_text().strip() if (run / "ReturnMsg.txt").exists() else "-"
                rows = len((run / "Time.txt").read_text().splitlines())
                ts = times[key]
                print(f"{label:11s} {key:5s} min {min(ts):7.2f} ms  median {statistics.median(ts):7.2f} ms  "
                      f"({len(ts)} runs)  rows {rows}  {msg}   [{prog}]")
                shutil.copytree(run, work / f"keep_{label}_{key}".replace(" ", "_"))
            if "other" in programs:
                a, b = (work / f"keep_{label}_{k}".replace(" ", "_") for k in ("this", "other"))
                ta, tb = (a / "Time.txt").read_text(), (b / "Time.txt").read_text()
                da, db = read_numbers(a / "Data.txt"), read_numbers(b / "Data.txt")
                if len(da) == len(db) and all(len(x) == len(y) for x, y in zip(da, db)):
                    diff = max(abs(x - y) for ra, rb in zip(da, db) for x, y in zip(ra, rb))
                    print(f"{label:11s} Time.txt {'identical' if ta == tb else 'differs'}; "
                          f"largest Data.txt difference {diff:.6f} (values printed to 6 decimals)")
                else:
                    print(f"{label:11s} the two programs wrote different numbers of rows: {len(da)} and {len(db)}")


if __name__ == "__main__":
    main()
