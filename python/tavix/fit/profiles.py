"""Profile likelihoods of the estimated parameters, and the confidence
intervals they give.

For each estimated parameter the profile holds it at a sequence of values on
either side of the best fit and fits the others again at each (least
squares, seeded from the point before). The profile is the cost above the
best, 2 (cost - best) = chi-square with one degree of freedom: the 95 %
interval is where it stays below THRESHOLD = 3.84 (a likelihood-ratio
interval). Each side walks until the profile passes the threshold, a bound
is reached or MAX_POINTS points; its step is half the curvature's standard
error, widened when the profile rises slowly. An interval side that never
passes the threshold ends at the bound and is marked open: the parameter is
not identifiable on that side.

Each side of each profile is one piece of work (FITDIR/profiles/plan.json
numbers them): in this process, or one task each on a Dask cluster or a
Slurm array (distribute), with the same values everywhere, since a side
depends on the best fit and its plan only. Every point is written to
FITDIR/profiles/<parameterId>/point-+NNN.json as it ends, and
side-lower.json / side-upper.json when its side has ended; a run again
continues each side from its last recorded point. FITDIR/profiles.json
holds the intervals.
"""

import math
import pathlib
import shutil

import numpy as np

from . import jacobian as _jacobian
from . import records as _records
from .objective import Objective
from .optimise import local_fit

THRESHOLD = 3.84      # chi-square, 1 degree of freedom, 95 %
MAX_POINTS = 12       # per side
MIN_STEP = 1e-4       # on the parameter's scale
GROWTH = 2.0          # step growth when a step rose by less than a tenth of the threshold


def standard_errors(objective, theta):
    """Curvature standard errors and the correlation matrix at theta."""
    J = _jacobian.jacobian(objective, theta)
    H = J.T @ J
    cov = np.linalg.pinv(H)
    se = np.sqrt(np.maximum(np.diag(cov), 0.0))
    with np.errstate(invalid="ignore", divide="ignore"):
        corr = cov / np.outer(se, se)
    return se, corr, cov


def _side(obj, fitdir, best, j, pid, sign, step0, opts, on_point=None):
    lo, hi = obj.lower[j], obj.upper[j]
    chi0 = 2 * best["cost"]
    x = np.array(best["x"], dtype=float)
    points = []
    value, step = x[j], step0
    free = np.delete(x, j)
    for k in range(1, MAX_POINTS + 1):
        path = _records.profile_point_path(fitdir, pid, sign * k)
        if path.exists():
            rec = _records.read_json(path)
        else:
            nxt = value + sign * step
            nxt = min(max(nxt, lo), hi)
            if nxt == value:
                break
            view = obj.fixing(j, nxt)
            r = local_fit(view, free, opts.get("max_nfev", 60))
            rec = {"k": sign * k, "value_scaled": nxt, "x_free": r["x"], "cost": r["cost"],
                   "chi2": 2 * r["cost"] - chi0, "nfev": r["nfev"], "runs": r["runs"],
                   "step": step}
            _records.write_json(path, rec)
            if on_point is not None:
                on_point(rec)
        points.append(rec)
        prev_chi = points[-2]["chi2"] if len(points) > 1 else 0.0
        value, free = rec["value_scaled"], np.array(rec["x_free"])
        step = rec.get("step", step)
        if rec["chi2"] > THRESHOLD or value in (lo, hi):
            break
        if rec["chi2"] - prev_chi < 0.1 * THRESHOLD:
            step *= GROWTH
    # the side's end: what the progress and a driver waiting on other
    # machines look for
    end = _records.profile_side_path(fitdir, pid, sign)
    if not end.exists():
        _records.write_json(end, {"parameter": pid, "sign": sign, "points": len(points)})
    return points


def _crossing(best_value, points, lo_or_hi):
    """(end of the interval on this side, closed?)."""
    prev_v, prev_c = best_value, 0.0
    for p in points:
        v, c = p["value_scaled"], p["chi2"]
        if c > THRESHOLD:
            # the square root of the profile is close to linear in the parameter
            a, b, t = math.sqrt(max(prev_c, 0.0)), math.sqrt(c), math.sqrt(THRESHOLD)
            f = (t - a) / (b - a) if b != a else 1.0
            return prev_v + f * (v - prev_v), True
        prev_v, prev_c = v, c
    return lo_or_hi, False


def _plan(problem, fitdir, obj, best, want):
    """FITDIR/profiles/plan.json: the sides to walk, one piece of work each
    ({parameter, sign, step}), and the best fit they start from. Sides are
    only appended, so a piece's number stays valid for the Slurm tasks of a
    run broken off; a plan of another best fit (a global search or more
    starts found a better one since) is dropped with its points, which
    profile a cost that is no longer the best."""
    path = pathlib.Path(fitdir) / "profiles" / "plan.json"
    plan = None
    if path.exists():
        plan = _records.read_json(path)
        if plan.get("x") != list(best["x"]) or plan.get("cost") != best["cost"]:
            shutil.rmtree(path.parent)
            plan = None
    plan = plan or {"x": list(best["x"]), "cost": best["cost"], "sides": []}
    x = np.array(best["x"], dtype=float)
    se, corr, _ = standard_errors(obj, x)
    have = {(s["parameter"], s["sign"]) for s in plan["sides"]}
    for pid in want:
        j = obj.names.index(pid)
        span = obj.upper[j] - obj.lower[j]
        step = min(max(0.5 * se[j], MIN_STEP), 0.1 * span) if math.isfinite(se[j]) \
            else 0.05 * span
        for sign in (-1, 1):
            if (pid, sign) not in have:
                plan["sides"].append({"parameter": pid, "sign": sign, "step": float(step)})
    _records.write_json(path, plan)
    return plan, se, corr


def _side_label(side):
    return f"{side['parameter']} {'lower' if side['sign'] < 0 else 'upper'} side"


def run_side(problem, fitdir, i, opts, objective=None, on_point=None):
    """Walks side i of FITDIR/profiles/plan.json (the points it has are read
    again, not fitted); returns its points."""
    best = _records.read_json(pathlib.Path(fitdir) / "fit.json")
    side = _records.read_json(pathlib.Path(fitdir) / "profiles" / "plan.json")["sides"][i]
    obj = objective or Objective(problem, threads=opts.get("threads"))
    j = obj.names.index(side["parameter"])
    return _side(obj, fitdir, best, j, side["parameter"], side["sign"], side["step"], opts,
                 on_point)


def dask_side(problem_path, fitdir, i, opts):
    """One side of a profile on a Dask worker (the worker imports this function)."""
    from . import tables
    return i, len(run_side(tables.load(problem_path), fitdir, i, opts))


def side_stage(problem, fitdir, opts, plan, objective=None):
    """The sides of the plan as pieces of work for distribute.run_stage; the
    bar counts points, a side that has ended counting what it took."""
    from .distribute import Stage
    sides = plan["sides"]
    obj = [objective] if objective is not None else []

    def count():
        done = total = 0
        for s in sides:
            end = _records.profile_side_path(fitdir, s["parameter"], s["sign"])
            if end.exists():
                n = int(_records.read_json(end)["points"])
                done, total = done + n, total + n
            else:
                done += sum(1 for k in range(1, MAX_POINTS + 1) if _records.profile_point_path(
                    fitdir, s["parameter"], s["sign"] * k).exists())
                total += MAX_POINTS
        return done, total

    def run_local(i, refresh):
        if not obj:
            obj.append(Objective(problem, threads=opts.get("threads")))
        pts = run_side(problem, fitdir, i, opts, objective=obj[0],
                       on_point=lambda rec: refresh({"chi2": f"{rec['chi2']:.3g}"}))
        return {"chi2": f"{pts[-1]['chi2']:.3g}"} if pts else None

    return Stage(name="profile", unit="point", desc="profiles", run_local=run_local,
                 dask_task=dask_side, slurm_args=["--profile-task", "$SLURM_ARRAY_TASK_ID"],
                 finished=lambda i: _records.profile_side_path(
                     fitdir, sides[i]["parameter"], sides[i]["sign"]).exists(),
                 count=count, label=lambda i: _side_label(sides[i]))


def run(problem, fitdir, opts, progress=True, parameters=None, backend="threads",
        **backend_options):
    """Profiles of the estimated parameters (or those named), each side of
    each one piece of work on `backend` (see distribute); returns and
    writes FITDIR/profiles.json."""
    from . import distribute
    best = _records.read_json(f"{fitdir}/fit.json")
    obj = Objective(problem, threads=opts.get("threads"))
    x = np.array(best["x"], dtype=float)
    names = obj.names
    want = list(parameters or names)
    unknown = [p for p in want if p not in names]
    if unknown:
        from .errors import FitError
        raise FitError(f"profiles of {', '.join(unknown)}: not estimated (the estimated "
                       f"parameters: {', '.join(names)})")
    plan, se, corr = _plan(problem, fitdir, obj, best, want)
    sides = plan["sides"]
    mine = [i for i, s in enumerate(sides) if s["parameter"] in want]
    todo = [i for i in mine if not _records.profile_side_path(
        fitdir, sides[i]["parameter"], sides[i]["sign"]).exists()]
    stage = side_stage(problem, fitdir, opts, plan, objective=obj)
    distribute.run_stage(stage, problem, fitdir, todo, opts, backend, progress=progress,
                         **backend_options)
    if backend_options.get("wait") is False:
        return None   # submitted to Slurm: a run again, once the job has ended, sums up
    out = {"threshold": THRESHOLD, "cost": best["cost"], "parameters": {}}
    for pid in want:
        j = names.index(pid)
        p = obj.estimated[j]
        ends = {}
        for sign, bound in ((-1, obj.lower[j]), (1, obj.upper[j])):
            i = next(i for i in mine if sides[i]["parameter"] == pid and sides[i]["sign"] == sign)
            pts = run_side(problem, fitdir, i, opts, objective=obj)   # its records, read
            end, closed = _crossing(x[j], pts, bound)
            ends[sign] = (pts, end, closed)
        conv = (lambda v: 10.0 ** v) if p.scale == "log10" else (lambda v: v)
        pts = ends[-1][0][::-1] + [{"value_scaled": x[j], "chi2": 0.0}] + ends[1][0]
        out["parameters"][pid] = {
            "best": conv(x[j]), "scale": p.scale,
            "lower": conv(ends[-1][1]), "upper": conv(ends[1][1]),
            "lower_closed": ends[-1][2], "upper_closed": ends[1][2],
            "standard_error_scaled": float(se[j]),
            "values": [conv(q["value_scaled"]) for q in pts],
            "chi2": [q["chi2"] for q in pts]}
    out["correlation"] = {"parameters": names, "matrix": corr.tolist()}
    _records.write_json(f"{fitdir}/profiles.json", out)
    return out
