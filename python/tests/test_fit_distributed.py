"""One start per task on a real Dask cluster (a scheduler and two workers the
test starts as processes) and on a real single-node Slurm (array tasks): the
same records and fit as in-process."""

import json
import signal
import subprocess
import sys
import time

import pytest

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


# ---- profiles and global searches, one piece a task ---------------------

@pytest.fixture(scope="module")
def ref_dir(problem, tmp_path_factory):
    """An in-process fit with its profiles and three global searches."""
    pytest.importorskip("nlopt")
    from tavix.fit import global_search, profiles, tables
    d = tmp_path_factory.mktemp("ref-stages")
    optimise.fit(problem, d, progress=False, **ARGS)
    prob = tables.load(problem)
    opts = optimise.options(prob, **ARGS)
    global_search.run(prob, d, opts, "crs2", max_evals=GLOBAL_EVALS, searches=3,
                      progress=False)
    profiles.run(prob, d, opts, progress=False)
    return d


GLOBAL_EVALS = 40


def _fit_only(ref_dir, dst):
    """A copy of the reference folder without its profiles and searches."""
    import shutil
    shutil.copytree(ref_dir, dst, ignore=lambda d, names: [
        n for n in names if n in ("profiles", "profiles.json", "global", "global.json")])
    return dst


def _records_of(folder, pattern):
    return {p.relative_to(folder).as_posix(): json.loads(p.read_text())
            for p in sorted(folder.glob(pattern))}


def _same_profiles(a, b):
    assert json.loads((a / "profiles.json").read_text()) == \
        json.loads((b / "profiles.json").read_text())
    assert _records_of(a, "profiles/*/point-*.json") == _records_of(b, "profiles/*/point-*.json")


def _plant_a_failure(fitdir, pid, k):
    """A profile point's record that cannot be read (a folder in its place):
    the task of that side fails, the others go on."""
    from tavix.fit import records
    p = records.profile_point_path(fitdir, pid, k)
    p.mkdir(parents=True)
    return p


def test_profile_sides_on_dask_give_the_in_process_profiles_and_name_a_failed_one(
        problem, ref_dir, dask_cluster, tmp_path):
    from tavix.fit import profiles, tables
    prob = tables.load(problem)
    opts = optimise.options(prob, **ARGS)
    d = _fit_only(ref_dir, tmp_path / "fit")
    bad = _plant_a_failure(d, "P14", -1)
    with pytest.raises(optimise.FitError) as e:
        profiles.run(prob, d, opts, progress=False, backend="dask", client=dask_cluster)
    assert "1 of 4 profile tasks failed" in str(e.value)
    assert "P14 lower side: IsADirectoryError" in str(e.value)
    # the three other sides ended and were recorded
    ended = sorted(p.relative_to(d).as_posix() for p in d.glob("profiles/*/side-*.json"))
    assert ended == ["profiles/P14/side-upper.json", "profiles/P24/side-lower.json",
                     "profiles/P24/side-upper.json"]
    bad.rmdir()
    profiles.run(prob, d, opts, progress=False, backend="dask", client=dask_cluster)
    _same_profiles(ref_dir, d)


def test_global_searches_on_dask_give_the_in_process_search(problem, ref_dir, dask_cluster,
                                                            tmp_path):
    from tavix.fit import global_search, tables
    prob = tables.load(problem)
    opts = optimise.options(prob, **ARGS)
    d = _fit_only(ref_dir, tmp_path / "fit")
    out = global_search.run(prob, d, opts, "crs2", max_evals=GLOBAL_EVALS, searches=3,
                            progress=False, backend="dask", client=dask_cluster)
    strip = ("seconds",)

    def searches(folder):
        return {k: {f: v for f, v in r.items() if f not in strip}
                for k, r in _records_of(folder, "global/*/search-*.json").items()}

    assert searches(d) == searches(ref_dir) and len(searches(d)) == 3
    ref = json.loads((ref_dir / "fit.json").read_text())
    assert out["parameters"] == ref["parameters"] and out["cost"] == ref["cost"]
    assert out["global"]["best_search"] == ref["global"]["best_search"]


def _tavix_fit(problem, fitdir, env, *extra):
    args = [sys.executable, "-m", "tavix", "fit", str(problem), "-o", str(fitdir),
            "--starts", str(ARGS["starts"]), "--seed", str(ARGS["seed"]),
            "--backend", "slurm", "--sbatch=--cpus-per-task=1", *extra]
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=600)


def test_profiles_and_searches_on_slurm_arrays_from_the_command(problem, ref_dir, slurm,
                                                                tmp_path):
    d = _fit_only(ref_dir, tmp_path / "fit")
    bad = _plant_a_failure(d, "P24", 1)
    r = _tavix_fit(problem, d, slurm.env(), "--profiles")
    assert r.returncode == 1, r.stderr
    assert "without the records of 1 of 4 profile tasks: P24 upper side" in r.stderr
    log = d / "slurm" / "profile-3.out"
    assert "IsADirectoryError" in log.read_text()
    assert "profiles" in r.stderr and "point" in r.stderr   # the progress bar
    bad.rmdir()
    r = _tavix_fit(problem, d, slurm.env(), "--profiles", "--global", "crs2",
                   "--global-evals", str(GLOBAL_EVALS), "--global-searches", "3")
    assert r.returncode == 0, r.stderr
    # the searches ran first and left the best fit where it was: the profiles stand
    _same_profiles(ref_dir, d)
    assert _records_of(d, "global/*/search-*.json").keys() == \
        _records_of(ref_dir, "global/*/search-*.json").keys()
    assert json.loads((d / "fit.json").read_text())["parameters"] == \
        json.loads((ref_dir / "fit.json").read_text())["parameters"]
    assert sorted(p.name for p in (d / "slurm").glob("global-*.out")) == \
        ["global-0.out", "global-1.out", "global-2.out"]
