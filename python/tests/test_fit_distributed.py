"""One start per task on a real Dask cluster (a scheduler and two workers the
test starts as processes) and on a real single-node Slurm (array tasks): the
same records and fit as in-process."""

import json
import signal
import subprocess
import sys
import time

import pytest

import slurm_single_node
from fit_helpers import write_problem

pytest.importorskip("scipy")
from tavix.fit import optimise  # noqa: E402

START_TIMEOUT = 60.0
ARGS = {"starts": 4, "seed": 11}


@pytest.fixture(scope="module")
def problem(tmp_path_factory):
    return write_problem(tmp_path_factory.mktemp("problem"))


@pytest.fixture(scope="module")
def reference(problem, tmp_path_factory):
    return optimise.fit(problem, tmp_path_factory.mktemp("ref"), progress=False, **ARGS)


def _same(a, b):
    assert a["parameters"] == b["parameters"] and a["cost"] == b["cost"]
    assert [(s["index"], s["x0"], s["x"]) for s in a["starts"]] == \
        [(s["index"], s["x0"], s["x"]) for s in b["starts"]]


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    pytest.importorskip("distributed")
    d = tmp_path_factory.mktemp("dask")
    sched_file = d / "scheduler.json"
    py = sys.executable
    procs = [subprocess.Popen([py, "-m", "distributed.cli.dask_scheduler", "--scheduler-file",
                               str(sched_file), "--port", "0", "--no-dashboard",
                               "--host", "127.0.0.1"],
                              stdout=subprocess.DEVNULL, stderr=open(d / "scheduler.log", "w"))]
    try:
        end = time.monotonic() + START_TIMEOUT
        while not sched_file.exists():
            assert procs[0].poll() is None, (d / "scheduler.log").read_text()
            assert time.monotonic() < end, "the scheduler wrote no scheduler file"
            time.sleep(0.05)
        for i in range(2):
            procs.append(subprocess.Popen(
                [py, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(sched_file),
                 "--nworkers", "1", "--nthreads", "1", "--no-dashboard",
                 "--local-directory", str(d / f"w{i}")],
                stdout=subprocess.DEVNULL, stderr=open(d / f"worker{i}.log", "w")))
        from distributed import Client
        client = Client(scheduler_file=str(sched_file), timeout=START_TIMEOUT)
        client.wait_for_workers(2, timeout=START_TIMEOUT)
        yield client
        client.close()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def test_dask_workers_fit_one_start_each_to_the_in_process_answer(problem, reference,
                                                                 dask_cluster, tmp_path):
    out = optimise.fit(problem, tmp_path / "fit", backend="dask", client=dask_cluster,
                       progress=False, **ARGS)
    _same(reference, out)
    assert len(list((tmp_path / "fit" / "starts").glob("start-*.json"))) == ARGS["starts"]


def test_dask_resumes_a_fit_begun_in_process(problem, reference, dask_cluster, tmp_path):
    from tavix.fit import records
    fitdir = tmp_path / "fit"
    optimise.fit(problem, fitdir, starts=2, seed=ARGS["seed"], progress=False)
    first = records.start_path(fitdir, 0).read_bytes()
    out = optimise.fit(problem, fitdir, backend="dask", client=dask_cluster, progress=False,
                       **ARGS)
    assert records.start_path(fitdir, 0).read_bytes() == first
    _same(reference, out)


@pytest.fixture(scope="module")
def slurm():
    why = slurm_single_node.available()
    if why:
        pytest.skip(f"no single-node Slurm here: {why}")
    with slurm_single_node.SingleNodeSlurm(cpus=2) as cluster:
        yield cluster


def test_slurm_array_tasks_fit_one_start_each(problem, reference, slurm, tmp_path):
    fitdir = tmp_path / "fit"
    out = optimise.fit(problem, fitdir, backend="slurm", env=slurm.env(), progress=False,
                       sbatch=["--cpus-per-task=1"], **ARGS)
    _same(reference, out)
    sub = json.loads((fitdir / "slurm" / "latest.json").read_text())
    assert sub["starts"] == list(range(ARGS["starts"]))
    logs = sorted(p.name for p in (fitdir / "slurm").glob("start-*.out"))
    assert logs == [f"start-{i}.out" for i in range(ARGS["starts"])]


def test_posterior_walkers_on_dask_give_the_in_process_chain(problem, reference,
                                                            dask_cluster, tmp_path):
    import shutil
    import numpy as np
    from tavix.fit import distribute, posterior, tables
    prob = tables.load(problem)
    opts = optimise.options(prob, **ARGS)
    fitdir = tmp_path / "ref"
    optimise.fit(problem, fitdir, progress=False, **ARGS)
    other = tmp_path / "dask"
    other.mkdir()
    shutil.copyfile(fitdir / "fit.json", other / "fit.json")
    a = posterior.run(prob, fitdir, opts, steps=4, walkers=6, progress=False)
    pop = distribute.DaskPopulation(dask_cluster, prob)
    b = posterior.run(prob, other, opts, steps=4, walkers=6, progress=False, population=pop)
    assert np.array_equal(a["chain"], b["chain"])
    assert pop.runs_made > 0
