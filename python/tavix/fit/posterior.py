"""A Bayesian posterior sample with emcee's affine-invariant ensemble sampler,
seeded at the best fit.

log p(theta | data) = -cost(theta) (priors of the parameters table
included as residuals) within the bounds, -inf outside: flat priors on the
parameters' scales otherwise. The walkers start in a small ball around the
best fit (SPREAD of each curvature standard error); every step's walkers go
to the model together (emcee's vectorize: one simulate_many call).

The chain is written in pieces of CHUNK steps, FITDIR/posterior/chunk-NNNN.npz,
each with the sampler's random state at its end, so a killed sample resumes
from its last piece and, with a fixed seed, gives the same chain. The pieces
belong to the best fit named in FITDIR/posterior/start.json: when fit.json
holds another best fit since (more starts, a global search), they are dropped
and the sample starts again from the new best.
FITDIR/posterior.npz holds the whole chain when it is complete.
"""

import pathlib
import pickle
import shutil

import numpy as np

from . import records as _records
from .objective import Objective
from .profiles import standard_errors

CHUNK = 20
SPREAD = 0.1


def _save(path, **arrays):
    path = pathlib.Path(path)
    tmp = path.with_name("." + path.name + ".tmp.npz")
    np.savez(tmp, **arrays)
    tmp.replace(path)


def run(problem, fitdir, opts, steps=200, walkers=None, progress=True, population=None):
    """Samples (or resumes) the posterior; returns chain, log_prob, names.

    population: where the walkers of each step are evaluated (an object with
    residuals_many, e.g. distribute.DaskPopulation); default in-process."""
    import emcee
    best = _records.read_json(f"{fitdir}/fit.json")
    obj = Objective(problem, threads=opts.get("threads"))
    x = np.array(best["x"], dtype=float)
    d = len(x)
    nw = walkers or max(2 * d + 2, 8)
    lo, hi = obj.lower, obj.upper

    def log_prob(thetas):
        thetas = np.atleast_2d(thetas)
        out = np.full(len(thetas), -np.inf)
        inside = [i for i, t in enumerate(thetas) if np.all(t >= lo) and np.all(t <= hi)]
        if inside:
            R = (population or obj).residuals_many([thetas[i] for i in inside])
            out[inside] = -0.5 * np.sum(R * R, axis=1)
        return out

    folder = pathlib.Path(fitdir) / "posterior"
    start = folder / "start.json"
    seeded = {"x": list(best["x"]), "cost": best["cost"]}
    if folder.exists() and (not start.exists() or
                            {k: _records.read_json(start).get(k) for k in seeded} != seeded):
        shutil.rmtree(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if not start.exists():
        _records.write_json(start, seeded)
    chunks = sorted(folder.glob("chunk-*.npz"))
    sampler = emcee.EnsembleSampler(nw, d, log_prob, vectorize=True)
    if chunks:
        last = np.load(chunks[-1], allow_pickle=False)
        state = emcee.State(last["coords"], log_prob=last["last_log_prob"],
                            random_state=pickle.loads(last["random_state"].tobytes()))
    else:
        rng = np.random.default_rng(int(opts["seed"]))
        se, _, _ = standard_errors(obj, x)
        se = np.where(np.isfinite(se) & (se > 0), se, 1e-3)
        p0 = x + SPREAD * se * rng.standard_normal((nw, d))
        p0 = np.clip(p0, lo, hi)
        sampler.random_state = np.random.RandomState(int(opts["seed"])).get_state()
        state = emcee.State(p0, random_state=sampler.random_state)
    done = sum(int(np.load(c)["chain"].shape[0]) for c in chunks)
    bar = None
    if progress:
        from tqdm import tqdm
        bar = tqdm(total=steps, initial=min(done, steps), unit="step", desc="posterior",
                   dynamic_ncols=True)
    try:
        while done < steps:
            n = min(CHUNK, steps - done)
            sampler.reset()
            state = sampler.run_mcmc(state, n, progress=False)
            k = len(list(folder.glob("chunk-*.npz")))
            _save(folder / f"chunk-{k:04d}.npz", chain=sampler.get_chain(),
                  log_prob=sampler.get_log_prob(), coords=state.coords,
                  last_log_prob=state.log_prob,
                  random_state=np.frombuffer(pickle.dumps(state.random_state), dtype=np.uint8))
            done += n
            if bar is not None:
                bar.update(n)
    finally:
        if bar is not None:
            bar.close()
    parts = [np.load(c) for c in sorted(folder.glob("chunk-*.npz"))]
    chain = np.concatenate([p["chain"] for p in parts])[:steps]
    lp = np.concatenate([p["log_prob"] for p in parts])[:steps]
    _save(pathlib.Path(fitdir) / "posterior.npz", chain=chain, log_prob=lp,
          names=np.array(obj.names), scales=np.array([p.scale for p in obj.estimated]))
    return {"chain": chain, "log_prob": lp, "names": obj.names}
