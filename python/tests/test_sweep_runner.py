"""A sweep runner killed by its process id (SIGKILL, SIGTERM, SIGHUP) takes its
workers with it: no process is left holding a chunk, `status` says nothing
runs, and the next `run` completes the sweep with every job once. A chunk held
by a process whose runner has ended is named, not waited for."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from sweep_helpers import record_lines, sweep, sweep_file

from tavix.sweep import plan as _plan
from tavix.sweep import backends, records

SWEEP = """\
tmax = 48
chunk = 2
[vary]
"factor.5" = { linear = [0.8, 1.2], n = 12 }
"""


def _descendants(pid):
    """Every process below pid (from /proc)."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat", "rb") as f:
                    stat = f.read()
                ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
            except (OSError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return b") Z " not in f.read()
    except OSError:
        return False


def _wait_until(what, test, timeout=60.0):
    """Waits for an event (checked often); the timeout only ends a hung test."""
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.02)


def _gated_binary(tmp_path, tavix_binary):
    """A program that runs tavix_binary once the file `gate` exists: (program, gate)."""
    gate = tmp_path / "gate"
    slow = tmp_path / "gated_tavix"
    slow.write_text("#!/bin/sh\n"
                    f'while [ ! -e "{gate}" ]; do sleep 0.01; done\n'
                    f'exec "{tavix_binary}" "$@"\n')
    slow.chmod(0o755)
    return slow, gate


@pytest.mark.parametrize("backend", ["local", "parallel"])
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP])
def test_killed_runner_leaves_no_worker_and_resumes(tmp_path, tavix_binary, backend, sig):
    if backend == "parallel" and not backends.shutil.which("parallel"):
        pytest.skip("GNU parallel is not installed")
    out = tmp_path / "plan"
    sweep("plan", sweep_file(tmp_path / "s", SWEEP), "-o", out)
    # every run waits (without a clock) until the test lets it go: the kill
    # finds every worker busy
    slow, gate = _gated_binary(tmp_path, tavix_binary)
    runner = subprocess.Popen([sys.executable, "-m", "tavix", "sweep", "run", str(out),
                               "--backend", backend, "--jobs", "3", "--binary", str(slow),
                               "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p = _plan.Plan(out)
    below = []
    try:
        _wait_until("three chunks held", lambda: len(backends.running_chunks(p)) >= 3)

        def at_gate():
            # runs waiting at the gate: their jobs are staged, their folders made
            n = 0
            for q in _descendants(runner.pid):
                try:
                    with open(f"/proc/{q}/cmdline", "rb") as f:
                        argv = f.read().split(b"\0")
                    # the gated script itself (sh SCRIPT ...), not a worker
                    # forked from the runner, whose arguments name it too
                    n += str(slow).encode() in argv[:2]
                except OSError:
                    pass
            return n >= 3
        _wait_until("three runs at the gate", at_gate)
        below = _descendants(runner.pid)
        assert below, "the runner started no worker"
        os.kill(runner.pid, sig)
        runner.wait(timeout=60)
        gate.write_text("")  # had a worker survived, it would now finish its job
        _wait_until("the workers to end", lambda: not any(_alive(q) for q in below))
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
        gate.write_text("")
        for q in below:  # whatever a failing case left behind
            if _alive(q):
                try:
                    os.kill(q, signal.SIGKILL)
                except OSError:
                    pass
    assert backends.running_chunks(p) == []
    s = json.loads(sweep("status", out, "--json").stdout)
    assert s["running_chunks"] == 0 and s["stale_chunks"] == {}
    done_before = record_lines(out)
    assert len(done_before) < 12
    import tempfile

    def stages_left():
        return [e for e in os.listdir(tempfile.gettempdir()) for q in [runner.pid] + below
                if e.startswith(f"tavix-sweep-{q}-")]
    # a runner stopped by a signal it catches removes its own staging folder;
    # one killed outright cannot: a folder of the ended runner stands for it
    if not stages_left():
        os.mkdir(os.path.join(tempfile.gettempdir(), f"tavix-sweep-{runner.pid}-1-left"))
    r = sweep("run", out, "--backend", backend, "--jobs", "3", "--binary", slow, "-q",
              timeout=120)
    assert "12 complete" in r.stdout
    # the staging folders the killed processes left are gone with the next run
    assert stages_left() == []
    jobs = [j for j, _ in record_lines(out)]
    assert sorted(jobs) == list(range(12)), "a job was lost or recorded twice"


def test_a_chunk_held_by_a_leftover_is_named_not_waited_for(tmp_path):
    out = tmp_path / "plan"
    sweep("plan", sweep_file(tmp_path / "s", SWEEP), "-o", out)
    ready = tmp_path / "ready"
    # a process holding chunk 1 for a runner that has ended (an earlier
    # version's orphaned worker, say); it ends when its stdin closes
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sys; from tavix.sweep import records\n"
         f"records.check_writable({str(out)!r})\n"
         f"w = records.ChunkWriter({str(out)!r}, 1)\n"
         f"open({str(ready)!r}, 'w').close()\n"
         "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, env=dict(os.environ, **{records.RUNNER_ENV: "1:0"}))
    try:
        _wait_until("the holder", lambda: ready.exists() or holder.poll() is not None)
        assert holder.poll() is None
        s = sweep("status", out).stdout
        assert f"held by process(es) {holder.pid} left behind" in s
        assert json.loads(sweep("status", out, "--json").stdout)["stale_chunks"] == \
            {"1": str(holder.pid)}
        r = sweep("run", out, "-q", "--jobs", "2", check=False, timeout=120)
        assert r.returncode == 1
        assert f"kill {holder.pid}" in r.stderr and "Traceback" not in r.stderr
        # every other chunk was run; chunk 1 is left to its holder
        assert sorted(j for j, _ in record_lines(out)) == [0, 1] + list(range(4, 12))
    finally:
        holder.stdin.close()
        holder.wait()
    sweep("run", out, "-q", "--jobs", "2")
    assert sorted(j for j, _ in record_lines(out)) == list(range(12))


def test_a_worker_killed_under_the_runner_stops_it_with_a_message_and_loses_nothing(
        tmp_path, tavix_binary):
    """A worker process killed outright (the kernel's out-of-memory killer, a stray
    kill): the runner ends with a message naming it and its jobs, not a traceback;
    the jobs of that batch are not recorded and the next run completes the sweep with
    every job once."""
    out = tmp_path / "plan"
    sweep("plan", sweep_file(tmp_path / "s", SWEEP), "-o", out)
    slow, gate = _gated_binary(tmp_path, tavix_binary)
    runner = subprocess.Popen([sys.executable, "-m", "tavix", "sweep", "run", str(out),
                               "--backend", "local", "--jobs", "3", "--binary", str(slow),
                               "-q"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    below = []
    try:
        def gated():
            # {run pid: its worker's pid} of the runs waiting at the gate
            runs = {}
            for q in _descendants(runner.pid):
                try:
                    with open(f"/proc/{q}/cmdline", "rb") as f:
                        # the script's shell (the runner's own arguments name it too)
                        if f.read().split(b"\0")[1:2] != [str(slow).encode()]:
                            continue
                    with open(f"/proc/{q}/stat", "rb") as f:
                        stat = f.read()
                    runs[q] = int(stat[stat.rindex(b")") + 2:].split()[1])
                except (OSError, ValueError):
                    pass
            return runs
        _wait_until("three runs at the gate", lambda: len(gated()) >= 3)
        below = _descendants(runner.pid)
        victim = sorted(gated().values())[0]
        os.kill(victim, signal.SIGKILL)
        _, err = runner.communicate(timeout=60)
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
        gate.write_text("")
    _wait_until("the workers and runs to end", lambda: not any(_alive(q) for q in below))
    err = err.decode()
    assert runner.returncode == 1, err
    assert f"a worker process (pid {victim}) ended (killed by signal 9) while it ran jobs" in err
    assert "run the same command again" in err and "Traceback" not in err
    assert len(record_lines(out)) < 12
    r = sweep("run", out, "--backend", "local", "--jobs", "3", "--binary", slow, "-q",
              timeout=120)
    assert "12 complete" in r.stdout
    assert sorted(j for j, _ in record_lines(out)) == list(range(12)), \
        "a job was lost or recorded twice"
