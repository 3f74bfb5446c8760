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

Every point is written to FITDIR/profiles/<parameterId>/point-+NNN.json as
it ends; a run again continues each side from its last recorded point.
FITDIR/profiles.json holds the intervals.
"""

import math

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


def _side(obj, fitdir, best, j, pid, sign, step0, opts, bar):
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
        if bar is not None:
            bar.update(1)
        points.append(rec)
        prev_chi = points[-2]["chi2"] if len(points) > 1 else 0.0
        value, free = rec["value_scaled"], np.array(rec["x_free"])
        step = rec.get("step", step)
        if rec["chi2"] > THRESHOLD or value in (lo, hi):
            break
        if rec["chi2"] - prev_chi < 0.1 * THRESHOLD:
            step *= GROWTH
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


def run(problem, fitdir, opts, progress=True, parameters=None):
    """Profiles of the estimated parameters (or those named); returns and
    writes FITDIR/profiles.json."""
    best = _records.read_json(f"{fitdir}/fit.json")
    obj = Objective(problem, threads=opts.get("threads"))
    x = np.array(best["x"], dtype=float)
    se, corr, _ = standard_errors(obj, x)
    names = obj.names
    want = parameters or names
    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=len(want) * 2 * MAX_POINTS, unit="point", desc="profiles",
                   dynamic_ncols=True)
    out = {"threshold": THRESHOLD, "cost": best["cost"], "parameters": {}}
    try:
        for pid in want:
            j = names.index(pid)
            p = obj.estimated[j]
            span = obj.upper[j] - obj.lower[j]
            step = min(max(0.5 * se[j], MIN_STEP), 0.1 * span) if math.isfinite(se[j]) \
                else 0.05 * span
            sides = {}
            for sign, bound in ((-1, obj.lower[j]), (1, obj.upper[j])):
                pts = _side(obj, fitdir, best, j, pid, sign, step, opts, bar)
                end, closed = _crossing(x[j], pts, bound)
                sides[sign] = (pts, end, closed)
            conv = (lambda v: 10.0 ** v) if p.scale == "log10" else (lambda v: v)
            pts = sides[-1][0][::-1] + [{"value_scaled": x[j], "chi2": 0.0}] + sides[1][0]
            out["parameters"][pid] = {
                "best": conv(x[j]), "scale": p.scale,
                "lower": conv(sides[-1][1]), "upper": conv(sides[1][1]),
                "lower_closed": sides[-1][2], "upper_closed": sides[1][2],
                "standard_error_scaled": float(se[j]),
                "values": [conv(q["value_scaled"]) for q in pts],
                "chi2": [q["chi2"] for q in pts]}
    finally:
        if bar is not None:
            bar.close()
    out["correlation"] = {"parameters": names, "matrix": corr.tolist()}
    _records.write_json(f"{fitdir}/profiles.json", out)
    return out
