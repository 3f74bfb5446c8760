"""The three back-ends of `sweep run`.

local     every pending job in this process, on --jobs threads (the
          compiled module releases the GIL; the program runs as child
          processes)
parallel  GNU parallel over the pending chunks, --jobs chunks at once, each
          chunk one process (`python3 -m tavix sweep chunk PLAN C`)
slurm     one `sbatch --array` job over the pending chunks (at most --jobs
          tasks at once, `%N`), each task running its chunk on its
          --cpus-per-task CPUs, and a collect job after it
          (`--dependency=afterany`)
"""

import datetime
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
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


def child_env():
    """The environment of chunk processes: this package importable first."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p and pathlib.Path(p, "tavix", "__init__.py").is_file()]
    keep = env.get("PYTHONPATH", "")
    first = paths[:1] or [str(PACKAGE_PARENT)]
    env["PYTHONPATH"] = os.pathsep.join(first + ([keep] if keep else []))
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


def chunk_command(plan, mode, engine, threads):
    cmd = [sys.executable, "-m", "tavix", "sweep", "chunk", str(plan.dir), "--mode", mode,
           "--threads", str(threads), "--engine", engine.name]
    if engine.name == "program":
        cmd += ["--binary", str(engine.binary)]
    return cmd


def run_local(plan, mode, engine, jobs, quiet=False):
    bar = _bar(0, quiet, f"{mode} local x{jobs}")
    try:
        ran, busy = _execute.run_chunks(plan, range(plan.n_chunks), engine, threads=jobs,
                                        mode=mode, progress=bar)
    finally:
        bar.close()
    return {"ran": ran, "busy_chunks": busy}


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
    cmd = (["parallel", "--will-cite", "--halt", "never", "-j", str(jobs),
            "--joblog", str(plan.dir / "parallel.joblog")]
           + chunk_command(plan, mode, engine, 1) + ["{}", ":::"] + [str(c) for c in chunks])
    bar = _bar(total, quiet, f"{mode} parallel x{jobs}")
    try:
        proc = subprocess.Popen(cmd, env=child_env(), stdin=subprocess.DEVNULL)
        try:
            ran = _watch(plan, lambda: proc.poll() is not None, before, total, bar)
        except BaseException:
            proc.terminate()
            proc.wait()
            raise
    finally:
        bar.close()
    if proc.returncode != 0:
        raise BackendError(f"GNU parallel: {proc.returncode} chunk(s) ended with an error "
                           f"(their messages are above; see {plan.dir / 'parallel.joblog'}); "
                           f"the jobs finished are kept, run the same command again to finish "
                           f"the others")
    return {"ran": ran, "busy_chunks": []}


def _slurm_env():
    return dict(os.environ)


def _check_slurm():
    for tool in ("sbatch", "squeue"):
        if shutil.which(tool) is None:
            raise BackendError(f"{tool} is not installed (Debian package `slurm-client`)")


def submit_slurm(plan, mode, engine, throttle, cpus=1, partition=None, extra=(),
                 time_limit=None):
    """Submits the array and the collect job; returns the submission record."""
    _check_slurm()
    chunks, latest = pending_chunks(plan, mode)
    if not chunks:
        return None
    _records.check_writable(plan.dir)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S-") + str(os.getpid())
    d = plan.dir / "slurm" / stamp
    d.mkdir(parents=True)
    (d / "chunks.txt").write_text("".join(f"{c}\n" for c in chunks))
    env = child_env()
    cmd = " ".join(shlex.quote(a) for a in [sys.executable, "-m", "tavix", "sweep", "chunk",
                                             str(plan.dir)])
    py = shlex.quote(sys.executable)
    pp = shlex.quote(env["PYTHONPATH"])
    tail = ["--mode", mode, "--engine", engine.name]
    if engine.name == "program":
        tail += ["--binary", str(engine.binary)]
    tail_s = " ".join(shlex.quote(a) for a in tail)
    (d / "array.sh").write_text(
        "#!/bin/bash\n"
        "# one task of a sweep: the chunk on line SLURM_ARRAY_TASK_ID + 1 of chunks.txt\n"
        "set -eu\n"
        f"export PYTHONPATH={pp}\n"
        f"chunk=$(sed -n \"$((SLURM_ARRAY_TASK_ID + 1))p\" {shlex.quote(str(d / 'chunks.txt'))})\n"
        f"exec {cmd} {tail_s} --threads \"${{SLURM_CPUS_PER_TASK:-1}}\" \"$chunk\"\n")
    (d / "collect.sh").write_text(
        "#!/bin/bash\n"
        "set -eu\n"
        f"export PYTHONPATH={pp}\n"
        f"exec {py} -m tavix sweep collect {shlex.quote(str(plan.dir))}\n")
    common = ["--parsable", f"--chdir={d}", "--export=ALL"]
    if partition:
        common.append(f"--partition={partition}")
    if time_limit:
        common.append(f"--time={time_limit}")
    common += list(extra)
    array = f"0-{len(chunks) - 1}" + (f"%{throttle}" if throttle else "")
    array_id = _sbatch(common + [f"--array={array}", f"--cpus-per-task={cpus}",
                                 "--job-name=tavix-sweep", f"--output={d}/task-%a.out",
                                 str(d / "array.sh")], env)
    collect_id = _sbatch(common + [f"--dependency=afterany:{array_id}", "--ntasks=1",
                                   "--job-name=tavix-collect", f"--output={d}/collect.out",
                                   str(d / "collect.sh")], env)
    sub = {"array_job": array_id, "collect_job": collect_id, "chunks": len(chunks),
           "jobs": _pending_count(plan, latest, mode), "mode": mode, "folder": str(d),
           "submitted": now()}
    (d / "submitted.json").write_text(json.dumps(sub, indent=1) + "\n")
    (plan.dir / "slurm" / "latest.json").write_text(json.dumps(sub, indent=1) + "\n")
    return sub


def _sbatch(args, env):
    proc = subprocess.run(["sbatch"] + args, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise BackendError(f"sbatch failed: {proc.stderr.strip() or proc.stdout.strip()}")
    return proc.stdout.strip().split(";")[0]


def squeue_states(job_ids):
    """{job id: [states of its tasks]} of the jobs still known to squeue."""
    if not job_ids:
        return {}
    proc = subprocess.run(["squeue", "-h", "-j", ",".join(job_ids), "-o", "%i %T"],
                          capture_output=True, text=True)
    out = {}
    if proc.returncode != 0:
        return out
    for line in proc.stdout.splitlines():
        parts = line.split()
        if len(parts) != 2:
            continue
        base = parts[0].split("_")[0]
        out.setdefault(base, []).append(parts[1])
    return out


def run_slurm(plan, mode, engine, throttle, cpus=1, wait=True, quiet=False, **kw):
    before = _records.count_lines(plan.dir, plan.n_chunks)
    sub = submit_slurm(plan, mode, engine, throttle, cpus=cpus, **kw)
    if sub is None:
        return {"ran": 0, "busy_chunks": [], "submitted": None}
    if not quiet:
        print(f"submitted job array {sub['array_job']} ({sub['chunks']} chunks, "
              f"{sub['jobs']} jobs) and collect job {sub['collect_job']}", file=sys.stderr)
    if not wait:
        return {"ran": 0, "busy_chunks": [], "submitted": sub}
    bar = _bar(sub["jobs"], quiet, f"{mode} slurm")
    ids = [sub["array_job"], sub["collect_job"]]
    try:
        ran = _watch(plan, lambda: not squeue_states(ids), before, sub["jobs"], bar)
    finally:
        bar.close()
    return {"ran": ran, "busy_chunks": [], "submitted": sub}


def running_chunks(plan):
    """Chunks whose lock some process holds right now."""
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
