"""The three back-ends of `sweep run`.

local     every pending job from this process, on --jobs worker processes
          (batches of jobs; the workers die with this process)
parallel  GNU parallel over the pending chunks, --jobs chunks at once, each
          chunk one process (`python3 -m tavix sweep chunk - C`: the plan
          folder and the program are in the environment, never in a command)
slurm     one `sbatch --array` job over the pending chunks that the queue
          does not already hold (at most --jobs tasks at once, `%N`), each
          task running its chunk on its --cpus-per-task CPUs in its
          submission folder PLAN/slurm/STAMP, and a collect job after it
          (`--dependency=afterany`)
"""

import datetime
import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import execute as _execute
from . import records as _records

PACKAGE_PARENT = pathlib.Path(__file__).resolve().parents[2]
POLL_SECONDS = 0.3


class BackendError(RuntimeError):
    pass


def cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


# what a chunk process is to run, handed over in its environment: no path or
# name of a plan ever passes through a shell or a command template
PLAN_ENV = "TAVIX_SWEEP_PLAN"
PYTHON_ENV = "TAVIX_SWEEP_PYTHON"
# the read end of a pipe whose write end only the sweep runner holds: a chunk
# process ends when it reads end-of-file (the runner has gone)
LIFELINE_ENV = "TAVIX_SWEEP_LIFELINE"


def child_env(plan=None, engine=None):
    """The environment of chunk processes: this package importable first, the
    plan folder, the program and this runner named."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p and pathlib.Path(p, "tavix", "__init__.py").is_file()]
    keep = env.get("PYTHONPATH", "")
    first = [str(pathlib.Path(p).resolve()) for p in paths[:1]] or [str(PACKAGE_PARENT)]
    env["PYTHONPATH"] = os.pathsep.join(first + ([keep] if keep else []))
    env[PYTHON_ENV] = sys.executable
    env[_records.RUNNER_ENV] = _records.this_process()
    if plan is not None:
        env[PLAN_ENV] = str(plan.dir.resolve())
    if engine is not None and engine.name == "program":
        env["TAVIX_BINARY"] = str(engine.binary)
    return env


def pending_chunks(plan, mode):
    """Chunks holding a job that `mode` would run."""
    latest = _records.read_all(plan.dir, plan.n_chunks)
    out = []
    for c in range(plan.n_chunks):
        if _execute.todo(latest, plan.chunk_jobs(c), mode):
            out.append(c)
    return out, latest


def _pending_count(plan, latest, mode):
    return sum(len(_execute.todo(latest, plan.chunk_jobs(c), mode)) for c in range(plan.n_chunks))


def _bar(total, quiet, desc):
    from tqdm import tqdm
    return tqdm(total=total, unit="run", desc=desc, disable=quiet, smoothing=0.1,
                dynamic_ncols=True, file=sys.stderr)


def chunk_command(mode, engine, threads):
    """The chunk runner's command without any path: the plan folder ("-")
    and the program come from the environment (child_env)."""
    return [sys.executable, "-m", "tavix", "sweep", "chunk", "-", "--mode", mode,
            "--threads", str(threads), "--engine", engine.name,
            "--timeout", repr(float(getattr(engine, "timeout", _execute.DEFAULT_TIMEOUT)))]


def run_local(plan, mode, engine, jobs, quiet=False):
    bar = _bar(0, quiet, f"{mode} local x{jobs}")
    try:
        ran, busy = _execute.run_chunks(plan, range(plan.n_chunks), engine, threads=jobs,
                                        mode=mode, progress=bar)
    finally:
        bar.close()
    return {"ran": ran, "busy_chunks": busy}


def hold_lifeline():
    """In a chunk process that a back-end started: end this process (and with
    it its workers, which die with it) once the sweep runner has gone."""
    fd = os.environ.pop(LIFELINE_ENV, None)
    if fd is None:
        return
    try:
        fd = int(fd)
        os.fstat(fd)
    except (ValueError, OSError):
        return

    def watch():
        try:
            while os.read(fd, 1):
                pass
        except OSError:
            pass
        os._exit(1)  # the locks go with the process; a part line is cut off next time
    threading.Thread(target=watch, name="tavix-lifeline", daemon=True).start()


def _watch(plan, proc_done, before, total, bar):
    """Moves the bar with the records written until proc_done() is true."""
    while True:
        done = proc_done()
        n = _records.count_lines(plan.dir, plan.n_chunks) - before
        bar.update(max(0, min(total, n) - bar.n))
        if done:
            return n
        time.sleep(POLL_SECONDS)


def run_parallel(plan, mode, engine, jobs, quiet=False):
    if shutil.which("parallel") is None:
        raise BackendError("GNU parallel is not installed (Debian package `parallel`)")
    chunks, latest = pending_chunks(plan, mode)
    total = _pending_count(plan, latest, mode)
    if not chunks:
        return {"ran": 0, "busy_chunks": []}
    _records.check_writable(plan.dir)
    before = _records.count_lines(plan.dir, plan.n_chunks)
    # -q: parallel quotes every word of the command for the shell it starts;
    # the words hold no path (the plan folder is in the environment), and the
    # joblog is opened from parallel's working directory, the plan folder
    cmd = (["parallel", "--will-cite", "-q", "--halt", "never", "-j", str(jobs),
            "--joblog", "parallel.joblog"]
           + chunk_command(mode, engine, 1) + ["{}", ":::"] + [str(c) for c in chunks])
    env = child_env(plan, engine)
    lifeline_r, lifeline_w = os.pipe()
    env[LIFELINE_ENV] = str(lifeline_r)
    bar = _bar(total, quiet, f"{mode} parallel x{jobs}")
    try:
        try:
            # parallel stops starting chunks when this process ends (SIGTERM to
            # it), and the chunks it started end with the lifeline
            proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, cwd=plan.dir,
                                    pass_fds=(lifeline_r,),
                                    preexec_fn=_execute.child_dies_with_us(signal.SIGTERM))
        finally:
            os.close(lifeline_r)
        try:
            ran = _watch(plan, lambda: proc.poll() is not None, before, total, bar)
        except BaseException:
            proc.terminate()
            proc.wait()
            raise
    finally:
        os.close(lifeline_w)
        bar.close()
    if proc.returncode != 0:
        raise BackendError(f"GNU parallel: {proc.returncode} chunk(s) ended with an error "
                           f"(their messages are above; see {plan.dir / 'parallel.joblog'}); "
                           f"the jobs finished are kept, run the same command again to finish "
                           f"the others")
    return {"ran": ran, "busy_chunks": []}


def _check_slurm():
    for tool in ("sbatch", "squeue"):
        if shutil.which(tool) is None:
            raise BackendError(f"{tool} is not installed (Debian package `slurm-client`)")


# the states of a job or task that has ended: whatever else squeue shows is
# waiting or running
ENDED = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "OUT_OF_MEMORY", "NODE_FAIL",
         "PREEMPTED", "BOOT_FAIL", "DEADLINE", "SPECIAL_EXIT", "REVOKED"}


def squeue_rows():
    """[(base job id, task id or None, state)] of this user's jobs in the queue,
    one row per array task (squeue -r). Raises BackendError when the queue
    cannot be asked."""
    import pwd
    user = pwd.getpwuid(os.getuid()).pw_name
    try:
        proc = subprocess.run(["squeue", "-h", "-r", "-u", user, "-o", "%F|%K|%T"],
                              capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise BackendError(f"cannot ask the Slurm queue (squeue): {e}") from None
    if proc.returncode != 0:
        raise BackendError(f"cannot ask the Slurm queue (squeue): "
                           f"{proc.stderr.strip() or proc.returncode}")
    rows = []
    for line in proc.stdout.splitlines():
        parts = line.strip().split("|")
        if len(parts) != 3:
            continue
        task = int(parts[1]) if parts[1].isdigit() else None
        rows.append((parts[0], task, parts[2]))
    return rows


def squeue_states(job_ids, rows=None):
    """{job id: [states of its tasks]} of the jobs still in the queue."""
    if not job_ids:
        return {}
    if rows is None:
        try:
            rows = squeue_rows()
        except BackendError:
            return {}
    out = {}
    for base, _, state in rows:
        if base in job_ids and state not in ENDED:
            out.setdefault(base, []).append(state)
    return out


def submissions(plan):
    """The earlier submissions of the plan: [(record, [chunk of task 0, 1, ...])]."""
    out = []
    d = plan.dir / "slurm"
    if not d.is_dir():
        return out
    for sub in sorted(d.iterdir()):
        try:
            rec = json.loads((sub / "submitted.json").read_text())
            chunks = [int(v) for v in (sub / "chunks.txt").read_text().split()]
        except (OSError, ValueError):
            continue
        out.append((rec, chunks))
    return out


def queued_chunks(plan, rows):
    """{chunk: state} of the chunks an earlier submission's tasks still wait
    for or run (from the queue itself)."""
    out = {}
    for rec, chunks in submissions(plan):
        for base, task, state in rows:
            if base == rec.get("array_job") and task is not None and task < len(chunks) \
                    and state not in ENDED:
                out[chunks[task]] = state
    return out


def submit_slurm(plan, mode, engine, throttle, cpus=1, partition=None, extra=(),
                 time_limit=None):
    """Submits the array over the pending chunks that the queue does not
    already hold, and the collect job; returns the submission record, or
    {"queued": n} when every pending chunk is in the queue already, or None
    when nothing is pending."""
    _check_slurm()
    chunks, latest = pending_chunks(plan, mode)
    if not chunks:
        return None
    rows = squeue_rows()
    queued = queued_chunks(plan, rows)
    chunks = [c for c in chunks if c not in queued]
    if not chunks:
        return {"queued": len(queued), "ids": _active_ids(plan, rows)}
    _records.check_writable(plan.dir)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S-") + str(os.getpid())
    d = plan.dir.resolve() / "slurm" / stamp
    d.mkdir(parents=True)
    (d / "chunks.txt").write_text("".join(f"{c}\n" for c in chunks))
    env = child_env(plan, engine)
    # a task is its own runner; the plan folder is named by no path at all:
    # sbatch runs in this folder, PLAN/slurm/STAMP, which the tasks start in
    for k in (_records.RUNNER_ENV, PLAN_ENV, LIFELINE_ENV):
        env.pop(k, None)
    # the interpreter, its module path and the program, quoted for bash
    # (the script holds nothing else from outside)
    tail = ["--mode", mode, "--engine", engine.name, "--timeout",
            repr(float(getattr(engine, "timeout", _execute.DEFAULT_TIMEOUT)))]
    if engine.name == "program":
        tail += ["--binary", str(engine.binary)]
    q = shlex.quote
    (d / "array.sh").write_text(
        "#!/bin/bash\n"
        "# one task of a sweep: the chunk on line SLURM_ARRAY_TASK_ID + 1 of chunks.txt;\n"
        "# the task starts in PLAN/slurm/STAMP, the plan folder is ../..\n"
        "set -eu\n"
        "exec >\"task-${SLURM_ARRAY_TASK_ID}.out\" 2>&1\n"
        f"export PYTHONPATH={q(env['PYTHONPATH'])}\n"
        "chunk=$(sed -n \"$((SLURM_ARRAY_TASK_ID + 1))p\" chunks.txt)\n"
        f"exec {q(sys.executable)} -m tavix sweep chunk ../.. {' '.join(map(q, tail))} "
        "--threads \"${SLURM_CPUS_PER_TASK:-1}\" \"$chunk\"\n")
    (d / "collect.sh").write_text(
        "#!/bin/bash\n"
        "set -eu\n"
        "exec >collect.out 2>&1\n"
        f"export PYTHONPATH={q(env['PYTHONPATH'])}\n"
        f"exec {q(sys.executable)} -m tavix sweep collect ../..\n")
    common = ["--parsable", "--export=ALL"]
    if partition:
        common.append(f"--partition={partition}")
    if time_limit:
        common.append(f"--time={time_limit}")
    common += list(extra)
    array = f"0-{len(chunks) - 1}" + (f"%{throttle}" if throttle else "")
    # the scripts send their output to task-N.out and collect.out themselves:
    # Slurm reads an output name, its folder's path included, as a pattern
    # (a % in the plan's path would be one)
    array_id = _sbatch(common + [f"--array={array}", f"--cpus-per-task={cpus}",
                                 "--job-name=tavix-sweep", "--output=/dev/null",
                                 "array.sh"], env, d)
    collect_id = _sbatch(common + [f"--dependency=afterany:{array_id}", "--ntasks=1",
                                   "--job-name=tavix-collect", "--output=/dev/null",
                                   "collect.sh"], env, d)
    sub = {"array_job": array_id, "collect_job": collect_id, "chunks": len(chunks),
           "jobs": sum(len(_execute.todo(latest, plan.chunk_jobs(c), mode)) for c in chunks),
           "mode": mode, "folder": str(d), "submitted": now(), "queued_before": len(queued)}
    (d / "submitted.json").write_text(json.dumps(sub, indent=1) + "\n")
    (plan.dir / "slurm" / "latest.json").write_text(json.dumps(sub, indent=1) + "\n")
    sub["ids"] = _active_ids(plan, rows) + [array_id, collect_id]
    return sub


def _active_ids(plan, rows):
    """The job ids of the plan's earlier submissions still in the queue."""
    ids = []
    for rec, _ in submissions(plan):
        for k in ("array_job", "collect_job"):
            if rec.get(k) and squeue_states([rec[k]], rows):
                ids.append(rec[k])
    return ids


def _sbatch(args, env, cwd):
    proc = subprocess.run(["sbatch"] + args, capture_output=True, text=True, env=env, cwd=cwd)
    if proc.returncode != 0:
        raise BackendError(f"sbatch failed: {proc.stderr.strip() or proc.stdout.strip()}")
    return proc.stdout.strip().split(";")[0]


def run_slurm(plan, mode, engine, throttle, cpus=1, wait=True, quiet=False, **kw):
    before = _records.count_lines(plan.dir, plan.n_chunks)
    sub = submit_slurm(plan, mode, engine, throttle, cpus=cpus, **kw)
    if sub is None:
        return {"ran": 0, "busy_chunks": [], "submitted": None}
    ids = sub.pop("ids")
    if "queued" in sub:
        if not quiet:
            print(f"every pending chunk is in the queue already ({sub['queued']} chunk(s), "
                  f"job(s) {', '.join(ids)}): nothing submitted", file=sys.stderr)
        sub = None
    elif not quiet:
        print(f"submitted job array {sub['array_job']} ({sub['chunks']} chunks, "
              f"{sub['jobs']} jobs) and collect job {sub['collect_job']}"
              + (f"; {sub['queued_before']} chunk(s) were in the queue already"
                 if sub["queued_before"] else ""), file=sys.stderr)
    if not wait:
        return {"ran": 0, "busy_chunks": [], "submitted": sub}
    total = _pending_count(plan, _records.read_all(plan.dir, plan.n_chunks), mode)
    bar = _bar(total, quiet, f"{mode} slurm")

    def done():
        try:
            return not squeue_states(ids, squeue_rows())
        except BackendError:
            return False  # the controller busy for a moment: ask again
    try:
        ran = _watch(plan, done, before, total, bar)
    finally:
        bar.close()
    return {"ran": ran, "busy_chunks": [], "submitted": sub}


def running_chunks(plan):
    """Chunks whose lock some process holds right now (see stale_chunks)."""
    import fcntl
    out = []
    for c in range(plan.n_chunks):
        p = _records.chunk_path(plan.dir, c).with_suffix(".lock")
        if not p.exists():
            continue
        try:
            with open(p, "a+b") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(f, fcntl.LOCK_UN)
                except BlockingIOError:
                    out.append(c)
        except OSError:
            continue
    return out


def stale_chunks(plan, running):
    """{chunk: holder pid} of the running chunks whose holder's sweep runner
    (on this host) has ended: leftovers, not work in progress."""
    out = {}
    for c in running:
        info = _records.lock_holder(_records.chunk_path(plan.dir, c).with_suffix(".lock"))
        if _execute.stale(info):
            out[c] = info["holder"].split(":")[0]
    return out
