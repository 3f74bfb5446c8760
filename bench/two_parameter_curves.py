#!/usr/bin/python3
"""Curves in two parameters on the ll_free_10d inputs (constant light), by
hand: costs, checks and the README's two figures.

    PYTHONPATH=BUILD/python:python /usr/bin/python3 bench/two_parameter_curves.py [OUT_DIR] [--parts plane,end,tongue]

1. The folds of cycles in the plane of P(2) and P(19) (factors), from the
   P(2) fold of the cycle branch from x1.0, both ways in P(19) over
   [0.6, 1.4] (P(2) in [1.0, 1.6]): points, special points, seconds; seven of
   its points up to the cusps nearest the start against the fold the
   one-parameter cycle branch in P(2) from x1.0 (or 3% below the fold) finds with P(19) held at the
   point's value (relative difference).
2. The Hopf curves of the same plane (from the first Hopf point of P(2)).
   (Parts 1 and 2: "plane", with the first figure.)
2b. ("end") The fold curve from the P(19) fold of P(2) x1 with P(2) falling:
   where it ends (its cycle shrinking onto the rest point), against the Hopf
   point of the steady branch in P(19) with P(2) held at the end's value.
3. ("tongue", with the second figure) The range of entrainment to 12:12 (light part half of T) dimming
   constant light 1 by `amount` in the dark part, from (24.5 h, 0.1), T in
   [20, 30] h, amount in [0.001, 0.5]: the edges, seconds; every 4th point
   of each edge up to its first cusp against long runs (400 periods) 0.05 h
   inside (entrained: the state at the same time of the schedule changes by
   < 1e-6 of its size from period to period over the last 40) and 0.05 h
   outside (drifting: > 1e-5).
Figures: OUT_DIR (default docs/) dynamics_plane_p2_p19.png and
dynamics_entrainment.png.
"""

import pathlib
import sys
import time

import numpy as np

import tavix
from tavix.dynamics_plot import entrainment_plane, parameter_plane
from tavix.plot import save

ROOT = pathlib.Path(__file__).resolve().parents[1]


def light_dark(T, amount, n, light=1.0, fraction=0.5):
    rows = []
    for k in range(n):
        rows += [[k * T, light], [k * T + fraction * T, light - amount]]
    return np.array(rows)


def drift(inp, T, amount, n=400):
    q = inp.copy()
    q.light = light_dark(T, amount, n)
    q.outputs = [1]
    res = tavix.simulate(q, n * T)
    y = np.interp(np.arange(n - 40, n + 1) * T, res.time, res.data[:, 0])
    return np.abs(np.diff(y)).max() / np.abs(y).max()


def main():
    args = sys.argv[1:]
    parts = {"plane", "end", "tongue"}
    if "--parts" in args:
        i = args.index("--parts")
        parts = set(args[i + 1].split(","))
        del args[i:i + 2]
    out = pathlib.Path(args[0]) if args else ROOT / "docs"
    inp = tavix.read_workdir(ROOT / "tests" / "data" / "scenarios" / "ll_free_10d", "clock")
    inp.relt, inp.abst, inp.max_step = 1e-9, 1e-11, 0.5
    res = tavix.simulate(inp, 240)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    if "plane" in parts:
        plane(inp, t, y, out)
    if "end" in parts:
        end(inp, t, y)
    if "tongue" in parts:
        tongue(inp, out)


def end(inp, t, y):
    t0 = time.perf_counter()
    c = tavix.continuation2(inp, 19, [1.0, 1.3], 2, [0.5, 1.0 + 1e-7], seed_time=t, seed_data=y, factor=True,
                            step=0.002, max_step=0.01, max_points=400)
    print("## The fold curve's end with P(2) falling\n")
    print(f"{c.values.size} points in {time.perf_counter() - t0:.1f} s; {c.stop_reason}")
    for p in c.of_kind("generalized_hopf"):
        q = inp.copy()
        q.params[1] = inp.params[1] * p.value2
        st = tavix.continuation(q, 19, [1.0, 1.3], factor=True, kind="steady")
        h = st.of_kind("hopf")
        print(f"generalized Hopf end at P(19) x{p.value:.10f}, P(2) x{p.value2:.10f}, period {p.period:.6f} h; "
              f"the steady branch's Hopf point there: P(19) x{h[0].value:.10f}, period {h[0].period:.6f} h" if h
              else "no Hopf point on the steady branch there")
    print()


def plane(inp, t, y, out):
    t0 = time.perf_counter()
    fold = tavix.continuation2(inp, 2, [1.0, 1.6], 19, [0.6, 1.4], seed_time=t, seed_data=y, factor=True,
                               step=0.002, max_step=0.01)
    s_fold = time.perf_counter() - t0
    start = int(np.flatnonzero(fold.values2 == 1.0)[0])
    print("## Folds of cycles in (P(2), P(19))\n")
    print(f"{fold.values.size} points in {s_fold:.1f} s ({fold.stats['factorisations']} factorisations); "
          f"P(2) fold at P(19) x1: x{fold.values[start]:.10f}, period {fold.periods[start]:.8f} h")
    print(f"ends: {fold.stop_reason}")
    for p in fold.special:
        print(f"  {p.kind:18s} P(2) x{p.value:.8f}  P(19) x{p.value2:.8f}  period {p.period:.4f} h")
    print("\n| P(19) | curve's P(2) | one-parameter fold in P(2) | relative difference |\n|---|---|---|---|")
    worst = 0.0
    # the points between the cusps nearest the start on either side: the
    # folds of the stable cycle (beyond a cusp the fold is of two unstable
    # cycles, and the one-parameter branch from x1.0 meets another fold first)
    cusps = [p.index for p in fold.special if p.kind == "cusp"]
    first = max([c + 1 for c in cusps if c < start] or [0])
    last = min([c for c in cusps if c >= start] or [fold.values.size - 1])
    for i in np.linspace(first + 1, last - 1, 7).astype(int):
        q = inp.copy()
        q.params[18] = inp.params[18] * fold.values2[i]
        try:  # from x1.0, or below the fold where x1.0 is beyond it
            p0 = min(1.0, 0.97 * fold.values[i])
            one = tavix.continuation(q, 2, [p0, 1.6], seed_time=t, seed_data=y, factor=True, step=0.002,
                                     max_step=0.01)
        except tavix.Error as e:
            print(f"| {fold.values2[i]:.6f} | {fold.values[i]:.10f} | no cycle to start from ({e}) | |")
            continue
        f = one.of_kind("fold")
        if not f:
            print(f"| {fold.values2[i]:.6f} | {fold.values[i]:.10f} | none found ({one.stop_reason}) | |")
            continue
        d = abs(f[0].value - fold.values[i]) / fold.values[i]
        worst = max(worst, d)
        print(f"| {fold.values2[i]:.6f} | {fold.values[i]:.10f} | {f[0].value:.10f} | {d:.1e} |")
    print(f"\nlargest relative difference: {worst:.1e}\n")

    steady = tavix.continuation(inp, 2, [0.6, 1.6], factor=True, kind="steady")
    h = steady.of_kind("hopf")[0]
    t0 = time.perf_counter()
    hopf = tavix.continuation2(inp, 2, [0.4, 1.6], 19, [0.6, 1.4], factor=True, kind="hopf", start=h)
    print(f"Hopf curve: {hopf.values.size} points in {time.perf_counter() - t0:.1f} s; {hopf.stop_reason}\n")
    out.mkdir(parents=True, exist_ok=True)
    save(parameter_plane([hopf, fold]), out / "dynamics_plane_p2_p19.png")
    print(out / "dynamics_plane_p2_p19.png")


def tongue(inp, out):
    t0 = time.perf_counter()
    reg = tavix.entrainment_region(inp, period=24.5, amount=0.1, periods=(20, 30), amounts=(0.001, 0.5),
                                   max_step=0.1, max_points=150)
    s_reg = time.perf_counter() - t0
    print("## Range of entrainment in (T, amount)\n")
    print(f"{s_reg:.1f} s; at amount 0.1 the entrained cycle is stable for T in "
          + ", ".join(f"{p.kind} {p.value:.7f} h" for p in reg.periods.special))
    checked = failed = 0
    for e, inside in zip(reg.edges, (1, -1)):
        cusp = [p.index for p in e.special if p.kind == "cusp"]
        print(f"edge from {e.stop_reason.split(':')[0]}: {e.values.size} points, "
              + ", ".join(f"{p.kind} ({p.value:.5f} h, {p.value2:.5f})" for p in e.special))
        # the edge up to its first cusp above the start (beyond it the fold
        # belongs to two unstable cycles)
        i0 = int(np.argmin(np.abs(e.values2 - 0.1)))
        hi = min([c for c in cusp if c >= i0] or [e.values.size - 1])
        for i in range(0, hi + 1, 4):
            T, a = e.values[i], e.values2[i]
            if a < 0.01:
                continue
            din, dout = drift(inp, T + inside * 0.05, a), drift(inp, T - inside * 0.05, a)
            ok = din < 1e-6 and dout > 1e-5
            checked += 1
            failed += not ok
            print(f"  T {T:.5f} h amount {a:.5f}: inside {din:.1e}, outside {dout:.1e}{'' if ok else '  <-- FAILS'}")
    print(f"\nlong runs: {checked - failed} of {checked} edge points entrained inside and drifting outside")
    out.mkdir(parents=True, exist_ok=True)
    save(entrainment_plane(reg), out / "dynamics_entrainment.png")
    print(out / "dynamics_entrainment.png")


if __name__ == "__main__":
    main()
