#!/usr/bin/python3
"""The cost of a curve of folds of cycles, two builds side by side, by hand:

    /usr/bin/python3 bench/fold_curve_cost.py BUILD_A/python BUILD_B/python [--rounds 2]

Each round runs, in turn in a fresh process per build, the fold curve of
P(19) / P(2) (factors) from the P(19) fold of the ll_free_10d inputs, 30
points each way in P(2) over [0.9, 1.1], and prints per build: seconds,
points, Newton iterations, factorisations, the curve's two ends (the same
digits from both builds when the change keeps the points), and the seconds
of the branch to the fold (stage "cycle", twice: once per half) against the
curve's (stage "cycle_fold")."""

import argparse
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

ONE = r'''
import time, pathlib, tavix
inp = tavix.read_workdir(pathlib.Path(ROOT) / "tests/data/scenarios/ll_free_10d", "clock")
inp.relt, inp.abst, inp.max_step = 1e-9, 1e-11, 0.5
res = tavix.simulate(inp, 240)
t, y = tavix.seed_from(res, tavix.readout(res, 1)[0])
spent, last = {}, [None, None]
def hook(stage, points, value, value2):
    now = time.perf_counter()
    if last[0] is not None:
        spent[last[1]] = spent.get(last[1], 0.0) + now - last[0]
    last[0], last[1] = now, stage
args = dict(seed_time=t, seed_data=y, factor=True, step=0.002, max_step=0.01, max_points=30)
t0 = time.perf_counter()
try:
    c = tavix.continuation2(inp, 19, [1.0, 1.2], 2, [0.9, 1.1], progress=hook, **args)
except TypeError:  # a build without progress hooks
    c = tavix.continuation2(inp, 19, [1.0, 1.2], 2, [0.9, 1.1], **args)
dt = time.perf_counter() - t0
stages = ", ".join(f"{k} {v:.1f} s" for k, v in spent.items())
print(f"{dt:7.2f} s  {c.values.size} points  {c.stats['newton_iterations']} Newton  "
      f"{c.stats['factorisations']} LU  ends ({c.values[0]:.10f}, {c.values2[0]:.10f}) "
      f"({c.values[-1]:.10f}, {c.values2[-1]:.10f})  {stages}")
'''


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs=2, help="the python folders of the two builds")
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    for r in range(a.rounds):
        for b in a.builds:
            env = {"PYTHONPATH": f"{b}:{ROOT / 'python'}", "PATH": "/usr/bin:/bin"}
            out = subprocess.run([sys.executable, "-W", "ignore", "-c", f"ROOT = {str(ROOT)!r}\n" + ONE],
                                 env=env, capture_output=True, text=True, check=False)
            line = out.stdout.strip() or out.stderr.strip().splitlines()[-1]
            print(f"round {r + 1}  {b:40s} {line}", flush=True)


if __name__ == "__main__":
    main()
