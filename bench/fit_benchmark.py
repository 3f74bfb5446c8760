#!/usr/bin/env python3
"""The fitting benchmark with a known answer.

Eight of the 70 parameters are moved by factors within 0.7 .. 1.4; the
measurements of examples/fit/ are made from the moved model: free-running
periods of four variants in constant light, six phases under 12:12 and two
photoperiods, a 12-point PRC of 2 h dark pulses, two 5-day reporter traces.
The fit starts from the default parameters.

    bench/fit_benchmark.py tables [--noise 0.02] [-o examples/fit]   write the problem
    bench/fit_benchmark.py recover                  noise-free: each parameter within 1e-3
    bench/fit_benchmark.py intervals                2 % noise: truth inside the profile intervals
    bench/fit_benchmark.py compare                  the exact Jacobian and central differences
                                                    in process against least_squares with finite
                                                    differences over program runs
    bench/fit_benchmark.py starts [--starts 50]     a multistart on this machine's cores
    bench/fit_benchmark.py sensitivities [--repeat 7]
                                                    one evaluation's runs plain and with the
                                                    sensitivities of the 8 parameters, in turn

Run from the repository root with the build's package on PYTHONPATH
(e.g. PYTHONPATH=build-rel/python:python); `compare` also needs the program
(--binary, default build-rel/app/tavix_05b).
"""

import argparse
import math
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "fit"
BASE = ROOT / "examples" / "ld1212_10d"
# the moved parameters and their factors: the known answer
TRUTH = {2: 0.8, 5: 1.25, 14: 0.9, 15: 1.15, 19: 0.95, 24: 1.3, 33: 0.75, 51: 1.1}
BOUND_FACTOR = 3.0
FREE_PERIOD = 24.5   # the lab's free-running period for the pulses' circadian time
VARIANTS = [("wt", {}), ("mutA", {5: 1.15}), ("mutB", {14: 1.3}), ("mutC", {2: 1.1})]
PHOTOPERIODS = [("ld12", "LD:12:12"), ("ld8", "LD:8:16"), ("ld16", "LD:16:8")]
PRC_CT = [2.0 * i for i in range(12)]
SERIES = [("ts_ld", "LD:12:12", "y1", 1), ("ts_ll", "constant:1", "y4", 4)]
SAMPLE_EVERY = 2.0
SERIES_DAYS = 5
NOISE_SEED = 7
SETTINGS = "relt = 1e-8\nabst = 1e-10\n"


def write_problem(out, noise):
    """Writes PROBLEM.toml, base/ and the four tables made from the moved model."""
    from tavix.fit import tables, objective
    out = pathlib.Path(out)
    (out / "base").mkdir(parents=True, exist_ok=True)
    for f in ("Params.txt", "States.txt", "LD.txt", "Settings.txt", "clock.ops", "tmax"):
        shutil.copyfile(BASE / f, out / "base" / f)
    (out / "PROBLEM.toml").write_text(
        'base = "base"\nmodel = "clock"\nmeasurements = "measurements.tsv"\n'
        'conditions = "conditions.tsv"\nparameters = "parameters.tsv"\n'
        'observables = "observables.tsv"\n\n[fit]\nstarts = 4\nseed = 1\n\n[settings]\n'
        + SETTINGS)
    (out / "observables.tsv").write_text(
        "observableId\tobservableFormula\n"
        "period_y1\tperiod(y1)\npeak_y1\tpeak_phase(y1)\npeak_y4\tpeak_phase(y4)\n"
        "shift_y1\tphase_shift(y1)\ntrace_y1\ty1\ntrace_y4\ty4\n")
    rows = ["conditionId\tlight\tpulse\tfree_period\ttmax\tfactor.2\tfactor.5\tfactor.14"]
    for vid, f in VARIANTS:
        rows.append(f"{vid}\tconstant:1\t\t\t\t" + "\t".join(
            repr(f[k]) if k in f else "" for k in (2, 5, 14)))
    for cid, light in PHOTOPERIODS:
        rows.append(f"{cid}\t{light}\t\t\t\t\t\t")
    for ct in PRC_CT:
        rows.append(f"prc{int(ct):02d}\tconstant:1\t{ct:g}:2:0\t{FREE_PERIOD:g}\t\t\t\t")
    for cid, light, _, _ in SERIES:
        rows.append(f"{cid}\t{light}\t\t\t{24 * SERIES_DAYS:g}\t\t\t")
    (out / "conditions.tsv").write_text("\n".join(rows) + "\n")
    params = [float(x) for x in (BASE / "Params.txt").read_text().split()]
    rows = ["parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate"]
    for k in sorted(TRUTH):
        v = params[k - 1]
        rows.append(f"P{k}\tlog10\t{v / BOUND_FACTOR!r}\t{v * BOUND_FACTOR!r}\t\t1")
    (out / "parameters.tsv").write_text("\n".join(rows) + "\n")
    # the measurements: a placeholder table to plan the runs, then the moved model's figures
    meas = []
    for vid, _ in VARIANTS:
        meas.append(("period_y1", vid, "", 0.02))
    for cid, _ in PHOTOPERIODS:
        meas += [("peak_y1", cid, "", 0.48), ("peak_y4", cid, "", 0.48)]
    for ct in PRC_CT:
        meas.append(("shift_y1", f"prc{int(ct):02d}", "", 0.48))
    n_t = int(24 * SERIES_DAYS / SAMPLE_EVERY) + 1
    for cid, _, out_name, _ in SERIES:
        meas += [(f"trace_{out_name}", cid, repr(i * SAMPLE_EVERY), 1.0) for i in range(n_t)]
    _write_meas(out, meas, [1.0] * len(meas))
    prob = tables.load(out / "PROBLEM.toml")
    obj = objective.Objective(prob)
    theta = np.array([math.log10(params[k - 1] * TRUTH[k]) for k in sorted(TRUTH)])
    vals, _, _ = obj.model_values(obj.simulate([theta])[0])
    if not np.all(np.isfinite(vals)):
        raise SystemExit(f"the moved model gives no figure for measurements "
                         f"{np.flatnonzero(~np.isfinite(vals)).tolist()}")
    rng = np.random.default_rng(NOISE_SEED)
    sig = np.empty(len(meas))
    for i, (oid, cid, t, s) in enumerate(meas):
        if oid.startswith("trace"):
            sel = [j for j, m in enumerate(meas) if m[0] == oid and m[1] == cid]
            sig[i] = 0.02 * float(np.max(np.abs(vals[sel])))
        elif oid.startswith("period"):
            sig[i] = 0.02 * vals[i]
        else:
            sig[i] = s
    values = vals + noise / 0.02 * sig * rng.standard_normal(len(meas)) if noise else vals
    for i, (oid, _, _, _) in enumerate(meas):
        if oid.startswith("peak"):
            values[i] = values[i] % 24.0
    _write_meas(out, [(o, c, t, float(s)) for (o, c, t, _), s in zip(meas, sig)], values)
    return out


def _write_meas(out, meas, values):
    rows = ["observableId\tsimulationConditionId\tmeasurement\ttime\tnoiseParameters"]
    for (oid, cid, t, s), v in zip(meas, values):
        rows.append(f"{oid}\t{cid}\t{float(v)!r}\t{t}\t{float(s)!r}")
    (pathlib.Path(out) / "measurements.tsv").write_text("\n".join(rows) + "\n")


def truth_values():
    params = [float(x) for x in (BASE / "Params.txt").read_text().split()]
    return {f"P{k}": params[k - 1] * f for k, f in TRUTH.items()}


def _load(folder):
    from tavix.fit import tables
    return tables.load(pathlib.Path(folder) / "PROBLEM.toml")


def _errors(fitted):
    t = truth_values()
    return {k: fitted[k] / v - 1 for k, v in t.items()}


def recover(folder, threads):
    """Noise-free: the fit from the defaults, each parameter's relative error."""
    from tavix.fit import optimise
    with tempfile.TemporaryDirectory() as d:
        t0 = time.perf_counter()
        out = optimise.fit(_load(folder), d, starts=1, threads=threads, progress=False)
        wall = time.perf_counter() - t0
    err = _errors(out["parameters"])
    s = out["starts"][0]
    print(f"noise-free fit from the defaults: cost {out['cost']:.3g}, {s['nfev']} residual "
          f"evaluations + {s['njev']} exact Jacobians: {s['runs']} model runs + "
          f"{s['sensitivity_runs']} runs with sensitivities, {wall:.1f} s")
    print("parameter  truth           fitted          relative error")
    t = truth_values()
    for k in t:
        print(f"{k:9s}  {t[k]:<14.8g}  {out['parameters'][k]:<14.8g}  {err[k]:+.2e}")
    worst = max(abs(v) for v in err.values())
    print(f"largest relative error {worst:.2e} (goal 1e-3): {'met' if worst < 1e-3 else 'NOT met'}")
    return worst < 1e-3


def intervals(noise, threads):
    """With noise: the fit and the profile intervals of all eight parameters."""
    from tavix.fit import optimise, profiles
    with tempfile.TemporaryDirectory() as d:
        write_problem(pathlib.Path(d) / "problem", noise)
        prob = _load(pathlib.Path(d) / "problem")
        t0 = time.perf_counter()
        out = optimise.fit(prob, pathlib.Path(d) / "fit", starts=1, threads=threads,
                           progress=False)
        t1 = time.perf_counter()
        opts = optimise.options(prob, starts=1, threads=threads)
        prof = profiles.run(prob, pathlib.Path(d) / "fit", opts, progress=False)
        t2 = time.perf_counter()
    t = truth_values()
    inside = 0
    print(f"{noise:.0%} noise (seed {NOISE_SEED}): fit {t1 - t0:.1f} s, cost {out['cost']:.4g} "
          f"for {len(prob.measurements)} measurements; profiles {t2 - t1:.1f} s")
    print("parameter  truth         fitted        95% profile interval          truth inside")
    for k in t:
        p = prof["parameters"][k]
        ok = p["lower"] <= t[k] <= p["upper"]
        inside += ok
        print(f"{k:9s}  {t[k]:<12.6g}  {out['parameters'][k]:<12.6g}  "
              f"[{p['lower']:.6g}, {p['upper']:.6g}]{'' if p['lower_closed'] else ' open-low'}"
              f"{'' if p['upper_closed'] else ' open-high'}  {'yes' if ok else 'no'}")
    print(f"truth inside {inside} of {len(t)} intervals (goal >= 7)")
    return inside >= 7


def _write_workdir(folder, inp, model="clock"):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for f in folder.iterdir():
        f.unlink()
    (folder / "Params.txt").write_text("".join(f"{v!r}\n" for v in inp.params))
    (folder / "States.txt").write_text("".join(f"{v!r}\n" for v in inp.states))
    (folder / "LD.txt").write_text("".join(f"{r[0]!r}\t{r[1]!r}\n" for r in inp.light))
    s = {"solver": inp.solver, "relt": inp.relt, "abst": inp.abst, "maxStep": inp.max_step,
         "refine": inp.refine}
    (folder / "Settings.txt").write_text("".join(f"{k}={v}\n" for k, v in s.items()
                                                 if v is not None))
    (folder / f"{model}.ops").write_text("".join(f"{c}\n" for c in inp.outputs))
    if inp.state_changes:
        (folder / f"{model}.stpt").write_text("".join(
            f"{c.state} {c.time!r} {c.size!r} {c.type}\n" for c in inp.state_changes))


class _ProgramObjective:
    """The same residuals, each run a program run in a working directory."""

    def __init__(self, obj, binary, work):
        # the runs start in their own folders: the program by its absolute path
        self.obj, self.binary, self.work = obj, pathlib.Path(binary).resolve(), pathlib.Path(work)
        self.runs = 0

    def residuals(self, theta):
        import tavix
        P = self.obj.params_of(theta)
        results = []
        for i, (r, base) in enumerate(zip(self.obj.runs, self.obj._inputs)):
            inp = base.copy()
            inp.params = self.obj.condition_params(P, r.condition)
            d = self.work / f"run{i}"
            _write_workdir(d, inp)
            subprocess.run([str(self.binary), "clock", repr(float(r.tmax))], cwd=d, check=True)
            results.append(tavix.read_results(d))
            self.runs += 1
        return self.obj.residuals_from(np.asarray(theta), results)


def _in_process(prob, threads, max_nfev, method):
    """least_squares over the in-process objective with the Jacobian `method`;
    the trace holds, at each residual evaluation: cost, evaluations (residual
    vectors plus exact Jacobians, each one set of augmented runs), plain runs,
    augmented runs, right-hand sides (plain + augmented), seconds."""
    from scipy.optimize import least_squares
    from tavix.fit import jacobian, objective, optimise
    obj = objective.Objective(prob, threads=threads, jacobian=method)
    trace, jacs = [], [0]
    t0 = time.perf_counter()

    def fun(x):
        r = obj.residuals(x)
        trace.append((0.5 * float(r @ r), obj.evaluations + jacs[0], obj.runs_made,
                      obj.sensitivity_runs, obj.rhs_evals + obj.sensitivity_rhs,
                      time.perf_counter() - t0))
        return r

    def jac(x):
        if method == "exact":
            jacs[0] += 1
        return jacobian.jacobian(obj, x)

    res = least_squares(fun, obj.nominal, jac=jac, bounds=(obj.lower, obj.upper), method="trf",
                        x_scale="jac", ftol=optimise.TOL, xtol=optimise.TOL, gtol=optimise.TOL,
                        max_nfev=max_nfev)
    # what the last Jacobians cost after the last residual evaluation
    trace.append((trace[-1][0], obj.evaluations + jacs[0], obj.runs_made, obj.sensitivity_runs,
                  obj.rhs_evals + obj.sensitivity_rhs, time.perf_counter() - t0))
    return obj, trace, res.cost


def compare(binary, threads, max_nfev, targets, program=True):
    """Ours (exact Jacobian, and central differences in process) against
    least_squares with 2-point differences over program runs."""
    from scipy.optimize import least_squares
    from tavix.fit import objective, optimise
    prob = _load(EXAMPLE)
    rows = []
    obj, trace, cost = _in_process(prob, threads, max_nfev, "exact")
    rows.append(("in-process, exact Jacobian (sensitivities)", trace, cost))
    _, trace, cost = _in_process(prob, threads, max_nfev, "differences")
    rows.append(("in-process, central differences", trace, cost))
    if program:
        # program runs, scipy's own 2-point differences
        with tempfile.TemporaryDirectory() as work:
            pobj = _ProgramObjective(objective.Objective(prob, threads=threads), binary, work)
            trace2 = []
            evals = [0]
            t0 = time.perf_counter()

            def fun2(x):
                r = pobj.residuals(x)
                evals[0] += 1
                trace2.append((0.5 * float(r @ r), evals[0], pobj.runs, 0, None,
                               time.perf_counter() - t0))
                return r

            res2 = least_squares(fun2, pobj.obj.nominal, jac="2-point", diff_step=1e-4,
                                 bounds=(pobj.obj.lower, pobj.obj.upper), method="trf",
                                 x_scale="jac", ftol=optimise.TOL, xtol=optimise.TOL,
                                 gtol=optimise.TOL, max_nfev=max_nfev)
            rows.append(("program runs, scipy 2-point differences", trace2, res2.cost))
    print(f"noise-free benchmark from the defaults: {len(prob.measurements)} measurements, "
          f"{len(obj.runs)} runs per evaluation; evaluations = residual vectors (a difference "
          f"Jacobian's perturbed points count) + exact Jacobians (one augmented run per run, "
          f"{len(obj.estimated)} sensitivity columns)")
    print(f"{'method':44s}  final cost  " + "  ".join(
        f"to cost {t:g}: evals, runs + augmented runs, rhs, s" for t in targets))
    for name, tr, final in rows:
        cells = []
        for t in targets:
            hit = next((x for x in tr if x[0] <= t), None)
            rhs = "-" if hit is None or hit[4] is None else f"{hit[4] / 1e6:.1f}M"
            cells.append("not reached" if hit is None else
                         f"{hit[1]}, {hit[2]} + {hit[3]}, {rhs}, {hit[5]:.1f}")
        print(f"{name:44s}  {final:10.3g}  " + "  ".join(f"{c:>40s}" for c in cells))
        last = tr[-1]
        rhs = "" if last[4] is None else f", {last[4] / 1e6:.1f}M rhs"
        print(f"{'':44s}  all: {last[1]} evaluations, {last[2]} runs + {last[3]} augmented "
              f"runs{rhs}, {last[5]:.1f} s")


def sensitivities(repeat):
    """The runs of one evaluation at the defaults, on one thread: plain, with
    the sensitivities of the fitted parameters (the states' error test), and
    with the sensitivities under the error test, in turn, best of `repeat`."""
    import tavix
    from tavix.fit import objective
    obj = objective.Objective(_load(EXAMPLE), threads=1)
    batch, tmax = obj.run_inputs(obj.nominal)
    ks = [p.index for p in obj.estimated]
    ways = {
        "plain runs (simulate_many)":
            lambda: tavix.simulate_many(batch, tmax, threads=1, errors="return"),
        "with sensitivities, states' error test":
            lambda: tavix.simulate_sensitivities_many(batch, tmax, ks, threads=1),
        "with sensitivities under the error test":
            lambda: tavix.simulate_sensitivities_many(batch, tmax, ks, threads=1,
                                                      control_sensitivities=True),
    }
    best = {k: math.inf for k in ways}
    stats = {}
    for _ in range(repeat):
        for name, f in ways.items():
            t0 = time.perf_counter()
            out = f()
            best[name] = min(best[name], time.perf_counter() - t0)
            st = [x.stats for x in out]
            stats[name] = (sum(s["steps"] for s in st), sum(s["rhs_evals"] for s in st))
    plain = best["plain runs (simulate_many)"]
    print(f"{len(batch)} runs ({sum(tmax):.0f} h), {len(ks)} sensitivity columns, one thread, "
          f"best of {repeat} in turn")
    print(f"{'':42s}  {'ms':>8s}  {'x plain':>7s}  {'steps':>8s}  {'rhs':>9s}")
    for name in ways:
        s, r = stats[name]
        print(f"{name:42s}  {best[name] * 1e3:8.1f}  {best[name] / plain:7.2f}  {s:8d}  {r:9d}")


def starts(n, threads, backend):
    from tavix.fit import optimise
    with tempfile.TemporaryDirectory() as d:
        t0 = time.perf_counter()
        out = optimise.fit(_load(EXAMPLE), d, starts=n, seed=1, threads=threads,
                           progress=True)
        wall = time.perf_counter() - t0
    costs = sorted(s["cost"] for s in out["starts"])
    near = sum(1 for c in costs if c <= 1e-8)
    print(f"{n} starts ({threads or 'all'} threads): {wall:.0f} s, "
          f"{sum(s['runs'] for s in out['starts'])} model runs; best cost {costs[0]:.3g}; "
          f"{near} of {n} starts reach cost <= 1e-8; largest relative error of the best "
          f"{max(abs(v) for v in _errors(out['parameters']).values()):.2e}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("tables")
    t.add_argument("--noise", type=float, default=0.0)
    t.add_argument("-o", "--out", default=str(EXAMPLE))
    r = sub.add_parser("recover")
    r.add_argument("--threads", type=int)
    iv = sub.add_parser("intervals")
    iv.add_argument("--noise", type=float, default=0.02)
    iv.add_argument("--threads", type=int)
    c = sub.add_parser("compare")
    c.add_argument("--binary", default=str(ROOT / "build-rel" / "app" / "tavix_05b"))
    c.add_argument("--threads", type=int)
    c.add_argument("--max-nfev", type=int, default=60)
    c.add_argument("--targets", type=float, nargs="+", default=[10.0, 1.0, 1e-8])
    c.add_argument("--no-program", action="store_true", help="leave out the program-run fit")
    se = sub.add_parser("sensitivities")
    se.add_argument("--repeat", type=int, default=7)
    st = sub.add_parser("starts")
    st.add_argument("--starts", type=int, default=50)
    st.add_argument("--threads", type=int)
    a = ap.parse_args(argv)
    if a.cmd == "tables":
        print(write_problem(a.out, a.noise))
    elif a.cmd == "recover":
        return 0 if recover(EXAMPLE, a.threads) else 1
    elif a.cmd == "intervals":
        return 0 if intervals(a.noise, a.threads) else 1
    elif a.cmd == "compare":
        compare(a.binary, a.threads, a.max_nfev, a.targets, program=not a.no_program)
    elif a.cmd == "starts":
        starts(a.starts, a.threads, "threads")
    elif a.cmd == "sensitivities":
        sensitivities(a.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
