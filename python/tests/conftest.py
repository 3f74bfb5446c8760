"""Shared fixtures: the program binary, the shared scenarios, finished runs."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# the scenarios and reference trajectories carried in the repository
SHARED = ROOT / "tests" / "data"
EXAMPLE = ROOT / "examples" / "ld1212_10d"
INPUT_NAMES = ["Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt",
               "Vern.txt", "Time.txt", "Data.txt", "clock.ops", "clock.pmpt",
               "clock.stpt"]


def _find_binary():
    env = os.environ.get("TAVIX_BINARY")
    if env:
        return pathlib.Path(env)
    for build in ("build-test", "build"):
        p = ROOT / build / "app" / "tavix_05b"
        if p.is_file():
            return p
    return None


@pytest.fixture(scope="session")
def tavix_binary():
    p = _find_binary()
    if p is None or not p.is_file():
        pytest.fail("tavix_05b not built: set TAVIX_BINARY or build into build-test/")
    return p


@pytest.fixture(scope="session")
def shared_dir():
    return SHARED


def copy_inputs(src, dst):
    """Copies the input files of a scenario folder into dst; returns its tmax text."""
    src = pathlib.Path(src)
    dst = pathlib.Path(dst)
    dst.mkdir(parents=True, exist_ok=True)
    for name in INPUT_NAMES:
        if (src / name).is_file():
            shutil.copyfile(src / name, dst / name)
    return (src / "tmax").read_text().strip() if (src / "tmax").is_file() else "240"


@pytest.fixture
def run_program(tavix_binary):
    """run_program(src_dir, dst_dir, tmax=None, settings=None) -> dst_dir: a finished run."""

    def run(src, dst, tmax=None, settings=None):
        t = copy_inputs(src, dst)
        if settings:
            lines = (pathlib.Path(dst) / "Settings.txt").read_text().splitlines()
            keys = set(settings)
            lines = [l for l in lines if l.split("=", 1)[0] not in keys]
            lines += [f"{k}={v}" for k, v in settings.items()]
            (pathlib.Path(dst) / "Settings.txt").write_text("\n".join(lines) + "\n")
        subprocess.run([str(tavix_binary), "clock", str(tmax if tmax is not None else t)],
                       cwd=dst, check=True, timeout=600)
        return pathlib.Path(dst)

    return run


@pytest.fixture(scope="module")
def slurm():
    """A single-node Slurm cluster of 2 CPUs for the tests of one module; a skip
    naming the reason where none can be started here."""
    import slurm_single_node
    why = slurm_single_node.available()
    if why:
        pytest.skip(f"no single-node Slurm here: {why}")
    with slurm_single_node.SingleNodeSlurm(cpus=2) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def settled_free_run(shared_dir):
    """The free-running scenario run 240 h at tight tolerances: (inputs, the
    readout of output 1, the seed of one cycle from it: times, states)."""
    tavix = pytest.importorskip("tavix")
    pytest.importorskip("tavix._core")
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ll_free_10d", "clock")
    inp.relt, inp.abst, inp.max_step = 1e-9, 1e-11, 0.5
    res = tavix.simulate(inp, 240)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    return inp, r, t, y
