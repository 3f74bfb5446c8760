#!/usr/bin/python3
"""Draws the dynamics figures of the README from the shipped ll_free_10d
inputs: docs/dynamics_p2.png (bifurcation diagram of P(2): steady states and
the cycles born at both Hopf points), docs/dynamics_hopf_p2_p19.png (the
Hopf points in the plane of P(2) and P(19)), docs/dynamics_sensitivities.png (the
period's 20 largest relative sensitivities) and docs/dynamics_prc.png (the
infinitesimal light PRC).

    PYTHONPATH=BUILD/python:python /usr/bin/python3 scripts/dynamics_figures.py [OUT_DIR]
"""

import pathlib
import sys

import tavix
from tavix.dynamics_plot import bifurcation_diagram, hopf_curves, prc_curve, sensitivity_chart
from tavix.plot import save

ROOT = pathlib.Path(__file__).resolve().parents[1]


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "docs"
    inp = tavix.read_workdir(ROOT / "tests" / "data" / "scenarios" / "ll_free_10d", "clock")
    steady = tavix.continuation(inp, 2, [0.6, 1.6], factor=True, kind="steady")
    branches = [steady]
    for h in steady.of_kind("hopf"):
        branches.append(tavix.continuation(inp, 2, [0.6, 1.6], factor=True, kind="cycle", start=h))
    save(bifurcation_diagram(branches, y="amplitude", state=1), out / "dynamics_p2.png")
    h = steady.of_kind("hopf")[0]
    curves = [tavix.continuation(inp, 2, [0.5, 2.5], factor=True, kind="hopf", start=h, param2=19,
                                 values2=v2) for v2 in ([1.0, 1.3], [1.0, 0.6])]
    save(hopf_curves(curves), out / "dynamics_hopf_p2_p19.png")
    tight = inp.copy()
    tight.relt, tight.abst, tight.max_step = 1e-9, 1e-11, 0.5
    res = tavix.simulate(tight, 240)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    s = tavix.sensitivities(tight, t, y, period=r.period)
    save(sensitivity_chart(s, top=20), out / "dynamics_sensitivities.png")
    save(prc_curve(s), out / "dynamics_prc.png")
    for p in (out / "dynamics_p2.png", out / "dynamics_hopf_p2_p19.png", out / "dynamics_sensitivities.png",
              out / "dynamics_prc.png"):
        print(p)


if __name__ == "__main__":
    main()
