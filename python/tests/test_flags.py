"""Every command speaks the same flags: --outputs (codes or names) where
outputs are chosen, -o/--out for the written file; the old spellings still
work and say they are deprecated."""

import os
import pathlib
import subprocess
import sys

import pytest

from conftest import EXAMPLE, copy_inputs
from sweep_helpers import sweep_file
import tavix
from tavix.sweep import sweepfile


def _tavix(*args, cwd=None):
    env = dict(os.environ)
    # the package these tests import (the build's, with its compiled core)
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    env["PYTHONPATH"] = str(root) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "tavix", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env=env, timeout=300)


@pytest.fixture(scope="module")
def run_dir(tavix_binary, tmp_path_factory):
    d = tmp_path_factory.mktemp("flags") / "run"
    copy_inputs(EXAMPLE, d)
    subprocess.run([str(tavix_binary), "clock", "96"], cwd=d, check=True, timeout=300)
    return d


def _table(text):
    return [line for line in text.splitlines() if not line.startswith("# readout of")]


def test_readout_outputs_by_name_or_code_and_the_old_flag(run_dir):
    new = _tavix("readout", run_dir, "--outputs", "y1,removal_y5", "24")
    assert new.returncode == 0, new.stderr
    assert "deprecated" not in new.stderr
    rows = [line.split("\t")[0] for line in _table(new.stdout) if not line.startswith("#")]
    assert rows == ["output", "1", "24"]  # names taken as their codes, each once
    old = _tavix("readout", run_dir, "--output", "1", "--output", "24")
    assert old.returncode == 0, old.stderr
    assert "--output is deprecated" in old.stderr and "--outputs" in old.stderr
    assert _table(old.stdout) == _table(new.stdout)


@pytest.mark.parametrize("command, args, words", [
    ("readout", ["--outputs", "y99"], ["--outputs y99", "unknown output"]),
    ("plot", ["--outputs", "removal_y99", "-o", "{tmp}/x.png"], ["removal_y99", "unknown output"]),
    ("report", ["--outputs", "bogus", "-o", "{tmp}/x.html"], ["--outputs bogus", "unknown output"]),
])
def test_an_unknown_output_name_is_refused_by_name(run_dir, tmp_path, command, args, words):
    p = _tavix(command, run_dir, *[a.format(tmp=tmp_path) for a in args])
    assert p.returncode == 2
    for w in words:
        assert w in p.stderr, p.stderr
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("command, name, extra", [
    ("plot", "f.png", ["--outputs", "y1"]),
    ("report", "f.html", ["--outputs", "y1", "13"]),
])
@pytest.mark.parametrize("flag", ["-o", "--out", "--output"])
def test_the_written_file_flag(run_dir, tmp_path, command, name, extra, flag):
    out = tmp_path / name
    p = _tavix(command, run_dir, *extra, flag, out)
    assert p.returncode == 0, p.stderr
    assert out.is_file() and out.stat().st_size > 0
    assert ("--output is deprecated" in p.stderr) == (flag == "--output")
    if flag == "--output":
        assert "-o/--out" in p.stderr


def test_sweep_plan_takes_out_and_the_old_output(tmp_path):
    f = sweep_file(tmp_path, 'tmax = 24\n[vary]\n"factor.5" = [1, 2]\n')
    p = _tavix("sweep", "plan", f, "--out", tmp_path / "a")
    assert p.returncode == 0 and "deprecated" not in p.stderr, p.stderr
    assert (tmp_path / "a" / "plan.json").is_file()
    p = _tavix("sweep", "plan", f, "--output", tmp_path / "b")
    assert p.returncode == 0, p.stderr
    assert "--output is deprecated" in p.stderr and (tmp_path / "b" / "plan.json").is_file()
    p = _tavix("sweep", "plan", f)
    assert p.returncode == 2 and "-o/--out" in p.stderr


def test_a_sweep_file_names_its_outputs(tmp_path):
    d = sweepfile.load(sweep_file(tmp_path, 'tmax = 24\nmarker = "y1"\n'
                                            'readouts = ["y1", "Y4", 10, "removal_y5"]\n'))
    assert d["marker"] == 1
    assert d["readouts"] == [1, 4, 10, 24]


@pytest.mark.parametrize("body, words", [
    ('tmax = 24\nmarker = "y99"\n', ["marker = 'y99'", "output codes"]),
    ('tmax = 24\nreadouts = ["y1", "nothing"]\n', ["readouts = ", "'nothing'"]),
    ('tmax = 24\nmarker = "removal_y2"\n', ["marker = 18", "output codes"]),  # not recorded
])
def test_a_sweep_file_output_name_it_cannot_use_is_refused(tmp_path, body, words):
    with pytest.raises(sweepfile.SweepFileError) as e:
        sweepfile.load(sweep_file(tmp_path, body))
    for w in words:
        assert w in str(e.value)


def test_the_readout_function_takes_names_where_it_takes_codes(run_dir):
    res = tavix.read_results(run_dir)
    by_name = tavix.readout(res, ["y1", "removal_y5"])
    by_code = tavix.readout(res, [1, 24])
    assert [r.output for r in by_name] == [1, 24]
    assert [r.period for r in by_name] == [r.period for r in by_code]
    assert tavix.readout(res, "y4")[0].output == 4
    with pytest.raises(KeyError, match="output code 18 \\(removal_y2\\) is not among"):
        tavix.readout(res, ["removal_y2"])
