"""Where the starts of a fit run: one start per task.

threads  this process: the starts one after another, each objective
         evaluation spread over the in-process core's threads
dask     a Dask distributed cluster (`address` of its scheduler): one task
         per start, each worker fitting its start and writing its record
slurm    one `sbatch --array` job, one array task per start, each running
         `python3 -m tavix fit PROBLEM -o FITDIR --start I`; waits for the
         job to leave the queue (`--no-wait`-like use: wait=False)

Every back-end writes the same records (FITDIR/starts/), so they can be
mixed, and a fit broken off on one is finished on another.

A population (the walkers of one posterior step) goes to a Dask cluster in
chunks, one per worker: `DaskPopulation(client, problem).residuals_many`.
"""

import os
import pathlib
import shlex
import sys
import time

from . import records as _records

BACKENDS = ("threads", "dask", "slurm")
POLL_SECONDS = 2.0   # squeue polling while the array job is queued or running
DASK_CONNECT_SECONDS = 30


def _bar(total, done, quiet):
    if quiet:
        return None
    from tqdm import tqdm
    return tqdm(total=total, initial=done, unit="start", desc="fit", dynamic_ncols=True)


def _dask_residuals(problem_path, threads, thetas):
    from . import tables
    from .objective import Objective
    obj = Objective(tables.load(problem_path), threads=threads)
    return obj.residuals_many(thetas), obj.runs_made


class DaskPopulation:
    """residuals_many over a Dask cluster: the points in one chunk per worker,
    each chunk's runs on that worker's threads; the rows come back in order."""

    def __init__(self, client, problem, threads=None):
        self.client = client
        self.path = str(problem.path.resolve())
        self.threads = threads
        self.runs_made = 0

    def residuals_many(self, thetas):
        import numpy as np
        thetas = [np.asarray(t, dtype=float) for t in thetas]
        workers = max(1, len(self.client.scheduler_info()["workers"]))
        size = -(-len(thetas) // workers)
        chunks = [thetas[i:i + size] for i in range(0, len(thetas), size)]
        futs = [self.client.submit(_dask_residuals, self.path, self.threads, c, pure=False)
                for c in chunks]
        parts = self.client.gather(futs)
        self.runs_made += sum(p[1] for p in parts)
        return np.concatenate([p[0] for p in parts])


def run_starts(problem, fitdir, todo, opts, run_start, dask_task, backend="threads",
               progress=True, done=0, total=None, address=None, client=None, env=None,
               sbatch=(), wait=True):
    """Runs the starts `todo`: run_start(problem, fitdir, i, opts, objective=)
    in this process (threads), dask_task(problem_path, fitdir, i, opts) on the
    Dask workers (a top-level function the workers import), or one Slurm
    array task a start. The optimiser hands both in, so this module needs
    nothing of it."""
    if backend not in BACKENDS:
        raise ValueError(f"backend = {backend!r}: must be one of {', '.join(BACKENDS)}")
    total = total if total is not None else len(todo)
    bar = _bar(total, done, not progress)
    try:
        if backend == "threads":
            from .objective import Objective
            obj = Objective(problem, threads=opts.get("threads"))
            for i in todo:
                rec = run_start(problem, fitdir, i, opts, objective=obj)
                if bar is not None:
                    bar.update(1)
                    bar.set_postfix(cost=f"{rec['cost']:.4g}")
        elif backend == "dask":
            from distributed import Client, as_completed
            own = client is None
            try:
                client = client or Client(address, timeout=DASK_CONNECT_SECONDS)
            except OSError as e:
                from .errors import FitError
                raise FitError(f"no Dask scheduler at {address}: {e}") from None
            try:
                futs = [client.submit(dask_task, str(problem.path.resolve()),
                                      str(pathlib.Path(fitdir).resolve()), i, dict(opts),
                                      key=f"tavix-fit-start-{i}", pure=False) for i in todo]
                for f in as_completed(futs):
                    f.result()
                    if bar is not None:
                        bar.update(1)
            finally:
                if own:
                    client.close()
        else:
            job = submit_slurm(problem, fitdir, todo, opts, env=env, extra=sbatch)
            if wait:
                wait_slurm(job, fitdir, todo, env=env, bar=bar)
    finally:
        if bar is not None:
            bar.close()


def submit_slurm(problem, fitdir, todo, opts, env=None, extra=()):
    from ..sweep import backends as _sweep
    _sweep._check_slurm()
    fitdir = pathlib.Path(fitdir).resolve()
    folder = fitdir / "slurm"
    folder.mkdir(parents=True, exist_ok=True)
    pkg = str(pathlib.Path(__file__).resolve().parents[2])
    args = [sys.executable, "-m", "tavix", "fit", str(problem.path.resolve()), "-o",
            str(fitdir), "--start", "$SLURM_ARRAY_TASK_ID", "-q",
            "--seed", str(opts["seed"]), "--sampling", opts["sampling"],
            "--max-nfev", str(opts["max_nfev"]), "--starts", str(opts["starts"])]
    if opts.get("threads"):
        args += ["--threads", str(opts["threads"])]
    cmd = " ".join(a if a.startswith("$") else shlex.quote(a) for a in args)
    path = os.environ.get("PYTHONPATH", "")
    script = folder / "start.sh"
    script.write_text("#!/bin/sh\n"
                      f"export PYTHONPATH={shlex.quote(pkg + (':' + path if path else ''))}\n"
                      f"exec {cmd}\n")
    script.chmod(0o755)
    array = ",".join(str(i) for i in todo)
    job = _sweep._sbatch(["--parsable", "--export=ALL", f"--chdir={folder}",
                          "--job-name=tavix-fit", f"--array={array}",
                          "--ntasks=1", f"--output={folder}/start-%a.out", *extra,
                          str(script)], env or os.environ.copy(), str(folder))
    _records.write_json(folder / "latest.json", {"job": job, "starts": list(todo)})
    return job


def wait_slurm(job, fitdir, todo, env=None, bar=None):
    """Waits until the array job has left the queue; counts records as they come."""
    from ..sweep import backends as _sweep
    seen = 0
    while True:
        states = _sweep.squeue_states([job]) if env is None else _squeue(job, env)
        have = sum(1 for i in todo if _records.start_path(fitdir, i).exists())
        if bar is not None and have > seen:
            bar.update(have - seen)
        seen = have
        if not states:
            break
        time.sleep(POLL_SECONDS)
    missing = [i for i in todo if not _records.start_path(fitdir, i).exists()]
    if missing:
        from .errors import FitError
        raise FitError(f"Slurm job {job} ended without the records of starts {missing} "
                           f"(see {pathlib.Path(fitdir) / 'slurm'}/start-*.out)")


def _squeue(job, env):
    import subprocess
    p = subprocess.run(["squeue", "-h", "-j", str(job), "-o", "%T"], capture_output=True,
                       text=True, env=env)
    return [s for s in p.stdout.split() if s] if p.returncode == 0 else []
