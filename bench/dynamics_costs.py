#!/usr/bin/python3
"""Costs of the dynamics on the ll_free_10d inputs (constant light); prints
Markdown tables.

    PYTHONPATH=BUILD/python:python /usr/bin/python3 bench/dynamics_costs.py \
        [--compare OTHER_BUILD] [--rounds N]

1. The free-running cycle within 2e-6 h (tolerance 1e-4; the Gauss-Legendre
   solve and, timed in turn, the former Lobatto solve) against the
   cheapest long-run crossing estimate within the same goal (ode45 RelTol
   1e-6 from the settled state, the readout's period over the run after the
   first 240 h, the shortest span of 245 h steps that meets the goal of the
   1e-8 solve): evaluations and best-of-N time, the two measured in turn.
   With --compare, the cycle solve of that build (e.g. one forming
   finite-difference Jacobians) is timed in turn with this one, each round
   in a fresh process of each build. With --profile-loop N, only N cycle
   solves and nothing else, to run under a profiler, e.g. on a build
   configured with -DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer:
       perf record --call-graph fp -- /usr/bin/python3 bench/dynamics_costs.py --profile-loop 200
       perf report --children
2. The 70 sensitivities against one cycle solve (tavix.sensitivities'
   solve_ms and sensitivity_ms) at residual tolerances 1e-6 and 1e-8.
3. Continuation: the steady branch of P(2) x0.9..1.6, the cycles of P(2)
   from its first Hopf point and of P(19) from x1.0: points, Newton
   iterations, factorisations, seconds, and the special points found.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

import tavix

GOAL = 2e-6
SETTLE = 240.0
ROOT = pathlib.Path(__file__).resolve().parents[1]


def settled():
    inp = tavix.read_workdir(ROOT / "tests" / "data" / "scenarios" / "ll_free_10d", "clock")
    tight = inp.copy()
    tight.relt, tight.abst, tight.max_step = 1e-9, 1e-11, 0.5
    res = tavix.simulate(tight, SETTLE)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    return inp, tight, res, r, t, y


def evals(res):
    s = res.stats
    return s["rhs_evals"] + s["rhs_evals_fd"] + max(0, s.get("recording_evals", 0))


def solve_once():
    """One process's cycle solve at 1e-4: JSON with ms and evaluations."""
    inp, tight, res, r, t, y = settled()
    best = 1e9
    for _ in range(5):
        t0 = time.perf_counter()
        c = tavix.free_running_cycle(tight, t, y, period=r.period, rel_tol=1e-4)
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"ms": best * 1e3, "evaluations": c.stats["evaluations"], "period": c.period}))


def profile_loop(count):
    """count cycle solves at 1e-4, for a profiler: the mean ms per solve."""
    inp, tight, res, r, t, y = settled()
    t0 = time.perf_counter()
    for _ in range(count):
        c = tavix.free_running_cycle(tight, t, y, period=r.period, rel_tol=1e-4)
    ms = (time.perf_counter() - t0) * 1e3 / count
    print(f"{count} cycle solves, {ms:.2f} ms each, {c.stats['evaluations']:,} evaluations, "
          f"mesh {c.stats['mesh_points']}, {c.stats['lu_decomps']} factorisations")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--compare", help="another build folder whose cycle solve is timed in turn")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--solve-once", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--profile-loop", type=int, metavar="N",
                    help="only N cycle solves at 1e-4 (to run under a profiler)")
    a = ap.parse_args()
    if a.solve_once:
        return solve_once()
    if a.profile_loop:
        return profile_loop(a.profile_loop)
    inp, tight, res, r, t, y = settled()
    ref = tavix.free_running_cycle(tight, t, y, period=r.period, rel_tol=1e-8).period

    # ---- 1. cycle solve against the crossing estimate, in turn
    run = inp.copy()
    run.relt, run.abst, run.max_step = 1e-6, 1e-8, 0.5
    settled_state = res.data[-1]
    codes = list(res.outputs)
    run.states = [float(settled_state[codes.index(c)]) for c in tavix.STATE_CODES]
    span = None
    for s in np.arange(SETTLE + 245, SETTLE + 4000, 245.0):
        est = tavix.readout(tavix.simulate(run, s), 1, transient=SETTLE)[0]
        if abs(est.period - ref) <= GOAL:
            span = s
            break
    solve_ms, cross_ms, lob_ms = [], [], []
    for _ in range(a.rounds):
        t0 = time.perf_counter()
        c = tavix.free_running_cycle(tight, t, y, period=r.period, rel_tol=1e-4)
        solve_ms.append(1e3 * (time.perf_counter() - t0))
        t0 = time.perf_counter()
        lob = tavix.free_running_cycle(tight, t, y, period=r.period, rel_tol=1e-4, method="lobatto")
        lob_ms.append(1e3 * (time.perf_counter() - t0))
        t0 = time.perf_counter()
        lr = tavix.simulate(run, span)
        est = tavix.readout(lr, 1, transient=SETTLE)[0]
        cross_ms.append(1e3 * (time.perf_counter() - t0))
    ce = evals(lr)
    se = c.stats["evaluations"]
    print(f"reference period (solve at 1e-8): {ref:.9f} h; goal {GOAL:.0e} h\n")
    print("| estimate | period h | error h | evaluations | Jacobians | best ms | / crossing |")
    print("|---|---|---|---|---|---|---|")
    print(f"| free_running_cycle, rel_tol 1e-4 | {c.period:.9f} | {abs(c.period - ref):.1e} | "
          f"{se:,} | {c.stats['jacobians']:,} | {min(solve_ms):.1f} | "
          f"{se / ce:.2f} (evaluations), {min(solve_ms) / min(cross_ms):.2f} (time) |")
    le = lob.stats["evaluations"]
    print(f"| free_running_cycle, method='lobatto', rel_tol 1e-4 | {lob.period:.9f} | "
          f"{abs(lob.period - ref):.1e} | {le:,} | {lob.stats['jacobians']:,} | {min(lob_ms):.1f} | "
          f"{le / ce:.2f} (evaluations), {min(lob_ms) / min(cross_ms):.2f} (time) |")
    print(f"| crossings, ode45 RelTol 1e-6, {span:g} h | {est.period:.9f} | {abs(est.period - ref):.1e} | "
          f"{ce:,} | - | {min(cross_ms):.1f} | 1 |")
    if a.compare:
        print(f"\ncycle solve at 1e-4, this build against {a.compare}, {a.rounds} rounds in turn "
              "(fresh processes, best of 5 solves each):\n")
        here, there = [], []
        env_here = dict(os.environ)
        env_there = dict(os.environ, PYTHONPATH=f"{a.compare}/python:{ROOT}/python")
        for _ in range(a.rounds):
            for env, out in ((env_here, here), (env_there, there)):
                p = subprocess.run([sys.executable, __file__, "--solve-once"], env=env,
                                   capture_output=True, text=True, check=True)
                out.append(json.loads(p.stdout))
        print("| build | evaluations | best ms | period h |")
        print("|---|---|---|---|")
        for name, rows in (("this", here), (a.compare, there)):
            print(f"| {name} | {rows[0]['evaluations']:,} | {min(x['ms'] for x in rows):.1f} | "
                  f"{rows[0]['period']:.9f} |")

    # ---- 2. sensitivities against one solve
    print("\n| residual tol | mesh | solve ms | 70 sensitivities ms | ratio |")
    print("|---|---|---|---|---|")
    for tol in (1e-6, 1e-8):
        best = None
        for _ in range(a.rounds):
            s = tavix.sensitivities(tight, t, y, period=r.period, rel_tol=tol)
            if best is None or s.costs["sensitivity_ms"] + s.costs["solve_ms"] < sum(best):
                best = (s.costs["solve_ms"], s.costs["sensitivity_ms"])
        print(f"| {tol:.0e} | {s.cycle.time.size} | {best[0]:.1f} | {best[1]:.1f} | "
              f"{best[1] / best[0]:.2f} |")

    # ---- 3. continuation
    print("\n| branch | points | Newton | factorisations | s | special points |")
    print("|---|---|---|---|---|---|")
    t0 = time.perf_counter()
    st = tavix.continuation(inp, 2, [0.9, 1.6], factor=True, kind="steady")
    dt = time.perf_counter() - t0
    cases = [("steady states, P(2) x0.9..1.6", st, dt)]
    t0 = time.perf_counter()
    cy = tavix.continuation(inp, 2, [1.0, 1.3], factor=True, kind="cycle", start=st.of_kind("hopf")[0])
    cases.append(("cycles of P(2) from the Hopf point x1.1048", cy, time.perf_counter() - t0))
    t0 = time.perf_counter()
    c19 = tavix.continuation(inp, 19, [1.0, 1.2], t, y, factor=True, kind="cycle")
    cases.append(("cycles of P(19) from x1.0", c19, time.perf_counter() - t0))
    for name, b, dt in cases:
        sp = "; ".join(f"{p.kind} x{p.value:.8f}" for p in b.special)
        print(f"| {name} | {b.values.size} | {b.stats.get('newton_iterations', '-')} | "
              f"{b.stats.get('factorisations', '-')} | {dt:.1f} | {sp} |")


if __name__ == "__main__":
    sys.exit(main())
