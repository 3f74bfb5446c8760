"""Running jobs: stage a job's inputs in a folder of its own, run it (the
program tavix_05b, or in-process through the compiled module), read it out
next to the run and record done or failed with the program's message.

Engines:
    program   tavix_05b in the staging folder; the results are read back from
              the files it writes
    core      tavix.read_workdir on the staging folder and tavix.simulate, in
              this process; the values are taken at the precision of the
              result files, so both engines give the same readouts
"""

import multiprocessing
import multiprocessing.connection
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time as _time

import numpy as np

from .. import outcomes as _outcomes
from .. import results as _results
from . import readouts as _readouts
from . import records as _records
from . import protocols as _protocols
from . import workdir as _workdir

ROOT = pathlib.Path(__file__).resolve().parents[3]
# a run that takes longer than this is stopped and recorded as failed
DEFAULT_TIMEOUT = 3600.0
# the program's words for a run that a stop signal (SIGTERM, SIGINT, SIGHUP)
# ended at its next step: rows up to there, but no outcome of the job's inputs
INTERRUPTED_MARK = " was interrupted by SIG"


class EngineError(RuntimeError):
    """No way to run the jobs here (no program, no compiled module)."""


def build_program():
    """The program of the build this package belongs to, as that build named it
    (tavix/_build_info.py: the build tree's app/tavix_05b, or an installed
    package's PREFIX/bin/tavix_05b); None for the bare sources."""
    from .. import _build_info  # None for the bare sources (tavix/__init__.py)
    if _build_info is None:
        return None
    p = pathlib.Path(_build_info.PROGRAM)
    if not p.is_absolute():
        p = pathlib.Path(_build_info.__file__).resolve().parent / p
    return p


def find_binary(explicit=None):
    """The program: --binary, $TAVIX_BINARY, the program of this package's build
    (for the bare sources: the checkout's build folders), then PATH."""
    candidates = []
    if explicit:
        candidates.append(pathlib.Path(explicit))
    elif os.environ.get("TAVIX_BINARY"):
        candidates.append(pathlib.Path(os.environ["TAVIX_BINARY"]))
    else:
        own = build_program()
        if own is not None:
            candidates.append(own)
        else:  # the bare sources: the checkout's builds
            for build in ("build", "build-rel", "build-test"):
                candidates.append(ROOT / build / "app" / "tavix_05b")
        found = shutil.which("tavix_05b")
        if found:
            candidates.append(pathlib.Path(found))
    for c in candidates:
        if c.is_file() and os.access(c, os.X_OK):
            return c.resolve()
    where = ", ".join(str(c) for c in candidates) or "nowhere"
    raise EngineError(f"the program tavix_05b was not found (looked at {where}); build it "
                      f"or name it with --binary or TAVIX_BINARY")


def core_module():
    """The compiled module, or None when it is not built here."""
    try:
        from tavix import _core  # noqa: F401
    except ImportError:
        return None
    import tavix
    return tavix


class RunOutput:
    """time, data (rows x outputs), light (rows x channels or None), at the
    precision of the result files, with the outcome and the message."""
    __slots__ = ("time", "data", "outputs", "light", "outcome", "message")

    def __init__(self, time, data, outputs, light, outcome, message):
        self.time, self.data, self.outputs, self.light = time, data, outputs, light
        self.outcome, self.message = outcome, message


def _empty(outcome, message, outputs):
    return RunOutput(np.zeros(0), np.zeros((0, len(outputs))), outputs, None, outcome, message)


def _outcome(message, have_rows):
    """complete, cut_short, interrupted (a stop signal: never recorded) or
    failed, as tavix.read_results reads it; a limit-cycle search that gave
    its seed back found no cycle, so the job failed."""
    outcome = _outcomes.read_status(message, have_rows).outcome
    return "failed" if outcome == "seed" else outcome


class ProgramEngine:
    name = "program"

    def __init__(self, binary=None, timeout=DEFAULT_TIMEOUT):
        self.binary = find_binary(binary)
        self.timeout = timeout

    def describe(self):
        from .plan import sha256
        return {"engine": self.name, "binary": str(self.binary),
                "binary_sha256": sha256(self.binary)}

    def run(self, stage, model, tmax, outputs):
        try:
            proc = subprocess.Popen([str(self.binary), model, repr(float(tmax))], cwd=stage,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
        except OSError as e:
            return _empty("failed", f"cannot start {self.binary}: {e.strerror}", outputs)
        # the worker's stop handler ends this run with it (see _worker_start)
        _RUNNING[0] = proc
        try:
            _, err = proc.communicate(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return _empty("failed", f"stopped after {self.timeout:g} s: the run did not end",
                          outputs)
        finally:
            _RUNNING[0] = None
        if proc.returncode < 0:
            return _empty("failed", f"tavix_05b ended by signal {-proc.returncode}", outputs)
        status = pathlib.Path(stage) / "ReturnMsg.txt"
        message = (status.read_bytes().decode("utf-8", "replace")
                   if status.is_file() else None)
        try:
            time = _results.read_table(pathlib.Path(stage) / "Time.txt", 1)
            data = _results.read_table(pathlib.Path(stage) / "Data.txt", len(outputs))
            light = _results.read_table(pathlib.Path(stage) / "LD.txt")
        except _results.ResultFileError as e:
            return _empty("failed", f"the run's result files cannot be read: {e}", outputs)
        have_rows = time is not None and data is not None
        if proc.returncode != 0 and not message:
            message = (err.decode("utf-8", "replace").strip()
                       or f"tavix_05b ended with exit status {proc.returncode}")
        outcome = _outcome(message, have_rows)
        if outcome in ("failed", "interrupted"):
            return _empty(outcome, message or "", outputs)
        n = min(time.shape[0], data.shape[0])
        if light is not None and light.shape[0] < n:
            light = None
        return RunOutput(time[:n, 0], data[:n], list(outputs),
                         light[:n] if light is not None else None, outcome, message or "")


class CoreEngine:
    name = "core"

    def __init__(self):
        self.tavix = core_module()
        if self.tavix is None:
            raise EngineError("the compiled module tavix._core is not built here; build the "
                              "project with CMake and put <build>/python on PYTHONPATH")

    def describe(self):
        from .plan import sha256
        lib = pathlib.Path(self.tavix._core.__file__)
        return {"engine": self.name, "library": str(lib), "library_sha256": sha256(lib)}

    def run(self, stage, model, tmax, outputs):
        tavix = self.tavix
        try:
            inputs = tavix.read_workdir(str(stage), model)
            result = tavix.simulate(inputs, float(tmax))
        except tavix.Error as e:
            return _empty("failed", str(e), outputs)
        message = getattr(result, "message", "") or ""
        outcome = _outcome(message or None, len(result.time) > 0)
        if outcome in ("failed", "interrupted"):
            return _empty(outcome, message, outputs)
        time = np.asarray(result.time, dtype=float)
        data = np.asarray(result.data, dtype=float)
        if data.ndim != 2:
            data = data.reshape(-1, max(1, len(outputs)))
        # a limit-cycle search's tables may differ in rows (a seed of unequal
        # files): read up to the common count, as from the program's files
        n = min(time.shape[0], data.shape[0])
        light = result.light
        if light is not None:
            light = np.asarray(light, dtype=float)
            light = light.reshape(light.shape[0], -1) if light.ndim == 2 else light.reshape(n, -1)
            light = light[:n] if light.shape[0] >= n else None
        return RunOutput(time[:n], data[:n], list(outputs), light, outcome, message)


def make_engine(name=None, binary=None, timeout=DEFAULT_TIMEOUT):
    """'core' when the compiled module is there (unless told), else 'program'."""
    if name == "core":
        return CoreEngine()
    if name == "program" or binary:
        return ProgramEngine(binary, timeout)
    if name not in (None, "auto"):
        raise EngineError(f"--engine {name}: must be auto, core or program")
    if core_module() is not None:
        return CoreEngine()
    return ProgramEngine(binary, timeout)


def readouts_of(out, codes, start, end, **options):
    """Readouts at the precision of the result files: the same from every engine."""
    cols = [out.outputs.index(c) for c in codes]
    fp = _readouts.file_precision
    light = fp(out.light) if out.light is not None else None
    return _readouts.read_out(fp(out.time), fp(out.data[:, cols]), list(codes), light, codes,
                              start, end, **options)


def run_job(plan, job, engine, stage, held=None):
    """Runs one job in the folder `stage`; returns (record, raw).

    The stage is empty before and after a program run (which consumes its
    inputs). The core only reads it: with `held` (a dict of what the stage
    holds, kept by the caller between jobs) only the files that differ from
    the previous job's are written and the others are kept for the next."""
    start = _time.time()
    definition = plan.definition
    ops = f"{definition['model']}.ops"
    rec = {"job": job, "outcome": "failed", "message": "", "readouts": {}}
    raw = None
    try:
        files, tmax = plan.job_files(job)
    except _workdir.JobInputError as e:
        rec["message"] = str(e)
        files = None
    if files is not None:
        def run_at(t_end):
            fs, t_end = (files, tmax) if t_end == tmax else plan.job_files(job, t_end)
            # the core only reads the stage: with `held` it keeps what the
            # next run (or job) shares; a program run consumes its inputs
            keep = held is not None and engine.name == "core"
            try:
                if keep:
                    _workdir.sync_folder(stage, fs, held)
                else:
                    _workdir.write_files(stage, fs)
                return engine.run(stage, definition["model"], t_end,
                                  [int(v) for v in fs[ops].split()])
            except BaseException:
                keep = False
                raise
            finally:
                if not keep:
                    _workdir.clear_folder(stage)
                    if held is not None:
                        held.clear()

        # run until the protocol's answer has settled (lengthening the run)
        out, tmax, rec["readouts"], settle = _protocols.run_settled(
            definition, plan.jobs[job], tmax, run_at, readouts_of, files.get("LD.txt"))
        rec["outcome"], rec["message"] = out.outcome, out.message
        if out.outcome == "interrupted":
            # stopped from outside: not an outcome of the job, which runs again
            rec["seconds"] = round(_time.time() - start, 6)
            return rec, None
        rec["rows"] = int(out.time.shape[0])
        if settle is not None:
            rec["settle"] = settle
        if definition.get("raw", "none") != "none" and out.outcome != "failed":
            raw = (out.time, out.data, list(out.outputs))
    rec["seconds"] = round(_time.time() - start, 6)
    return rec, raw


class RawWriter:
    """Time courses on request: one .npz per job or one HDF5 file per chunk."""

    def __init__(self, plan_dir, kind):
        self.dir = pathlib.Path(plan_dir) / "raw"
        self.kind = kind
        self._h5 = {}
        if kind != "none":
            self.dir.mkdir(exist_ok=True)

    def write(self, chunk, job, raw):
        if self.kind == "none" or raw is None:
            return
        t, data, outputs = raw
        if self.kind == "npz":
            final = self.dir / f"job-{job:06d}.npz"
            tmp = self.dir / f".job-{job:06d}.{os.getpid()}.npz"
            np.savez_compressed(tmp, time=t, data=data, outputs=np.asarray(outputs, dtype=int))
            os.replace(tmp, final)
            return
        import h5py
        f = self._h5.get(chunk)
        if f is None:
            path = self.dir / f"chunk-{chunk:05d}.h5"
            try:
                f = h5py.File(path, "a")
            except OSError:
                # a file a killed writer left unreadable: keep it aside, start anew
                os.replace(path, path.with_suffix(f".broken-{int(_time.time())}.h5"))
                f = h5py.File(path, "a")
            self._h5[chunk] = f
        name = f"job-{job:06d}"
        if name in f:
            del f[name]
        g = f.create_group(name)
        g.create_dataset("time", data=t, compression="gzip")
        g.create_dataset("data", data=data, compression="gzip")
        g.create_dataset("outputs", data=np.asarray(outputs, dtype=int))
        f.flush()

    def close(self):
        for f in self._h5.values():
            try:
                f.close()
            except Exception:  # noqa: BLE001 - a full disk must not hide the records
                pass
        self._h5 = {}


_WORKER = {}  # per worker process (or the one worker thread): plan, engine, stage

PR_SET_PDEATHSIG = 1


_PRCTL = []
# the program run under way in this worker process, if any
_RUNNING = [None]


def _prctl():
    if not _PRCTL:
        try:
            import ctypes
            _PRCTL.append(ctypes.CDLL(None, use_errno=True).prctl)
        except (OSError, AttributeError):
            _PRCTL.append(None)
    return _PRCTL[0]


def die_with_parent(parent_pid, sig=signal.SIGKILL):
    """Asks the kernel to send `sig` to this process when its parent ends (a
    sweep runner killed by SIGKILL leaves no worker behind); ends at once if
    the parent has already gone."""
    prctl = _prctl()
    if prctl is not None:
        prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
    if os.getppid() != parent_pid:
        os._exit(1)


def _stop_worker(signum, frame):
    """A worker's SIGTERM/SIGHUP (its runner has gone, or a scheduler stops the
    job): the program run under way ends with it; its job is not recorded and
    runs again next time."""
    proc = _RUNNING[0]
    if proc is not None:
        try:
            proc.kill()
        except OSError:
            pass
    os._exit(128 + signum)


def child_dies_with_us(sig=signal.SIGKILL):
    """A preexec_fn for a child process: `sig` when the process starting it ends."""
    prctl = _prctl()
    parent = os.getpid()

    def hook():
        if prctl is not None:
            prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return hook


def _worker_start(plan, engine, stage_parent, parent_pid=None):
    if parent_pid is not None:
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, _stop_worker)
        die_with_parent(parent_pid, signal.SIGTERM)
    _WORKER.update(plan=plan, engine=engine, stage=tempfile.mkdtemp(dir=stage_parent), held={},
                   host=socket.gethostname())


def _worker_batch(item):
    """Runs a batch of one chunk's jobs; returns (chunk, [(job, record line,
    raw), ...], the record of a run a stop signal ended or None).

    The records are finished and encoded here, where the job ran, so that the
    runner only writes their lines. A run a stop signal ended ends the batch
    (it and the rest run next time)."""
    c, jobs = item
    w = _WORKER
    engine, host, out = w["engine"], w["host"], []
    for j in jobs:
        rec, raw = run_job(w["plan"], j, engine, w["stage"], w["held"])
        if rec["outcome"] == "interrupted":
            return c, out, rec
        rec["host"] = host
        rec["engine"] = engine.name
        out.append((j, _records.encode(rec), raw))
    return c, out, None


def _worker_main(conn, plan, engine, stage_parent, parent_pid):
    """A worker process: batches in over its pipe, their results out, until
    the pipe closes (or says None). An error ends the worker after it has
    been sent back."""
    _worker_start(plan, engine, stage_parent, parent_pid)
    while True:
        try:
            item = conn.recv()
        except (EOFError, OSError, KeyboardInterrupt):
            break  # the runner has gone, or a Ctrl-C reached an idle worker
        if item is None:
            break
        try:
            result = ("done", _worker_batch(item))
        except BaseException as e:  # noqa: BLE001 - raised again in the runner
            try:
                conn.send(("error", e))
            except Exception:  # noqa: BLE001 - an error that cannot be pickled
                conn.send(("error", RuntimeError(f"{type(e).__name__}: {e}")))
            break
        conn.send(result)
    conn.close()
    os._exit(0)  # no clean-up of the runner's objects inherited by the fork


class WorkerLost(RuntimeError):
    """A worker process ended without giving its batch back."""


class Workers:
    """`n` forked worker processes, each fed one batch of jobs at a time over
    a pipe of its own (the runner's cost per batch: one message out, one in).

    They start at once, before the runner takes any chunk lock (so none
    inherits one), and die with the runner (a parent-death signal): its
    end, however it comes, ends the program runs under way."""

    def __init__(self, n, plan, engine, stage_parent):
        ctx = multiprocessing.get_context("fork")
        self.procs, self.conns = [], []
        self.busy = {}  # conn -> the batch it runs
        self.failed = None  # what a worker raised, until results() raises it
        try:
            for _ in range(n):
                ours, theirs = ctx.Pipe()
                proc = ctx.Process(target=_worker_main, daemon=True,
                                   args=(theirs, plan, engine, stage_parent, os.getpid()))
                proc.start()
                theirs.close()
                self.procs.append(proc)
                self.conns.append(ours)
        except BaseException:
            self.close(stop=True)
            raise

    def send(self, conn, item):
        try:
            conn.send(item)
        except OSError:
            raise self._lost(conn, item) from None
        self.busy[conn] = item

    def _lost(self, conn, item):
        proc = self.procs[self.conns.index(conn)]
        proc.join(1.0)
        how = (f"killed by signal {-proc.exitcode}" if proc.exitcode and proc.exitcode < 0
               else f"exit status {proc.exitcode}")
        jobs = item[1]
        return WorkerLost(f"a worker process (pid {proc.pid}) ended ({how}) while it "
                          f"ran jobs {jobs[0]}-{jobs[-1]}")

    def idle(self):
        return [] if self.failed is not None else [c for c in self.conns if c not in self.busy]

    def pending(self):
        """Whether results (or a failure) are still to come from results()."""
        return bool(self.busy) or self.failed is not None

    def results(self):
        """[(batch, result)] of the workers that have finished one (waits
        for at least one). What a worker raised (or WorkerLost for one that
        ended) is raised once the results that came with it are taken."""
        if self.failed is not None:
            e, self.failed = self.failed, None
            raise e
        out = []
        for conn in multiprocessing.connection.wait(list(self.busy)):
            item = self.busy.pop(conn)
            try:
                kind, value = conn.recv()
            except (EOFError, OSError):
                kind, value = "lost", None
            if kind == "done":
                out.append((item, value))
            elif self.failed is None:
                self.failed = value if kind == "error" else self._lost(conn, item)
        if not out:
            return self.results()
        return out

    def close(self, stop=False):
        """Ends the workers: idle ones leave when told; with `stop` (or when
        they do not) they are sent SIGTERM, which ends a run under way."""
        for conn in self.conns:
            if not stop and conn not in self.busy:
                try:
                    conn.send(None)
                except OSError:
                    pass
            conn.close()
        for proc in self.procs:
            if stop:
                proc.terminate()
            proc.join(5.0)
            if proc.exitcode is None:
                proc.terminate()
                proc.join(5.0)
            if proc.exitcode is None:
                proc.kill()
                proc.join()


def todo(latest, jobs, mode):
    """The jobs of a chunk to run: never run ('run') or failed last ('retry')."""
    if mode == "retry":
        return [j for j in jobs if j in latest and latest[j]["outcome"] == "failed"]
    return [j for j in jobs if j not in latest]


class Stopped(Exception):
    """Running stopped early; the message says why and what was kept."""


def _holders(plan, chunks):
    """{chunk: lock holder info} of chunks another process holds."""
    return {c: _records.lock_holder(_records.chunk_path(plan.dir, c).with_suffix(".lock"))
            for c in chunks}


def stale(info):
    """A holder on this host whose sweep runner has ended: a leftover."""
    if not info or info.get("host") != socket.gethostname():
        return False
    return not _records.alive(info.get("runner", ""))


def run_chunks(plan, chunks, engine, threads=1, mode="run", progress=None, stage_root=None,
               wait=True):
    """Runs the jobs of the given chunks that `mode` selects, `threads` at once.

    Returns (ran, busy_chunks). Records are written as batches of jobs end,
    so a kill loses only the batches running at that moment; they run again
    next time. A chunk that another sweep holds is waited for (unless not
    `wait`) and then completed; one held by a process whose sweep runner has
    ended is named and left alone (Stopped).
    """
    _records.check_writable(plan.dir)
    ran, busy = _run_chunks(plan, chunks, engine, threads, mode, progress, stage_root, False)
    if busy and wait:
        holders = _holders(plan, busy)
        left = {c: h for c, h in holders.items() if stale(h)}
        if left:
            pids = sorted({h["holder"].split(":")[0] for h in left.values()})
            raise Stopped(f"chunk(s) {', '.join(map(str, sorted(left)))} are held by "
                          f"process(es) {', '.join(pids)} left behind by a sweep runner that "
                          f"has ended; stop them (kill {' '.join(pids)}) and run the same "
                          f"command again")
        # chunks another live sweep holds: wait for it to let go, then run
        # what it left
        more, busy = _run_chunks(plan, busy, engine, threads, mode, progress, stage_root, True)
        ran += more
    return ran, busy


# staging folders are named after the process that made them, so that the
# folders a killed process left can be told from those of a live one
STAGE_PREFIX = "tavix-sweep-"


def remove_stale_stages(stage_root=None):
    """Removes this user's staging folders whose maker has ended (a runner or
    chunk process killed before it could clean up)."""
    root = pathlib.Path(stage_root or tempfile.gettempdir())
    try:
        entries = list(os.scandir(root))
    except OSError:
        return
    uid = os.getuid()
    for e in entries:
        if not e.name.startswith(STAGE_PREFIX):
            continue
        parts = e.name[len(STAGE_PREFIX):].split("-")
        if len(parts) < 3 or not (parts[0].isdigit() and parts[1].isdigit()):
            continue
        try:
            if not e.is_dir(follow_symlinks=False) or e.stat(follow_symlinks=False).st_uid != uid:
                continue
        except OSError:
            continue
        if not _records.alive(f"{parts[0]}:{parts[1]}"):
            shutil.rmtree(e.path, ignore_errors=True)


def _batch_size(n_jobs, workers):
    # a few batches per worker (the last ones even out), at most 16 jobs each
    return max(1, min(16, n_jobs // (4 * workers) if workers else 1))


def _run_chunks(plan, chunks, engine, threads, mode, progress, stage_root, block):
    writers = {}
    busy = []
    work = []
    workers = max(1, threads)
    remove_stale_stages(stage_root)
    pid, start = _records.this_process().split(":")
    stage_parent = tempfile.mkdtemp(prefix=f"{STAGE_PREFIX}{pid}-{start}-", dir=stage_root)
    # worker processes, each a batch of jobs at a time (stage, run, read out,
    # make the records): the readouts are Python work that threads would
    # queue on one core
    raw = None
    pool = None
    try:
        pool = Workers(workers, plan, engine, stage_parent)
        for c in chunks:
            try:
                w = _records.ChunkWriter(plan.dir, c, block=block)
            except _records.ChunkBusy:
                busy.append(c)
                continue
            writers[c] = w
            jobs = todo(w.latest(), plan.chunk_jobs(c), mode)
            work.extend((c, j) for j in jobs)
        if progress is not None:
            progress.total = (progress.total or 0) + len(work)
            progress.refresh()
        size = _batch_size(len(work), workers)
        batches = []
        for c, j in work:
            if batches and batches[-1][0] == c and len(batches[-1][1]) < size:
                batches[-1][1].append(j)
            else:
                batches.append((c, [j]))
        raw = RawWriter(plan.dir, plan.definition.get("raw", "none"))
        ran = _drive(pool, batches, writers, raw, progress)
        pool.close()
        pool = None
    finally:
        if pool is not None:
            pool.close(stop=True)
        if raw is not None:
            raw.close()
        shutil.rmtree(stage_parent, ignore_errors=True)
        for w in writers.values():
            w.close()
    return ran, busy


def _drive(pool, batches, writers, raw, progress):
    keep_raw = raw.kind != "none"
    ran = 0
    it = iter(batches)
    failure = None
    interrupted = None  # the first record of a run a stop signal ended

    def fill():
        for conn in pool.idle():
            item = next(it, None)
            if item is None:
                return
            pool.send(conn, item)

    def lost(e):
        jobs = "1 job" if ran == 1 else f"{ran} jobs"
        return Stopped(f"{e}: its jobs are not recorded and run again next time. The "
                       f"{jobs} finished in this run are kept with every earlier one; "
                       f"run the same command again to finish the others.")

    try:
        fill()
    except WorkerLost as e:
        raise lost(e) from None
    while pool.pending():
        try:
            finished = pool.results()
        except WorkerLost as e:
            raise lost(e) from None
        for _, (c, results, stopped) in finished:
            if stopped is not None:
                # a stop signal reached the program (a scheduler's time
                # limit, Ctrl-C): the job is left unrecorded and the sweep
                # stops starting jobs
                interrupted = interrupted or stopped
            if failure is not None:
                continue
            lines = []
            for job, line, rawdata in results:
                if keep_raw:
                    try:
                        raw.write(c, job, rawdata)
                    except OSError as e:
                        failure = e
                        break
                lines.append(line)
            if not lines:
                continue
            try:
                writers[c].write_lines(lines, results[0][0])
            except OSError as e:
                failure = failure or e
                continue
            ran += len(lines)
            if progress is not None:
                progress.update(len(lines))
        if failure is None and interrupted is None:
            try:
                fill()
            except WorkerLost as e:
                raise lost(e) from None
    if failure is not None:
        what = (str(failure) if isinstance(failure, _records.RecordError)
                else _records.describe_os_error(failure, "cannot write the raw "
                                                "time courses into " + str(raw.dir)))
        jobs = "1 job" if ran == 1 else f"{ran} jobs"
        raise Stopped(f"{what}. The {jobs} finished in this run are kept with "
                      f"every earlier one; free space (or make the plan folder "
                      f"writable) and run the same command again to finish the "
                      f"others.")
    if interrupted is not None:
        jobs = "1 job" if ran == 1 else f"{ran} jobs"
        first = next(line for line in interrupted["message"].splitlines()
                     if INTERRUPTED_MARK in line)
        raise Stopped(f"the run of job {interrupted['job']} was stopped by a signal "
                      f"({first}); it is not recorded and runs again next time. "
                      f"The {jobs} finished in this run are kept with every "
                      f"earlier one; run the same command again to finish the "
                      f"others.")
    return ran
