#!/usr/bin/python3
"""Differential pass on the periodic-solution mode (solver bvp4c): two builds
of the program run the same variants of the bvp_seed scenario; every file
left behind, the exit status and stderr must be the same.

    python3 tools/property/bvp_differential.py --binary NEW --base OLD [--count N] [--seed S] [--keep DIR]

Each variant thins the seed (every 1st .. 5th row, the last kept), perturbs
its values (0, 1e-4 or 1e-2 relative), scales one parameter by 0.9 .. 1.1,
and sets NMax and, mostly, relt and abst, so that both outcomes (found and
not converging) occur. The general property pass draws bvp4c only now and
then; this one runs nothing else.
"""

import argparse
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCENARIO = ROOT / "tests" / "data" / "scenarios" / "bvp_seed"


def lines(path):
    return [l for l in path.read_text().split("\n") if l.strip()]


def make_variant(rng, d):
    t, y = lines(d / "Time.txt"), lines(d / "Data.txt")
    step = rng.choice([1, 1, 2, 3, 5])
    idx = list(range(0, len(t), step))
    if idx[-1] != len(t) - 1:
        idx.append(len(t) - 1)
    noise = rng.choice([0, 0, 1e-4, 1e-2])
    rows = [" ".join(repr(float(v) * (1 + noise * rng.uniform(-1, 1))) for v in y[i].split()) for i in idx]
    (d / "Time.txt").write_text("\n".join(t[i] for i in idx) + "\n")
    (d / "Data.txt").write_text("\n".join(rows) + "\n")
    p = lines(d / "Params.txt")
    j = rng.randrange(len(p))
    p[j] = repr(float(p[j]) * rng.uniform(0.9, 1.1))
    (d / "Params.txt").write_text("\n".join(p) + "\n")
    s = ["solver=bvp4c", "NMax=%d" % rng.choice([50, 200, 2000, 5000])]
    if rng.random() < 0.7:
        s.append("relt=%g" % rng.choice([1e-3, 1e-4, 1e-6, 1e-8]))
    if rng.random() < 0.7:
        s.append("abst=%g" % rng.choice([1e-6, 1e-8, 1e-10]))
    (d / "Settings.txt").write_text("\n".join(s) + "\n")


def same(a, b, ra, rb):
    if ra.returncode != rb.returncode or ra.stderr != rb.stderr:
        return False
    fa, fb = sorted(os.listdir(a)), sorted(os.listdir(b))
    return fa == fb and all((a / f).read_bytes() == (b / f).read_bytes() for f in fa)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--count", type=int, default=80)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--keep", help="copy the variants that differ here")
    a = ap.parse_args()
    tmax = (SCENARIO / "tmax").read_text().strip()
    rng = random.Random(a.seed)
    differ, outcomes = 0, {}
    for k in range(a.count):
        with tempfile.TemporaryDirectory(prefix="bvp_differential") as box:
            da, db = pathlib.Path(box) / "new", pathlib.Path(box) / "base"
            shutil.copytree(SCENARIO, da)
            make_variant(rng, da)
            shutil.copytree(da, db)
            ra = subprocess.run([os.path.abspath(a.binary), "clock", tmax], cwd=da, capture_output=True)
            rb = subprocess.run([os.path.abspath(a.base), "clock", tmax], cwd=db, capture_output=True)
            msg = da / "ReturnMsg.txt"
            key = msg.read_text().strip() if msg.exists() else "(no ReturnMsg.txt)"
            outcomes[key] = outcomes.get(key, 0) + 1
            if not same(da, db, ra, rb):
                differ += 1
                print(f"variant {k}: the builds differ")
                if a.keep:
                    shutil.copytree(box, pathlib.Path(a.keep) / f"variant{k:04d}")
    print(f"bvp differential: {differ} of {a.count} bvp4c directories differ")
    for key, n in sorted(outcomes.items(), key=lambda kv: -kv[1]):
        print(f"  {n:5d}  {key}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
