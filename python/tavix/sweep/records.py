"""Job records: what each finished job left, one JSON line per job in
PLAN/records/chunk-NNNNN.jsonl.

A chunk's file is written by one process at a time, which holds the lock on
PLAN/records/chunk-NNNNN.lock while it runs the chunk, so no job of it can run
twice at once; the lock file names the holder and the sweep runner it works
for. Lines are written whole, a batch of jobs at a time, as soon as the batch
has ended; a process killed in the middle of a line leaves a part line, which the
next writer cuts off before it appends and readers skip. The latest record of
a job is the one that counts: retry appends a new record for a failed job.
"""

import errno
import fcntl
import json
import os
import pathlib
import socket

RECORDS = "records"


class RecordError(OSError):
    """A record that could not be written (full disk, read-only folder)."""

    def __str__(self):
        return self.strerror or super().__str__()


class ChunkBusy(Exception):
    """Another process holds the chunk."""


# the sweep runner a chunk process works for (set by the back-ends for the
# processes they start); a lock names it beside its holder
RUNNER_ENV = "TAVIX_SWEEP_RUNNER"


def _start_time(pid):
    """The start time of process pid in clock ticks since boot, or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return int(stat[stat.rindex(b")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def this_process():
    """"pid:start" of this process: a pid reused later does not match it."""
    return f"{os.getpid()}:{_start_time(os.getpid())}"


def alive(ident):
    """Whether the process "pid:start" still runs (on this host)."""
    try:
        pid, start = ident.split(":")
        return str(_start_time(int(pid))) == start
    except (ValueError, AttributeError):
        return False


def lock_holder(lock_path):
    """{holder, runner, host} written by the process that took the lock, or {}."""
    try:
        with open(lock_path, "rb") as f:
            return json.loads(f.read().decode() or "{}")
    except (OSError, ValueError):
        return {}


def records_dir(plan_dir):
    return pathlib.Path(plan_dir) / RECORDS


def chunk_path(plan_dir, chunk):
    return records_dir(plan_dir) / f"chunk-{chunk:05d}.jsonl"


def _read_lines(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    lines = data.split(b"\n")
    out = []
    for line in lines[:-1]:  # the last piece has no line end: a part line or ""
        try:
            out.append(json.loads(line))
        except ValueError:
            continue
    return out


def read_chunk(plan_dir, chunk):
    """{job: latest record} of one chunk."""
    latest = {}
    for rec in _read_lines(chunk_path(plan_dir, chunk)):
        if isinstance(rec, dict) and isinstance(rec.get("job"), int):
            latest[rec["job"]] = rec
    return latest


def read_all(plan_dir, n_chunks):
    latest = {}
    for c in range(n_chunks):
        latest.update(read_chunk(plan_dir, c))
    return latest


def count_lines(plan_dir, n_chunks):
    """Number of whole record lines written so far (cheap, for progress)."""
    n = 0
    for c in range(n_chunks):
        try:
            with open(chunk_path(plan_dir, c), "rb") as f:
                n += f.read().count(b"\n")
        except FileNotFoundError:
            pass
    return n


def describe_os_error(e, what):
    reason = e.strerror or str(e)
    if e.errno == errno.ENOSPC:
        reason = "no space left on the device"
    elif e.errno in (errno.EROFS,):
        reason = "the file system is read-only"
    elif e.errno in (errno.EACCES, errno.EPERM):
        reason = "permission denied"
    return f"{what}: {reason}"


def check_writable(plan_dir):
    """Raises RecordError with a clear message when records cannot be written."""
    d = records_dir(plan_dir)
    probe = d / f".probe-{os.getpid()}"
    try:
        d.mkdir(exist_ok=True)
        with open(probe, "wb") as f:
            f.write(b"probe\n")
            f.flush()
            os.fsync(f.fileno())
        os.unlink(probe)
    except OSError as e:
        try:
            os.unlink(probe)
        except OSError:
            pass
        raise RecordError(e.errno, describe_os_error(
            e, f"cannot write the job records into {d}") + "; the sweep needs a writable "
            "plan folder with free space") from None


def encode(record):
    """The line of a record (its end included), as a chunk file holds it."""
    return json.dumps(record, allow_nan=True, separators=(",", ":")).encode() + b"\n"


class ChunkWriter:
    """Appends the records of one chunk, holding its lock."""

    def __init__(self, plan_dir, chunk, block=False):
        self.path = chunk_path(plan_dir, chunk)
        self.chunk = chunk
        lock_path = self.path.with_suffix(".lock")
        try:
            self._lock = open(lock_path, "a+b")
        except OSError as e:
            raise RecordError(e.errno, describe_os_error(e, f"cannot open {lock_path}")) from None
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | (0 if block else fcntl.LOCK_NB))
        except BlockingIOError:
            self._lock.close()
            raise ChunkBusy(chunk) from None
        try:
            # who holds it, for `status` and for a run that finds it taken
            me = this_process()
            info = {"holder": me, "runner": os.environ.get(RUNNER_ENV) or me,
                    "host": socket.gethostname()}
            fd = self._lock.fileno()
            os.ftruncate(fd, 0)
            os.write(fd, json.dumps(info).encode() + b"\n")
        except OSError:
            pass  # the lock itself is what counts
        try:
            self._repair()
            self._fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        except OSError as e:
            self._lock.close()
            raise RecordError(e.errno, describe_os_error(e, f"cannot write {self.path}")) from None

    def _repair(self):
        """Cuts off a part line that a killed writer left at the end."""
        try:
            with open(self.path, "r+b") as f:
                data = f.read()
                if data and not data.endswith(b"\n"):
                    f.truncate(data.rfind(b"\n") + 1)
        except FileNotFoundError:
            pass

    def latest(self):
        return read_chunk(self.path.parent.parent, self.chunk)

    def write(self, record):
        self.write_many([record])

    def write_many(self, records):
        """Appends the records' lines in one write (whole lines only)."""
        self.write_lines([encode(r) for r in records], records[0]["job"] if records else None)

    def write_lines(self, lines, first_job):
        """Appends record lines made by `encode` in one write; `first_job`
        (the job of the first) names the record in a failure's message."""
        if not lines:
            return
        line = b"".join(lines)
        try:
            view = memoryview(line)
            while view:
                n = os.write(self._fd, view)
                view = view[n:]
        except OSError as e:
            # a part of the line may have reached the file: cut it off so the
            # records before it stay whole and the next append starts clean
            try:
                self._repair()
            except OSError:
                pass
            raise RecordError(e.errno, describe_os_error(
                e, f"cannot write the record of job {first_job} to {self.path}")) from None

    def close(self):
        try:
            os.close(self._fd)
        except OSError:
            pass
        try:
            self._lock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
