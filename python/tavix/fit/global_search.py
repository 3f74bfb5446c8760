"""A global search over the bounds box with nlopt (controlled random search
CRS2 with local mutation, or ISRES), polished by the local least squares.

The search minimises the cost on the parameters' scales within the bounds,
seeded (nlopt.srand) so that a fixed seed gives the same search. Its result
is recorded in FITDIR/global.json; when it is better than the best start,
FITDIR/fit.json takes it as the best, with `best_start` "global".
"""

import time

import numpy as np

from . import records as _records
from .objective import Objective
from .optimise import local_fit, summarise

ALGORITHMS = {"crs2": "GN_CRS2_LM", "isres": "GN_ISRES"}


def run(problem, fitdir, opts, algorithm="crs2", max_evals=400):
    import nlopt
    path = f"{fitdir}/global.json"
    try:
        rec = _records.read_json(path)
    except FileNotFoundError:
        rec = None
    obj = Objective(problem, threads=opts.get("threads"))
    if rec is None or rec.get("algorithm") != algorithm or rec.get("max_evals") != max_evals:
        t0 = time.perf_counter()
        d = len(obj.names)
        opt = nlopt.opt(getattr(nlopt, ALGORITHMS[algorithm]), d)
        nlopt.srand(int(opts["seed"]))
        opt.set_lower_bounds(obj.lower)
        opt.set_upper_bounds(obj.upper)
        opt.set_maxeval(int(max_evals))
        opt.set_min_objective(lambda x, grad: obj.cost(np.asarray(x)))
        x0 = np.clip(obj.nominal, obj.lower, obj.upper)
        xg = opt.optimize(x0)
        polished = local_fit(obj, np.asarray(xg), opts["max_nfev"])
        rec = {"algorithm": algorithm, "max_evals": max_evals, "x_global": list(xg),
               "cost_global": float(opt.last_optimum_value()),
               "seconds": time.perf_counter() - t0}
        rec.update(polished)
        _records.write_json(path, rec)
    out = summarise(problem, fitdir, opts, objective=obj)
    out["global"] = {k: rec[k] for k in ("algorithm", "max_evals", "cost_global", "cost",
                                         "parameters", "seconds")}
    if rec["cost"] < out["cost"]:
        pred, scales = obj.predictions(np.array(rec["x"]))
        out.update({"parameters": rec["parameters"], "cost": rec["cost"], "x": rec["x"],
                    "best_start": "global", "trace_scale_offset": scales})
        for p, v in zip(out["predictions"], pred):
            p["model"] = v
    _records.write_json(f"{fitdir}/fit.json", out)
    return out
