"""Local least squares from many starts, each recorded as it ends.

`fit(problem, fitdir, starts=..., seed=...)`: start 0 is the nominal values
of the parameters table, starts 1.. are quasi-random points of the bounds
box on the parameters' scales (scipy.stats.qmc: scrambled Sobol or Latin
hypercube, seeded); each is fitted by scipy's trust-region reflective least
squares (`least_squares(method="trf")`, bounds, the Jacobian of
`tavix.fit.jacobian`). A finished start is written to
FITDIR/starts/start-NNNNN.json at once; FITDIR/fit.json, written when every
start has its record, holds the best: `parameters` (parameterId -> fitted
value, unscaled), `cost` (half the sum of squared weighted residuals),
`starts` (one summary per start, best first) and more; a global search
recorded in FITDIR (global.json) takes the best when it is better. The same problem,
seed and options give the same starts and, the runs being independent of the
number of threads, the same answer.
"""

import hashlib
import pathlib
import shutil
import time
import warnings

import numpy as np

from .errors import FitError  # noqa: F401 (raised here, named by callers)
from . import jacobian as _jacobian
from . import records as _records
from . import tables as _tables
from .objective import Objective

DEFAULTS = {"starts": 10, "seed": 0, "sampling": "sobol", "max_nfev": 60, "jacobian": "exact"}
TOL = 1e-10   # ftol, xtol and gtol of least_squares


def options(problem, **given):
    o = dict(DEFAULTS)
    o.update(problem.fit)
    o.update({k: v for k, v in given.items() if v is not None})
    if o["sampling"] not in ("sobol", "lhs"):
        raise FitError(f"sampling = {o['sampling']!r}: must be sobol or lhs")
    if o["jacobian"] not in _jacobian.METHODS:
        raise FitError(f"jacobian = {o['jacobian']!r}: must be one of "
                       f"{', '.join(_jacobian.METHODS)}")
    if not int(o["starts"]) >= 1:
        raise FitError(f"starts = {o['starts']}: must be >= 1")
    return o


def problem_digest(problem):
    """SHA-256 of PROBLEM.toml, its tables and the base inputs."""
    h = hashlib.sha256()
    root = problem.path.resolve().parent
    import tomllib
    with open(problem.path, "rb") as f:
        doc = tomllib.load(f)
    files = [problem.path] + [root / doc[t] for t in _tables.TABLES]
    files += sorted(p for p in problem.base.iterdir() if p.is_file())
    for p in files:
        h.update(p.name.encode() + b"\0" + p.read_bytes() + b"\0")
    return h.hexdigest()


def start_points(objective, n, seed, sampling):
    """n starts on the parameters' scales: the nominal values, then qmc points."""
    from scipy.stats import qmc
    lo, hi = objective.lower, objective.upper
    pts = [np.clip(objective.nominal, lo, hi)]
    if n > 1:
        d = len(lo)
        eng = qmc.Sobol(d, scramble=True, seed=seed) if sampling == "sobol" \
            else qmc.LatinHypercube(d, seed=seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # Sobol balance warning for n not a power of 2
            u = eng.random(n - 1)
        pts += list(qmc.scale(u, lo, hi))
    return [np.asarray(p, dtype=float) for p in pts]


class _Counted:
    """fun and jac for least_squares; the residuals of the point the
    Jacobian is asked at are taken from the last evaluation there."""

    def __init__(self, objective):
        self.o = objective

    def fun(self, x):
        return self.o.residuals(x)

    def jac(self, x):
        return _jacobian.jacobian(self.o, x)


def local_fit(objective, x0, max_nfev=60):
    """One least_squares fit from x0: a JSON-ready dict."""
    from scipy.optimize import least_squares
    runs0, evals0, t0 = objective.runs_made, objective.evaluations, time.perf_counter()
    sens0 = objective.sensitivity_runs
    c = _Counted(objective)
    lo, hi = objective.lower, objective.upper
    x0 = np.clip(x0, lo, hi)
    res = least_squares(c.fun, x0, jac=c.jac, bounds=(lo, hi), method="trf", x_scale="jac",
                        ftol=TOL, xtol=TOL, gtol=TOL, max_nfev=max_nfev)
    return {
        "x0": list(map(float, x0)),
        "x": list(map(float, res.x)),
        "parameters": objective.values(res.x),
        "cost": float(res.cost),
        "status": int(res.status),
        "success": bool(res.status > 0),
        "message": res.message,
        "nfev": int(res.nfev),
        "njev": int(res.njev or 0),
        "evaluations": objective.evaluations - evals0,
        "runs": objective.runs_made - runs0,
        "sensitivity_runs": objective.sensitivity_runs - sens0,
        "seconds": time.perf_counter() - t0,
    }


def run_start(problem, fitdir, index, opts, objective=None):
    """Fits start `index` and writes its record (unless it has one)."""
    path = _records.start_path(fitdir, index)
    if path.exists():
        return _records.read_json(path)
    objective = objective or Objective(problem, threads=opts.get("threads"), jacobian=opts.get("jacobian"))
    # a Sobol start does not depend on how many starts there are (the design's
    # prefix); a Latin hypercube's does, and its count is part of FITDIR's stamp
    n = index + 1 if opts["sampling"] == "sobol" else int(opts["starts"])
    x0 = start_points(objective, n, opts["seed"], opts["sampling"])[index]
    rec = {"index": index}
    rec.update(local_fit(objective, x0, opts["max_nfev"]))
    _records.write_json(path, rec)
    return rec


def prepare(problem, fitdir, opts, force=False):
    """Creates FITDIR (or checks that it belongs to this problem and options)."""
    fitdir = pathlib.Path(fitdir)
    fitdir.mkdir(parents=True, exist_ok=True)
    stamp = {"problem": str(problem.path.resolve()), "digest": problem_digest(problem),
             "seed": opts["seed"], "sampling": opts["sampling"], "max_nfev": opts["max_nfev"]}
    if opts["sampling"] != "sobol":
        stamp["starts"] = int(opts["starts"])
    if opts.get("jacobian", "exact") != "exact":
        stamp["jacobian"] = opts["jacobian"]   # the starts' path differs with it
    p = fitdir / "problem.json"
    if p.exists() and not force:
        old = _records.read_json(p)
        diff = [k for k in set(stamp) | set(old)
                if k != "problem" and old.get(k) != stamp.get(k)]
        if diff:
            raise FitError(f"{fitdir} holds a fit of another problem or other options "
                           f"({', '.join(diff)} differ): choose another -o folder or "
                           f"pass --force to start it afresh")
    if force:
        # afresh: the starts and what was made from their best (searches, profiles)
        for q in (fitdir / "starts").glob("start-*.json") if (fitdir / "starts").is_dir() else []:
            q.unlink()
        for name in ("global", "profiles"):
            if (fitdir / name).is_dir():
                shutil.rmtree(fitdir / name)
        for name in ("global.json", "profiles.json", "fit.json"):
            (fitdir / name).unlink(missing_ok=True)
    _records.write_json(p, stamp)
    return fitdir


def summarise(problem, fitdir, opts, objective=None):
    """FITDIR/fit.json from the start records; returns it."""
    recs = _records.finished_starts(fitdir)
    n = int(opts["starts"])
    missing = [i for i in range(n) if i not in recs]
    if missing:
        raise FitError(f"{fitdir}: starts {missing[:5]} have no record yet")
    order = sorted(range(n), key=lambda i: (recs[i]["cost"], i))
    best = recs[order[0]]
    objective = objective or Objective(problem, threads=opts.get("threads"), jacobian=opts.get("jacobian"))
    pred, scales = objective.predictions(np.array(best["x"]))
    out = {
        "parameters": best["parameters"],
        "cost": best["cost"],
        "best_start": best["index"],
        "estimated": objective.names,
        "scales": {p.id: p.scale for p in objective.estimated},
        "x": best["x"],
        "starts": [dict({k: recs[i][k] for k in ("index", "cost", "status", "nfev", "njev",
                                                  "evaluations", "runs", "seconds", "x0", "x")},
                        sensitivity_runs=recs[i].get("sensitivity_runs", 0))
                   for i in order],
        "predictions": [{"observableId": m.observable, "simulationConditionId": m.condition,
                         "time": m.time, "measurement": m.value, "sigma": m.sigma,
                         "model": v} for m, v in zip(problem.measurements, pred)],
        "trace_scale_offset": scales,
        "options": {k: opts[k] for k in ("starts", "seed", "sampling", "max_nfev")},
    }
    # a global search recorded in this folder stays in the summary: a later
    # run (more starts, the profiles) must not drop the better fit it found
    g = pathlib.Path(fitdir) / "global.json"
    if g.exists():
        rec = _records.read_json(g)
        out["global"] = {k: rec.get(k) for k in ("algorithm", "max_evals", "searches",
                                                 "best_search", "cost_global", "cost",
                                                 "parameters", "seconds")}
        if rec["cost"] < out["cost"]:
            pred, scales = objective.predictions(np.array(rec["x"]))
            out.update({"parameters": rec["parameters"], "cost": rec["cost"], "x": rec["x"],
                        "best_start": "global", "trace_scale_offset": scales})
            for p, v in zip(out["predictions"], pred):
                p["model"] = v
    _records.write_json(pathlib.Path(fitdir) / "fit.json", out)
    return out


def dask_start(problem_path, fitdir, index, opts):
    """One start on a Dask worker (the worker imports this function)."""
    from . import tables
    rec = run_start(tables.load(problem_path), fitdir, index, opts)
    return index, rec["cost"]


def start_stage(problem, fitdir, opts):
    """The starts as pieces of work for distribute.run_stage."""
    from .distribute import Stage
    n = int(opts["starts"])
    obj = []   # the in-process objective, made at the first start run here

    def run_local(i, refresh):
        if not obj:
            obj.append(Objective(problem, threads=opts.get("threads")))
        rec = run_start(problem, fitdir, i, opts, objective=obj[0])
        return {"cost": f"{rec['cost']:.4g}"}

    def count():
        return sum(1 for i in range(n) if _records.start_path(fitdir, i).exists()), n

    return Stage(name="start", unit="start", desc="fit", run_local=run_local,
                 dask_task=dask_start, slurm_args=["--start", "$SLURM_ARRAY_TASK_ID"],
                 finished=lambda i: _records.start_path(fitdir, i).exists(), count=count,
                 label=lambda i: f"start {i}")


def fit(problem, fitdir, starts=None, seed=None, sampling=None, max_nfev=None, threads=None,
        backend="threads", progress=True, force=False, jacobian=None, **backend_options):
    """Multistart least squares; returns the dict written to FITDIR/fit.json."""
    if isinstance(problem, (str, pathlib.Path)):
        problem = _tables.load(problem)
    opts = options(problem, starts=starts, seed=seed, sampling=sampling, max_nfev=max_nfev,
                   threads=threads, jacobian=jacobian)
    fitdir = pathlib.Path(fitdir)
    fitdir.mkdir(parents=True, exist_ok=True)
    with _records.driver_lock(fitdir):
        fitdir = prepare(problem, fitdir, opts, force=force)
        n = int(opts["starts"])
        done = _records.finished_starts(fitdir)
        todo = [i for i in range(n) if i not in done]
        if todo:
            from . import distribute
            distribute.run_stage(start_stage(problem, fitdir, opts), problem, fitdir, todo,
                                 opts, backend, progress=progress, **backend_options)
        return summarise(problem, fitdir, opts)
