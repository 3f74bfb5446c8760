"""A global search over the bounds box with nlopt (controlled random search
CRS2 with local mutation, or ISRES), polished by the local least squares.

nlopt's searches ask for one point at a time, each next point chosen from
the answers so far: one search cannot be cut into parallel pieces without
changing the method. What spreads is the number of searches: `searches`
independent ones, search k seeded with seed + k (nlopt.srand, the calling
thread's generator, set just before the search) and started from the
nominal values, each polished by least squares and recorded as it ends in
FITDIR/global/<algorithm>-<max_evals>/search-NNN.json; each is one piece of
work on the fit's back-end (threads, Dask, Slurm: see distribute). The best
polished search (lowest cost, the lowest k among equals) is FITDIR/global.json;
when it is better than the best start, FITDIR/fit.json takes it as the best,
with `best_start` "global". Every search depends on its seed only, so a fixed
seed gives the same result on every back-end and any number of workers.
"""

import pathlib
import time

import numpy as np

from . import records as _records
from .errors import FitError
from .objective import Objective
from .optimise import local_fit, summarise

ALGORITHMS = {"crs2": "GN_CRS2_LM", "isres": "GN_ISRES"}


def search_path(fitdir, algorithm, max_evals, k):
    return pathlib.Path(fitdir) / "global" / f"{algorithm}-{int(max_evals)}" / \
        f"search-{k:03d}.json"


def run_search(problem, fitdir, k, opts, algorithm, max_evals, objective=None, on_eval=None):
    """Global search k, polished, and its record (unless it has one);
    on_eval(n, best cost) after each of its evaluations."""
    import nlopt
    path = search_path(fitdir, algorithm, max_evals, k)
    if path.exists():
        return _records.read_json(path)
    obj = objective or Objective(problem, threads=opts.get("threads"))
    t0 = time.perf_counter()
    d = len(obj.names)
    opt = nlopt.opt(getattr(nlopt, ALGORITHMS[algorithm]), d)
    nlopt.srand(int(opts["seed"]) + k)
    opt.set_lower_bounds(obj.lower)
    opt.set_upper_bounds(obj.upper)
    opt.set_maxeval(int(max_evals))
    seen = {"n": 0, "best": float("inf")}

    def cost(x, grad):
        c = obj.cost(np.asarray(x))
        seen["n"] += 1
        seen["best"] = min(seen["best"], c)
        if on_eval is not None:
            on_eval(seen["n"], seen["best"])
        return c

    opt.set_min_objective(cost)
    x0 = np.clip(obj.nominal, obj.lower, obj.upper)
    xg = opt.optimize(x0)
    polished = local_fit(obj, np.asarray(xg), opts["max_nfev"])
    rec = {"search": k, "seed": int(opts["seed"]) + k, "algorithm": algorithm,
           "max_evals": int(max_evals), "x_global": list(xg),
           "cost_global": float(opt.last_optimum_value()),
           "seconds": time.perf_counter() - t0}
    rec.update(polished)
    _records.write_json(path, rec)
    return rec


def dask_search(problem_path, fitdir, k, opts):
    """One global search on a Dask worker (the worker imports this function)."""
    from . import tables
    rec = run_search(tables.load(problem_path), fitdir, k, opts, opts["global_algorithm"],
                     opts["global_evals"])
    return k, rec["cost"]


def search_stage(problem, fitdir, opts, algorithm, max_evals, searches):
    from .distribute import Stage
    obj = []

    def run_local(k, refresh):
        if not obj:
            obj.append(Objective(problem, threads=opts.get("threads")))
        rec = run_search(problem, fitdir, k, opts, algorithm, max_evals, objective=obj[0],
                         on_eval=lambda n, c: refresh({"search": k, "evals": n,
                                                      "cost": f"{c:.4g}"}))
        return {"cost": f"{rec['cost']:.4g}"}

    def done(k):
        return search_path(fitdir, algorithm, max_evals, k).exists()

    return Stage(name="global", unit="search", desc=f"global {algorithm}", run_local=run_local,
                 dask_task=dask_search,
                 slurm_args=["--global", algorithm, "--global-evals", str(int(max_evals)),
                             "--global-task", "$SLURM_ARRAY_TASK_ID"],
                 finished=done, count=lambda: (sum(map(done, range(searches))), searches),
                 label=lambda k: f"global search {k}")


def run(problem, fitdir, opts, algorithm="crs2", max_evals=400, searches=1, backend="threads",
        progress=True, **backend_options):
    """The searches (those without a record) on `backend`, then the best of
    them into FITDIR/global.json and, when it beats the starts, fit.json."""
    from . import distribute
    if algorithm not in ALGORITHMS:
        raise FitError(f"global search {algorithm!r}: must be one of {', '.join(ALGORITHMS)}")
    if int(searches) < 1 or int(max_evals) < 1:
        raise FitError(f"global search: searches = {searches} and max_evals = {max_evals} "
                       f"must be >= 1")
    searches = int(searches)
    opts = dict(opts, global_algorithm=algorithm, global_evals=int(max_evals))
    todo = [k for k in range(searches)
            if not search_path(fitdir, algorithm, max_evals, k).exists()]
    if todo:
        distribute.run_stage(search_stage(problem, fitdir, opts, algorithm, max_evals, searches),
                             problem, fitdir, todo, opts, backend, progress=progress,
                             **backend_options)
        if backend_options.get("wait") is False:
            return None   # submitted to Slurm: a run again, once the job has ended, sums up
    recs = [_records.read_json(search_path(fitdir, algorithm, max_evals, k))
            for k in range(searches)]
    best = min(recs, key=lambda r: (r["cost"], r["search"]))
    rec = dict(best, searches=searches, best_search=best["search"],
               seconds=sum(r["seconds"] for r in recs),
               costs=[r["cost"] for r in recs])
    _records.write_json(pathlib.Path(fitdir) / "global.json", rec)
    return summarise(problem, fitdir, opts)
