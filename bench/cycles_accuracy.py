#!/usr/bin/python3
"""Accuracy and cost of the free-running cycle (`tavix.free_running_cycle`)
and of the period curve (`tavix.period_curve`); prints Markdown tables.

    PYTHONPATH=BUILD/python:python /usr/bin/python3 bench/cycles_accuracy.py \
        [--shared DIR] [--goal H] [--values N]

1. The constant-light period of the ll_free_10d inputs, solved as an unknown
   from the last whole cycle of a settled 240 h run (tavix.readout +
   tavix.seed_from), at several residual tolerances: period, error against
   the known 24.500002 h, model evaluations.
2. The long-run crossing estimate of the same accuracy: in-process runs on
   from the settled state, the readout's period (upward crossings of state 1
   through its mean, on the dense rows) over the whole run after the
   settling and a further 240 h, spans doubling until the estimate stays within the goal
   (default 2e-6 h) of the tightest solve; the evaluations it took.
3. Period against P(2) by continuation over N factors (default 21, x0.90 to
   x1.10), each point checked against the readout of a 720 h run at that
   value (the default window: the whole cycles after the transient).
4. A curve that runs into the end of the rhythm (P(19) raised): where it
   stops and why.
"""

import argparse
import pathlib
import sys
import time

import numpy as np

import tavix

KNOWN = 24.500002  # h, constant-light parameter set (to its 6 decimals)
SETTLE = 240.0


def evals(res):
    s = res.stats
    return s["rhs_evals"] + s["rhs_evals_fd"] + max(0, s.get("recording_evals", 0))


def tight(inp, relt):
    inp = inp.copy()
    inp.relt, inp.abst, inp.max_step = relt, relt * 1e-2, 0.5
    return inp


def signed(mu, n=5):
    """The multipliers, largest modulus first, real ones with their sign."""
    out = []
    for m in list(mu)[:n]:
        m = complex(m)
        out.append(f"{m.real:.4g}" if abs(m.imag) < 1e-9 * max(1.0, abs(m)) else
                   f"{m.real:.4g}{m.imag:+.4g}i")
    return ", ".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shared", default=str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "data"))
    ap.add_argument("--goal", type=float, default=2e-6)
    ap.add_argument("--values", type=int, default=21)
    # the range of the P(2) factor for 3.: within it the 720 h runs settle
    # (beyond x1.1 the largest other multiplier passes 0.7 and the transient
    # of a 720 h run no longer dies out to 1e-3 h)
    ap.add_argument("--low", type=float, default=0.9)
    ap.add_argument("--high", type=float, default=1.1)
    a = ap.parse_args()
    base = tavix.read_workdir(pathlib.Path(a.shared) / "scenarios" / "ll_free_10d", "clock")

    # ---- 1. the period as a solved unknown
    inp = tight(base, 1e-9)
    res = tavix.simulate(inp, SETTLE)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    print(f"settling run 0..{SETTLE:g} h (ode45, RelTol 1e-9): {evals(res)} evaluations; "
          f"readout period {r.period:.6f} h, seed {t.size} rows over [{t[0]:.3f}, {t[-1]:.3f}] h\n")
    print("| residual tol | period h | error h | Newton | mesh | evaluations | ms | |mu| 2nd, 3rd "
          "| multipliers (with sign) |")
    print("|---|---|---|---|---|---|---|---|---|")
    solved = {}
    for tol in (1e-4, 1e-5, 1e-6, 1e-7):
        t0 = time.perf_counter()
        c = tavix.free_running_cycle(inp, t, y, period=r.period, rel_tol=tol)
        ms = 1e3 * (time.perf_counter() - t0)
        solved[tol] = c
        mu = sorted(abs(np.delete(c.floquet, c.floquet_trivial)), reverse=True)
        print(f"| {tol:.0e} | {c.period:.9f} | {abs(c.period - KNOWN):.1e} | "
              f"{c.stats['newton_iterations']} | {c.stats['mesh_points']} | "
              f"{c.stats['evaluations']} | {ms:.0f} | {mu[0]:.4f}, {mu[1]:.4f} | "
              f"{signed(c.floquet)} |")
    ref = solved[1e-7].period
    # the cheapest solve within the goal of the tightest one
    ok = [c for c in solved.values() if abs(c.period - ref) <= a.goal]
    cost = min(c.stats["evaluations"] for c in ok) if ok else solved[1e-6].stats["evaluations"]

    # ---- 2. long-run crossing estimates of the same accuracy
    print(f"\nlong-run crossing estimate from the settled state; reference: the solve at 1e-7 "
          f"({ref:.9f} h); goal {a.goal:.0e} h\n")
    print(f"| RelTol | span h | cycles | period h | error h | evaluations | / cheapest solve "
          f"within the goal ({cost}) |")
    print("|---|---|---|---|---|---|---|")
    settled = res.data[-1]
    codes = list(res.outputs)
    for relt in (1e-6, 1e-7, 1e-8, 1e-10):
        run = tight(base, relt)
        run.states = [float(settled[codes.index(c)]) for c in tavix.STATE_CODES]
        met = None
        for span in (SETTLE + 245, SETTLE + 490, SETTLE + 980, SETTLE + 1960, SETTLE + 3920,
                     SETTLE + 7840):
            lr = tavix.simulate(run, span)
            # the first SETTLE hours are left out: the phase still relaxes
            # onto the cycle there, by about 1e-3 h in all, which biases a
            # crossing period over N cycles by that over N
            est = tavix.readout(lr, 1, transient=SETTLE)[0]
            err = abs(est.period - ref)
            if err <= a.goal:
                met = (span, est, err, evals(lr))
                break
        if met:
            span, est, err, n = met
            print(f"| {relt:.0e} | {span} | {est.cycles} | {est.period:.9f} | {err:.1e} | {n} | "
                  f"{n / cost:.1f} |")
        else:
            print(f"| {relt:.0e} | > {span} | {est.cycles} | {est.period:.9f} | {err:.1e} | "
                  f"{evals(lr)} (not met) | - |")
        sys.stdout.flush()

    # ---- 3. period against P(2) by continuation
    factors = np.round(np.linspace(a.low, a.high, a.values), 6)
    t0 = time.perf_counter()
    curve = tavix.period_curve(inp, 2, factors, t, y, factor=True, period=r.period)
    ms = 1e3 * (time.perf_counter() - t0)
    print(f"\nperiod against P(2) x{factors[0]:g}..x{factors[-1]:g} ({factors.size} values): "
          f"{curve.stop_reason} {ms:.0f} ms, "
          f"{sum(s['evaluations'] for s in curve.stats)} evaluations\n")
    print("| factor | period h | largest other |mu| | amplitude | 720 h readout h | difference h |")
    print("|---|---|---|---|---|---|")
    worst = 0.0
    for f, p, mu, amp in zip(curve.values, curve.periods, curve.floquet_max, curve.amplitudes):
        run = inp.copy()
        run.params[1] = base.params[1] * f
        long = tavix.readout(tavix.simulate(run, 720), 1)[0]
        d = abs(long.period - p)
        worst = max(worst, d)
        print(f"| {f:.3f} | {p:.6f} | {mu:.4f} | {amp:.3f} | {long.period:.6f} ({long.verdict}) | "
              f"{d:.1e} |")
        sys.stdout.flush()
    print(f"\nlargest difference {worst:.1e} h over {curve.values.size} values")

    # ---- 4. the end of the rhythm: P(2) up to its fold, bisected
    curve = tavix.period_curve(inp, 2, np.round(np.linspace(1.10, 1.16, 13), 6), t, y,
                               factor=True, period=r.period)
    t0 = time.perf_counter()
    end = tavix.oscillation_end(inp, 2, float(curve.values[-1]), float(curve.values[-1]) + 0.005,
                                t, y, factor=True, period=r.period)
    print(f"\nP(2) x1.10..x1.16: {curve.stop_reason}\n  bisected (tavix.oscillation_end): the "
          f"stable cycle ends at x{end.value:.7f} (within {end.width:.1e}), largest other "
          f"multiplier there {end.cycle.floquet_max_nontrivial:.4f}, period "
          f"{end.cycle.period:.4f} h; {end.solves} solves, "
          f"{1e3 * (time.perf_counter() - t0):.0f} ms")
    curve = tavix.period_curve(inp, 19, [1.0, 1.05, 1.1, 1.2], t, y, factor=True)
    print(f"\nP(19) x1.0, 1.05, 1.1, 1.2: reached {', '.join(f'{v:.6g}' for v in curve.values)}; "
          f"periods {', '.join(f'{p:.5f}' for p in curve.periods)}; largest other |mu| "
          f"{', '.join(f'{m:.4f}' for m in curve.floquet_max)}\n  {curve.stop_reason}")


if __name__ == "__main__":
    main()
