"""python3 -m tavix steady | continue | sensitivities: the dynamics of the
inputs of a working directory (read as the program reads them, nothing
changed in it)."""

import json
import pathlib
import sys
from types import SimpleNamespace

import numpy as np


def _inputs(args):
    import tavix
    return tavix.read_workdir(args.dir, args.model)


def _common(p):
    p.add_argument("dir", metavar="DIR", help="working directory with the inputs")
    p.add_argument("--model", default="clock", help="model name of the .ops file (default clock)")
    p.add_argument("--json", action="store_true", help="print the result as JSON")


def _complex(v):
    return [[float(z.real), float(z.imag)] for z in np.asarray(v).ravel()]


def _fail(e):
    print(f"tavix: {e}", file=sys.stderr)
    return 1


# ---- steady ------------------------------------------------------------------

def _steady_args(p):
    _common(p)
    p.epilog = "example: python3 -m tavix steady examples/ld1212_10d --run 240"
    p.add_argument("--run", type=float, default=240.0, help="hours of the run whose end starts Newton")


def _steady_run(args):
    import tavix
    try:
        s = tavix.steady_state(_inputs(args), run=args.run)
    except (tavix.Error, OSError, ValueError) as e:
        return _fail(e)
    if args.json:
        print(json.dumps({"states": s.states.tolist(), "eigenvalues": _complex(s.eigenvalues),
                          "stable": s.stable, "verdict": s.verdict, "residual": s.residual}))
        return 0
    print(f"steady state: {s.verdict} (residual {s.residual:.2e})")
    print("states: " + " ".join(f"{v:.10g}" for v in s.states))
    print("leading eigenvalues: " + ", ".join(f"{z.real:+.6g}{z.imag:+.6g}i" for z in s.eigenvalues[:4]))
    return 0


steady = SimpleNamespace(add_arguments=_steady_args, run=_steady_run)


# ---- continue ------------------------------------------------------------------

def _cont_args(p):
    _common(p)
    p.epilog = ("examples:\n"
                "  python3 -m tavix continue run/ll --param 2 --from 0.9 --to 1.6 --factor --kind steady\n"
                "  python3 -m tavix continue run/ll --param 2 --from 1 --to 1.3 --factor --hopf "
                "--plot p2.png")
    p.add_argument("--param", type=int, required=True, help="parameter number (1-70)")
    p.add_argument("--from", dest="start", type=float, required=True, help="first value")
    p.add_argument("--to", type=float, required=True, help="last value")
    p.add_argument("--factor", action="store_true", help="values are factors on the inputs' value")
    p.add_argument("--kind", choices=("steady", "cycle", "both"), default="both",
                   help="branch to follow (default both: steady states, the cycles from --from "
                        "and from each Hopf point with --hopf)")
    p.add_argument("--hopf", action="store_true", help="also follow the cycles born at each Hopf point")
    p.add_argument("--max-points", type=int, default=400)
    p.add_argument("--plot", metavar="FILE", help="bifurcation diagram (.png, .svg, .pdf)")
    p.add_argument("--y", choices=("period", "amplitude", "state"), default="amplitude",
                   help="the diagram's vertical axis (default amplitude)")
    p.add_argument("--state", type=int, default=1, help="state of the amplitude or state axis")


def _branch_json(b):
    return {"kind": b.kind, "values": b.values.tolist(), "periods": b.periods.tolist(),
            "stable": b.stable.tolist(), "stop_reason": b.stop_reason,
            "special": [{"kind": p.kind, "value": p.value, "param_value": p.param_value,
                         "period": p.period} for p in b.special]}


def _cont_run(args):
    import tavix
    from .dynamics_plot import bifurcation_diagram
    from .plot import save
    try:
        inp = _inputs(args)
        branches = []
        values = [args.start, args.to]
        if args.kind in ("steady", "both"):
            branches.append(tavix.continuation(inp, args.param, values, factor=args.factor,
                                               kind="steady", max_points=args.max_points))
        if args.kind in ("cycle", "both"):
            try:
                branches.append(tavix.continuation(inp, args.param, values, factor=args.factor,
                                                   kind="cycle", max_points=args.max_points))
            except tavix.Error as e:
                if args.kind == "cycle":
                    raise
                print(f"no cycle branch from {args.start:g}: {e}", file=sys.stderr)
        if args.hopf:
            for b in list(branches):
                if b.kind != "steady":
                    continue
                for h in b.of_kind("hopf"):
                    branches.append(tavix.continuation(inp, args.param, values, factor=args.factor,
                                                       kind="cycle", start=h,
                                                       max_points=args.max_points))
    except (tavix.Error, OSError, ValueError) as e:
        return _fail(e)
    if args.plot:
        save(bifurcation_diagram(branches, y=args.y, state=args.state), args.plot)
    if args.json:
        print(json.dumps([_branch_json(b) for b in branches]))
        return 0
    for b in branches:
        print(f"{b.kind} branch: {b.values.size} points from {b.values[0]:.8g}; {b.stop_reason}")
        for p in b.special:
            extra = f", period {p.period:.6f} h" if np.isfinite(p.period) else ""
            print(f"  {p.kind:16s} at {p.value:.10g} (P({args.param}) = {p.param_value:.10g}){extra}")
    return 0


cont = SimpleNamespace(add_arguments=_cont_args, run=_cont_run)


# ---- sensitivities --------------------------------------------------------------

def _sens_args(p):
    _common(p)
    p.epilog = "example: python3 -m tavix sensitivities run/ll --plot sens.png --prc prc.png"
    p.add_argument("--settle", type=float, default=240.0, help="hours of the run that seeds the cycle")
    p.add_argument("--top", type=int, default=15, help="parameters listed (largest first)")
    p.add_argument("--plot", metavar="FILE", help="ranked bar chart of the period's sensitivities")
    p.add_argument("--prc", metavar="FILE", help="the infinitesimal light PRC")


def _sens_run(args):
    import tavix
    from .dynamics_plot import prc_curve, sensitivity_chart
    from .plot import save
    try:
        inp = _inputs(args)
        res = tavix.simulate(inp, args.settle)
        r = tavix.readout(res, 1)[0]
        if r.verdict != "rhythmic":
            raise tavix.Error(f"the {args.settle:g} h run is {r.verdict}: no cycle to differentiate")
        t, y = tavix.seed_from(res, r)
        s = tavix.sensitivities(inp, t, y, period=r.period)
    except (tavix.Error, OSError, ValueError) as e:
        return _fail(e)
    if args.plot:
        save(sensitivity_chart(s, top=args.top), args.plot)
    if args.prc:
        save(prc_curve(s), args.prc)
    if args.json:
        print(json.dumps({"period_h": s.cycle.period, "dlnT_dlnP": s.period.tolist(),
                          "outputs": s.outputs, "dphase_dlnP": np.nan_to_num(s.phase).tolist(),
                          "dlnA_dlnP": np.nan_to_num(s.amplitude).tolist()}))
        return 0
    print(f"period {s.cycle.period:.9f} h; solve {s.costs['solve_ms']:.0f} ms, "
          f"70 sensitivities {s.costs['sensitivity_ms']:.0f} ms")
    ks, vs = s.ranked(top=args.top)
    for k, v in zip(ks, vs):
        print(f"  P({k:2d})  d ln T / d ln P = {v:+.6f}")
    return 0


sens = SimpleNamespace(add_arguments=_sens_args, run=_sens_run)
