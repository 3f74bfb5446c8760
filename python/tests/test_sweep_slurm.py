"""The Slurm back-end on a real single-node Slurm that the test starts on this
machine (2 CPUs), against a serial run of the same plan."""

import collections
import json
import pathlib
import time

import pytest

import slurm_single_node
from sweep_helpers import record_lines, sweep, sweep_file

SWEEP = """\
tmax = 240
settle = 120
chunk = 4
[light]
constant = 1.0
[vary]
"factor.5" = [0.5, 1.0, 2.0]
[zip]
solver = ["ode45", "ode15s", "ode45"]
maxStep = [1.0, 1.0, 1e-300]
"""


@pytest.fixture(scope="module")
def slurm():
    why = slurm_single_node.available()
    if why:
        pytest.skip(f"no single-node Slurm here: {why}")
    with slurm_single_node.SingleNodeSlurm(cpus=2) as cluster:
        yield cluster


def _plans(tmp_path, n):
    p = sweep_file(tmp_path / "sweep", SWEEP)
    outs = []
    for i in range(n):
        out = tmp_path / f"plan{i}"
        sweep("plan", p, "-o", out)
        outs.append(out)
    return outs


def test_slurm_array_gives_the_serial_table_and_collects_after_it(tmp_path, slurm,
                                                                 tavix_binary):
    ref, out = _plans(tmp_path, 2)
    sweep("run", ref, "--jobs", "1", "--engine", "program", "-q")
    sweep("collect", ref)
    env = slurm.env()
    sweep("run", out, "--backend", "slurm", "--jobs", "2", "--cpus-per-task", "1", "-q",
          env=env, timeout=300)
    # the collect job ran after the array (afterany) and wrote the table
    assert (out / "summary.tsv").read_text() == (ref / "summary.tsv").read_text()
    sub = json.loads((out / "slurm" / "latest.json").read_text())
    assert sub["chunks"] == 3 and sub["jobs"] == 9
    folder = pathlib.Path(sub["folder"])
    assert (folder / "chunks.txt").read_text().split() == ["0", "1", "2"]
    assert "--array" not in (folder / "array.sh").read_text()  # options on the command line
    assert sorted(j for j, _ in record_lines(out)) == list(range(9))
    s = json.loads(sweep("status", out, "--json", env=env).stdout)
    assert (s["complete"], s["failed"], s["not_run"], s["collected"]) == (6, 3, 0, True)
    assert s["slurm"]["queue"] == {}


def test_slurm_no_wait_then_status_then_retry_of_failed(tmp_path, slurm, tavix_binary):
    (out,) = _plans(tmp_path, 1)
    env = slurm.env()
    # two CPUs a task: each chunk runs on two worker processes
    p = sweep("run", out, "--backend", "slurm", "--no-wait", "--cpus-per-task", "2", "-q",
              env=env)
    assert "status" in p.stdout
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        s = json.loads(sweep("status", out, "--json", env=env).stdout)
        if s["collected"] and not s["slurm"]["queue"]:
            break
        time.sleep(1)
    assert s["not_run"] == 0 and s["failed"] == 3
    before = record_lines(out)
    # retry submits only the chunks that hold failed jobs, and only those jobs run
    sweep("retry", out, "--backend", "slurm", "-q", env=env, timeout=300)
    new = collections.Counter(record_lines(out)) - collections.Counter(before)
    assert sorted(new.elements()) == [(2, "failed"), (5, "failed"), (8, "failed")]
    sub = json.loads((out / "slurm" / "latest.json").read_text())
    assert sub["mode"] == "retry" and sub["jobs"] == 3
