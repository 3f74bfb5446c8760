"""Running sweeps: the back-ends against a serial run, kills, retries, full
disks and read-only plan folders, raw time courses, collect."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from tavix.readouts import VERDICTS

from sweep_helpers import column, record_lines, sweep, sweep_file, table

from tavix.sweep import execute

# nine jobs in three chunks; the three with a maximum step of 1e-300 h fail
# in the program (more rows than a run may record)
SOLVERS = """\
[zip]
solver = ["ode45", "ode15s", "ode45"]
maxStep = [1.0, 1.0, 1e-300]
"""
SWEEP = """\
tmax = 240
settle = 144
chunk = 3
readouts = [1, 10]
[light]
constant = 1.0
[vary]
"factor.5" = [0.5, 1.0, 2.0]
""" + SOLVERS


def _plan(tmp_path, body=SWEEP, name="plan"):
    p = sweep_file(tmp_path / "sweep", body)
    out = tmp_path / name
    sweep("plan", p, "-o", out)
    return out


@pytest.fixture(scope="module")
def reference(tmp_path_factory, tavix_binary):
    """The plan run serially through the program, collected."""
    tmp = tmp_path_factory.mktemp("reference")
    out = _plan(tmp)
    sweep("run", out, "--backend", "local", "--jobs", "1", "--engine", "program", "-q", rc=1)
    sweep("collect", out)
    return out


def _summary(plan):
    return (pathlib.Path(plan) / "summary.tsv").read_text()


def test_serial_reference_holds_outcomes_messages_and_readouts(reference):
    head, rows = table(reference)
    assert head[:7] == ["job", "factor.5", "solver", "maxStep", "outcome", "message",
                        "out1.period"]
    assert head[6:] == ["out1.period", "out1.phase", "out1.amplitude", "out1.verdict",
                        "out10.period", "out10.phase", "out10.amplitude", "out10.verdict",
                        "settled", "cycles"]
    failing = [r for r in rows if r[3] == "1e-300"]
    running = [r for r in rows if r[3] == "1.0"]
    assert len(failing) == 3 and len(running) == 6
    for r in failing:
        assert r[4] == "failed" and "more than 10000000 rows" in r[5]
        assert r[6:] == [""] * 10  # no readouts for a failed run
    for r in running:
        assert r[4] == "complete" and r[5] == ""
        assert r[9].split(" (")[0] in VERDICTS
        # a rhythmic answer is a settled one
        assert r[9] != "rhythmic" or r[head.index("settled")] == "1"
    # the free run of the unscaled model: about 24.5 h with both integrators
    assert {r[2] for r in running} == {"ode45", "ode15s"}
    for r in running:
        if r[1] == "1.0":
            assert float(r[6]) == pytest.approx(24.5, abs=0.02)


@pytest.mark.parametrize("backend, args", [
    ("local", ["--jobs", "4"]),                          # in-process core when built
    ("local", ["--jobs", "3", "--engine", "program"]),
    ("parallel", ["--jobs", "2"]),
    ("parallel", ["--jobs", "3", "--engine", "program"]),
])
def test_backends_give_the_serial_table_value_for_value(tmp_path, reference, backend, args):
    out = _plan(tmp_path)
    sweep("run", out, "--backend", backend, "-q", *args, rc=1)
    sweep("collect", out)
    assert _summary(out) == _summary(reference)
    assert sorted(j for j, _ in record_lines(out)) == list(range(9))


def _wrapper(tmp_path, tavix_binary, body):
    """A program that does `body` (sh) in the job's folder and then runs the real one."""
    w = tmp_path / "wrapped_tavix"
    w.write_text("#!/bin/sh\n" + body + f'\nexec "{tavix_binary}" "$@"\n')
    w.chmod(0o755)
    return w


def test_kill_at_any_moment_then_run_completes_with_each_job_once(tmp_path, reference,
                                                                    tavix_binary):
    out = _plan(tmp_path)
    slow = _wrapper(tmp_path, tavix_binary, "sleep 0.3")
    seen = []
    for attempt in range(3):
        cmd = [sys.executable, "-m", "tavix", "sweep", "run", str(out), "--backend", "parallel",
               "--jobs", "2", "--binary", str(slow), "-q"]
        before = len(record_lines(out))
        p = subprocess.Popen(cmd, start_new_session=True, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while len(record_lines(out)) == before and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.15 * attempt)  # a different moment each time
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        seen.append(len(record_lines(out)))
    assert seen[0] < 9, "the kill came too late to test anything"
    sweep("run", out, "--backend", "local", "--jobs", "2", "--binary", str(slow),
          "-q", rc=1)
    sweep("collect", out)
    assert _summary(out) == _summary(reference)
    jobs = [j for j, _ in record_lines(out)]
    assert sorted(jobs) == list(range(9)), "a job ran twice into the records or was lost"


def test_a_part_line_left_by_a_kill_is_cut_off(tmp_path, reference):
    out = _plan(tmp_path)
    sweep("run", out, "--engine", "program", "-q", rc=1)
    rec = out / "records" / "chunk-00001.jsonl"
    lines = rec.read_bytes().split(b"\n")
    # the last job of chunk 1 was being written when the process died
    rec.write_bytes(b"\n".join(lines[:2]) + b"\n" + lines[2][:25])
    sweep("run", out, "--engine", "program", "-q", rc=1)
    sweep("collect", out)
    assert _summary(out) == _summary(reference)
    assert all(line.endswith(b"}") for line in rec.read_bytes().split(b"\n")[:-1])


def test_retry_runs_exactly_the_failed_jobs(tmp_path, reference, tavix_binary):
    out = _plan(tmp_path)
    log = tmp_path / "calls.log"
    flag = tmp_path / "break"
    flag.write_text("")
    # while the flag exists, the ode15s runs fail; every call is logged
    w = _wrapper(tmp_path, tavix_binary,
                 f'grep -q "^solver=ode15s" Settings.txt && s=ode15s || s=other\n'
                 f'echo "$s $(sed -n 5p Params.txt) $2" >> "{log}"\n'
                 f'if [ "$s" = ode15s ] && [ -e "{flag}" ]; then\n'
                 f'  printf "injected failure" > ReturnMsg.txt; exit 0\nfi')

    def starts(text):
        # a job's first run ends at the plan's tmax; the runs a job adds until
        # its answer has settled end later
        return [c.rsplit(" ", 1)[0] for c in text.splitlines() if c.endswith(" 240.0")]

    sweep("run", out, "--binary", w, "--jobs", "2", "-q", rc=1)
    sweep("collect", out)
    assert column(out, "outcome").count("failed") == 6
    first_calls = starts(log.read_text())
    assert len(first_calls) == 9
    flag.unlink()
    log.write_text("")
    r = sweep("retry", out, "--binary", w, "--jobs", "2", "--backend", "parallel",
              "-q", rc=1)
    retried = sorted(starts(log.read_text()))
    # the three ode15s jobs and the three with the tiny maximum step, nothing else
    assert len(retried) == 6 and sum(c.startswith("ode15s ") for c in retried) == 3
    assert "retry" in r.stdout or "failed" in r.stdout
    sweep("collect", out)
    assert _summary(out) == _summary(reference)
    log.write_text("")
    sweep("run", out, "--binary", w, "-q", rc=1)  # nothing left to run
    assert log.read_text() == ""


def test_a_run_stopped_by_a_signal_is_not_recorded_and_runs_again(tmp_path, reference,
                                                                  tavix_binary):
    """SIGTERM to the program (a scheduler's time limit, kill) ends its run at the next
    step with the rows so far and "interrupted by SIGTERM": no outcome of the job's
    inputs. The sweep records nothing for that job, stops with a message naming it, and
    the next run runs it: the table equals the serial one, each job recorded once."""
    out = _plan(tmp_path)
    once = tmp_path / "once"
    w = tmp_path / "stopped_tavix"
    # the first ode45 job is made slow (several seconds on the release build) and
    # sent SIGTERM as soon as the program has put its stop handler in place (the
    # SIGTERM bit of SigCgt in /proc/PID/status): from then on the signal ends
    # the run at its next step, whenever it comes. Every other call is the plain
    # program.
    w.write_text("#!/bin/sh\n"
                 f'if grep -q "^solver=ode45" Settings.txt && mkdir "{once}" 2>/dev/null; then\n'
                 "  sed -i '/^maxStep=/d' Settings.txt; echo maxStep=0.0001 >> Settings.txt\n"
                 f'  "{tavix_binary}" "$@" & pid=$!\n'
                 "  while kill -0 $pid 2>/dev/null; do\n"
                 "    m=$(sed -n 's/^SigCgt:[[:space:]]*//p' /proc/$pid/status 2>/dev/null)\n"
                 "    [ -n \"$m\" ] && [ $(( 0x$m & 0x4000 )) -ne 0 ] && break\n"
                 "    sleep 0.001\n"
                 "  done\n"
                 "  kill -TERM $pid; wait $pid; exit $?\n"
                 "fi\n"
                 f'exec "{tavix_binary}" "$@"\n')
    w.chmod(0o755)
    r = sweep("run", out, "--binary", w, "--jobs", "1", "-q", check=False)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "was stopped by a signal" in r.stderr and "interrupted by SIGTERM at t = " in r.stderr
    stopped = int(r.stderr.split("the run of job ", 1)[1].split()[0])
    first = record_lines(out)
    assert stopped not in [j for j, _ in first]
    assert all(o in ("complete", "cut_short", "failed") for _, o in first)
    sweep("run", out, "--binary", w, "-q", rc=1)
    sweep("collect", out)
    assert _summary(out) == _summary(reference)
    assert sorted(j for j, _ in record_lines(out)) == list(range(9))


def _mount_tmpfs(path, size):
    path.mkdir(parents=True, exist_ok=True)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here ({p.stderr.strip()})")


def test_full_disk_gives_a_clear_message_and_loses_no_finished_job(tmp_path, reference):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    _mount_tmpfs(disk, "1m")
    try:
        # five read outputs: a record a kilobyte or more, a few to a page
        body = SWEEP.replace("readouts = [1, 10]", "readouts = [1, 2, 3, 10, 13]")
        src = _plan(tmp_path, body, name="src")
        out = disk / "plan"
        shutil.copytree(src, out)
        sweep("run", src, "--engine", "program", "-q",
              rc=1)  # the serial table to compare with
        sweep("collect", src)
        # fill the disk, then free one page: room for a few records, not for all
        filler = disk / "filler"
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\1" * 4096)
        except OSError:
            pass
        os.close(fd)
        os.truncate(filler, os.path.getsize(filler) // 4096 * 4096 - 4096)
        p = sweep("run", out, "--engine", "program", "--jobs", "1", "-q", check=False)
        assert p.returncode == 1
        msg = p.stderr
        assert "no space left on the device" in msg and "run the same command again" in msg
        assert "Errno" not in msg and "Traceback" not in msg
        kept = record_lines(out)
        assert len(kept) < 9
        os.unlink(filler)
        sweep("run", out, "--engine", "program", "-q", rc=1)
        sweep("collect", out)
        assert _summary(out) == _summary(src)
        assert sorted(j for j, _ in record_lines(out)) == list(range(9))
    finally:
        subprocess.run(["umount", str(disk)])


def test_read_only_plan_folder_is_refused_with_a_clear_message(tmp_path, reference):
    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    disk = tmp_path / "ro"
    _mount_tmpfs(disk, "4m")
    try:
        shutil.copytree(_plan(tmp_path, name="src"), disk / "plan")
        subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)
        for cmd in (["run", disk / "plan", "-q"], ["collect", disk / "plan"]):
            p = sweep(*cmd, check=False)
            assert p.returncode == 1
            assert "read-only" in p.stderr and str(disk / "plan") in p.stderr
            assert "Errno" not in p.stderr and "Traceback" not in p.stderr
    finally:
        subprocess.run(["umount", str(disk)])


@pytest.mark.parametrize("kind", ["npz", "hdf5"])
def test_raw_time_courses_equal_the_runs_result_files(tmp_path, kind, run_program):
    body = SWEEP.replace(SOLVERS, 'solver = ["ode45"]\n')  # in [vary]
    out = _plan(tmp_path, f'raw = "{kind}"\n' + body)
    sweep("run", out, "--engine", "program", "-q")
    from tavix import read_results
    from tavix.sweep.plan import Plan
    pl = Plan(out)
    recs = {}
    for f in sorted((out / "records").glob("chunk-*.jsonl")):
        for line in f.read_text().splitlines():
            r = json.loads(line)
            recs[r["job"]] = r
    for job in range(3):
        # the time courses are those of the run the answer came from:
        # lengthened until it settled
        files, tmax = pl.job_files(job, recs[job]["settle"]["tmax"])
        d = tmp_path / f"direct{job}"
        d.mkdir()
        for name, data in files.items():
            (d / name).write_bytes(data)
        subprocess.run([os.environ["TAVIX_BINARY"], "clock", repr(tmax)], cwd=d, check=True)
        direct = read_results(d)
        if kind == "npz":
            z = np.load(out / "raw" / f"job-{job:06d}.npz")
            t, data, outputs = z["time"], z["data"], list(z["outputs"])
        else:
            import h5py
            with h5py.File(out / "raw" / "chunk-00000.h5", "r") as f:
                g = f[f"job-{job:06d}"]
                t, data, outputs = g["time"][()], g["data"][()], list(g["outputs"][()])
        assert np.array_equal(t, direct.time) and np.array_equal(data, direct.data)
        assert outputs == direct.outputs


def test_manifest_records_provenance(reference):
    m = json.loads((reference / "manifest.json").read_text())
    assert m["protocol"] == "custom" and m["marker_output"] == 1 and m["x"] == "factor.5"
    assert m["counts"] == {"jobs": 9, "complete": 6, "cut_short": 0, "failed": 3, "not_run": 0}
    assert m["program"]["binary_sha256"] == execute.ProgramEngine(
        os.environ["TAVIX_BINARY"]).describe()["binary_sha256"]
    assert m["sweep_file"]["text"].startswith('base = "base"')
    assert set(m["base"]["inputs"]) >= {"Params.txt", "States.txt", "Settings.txt", "clock.ops"}
    assert m["start"] <= m["end"] and m["hosts"]


def test_status_and_collect_of_a_part_run_sweep(tmp_path, reference):
    out = _plan(tmp_path)
    p = sweep("status", out, "--json")
    s = json.loads(p.stdout)
    assert (s["jobs"], s["not_run"], s["collected"]) == (9, 9, False)
    sweep("chunk", out, "1", "--engine", "program")  # what one array task does
    sweep("collect", out)
    s = json.loads(sweep("status", out, "--json").stdout)
    assert (s["complete"] + s["failed"], s["not_run"], s["collected"]) == (3, 6, True)
    outcome = column(out, "outcome")
    assert outcome[3:6] != ["", "", ""] and outcome[:3] == ["", "", ""]


def test_base_inputs_are_never_run_in_place(tmp_path, reference):
    out = _plan(tmp_path)
    before = {p.name: p.read_bytes() for p in (out / "base").iterdir()}
    sweep("run", out, "-q", rc=1)
    sweep("run", out, "-q", rc=1)  # and again: nothing was consumed
    assert {p.name: p.read_bytes() for p in (out / "base").iterdir()} == before
