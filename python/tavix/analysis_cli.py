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
                "--plot p2.png\n"
                "  python3 -m tavix continue run/ll --param 2 --from 1 --to 1.3 --factor --kind cycle "
                "--param2 19 --from2 0.8 --to2 1.25 --plot plane.png\n"
                "  python3 -m tavix continue run/ll --entrainment --period 24.5 --amount 0.1 "
                "--periods 20 30 --amounts 0.001 0.5 --plot tongue.png")
    p.add_argument("--param", type=int, help="parameter number (1-70)")
    p.add_argument("--from", dest="start", type=float, help="first value")
    p.add_argument("--to", type=float, help="last value")
    g = p.add_argument_group("two parameters", "with --param2: the curves in the plane of --param and "
                             "--param2 instead of the branches (--kind cycle: the folds of cycles from the "
                             "cycle branch's first fold; --hopf: the Hopf points from each Hopf point of the "
                             "steady branch), each followed both ways from the inputs' --param2")
    g.add_argument("--param2", type=int, help="second parameter number (1-70)")
    g.add_argument("--from2", type=float, help="one end of the second parameter's range")
    g.add_argument("--to2", type=float, help="the other end")
    e = p.add_argument_group("entrainment", "--entrainment: the range of entrainment to a light/dark "
                             "schedule (light --light for --light-fraction of T, then light - amount) as "
                             "curves in (T, amount), from the cycle entrained at (--period, --amount)")
    e.add_argument("--entrainment", action="store_true", help="the entrainment region (no --param)")
    e.add_argument("--period", type=float, default=24.0, help="first T, hours (default 24)")
    e.add_argument("--amount", type=float, default=0.1, help="first amount (default 0.1)")
    e.add_argument("--light", type=float, default=1.0, help="light in the light part (default 1)")
    e.add_argument("--light-fraction", type=float, default=0.5, help="light part of T (default 0.5)")
    e.add_argument("--periods", type=float, nargs=2, default=(12.0, 48.0), metavar=("MIN", "MAX"),
                   help="range of T (default 12 48)")
    e.add_argument("--amounts", type=float, nargs=2, default=(0.001, 1.0), metavar=("MIN", "MAX"),
                   help="range of the amount (default 0.001 1)")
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
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bars of the curves in two parameters and the entrainment region")


# exit status of a command stopped by Ctrl-C (what it found so far is shown)
INTERRUPTED = 130


def _interrupted(what):
    print(f"tavix: interrupted: {what} found so far are shown", file=sys.stderr)
    return INTERRUPTED


def _branch_json(b):
    return {"kind": b.kind, "values": b.values.tolist(), "periods": b.periods.tolist(),
            "stable": b.stable.tolist(), "stop_reason": b.stop_reason,
            "special": [{"kind": p.kind, "value": p.value, "param_value": p.param_value,
                         "period": p.period} for p in b.special]}


def _special_line(p, name, name2):
    extra = f", period {p.period:.6f} h" if np.isfinite(p.period) else ""
    return f"  {p.kind:18s} at {name} {p.value:.10g}, {name2} {p.value2:.10g}{extra}"


def _curve_json(b):
    return {"kind": b.kind, "values": b.values.tolist(), "values2": b.values2.tolist(),
            "periods": b.periods.tolist(), "stable": b.stable.tolist(), "stop_reason": b.stop_reason,
            "special": [{"kind": p.kind, "value": p.value, "value2": p.value2, "period": p.period}
                        for p in b.special]}


def _entrainment_run(args):
    import tavix
    from .dynamics_plot import entrainment_plane
    from .plot import save
    try:
        reg = tavix.entrainment_region(_inputs(args), period=args.period, amount=args.amount, light=args.light,
                                       light_fraction=args.light_fraction, periods=args.periods,
                                       amounts=args.amounts, max_points=args.max_points,
                                       progress=not args.quiet)
    except KeyboardInterrupt:
        return _interrupted("no curves")
    except (tavix.Error, OSError, ValueError) as e:
        return _fail(e)
    if args.plot:
        save(entrainment_plane(reg), args.plot)
    if args.json:
        print(json.dumps({"periods": _curve_json(reg.periods), "edges": [_curve_json(e) for e in reg.edges],
                          "interrupted": reg.interrupted}))
        return _interrupted("the curves") if reg.interrupted else 0
    b = reg.periods
    print(f"entrained cycles at amount {args.amount:g}: T from {b.values.min():.8g} to {b.values.max():.8g} h; "
          f"{b.stop_reason}")
    for p in b.special:
        print(_special_line(p, "T", "amount"))
    for e in reg.edges:
        print(f"edge: {e.values.size} points; {e.stop_reason}")
        for p in e.special:
            print(_special_line(p, "T", "amount"))
    if reg.interrupted:
        return _interrupted("the curves")
    return 0 if reg.edges else 1


def _plane_run(args, inp):
    import tavix
    from .dynamics_plot import parameter_plane
    from .plot import save
    values, values2 = [args.start, args.to], [args.from2, args.to2]
    curves = []
    stopped = False
    try:
        if args.kind in ("cycle", "both"):
            curves.append(tavix.continuation2(inp, args.param, values, args.param2, values2, factor=args.factor,
                                              max_points=args.max_points, progress=not args.quiet))
        if args.hopf and not any(c.interrupted for c in curves):
            st = tavix.continuation(inp, args.param, values, factor=args.factor, kind="steady",
                                    max_points=args.max_points)
            for h in [] if st.interrupted else st.of_kind("hopf"):
                curves.append(tavix.continuation2(inp, args.param, values, args.param2, values2,
                                                  factor=args.factor, kind="hopf", start=h,
                                                  max_points=args.max_points, progress=not args.quiet))
                if curves[-1].interrupted:
                    break
    except KeyboardInterrupt:
        stopped = True
    stopped = stopped or any(c.interrupted for c in curves)
    if args.plot and curves:
        save(parameter_plane(curves), args.plot)
    if args.json:
        print(json.dumps([_curve_json(c) for c in curves]))
    else:
        for c in curves:
            print(f"{c.kind} curve: {c.values.size} points; {c.stop_reason}")
            for p in c.special:
                print(_special_line(p, f"P({args.param})", f"P({args.param2})"))
    return _interrupted("the curves") if stopped else 0


def _cont_run(args):
    import warnings
    with warnings.catch_warnings():  # an interruption is reported on exit
        warnings.filterwarnings("ignore", message="interrupted")
        return _cont_work(args)


def _cont_work(args):
    import tavix
    from .dynamics_plot import bifurcation_diagram
    from .plot import save
    if args.entrainment:
        return _entrainment_run(args)
    if args.param is None or args.start is None or args.to is None:
        return _fail("continue: give --param, --from and --to (or --entrainment)")
    if args.param2 is not None:
        if args.from2 is None or args.to2 is None:
            return _fail("continue: --param2 needs --from2 and --to2")
        try:
            return _plane_run(args, _inputs(args))
        except (tavix.Error, OSError, ValueError) as e:
            return _fail(e)
    stopped = False
    branches = []
    try:
        inp = _inputs(args)
        values = [args.start, args.to]
        if args.kind in ("steady", "both"):
            branches.append(tavix.continuation(inp, args.param, values, factor=args.factor,
                                               kind="steady", max_points=args.max_points))
        if args.kind in ("cycle", "both") and not any(b.interrupted for b in branches):
            try:
                branches.append(tavix.continuation(inp, args.param, values, factor=args.factor,
                                                   kind="cycle", max_points=args.max_points))
            except tavix.Error as e:
                if args.kind == "cycle":
                    raise
                print(f"no cycle branch from {args.start:g}: {e}", file=sys.stderr)
        if args.hopf:
            for b in list(branches):
                if b.kind != "steady" or any(c.interrupted for c in branches):
                    continue
                for h in b.of_kind("hopf"):
                    branches.append(tavix.continuation(inp, args.param, values, factor=args.factor,
                                                       kind="cycle", start=h,
                                                       max_points=args.max_points))
                    if branches[-1].interrupted:
                        break
    except KeyboardInterrupt:
        stopped = True
    except (tavix.Error, OSError, ValueError) as e:
        return _fail(e)
    stopped = stopped or any(b.interrupted for b in branches)
    if args.plot and branches:
        save(bifurcation_diagram(branches, y=args.y, state=args.state), args.plot)
    if args.json:
        print(json.dumps([_branch_json(b) for b in branches]))
    else:
        for b in branches:
            print(f"{b.kind} branch: {b.values.size} points from {b.values[0]:.8g}; {b.stop_reason}")
            for p in b.special:
                extra = f", period {p.period:.6f} h" if np.isfinite(p.period) else ""
                print(f"  {p.kind:16s} at {p.value:.10g} (P({args.param}) = {p.param_value:.10g}){extra}")
    return _interrupted("the branches") if stopped else 0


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
