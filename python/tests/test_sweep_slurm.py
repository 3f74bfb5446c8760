"""The Slurm back-end on a real single-node Slurm that the test starts on this
machine (2 CPUs), against a serial run of the same plan."""

import collections
import json
import pathlib
import subprocess
import sys
import time

import pytest

from sweep_helpers import column, record_lines, sweep, sweep_file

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
    sweep("run", ref, "--jobs", "1", "--engine", "program", "-q", rc=1)
    sweep("collect", ref)
    env = slurm.env()
    sweep("run", out, "--backend", "slurm", "--jobs", "2", "--cpus-per-task", "1", "-q",
          env=env, timeout=300, rc=1)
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
    sweep("retry", out, "--backend", "slurm", "-q", env=env, timeout=300, rc=1)
    new = collections.Counter(record_lines(out)) - collections.Counter(before)
    assert sorted(new.elements()) == [(2, "failed"), (5, "failed"), (8, "failed")]
    sub = json.loads((out / "slurm" / "latest.json").read_text())
    assert sub["mode"] == "retry" and sub["jobs"] == 3


def _wait_status(out, env, test, what, timeout=180):
    """`status --json` polled until test(status) holds (an event, not a pace)."""
    deadline = time.monotonic() + timeout
    while True:
        s = json.loads(sweep("status", out, "--json", env=env).stdout)
        if test(s):
            return s
        assert time.monotonic() < deadline, f"still waiting for {what}: {s}"
        time.sleep(0.2)


def test_slurm_runs_names_holding_shell_code_from_a_relative_folder(tmp_path, slurm,
                                                                   tavix_binary, monkeypatch):
    from test_sweep_names import CODE, TEXT, VARIANTS, assert_no_code_ran, hostile_plan
    out, env = hostile_plan(tmp_path)
    env.update(slurm.env())
    binary = tmp_path / ("bin " + CODE[3] + TEXT)
    binary.mkdir()
    import shutil
    shutil.copy(tavix_binary, binary / "tavix_05b")
    # a relative plan folder whose name holds a %, a line end and shell code
    monkeypatch.chdir(out.parent)
    sweep("run", out.name, "--backend", "slurm", "-q", "--binary", binary / "tavix_05b",
          env=env, timeout=300)
    # the collect job ran after the array
    assert column(out, "variant") == VARIANTS
    assert column(out, "outcome") == ["complete"] * len(VARIANTS)
    assert_no_code_ran(tmp_path)
    folder = pathlib.Path(json.loads((out / "slurm" / "latest.json").read_text())["folder"])
    assert sorted(p.name for p in folder.glob("task-*.out")) == [f"task-{i}.out"
                                                                 for i in range(4)]


def test_slurm_resume_submits_only_what_the_queue_does_not_hold(tmp_path, slurm,
                                                               tavix_binary):
    out = tmp_path / "plan"
    sweep("plan", sweep_file(tmp_path / "s", "tmax = 48\nchunk = 1\n[vary]\n"
                             '"factor.5" = [0.8, 0.9, 1.0, 1.1]\n'), "-o", out)
    env = slurm.env()
    gate = tmp_path / "gate"
    gated = tmp_path / "gated_tavix"
    gated.write_text("#!/bin/sh\n"
                     f'while [ ! -e "{gate}" ]; do sleep 0.05; done\n'
                     f'exec "{tavix_binary}" "$@"\n')
    gated.chmod(0o755)
    # held: every task waits in the queue
    sweep("run", out, "--backend", "slurm", "--no-wait", "--binary", gated, "-q",
          "--sbatch=--hold", env=env)
    s = _wait_status(out, env, lambda s: s["slurm"]["tasks"].get("PENDING") == 4,
                     "four pending tasks")
    array = s["slurm"]["array_job"]
    assert s["slurm"]["queued_chunks"] == 4
    # a resume now submits nothing
    r = sweep("run", out, "--backend", "slurm", "--no-wait", "--binary", gated, env=env)
    assert "in the queue already" in r.stderr
    assert len(list((out / "slurm").glob("2*"))) == 1
    # released, the tasks run (and wait at the gate): status says so
    # (--sbatch options apply to the collect job as well)
    subprocess.run(["scontrol", "release", f"{array},{s['slurm']['collect_job']}"], env=env,
                   check=True)
    s = _wait_status(out, env, lambda s: s["slurm"]["tasks"].get("RUNNING", 0) >= 1,
                     "a running task")
    text = sweep("status", out, env=env).stdout
    assert "RUNNING" in text and f"array {array}" in text
    # a resume while they run and wait submits nothing either; after the gate
    # opens it waits for them and ends with every job once
    r = sweep("run", out, "--backend", "slurm", "--no-wait", "--binary", gated, env=env)
    assert "in the queue already" in r.stderr
    gate.write_text("")
    _wait_status(out, env, lambda s: s["collected"] and not s["slurm"]["queue"],
                 "the array and the collect job")
    assert len(list((out / "slurm").glob("2*"))) == 1
    assert sorted(j for j, _ in record_lines(out)) == [0, 1, 2, 3]
    r = sweep("run", out, "--backend", "slurm", "-q", env=env)
    assert "4 complete" in r.stdout


def test_slurm_run_exits_non_zero_when_jobs_did_not_run(tmp_path, slurm):
    out = tmp_path / "plan"
    sweep("plan", sweep_file(tmp_path / "s", "tmax = 48\nchunk = 1\n[vary]\n"
                             '"factor.5" = [0.8, 0.9]\n'), "-o", out)
    env = slurm.env()
    # the array held in the queue, then cancelled: its jobs never run
    runner = subprocess.Popen([sys.executable, "-m", "tavix", "sweep", "run", str(out),
                               "--backend", "slurm", "-q", "--sbatch=--hold"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        s = _wait_status(out, env, lambda s: (s["slurm"] or {}).get("tasks", {})
                         .get("PENDING") == 2, "two held tasks")
        subprocess.run(["scancel", s["slurm"]["array_job"]], env=env, check=True)
        subprocess.run(["scontrol", "release", s["slurm"]["collect_job"]], env=env, check=True)
        stdout, stderr = runner.communicate(timeout=300)
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
    assert runner.returncode == 1, stdout + stderr
    assert "2 not run" in stdout and "Traceback" not in stderr
