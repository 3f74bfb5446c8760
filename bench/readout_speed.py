#!/usr/bin/python3
"""Time of the clock readouts (`tavix.readout`) per output, on a ten-day
12:12 light/dark run and a 720 h constant-light run; prints a Markdown table.

    /usr/bin/python3 bench/readout_speed.py [BUILD_DIR] [--runs DIR] [--reps 9]
        [--outputs 1,5,17] [--old REV]

Runs `BUILD_DIR/app/tavix_05b` on copies of the shared scenarios ld1212_10d
(240 h) and ll_free_10d (720 h) in DIR (made there when missing; a temporary
directory by default), reads the result files back and times one readout call
of the first 1, 5 and 17 outputs, `--reps` times: min and median of the time
per output. With `--old REV` the module of that git revision
(`git show REV:python/tavix/readouts.py`) is timed too, interleaved with the
current one (A B A B ...), and the ratio of the minima is printed.
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import tavix.readouts as current  # noqa: E402
from readout_compare import load_old, make_runs  # noqa: E402

CASES = {"ld240": "12:12 LD, 240 h", "ll720": "constant light, 720 h"}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--runs", help="run directories (made here when missing)")
    ap.add_argument("--shared", default=str(ROOT / "tests" / "data"))
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--outputs", default="1,5,17")
    ap.add_argument("--old", help="git revision whose module is timed as well")
    args = ap.parse_args()
    binary = (pathlib.Path(args.build) / "app" / "tavix_05b").resolve()
    if not binary.is_file():
        sys.exit(f"{binary}: not built (cmake --build {args.build} --target tavix_05b)")
    work = pathlib.Path(args.runs) if args.runs else pathlib.Path(tempfile.mkdtemp())
    runs = make_runs(binary, pathlib.Path(args.shared), work, names=list(CASES))
    mods = [("current", current)]
    if args.old:
        mods.insert(0, (args.old, load_old(args.old)))
    counts = [int(x) for x in args.outputs.split(",")]
    head = "| run | rows | outputs | " + " | ".join(
        f"{name} ms/output min / median" for name, _ in mods)
    print(head + (" | old / current (min) |" if args.old else " |"))
    print("|---" * (head.count("|") + (1 if args.old else 0)) + "|")
    for name, label in CASES.items():
        res = runs[name]
        for k in counts:
            codes = list(res.outputs[:k])
            for _, m in mods:  # warm
                m.readout(res, codes)
            times = {mn: [] for mn, _ in mods}
            for _ in range(args.reps):
                for mn, m in mods:
                    t0 = time.perf_counter()
                    m.readout(res, codes)
                    times[mn].append((time.perf_counter() - t0) * 1e3 / len(codes))
            cells = [f"{min(times[mn]):.2f} / {statistics.median(times[mn]):.2f}"
                     for mn, _ in mods]
            line = f"| {label} | {res.rows} | {len(codes)} | " + " | ".join(cells) + " |"
            if args.old:
                line += f" {min(times[args.old]) / min(times['current']):.1f} |"
            print(line)


if __name__ == "__main__":
    main()
