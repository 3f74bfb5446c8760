"""Where the pieces of a fit run: the starts, the sides of the profiles and
the global searches, one piece per task.

threads  this process: the pieces one after another, each objective
         evaluation spread over the in-process core's threads
dask     a Dask distributed cluster (`address` of its scheduler, or a
         `client`): one task per piece, each worker running its piece and
         writing its record
slurm    one `sbatch --array` job, one array task per piece, each running
         `python3 -m tavix fit PROBLEM -o FITDIR` with the option that picks
         its piece (--start I, --profile-task I, --global-task I); waits
         until the job has left the queue (wait=False: returns once it is
         submitted)

Every back-end writes the same records into FITDIR, so they can be mixed,
and a fit broken off on one is finished on another. A piece that fails does
not stop the others: their records are kept, and once all have ended the
failed ones are named in one FitError (the command then exits 1); a run
again retries only them.

A stage hands its pieces in as a `Stage`: how to run one here, the top-level
function a Dask worker imports, the `tavix fit` options of one Slurm array
task, and how to count what its records say is done (the progress bar). So
this module needs nothing of the optimiser, the profiles or the search.

A population (the walkers of one posterior step) goes to a Dask cluster in
chunks, one per worker: `DaskPopulation(client, problem).residuals_many`.
"""

import dataclasses
import os
import pathlib
import shlex
import sys
import time
from typing import Callable

from . import records as _records
from .errors import FitError

BACKENDS = ("threads", "dask", "slurm")
POLL_SECONDS = 2.0   # how often the records are counted while tasks run elsewhere
DASK_CONNECT_SECONDS = 30


@dataclasses.dataclass
class Stage:
    """The pieces of one stage of a fit, as the spreading sees them.

    name        "start", "profile", "global": the Slurm script, log and
                job names (FITDIR/slurm/<name>.sh, <name>-<task>.out)
    unit, desc  the progress bar's unit and label
    run_local   run_local(i, refresh) runs piece i here and writes its
                record, calling refresh(postfix) as it goes if it likes;
                returns the bar's postfix (a dict) or None
    dask_task   dask_task(problem_path, fitdir, i, opts): piece i on a Dask
                worker (a top-level function the workers import)
    slurm_args  the `tavix fit` options that pick piece $SLURM_ARRAY_TASK_ID
    finished    finished(i): piece i has its final record
    count       count() -> (done, total) from the records, in the bar's units
    label       label(i): the piece as a message names it ("start 3")
    """
    name: str
    unit: str
    desc: str
    run_local: Callable
    dask_task: Callable
    slurm_args: list
    finished: Callable
    count: Callable
    label: Callable = str


class _Bar:
    """A tqdm bar set from the records' count (done, total) whenever asked."""

    def __init__(self, stage, quiet):
        self.stage = stage
        self.bar = None
        if not quiet:
            from tqdm import tqdm
            done, total = stage.count()
            self.bar = tqdm(total=total, initial=done, unit=stage.unit, desc=stage.desc,
                            dynamic_ncols=True)

    def refresh(self, postfix=None):
        if self.bar is None:
            return
        done, total = self.stage.count()
        self.bar.total = total
        self.bar.n = done
        if postfix:
            self.bar.set_postfix(postfix, refresh=False)
        self.bar.refresh()

    def close(self):
        if self.bar is not None:
            self.bar.close()


def slurm_options(opts):
    """The `tavix fit` options every Slurm array task repeats: a task checks
    them against FITDIR's stamp as the fit that submitted it did."""
    args = ["--seed", str(opts["seed"]), "--sampling", opts["sampling"],
            "--max-nfev", str(opts["max_nfev"]), "--starts", str(opts["starts"])]
    if opts.get("threads"):
        args += ["--threads", str(opts["threads"])]
    if opts.get("jacobian"):
        args += ["--jacobian", opts["jacobian"]]
    return args


def run_stage(stage, problem, fitdir, todo, opts, backend="threads", progress=True,
              address=None, client=None, env=None, sbatch=(), wait=True):
    """Runs the pieces `todo` of `stage` where `backend` says."""
    if backend not in BACKENDS:
        raise ValueError(f"backend = {backend!r}: must be one of {', '.join(BACKENDS)}")
    bar = _Bar(stage, not progress)
    try:
        if backend == "threads":
            for i in todo:
                bar.refresh(stage.run_local(i, bar.refresh))
        elif backend == "dask":
            _run_dask(stage, problem, fitdir, todo, opts, bar, address, client)
        else:
            job = submit_slurm(stage, problem, fitdir, todo, opts, env=env, extra=sbatch)
            if wait:
                wait_slurm(stage, job, fitdir, todo, env=env, bar=bar)
        bar.refresh()
    finally:
        bar.close()


def _run_dask(stage, problem, fitdir, todo, opts, bar, address, client):
    from distributed import Client, wait
    own = client is None
    try:
        client = client or Client(address, timeout=DASK_CONNECT_SECONDS)
    except OSError as e:
        raise FitError(f"no Dask scheduler at {address}: {e}") from None
    try:
        fitdir = str(pathlib.Path(fitdir).resolve())
        futs = {client.submit(stage.dask_task, str(problem.path.resolve()), fitdir, i,
                              dict(opts), key=f"tavix-fit-{stage.name}-{i}-{time.time_ns()}",
                              pure=False): i for i in todo}
        pending = set(futs)
        why = {}
        while pending:
            try:
                done = wait(pending, timeout=POLL_SECONDS, return_when="FIRST_COMPLETED").done
            except TimeoutError:   # nothing ended yet: the records may still have grown
                done = set()
            for f in done:
                pending.discard(f)
                if f.status == "error":
                    e = f.exception()
                    why[futs[f]] = f"{type(e).__name__}: {e}"
                else:
                    why[futs[f]] = f"the task ended {f.status} without its record"
            bar.refresh()
        # a piece failed when it has no record: an error, a lost worker, a cancel
        failed = [(i, why.get(i, "no record")) for i in todo if not stage.finished(i)]
        if failed:
            raise FitError(f"{len(failed)} of {len(todo)} {stage.name} tasks failed on the "
                           f"Dask workers (the others' records are kept; run the fit again to "
                           f"retry): " + "; ".join(f"{stage.label(i)}: {why}"
                                                   for i, why in failed))
    finally:
        if own:
            client.close()


def submit_slurm(stage, problem, fitdir, todo, opts, env=None, extra=()):
    """One array job, one task per piece of `todo`; returns its job id."""
    from ..sweep import backends as _sweep
    _sweep._check_slurm()
    fitdir = pathlib.Path(fitdir).resolve()
    folder = fitdir / "slurm"
    folder.mkdir(parents=True, exist_ok=True)
    pkg = str(pathlib.Path(__file__).resolve().parents[2])
    args = [sys.executable, "-m", "tavix", "fit", str(problem.path.resolve()), "-o",
            str(fitdir), "-q", *slurm_options(opts), *stage.slurm_args]
    cmd = " ".join(a if a.startswith("$") else shlex.quote(a) for a in args)
    path = os.environ.get("PYTHONPATH", "")
    script = folder / f"{stage.name}.sh"
    script.write_text("#!/bin/sh\n"
                      f"export PYTHONPATH={shlex.quote(pkg + (':' + path if path else ''))}\n"
                      f"exec {cmd}\n")
    script.chmod(0o755)
    array = ",".join(str(i) for i in todo)
    job = _sweep._sbatch(["--parsable", "--export=ALL", f"--chdir={folder}",
                          f"--job-name=tavix-fit-{stage.name}", f"--array={array}",
                          "--ntasks=1", f"--output={folder}/{stage.name}-%a.out", *extra,
                          str(script)], env or os.environ.copy(), str(folder))
    sub = {"job": job, "stage": stage.name, "tasks": list(todo)}
    if stage.name == "start":
        sub["starts"] = list(todo)
    _records.write_json(folder / "latest.json", sub)
    return job


def wait_slurm(stage, job, fitdir, todo, env=None, bar=None):
    """Waits until the array job has left the queue, the bar following the
    records as they come; a piece without its record failed."""
    from ..sweep import backends as _sweep
    while True:
        states = _sweep.squeue_states([job]) if env is None else _squeue(job, env)
        if bar is not None:
            bar.refresh()
        if not states:
            break
        time.sleep(POLL_SECONDS)
    missing = [i for i in todo if not stage.finished(i)]
    if missing:
        folder = pathlib.Path(fitdir) / "slurm"
        raise FitError(f"Slurm job {job} ended without the records of "
                       f"{len(missing)} of {len(todo)} {stage.name} tasks: "
                       + ", ".join(stage.label(i) for i in missing)
                       + f" (their logs: {folder}/{stage.name}-"
                       + ("{" + ",".join(str(i) for i in missing) + "}" if len(missing) > 1
                          else str(missing[0])) + ".out)")


def _squeue(job, env):
    import subprocess
    p = subprocess.run(["squeue", "-h", "-j", str(job), "-o", "%T"], capture_output=True,
                       text=True, env=env)
    return [s for s in p.stdout.split() if s] if p.returncode == 0 else []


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
