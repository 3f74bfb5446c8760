#!/usr/bin/env python3
"""Fault test of the program: what a scheduler, a calling tool, a full disk
and a file-size limit do to a run, tried on the real binary.

Every case starts from the same working directory: the bundled example
(ld1212_10d, ode45) with a small maxStep so that the run records many rows,
a temperature schedule, a Vern.txt, and the result files of an earlier run
(Time.txt, Data.txt, ParamVals.txt, ReturnMsg.txt) left in place, as in a
reused directory. A reference run on a fresh copy gives the bytes of a
complete run. Each directory sits in a box that also holds files outside it
that nothing may touch.

The properties every case checks, whatever the fault:

  - whole files only: each result name holds its old content or this run's
    complete file (the reference bytes), never part of one; no temporary is
    left under any name but the program's hidden temporaries after a kill;
  - nothing passed off: a directory whose Settings.txt is gone (the run
    consumed its inputs, so it reads as finished) holds this run's complete
    results, or a non-empty ReturnMsg.txt that says what happened;
  - nothing lost: after a kill, the same directory runs again to the
    reference results (the inputs are still there) and leaves no temporary;
  - nothing outside the working directory changes.

The cases (CASES below): SIGKILL at random moments of the solving and the
writing phases, SIGTERM, SIGINT and SIGHUP while solving (the rows so far,
an exact prefix of the reference, and the message), SIGTERM while writing,
two signals in a row, a second run while one is working, two runs started
together, a full disk (a small tmpfs; skipped with the reason when it cannot
be mounted), a file-size limit, and result and status names that are
symbolic links (also dangling) or hard links.

A second table (INPUT_CASES) holds inputs that are no input: a pipe, socket
or device in place of an optional input, a non-finite state-change time, a
token holding two numbers ("1.2.3"), a byte-order mark before a key, a setting
with trailing text or a value of a megabyte, an LD.txt of times only, a
perturbed parameter beyond the end, a seed whose last row is short. Each must
end by itself with a message that names the file, the line and the text (cut
to a sensible length), and keep what it must keep.

The write phase is found by polling for the first temporary (".tavix-*.tmp"):
every result is written to one before any takes its name.

Python 3 standard library only.

Usage: faults.py --binary PATH [--tmax H] [--max-step H] [--kills N]
                 [--starts N] [--seed S] [--examples DIR] [--keep DIR]
Exit status 0 when every case holds, 1 otherwise.
"""

import argparse
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

MODEL = "clock"
RESULTS = ["Time.txt", "Data.txt", "LD.txt", "Temp.txt", "Vern.txt", "ParamVals.txt"]
CONSUMED = ["Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt",
            "Vern.txt"]
STATUS = "ReturnMsg.txt"
OLD = {  # an earlier run's files in the reused directory
    "Time.txt": b"0.000000\n0.500000\n",
    "Data.txt": b"1.000000\t2.000000\t\n3.000000\t4.000000\t\n",
    "ParamVals.txt": b"3.000000\t\n1.000000\t\n",
    STATUS: b"an earlier run's message",
}
TEMP_SCHEDULE = b"0 20\n100 25\n200 21\n"
PARAM_CHANGES = b"3 50 100 1.1 f\n12 120 10 0.5 a\n"  # kept, and ParamVals.txt is a result
VERN = b"scenario: ld1212\r\nowner: faults test\nno line end"
SANITIZER_MARKS = [b"AddressSanitizer", b"runtime error:", b"LeakSanitizer"]


class CaseFailure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise CaseFailure(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines(data):
    return data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n")


class Setup:
    def __init__(self, args):
        self.binary = os.path.abspath(args.binary)
        self.tmax = args.tmax
        ex = args.examples
        self.inputs = {name: read(os.path.join(ex, name))
                       for name in ["LD.txt", "Params.txt", "States.txt",
                                    MODEL + ".ops"]}
        settings = read(os.path.join(ex, "Settings.txt")).decode()
        settings = "\n".join(
            ("maxStep=%s" % args.max_step) if l.startswith("maxStep=") else l
            for l in settings.splitlines()) + "\n"
        self.inputs["Settings.txt"] = settings.encode()
        self.inputs["Temp.txt"] = TEMP_SCHEDULE
        self.inputs["Vern.txt"] = VERN
        self.inputs[MODEL + ".pmpt"] = PARAM_CHANGES
        self.env = dict(os.environ)
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        self.reference = None
        self.solve_s = self.write_s = None

    def fill(self, work, old=True):
        for name, data in self.inputs.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        if old:
            for name, data in OLD.items():
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)

    def start(self, work, words=None, preexec=None):
        return subprocess.Popen([self.binary] + (words or [MODEL, self.tmax]),
                                cwd=work, env=self.env,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=preexec)


def wait(proc, timeout=300):
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise CaseFailure("did not end within %d s" % timeout)
    for mark in SANITIZER_MARKS:
        expect(mark not in err, "sanitizer report: " + err.decode("utf-8", "replace")[:2000])
    return proc.returncode, err.decode("utf-8", "replace")


def temporaries(work):
    return sorted(n for n in os.listdir(work) if n.startswith(".tavix-"))


def wait_for_write_phase(proc, work, deadline=300):
    """Polls until the first result temporary appears; False if the run ended."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if any(n.endswith(".tmp") for n in temporaries(work)):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.0005)
    raise CaseFailure("no write phase within %d s" % deadline)


def wait_for_stop_handler(proc, deadline=300):
    """Polls until the program has its SIGTERM handler in place (the signal's bit
    in SigCgt of /proc/PID/status): it holds the directory's lock then, and a
    stop signal from then on ends the run at its next step. False if the run
    ended first."""
    end = time.monotonic() + deadline
    bit = 1 << (signal.SIGTERM - 1)
    while time.monotonic() < end:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("SigCgt:") and int(line.split()[1], 16) & bit:
                        return True
        except (OSError, ValueError):
            pass
        if proc.poll() is not None:
            return False
        time.sleep(0.0005)
    raise CaseFailure("no stop handler within %d s" % deadline)


def entries(work):
    """name -> bytes (regular files), "dir", "link:<target>" or "other"."""
    out = {}
    for name in os.listdir(work):
        p = os.path.join(work, name)
        st = os.lstat(p)
        if stat.S_ISLNK(st.st_mode):
            out[name] = "link:" + os.readlink(p)
        elif stat.S_ISDIR(st.st_mode):
            out[name] = "dir"
        elif stat.S_ISREG(st.st_mode):
            out[name] = read(p)
        else:
            out[name] = "other"
    return out


def check_whole(setup, work, before):
    """Each result name: its old content or this run's complete file."""
    now = entries(work)
    for name in RESULTS:
        if name not in now:
            continue
        ref = setup.reference.get(name)
        old = before.get(name)
        expect(now[name] == ref or now[name] == old,
               "%s is neither the old file nor this run's whole file (%s bytes; old %s, "
               "whole %s)" % (name, len(now[name]) if isinstance(now[name], bytes) else now[name],
                              len(old) if isinstance(old, bytes) else old,
                              len(ref) if ref is not None else None))
    return now


def check_not_passed_off(setup, now):
    """A directory that reads as finished holds the results, or says why not."""
    if "Settings.txt" in now:
        return "unfinished"
    msg = now.get(STATUS)
    if isinstance(msg, bytes) and msg != OLD[STATUS]:
        expect(len(msg) > 0, "empty ReturnMsg.txt")
        return "message"
    for name in RESULTS:
        expect(now.get(name) == setup.reference[name],
               "Settings.txt consumed and no new message, but %s is not this run's" % name)
    return "finished"


def check_rerun(setup, work):
    """The directory, as left, runs again to the reference results."""
    proc = setup.start(work)
    rc, err = wait(proc)
    expect(rc == 0, "re-run exit status %s: %s" % (rc, err))
    now = entries(work)
    for name in RESULTS:
        expect(now.get(name) == setup.reference[name], "re-run: %s differs from the reference" % name)
    expect(not temporaries(work), "re-run left %s" % temporaries(work))
    expect(now.get(STATUS) in (None, OLD[STATUS]), "re-run left a message: %r" % now.get(STATUS))


class Box:
    """A directory holding the working directory and files nothing may touch."""

    def __init__(self, root, name, setup, old=True):
        self.path = tempfile.mkdtemp(prefix=name + "-", dir=root)
        self.work = os.path.join(self.path, "work")
        os.mkdir(self.work)
        self.outside = os.path.join(self.path, "outside.txt")
        with open(self.outside, "wb") as f:
            f.write(b"outside the working directory\n")
        setup.fill(self.work, old)

    def renew(self, setup):
        """The box again from the start, beside where it was."""
        root, name = os.path.split(self.path)
        shutil.rmtree(self.path)
        self.__init__(root, name.rsplit("-", 1)[0], setup)

    def check_outside(self):
        names = sorted(os.listdir(self.path))
        expect(names == ["outside.txt", "work"], "box holds %s" % names)
        expect(read(self.outside) == b"outside the working directory\n",
               "a file outside the working directory changed")


# ---- the cases ---------------------------------------------------------------

def case_kill_writing(setup, box, rng, report):
    """SIGKILL at a random moment of the write phase."""
    before = entries(box.work)
    proc = setup.start(box.work)
    in_write = wait_for_write_phase(proc, box.work)
    time.sleep(rng.uniform(0, 1.2 * setup.write_s))
    proc.send_signal(signal.SIGKILL)
    wait(proc)
    now = check_whole(setup, box.work, before)
    state = check_not_passed_off(setup, now)
    renamed = [n for n in RESULTS if now.get(n) == setup.reference[n]]
    report.append("%s%s, %d of %d names new" % (state, "" if in_write else " (ended first)",
                                                len(renamed), len(RESULTS)))
    if state == "unfinished" and len(renamed) > 1:
        return  # between the renames: result names hold this run's files already
    if state == "unfinished":
        check_rerun(setup, box.work)  # nothing lost: the run can be repeated
    box.check_outside()


def case_kill_solving(setup, box, rng, report):
    """SIGKILL while solving, in a reused directory: never reads as finished."""
    share = rng.uniform(0.05, 0.9)
    for attempt in range(5):
        before = entries(box.work)
        proc = setup.start(box.work)
        # from the moment the run holds its directory; the last attempt at once
        wait_for_stop_handler(proc)
        time.sleep(share * setup.solve_s if attempt < 4 else 0)
        proc.send_signal(signal.SIGKILL)
        wait(proc)
        now = check_whole(setup, box.work, before)
        state = check_not_passed_off(setup, now)
        reached_writing = any(now.get(n) == setup.reference[n] for n in RESULTS)
        if state == "unfinished" or not reached_writing or attempt == 4:
            break
        # the machine is faster now than when the phases were measured: the
        # kill came in the write phase (the case above); again, earlier
        report.append("kill after the solving phase, again earlier")
        box.renew(setup)
        share /= 2
    report.append(state)
    expect(state == "unfinished", "a run killed while solving reads as %s" % state)
    check_rerun(setup, box.work)
    box.check_outside()


def stop_while_solving(sig):
    def case(setup, box, rng, report):
        # the signal is meant for the solving phase; on a machine faster
        # now than when the phases were measured it can come in the write
        # phase, which finishes the run whole (as it must): then try again,
        # earlier, in a fresh box
        share = rng.uniform(0.2, 0.7)
        for attempt in range(5):
            proc = setup.start(box.work)
            # once the handler is in place the signal is the run's to handle;
            # the last attempt sends it at once
            wait_for_stop_handler(proc)
            time.sleep(share * setup.solve_s if attempt < 4 else 0)
            sent = time.monotonic()
            proc.send_signal(sig)
            rc, err = wait(proc)
            took = time.monotonic() - sent
            now = entries(box.work)
            whole = rc == 0 and all(now.get(n) == setup.reference[n] for n in RESULTS)
            if not (whole and now.get(STATUS) == OLD[STATUS]) or attempt == 4:
                break
            report.append("signal after the solving phase, again earlier")
            box.renew(setup)
            share /= 2
        expect(rc == 0, "exit status %s: %s" % (rc, err))
        msg = read(os.path.join(box.work, STATUS)).decode()
        name = signal.Signals(sig).name
        expect(("interrupted by %s at t = " % name) in msg, "message: %r" % msg)
        counts = set()
        for res in ["Time.txt", "Data.txt", "LD.txt", "Temp.txt"]:
            got = lines(read(os.path.join(box.work, res)))
            ref = lines(setup.reference[res])
            expect(0 < len(got) < len(ref), "%s has %d of %d rows" % (res, len(got), len(ref)))
            expect(got == ref[:len(got)], "%s is not the reference's first rows" % res)
            counts.add(len(got))
        expect(len(counts) == 1, "row counts differ: %s" % counts)
        expect(read(os.path.join(box.work, "Vern.txt")) == VERN, "Vern.txt changed")
        expect(not temporaries(box.work), "left %s" % temporaries(box.work))
        report.append("%d of %d rows, ended %.3f s after the signal" %
                      (counts.pop(), len(lines(setup.reference["Time.txt"])), took))
        box.check_outside()
    case.__doc__ = "%s while solving keeps the rows so far and says so" % signal.Signals(sig).name
    return case


def case_term_writing(setup, box, rng, report):
    """SIGTERM while writing: the writing completes."""
    # the poll can miss a short write phase on a busy machine: then again, in a
    # fresh box
    for attempt in range(5):
        proc = setup.start(box.work)
        seen = wait_for_write_phase(proc, box.work)
        if seen or attempt == 4:
            break
        wait(proc)
        report.append("the write phase passed unseen, again")
        box.renew(setup)
    expect(seen, "the run ended before its write phase was seen, five times")
    time.sleep(rng.uniform(0, 0.8 * setup.write_s))
    proc.send_signal(signal.SIGTERM)
    rc, err = wait(proc)
    now = entries(box.work)
    if rc == 0:
        for name in RESULTS:
            expect(now.get(name) == setup.reference[name], "%s is not this run's whole file" % name)
        expect(now.get(STATUS) == OLD[STATUS], "status file changed: %r" % now.get(STATUS))
        report.append("writing completed")
    else:
        expect(rc == -signal.SIGTERM, "exit status %s: %s" % (rc, err))
        report.append("ended by the signal after the write phase")
    expect(not temporaries(box.work), "left %s" % temporaries(box.work))
    box.check_outside()


def case_term_twice(setup, box, rng, report):
    """Two SIGTERMs: the second ends the process; whole files only."""
    before = entries(box.work)
    proc = setup.start(box.work)
    wait_for_write_phase(proc, box.work)
    time.sleep(rng.uniform(0, 0.5 * setup.write_s))
    proc.send_signal(signal.SIGTERM)
    time.sleep(0.001)
    proc.send_signal(signal.SIGTERM)
    rc, _ = wait(proc)
    now = check_whole(setup, box.work, before)
    state = check_not_passed_off(setup, now)
    report.append("exit %s, %s" % (rc, state))
    if state == "unfinished":
        check_rerun(setup, box.work)
    box.check_outside()


def case_second_run(setup, box, rng, report):
    """A second run while one works fails at once and touches nothing."""
    first = setup.start(box.work)
    # the first run holds the lock from before its handler is in place
    expect(wait_for_stop_handler(first), "the first run ended before it was seen working")
    before = entries(box.work)
    t0 = time.monotonic()
    second = setup.start(box.work)
    rc2, err2 = wait(second, timeout=30)
    took = time.monotonic() - t0
    mid = entries(box.work)
    expect(first.poll() is None, "the first run ended before the second was refused")
    expect(rc2 == 3, "second run exit status %s" % rc2)
    expect("another run is working in this directory" in err2, "stderr: %r" % err2)
    expect(mid == before, "the second run changed the directory")
    rc1, err1 = wait(first)
    expect(rc1 == 0, "first run exit status %s: %s" % (rc1, err1))
    now = entries(box.work)
    for name in RESULTS:
        expect(now.get(name) == setup.reference[name], "%s is not the first run's" % name)
    expect(now.get(STATUS) == OLD[STATUS], "status file changed: %r" % now.get(STATUS))
    report.append("refused in %.3f s" % took)
    box.check_outside()


def case_started_together(setup, box, rng, report):
    """Two runs started at once: one runs, the other is refused."""
    procs = [setup.start(box.work), setup.start(box.work)]
    codes = sorted(wait(p)[0] for p in procs)
    expect(codes == [0, 3], "exit statuses %s" % codes)
    now = entries(box.work)
    for name in RESULTS:
        expect(now.get(name) == setup.reference[name], "%s is not the run's" % name)
    expect(now.get(STATUS) == OLD[STATUS], "status file changed: %r" % now.get(STATUS))
    box.check_outside()


def case_symlinks(setup, box, rng, report):
    """Result names that are symbolic or hard links are replaced, not written through."""
    w = box.work
    os.remove(os.path.join(w, "Data.txt"))
    os.symlink("../outside.txt", os.path.join(w, "Data.txt"))
    os.remove(os.path.join(w, "Time.txt"))
    os.link(box.outside, os.path.join(w, "Time.txt"))
    os.remove(os.path.join(w, "ParamVals.txt"))
    os.symlink("../nowhere.txt", os.path.join(w, "ParamVals.txt"))  # dangling
    rc, err = wait(setup.start(w))
    expect(rc == 0, "exit status %s: %s" % (rc, err))
    for name in ["Data.txt", "Time.txt", "ParamVals.txt"]:
        p = os.path.join(w, name)
        expect(not os.path.islink(p) and os.stat(p).st_nlink == 1, "%s is still a link" % name)
        expect(read(p) == setup.reference[name], "%s differs from the reference" % name)
    box.check_outside()


def case_status_links(setup, box, rng, report):
    """A failing run whose status name is a dangling or a hard link."""
    w = box.work
    os.remove(os.path.join(w, "States.txt"))  # the run fails
    os.remove(os.path.join(w, STATUS))
    os.symlink("../nowhere.txt", os.path.join(w, STATUS))
    rc, err = wait(setup.start(w))
    expect(rc == 0, "exit status %s: %s" % (rc, err))
    p = os.path.join(w, STATUS)
    expect(not os.path.islink(p) and b"States.txt" in read(p), "status file: %r" % read(p))
    os.remove(p)
    os.link(box.outside, p)
    setup.fill(w, old=False)
    os.remove(os.path.join(w, "States.txt"))
    rc, err = wait(setup.start(w))
    expect(rc == 0 and os.stat(p).st_nlink == 1 and b"States.txt" in read(p),
           "hard-linked status file: exit %s, %r" % (rc, read(p)))
    box.check_outside()


def case_file_size_limit(setup, box, rng, report):
    """A file-size limit below the results (and one below the status
    reserve's 4 KB): not killed, a message, exit status 4, no cut file,
    every input kept for the run to be repeated."""
    for limit in (1 << 20, 2048):
        setup.fill(box.work)
        before = entries(box.work)

        def preexec():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        rc, err = wait(setup.start(box.work, preexec=preexec))
        expect(rc == 4 and "File too large" in err, "limit %d: exit status %s: %s"
               % (limit, rc, err))
        now = check_whole(setup, box.work, before)
        msg = now.get(STATUS)
        expect(isinstance(msg, bytes) and b"File too large" in msg, "message: %r" % msg)
        for name in sorted(before):
            if name != STATUS:
                expect(now.get(name) == before[name], "limit %d: %s changed" % (limit, name))
        expect(sorted(now) == sorted(before), "limit %d: entries %s, before %s"
               % (limit, sorted(now), sorted(before)))
        report.append("%d B: %s" % (limit, msg.decode()[:80]))
    box.check_outside()


def case_disk_full(setup, box, rng, report):
    """A full disk (a small tmpfs): a non-empty message, no cut file."""
    mnt = os.path.join(box.path, "mnt")
    os.mkdir(mnt)
    used = sum(len(v) for v in setup.inputs.values()) + sum(len(v) for v in OLD.values())
    size = max(64 * 1024, (used // 4096 + 24) * 4096)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", mnt],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        os.rmdir(mnt)
        report.append("SKIPPED: a tmpfs cannot be mounted here (%s)" % r.stdout.decode().strip())
        return
    try:
        work = os.path.join(mnt, "work")
        os.mkdir(work)
        setup.fill(work)
        before = entries(work)
        rc, err = wait(setup.start(work))
        now = check_whole(setup, work, before)
        msg = now.get(STATUS)
        # the results cannot be written: exit status 4, every input kept
        expect(rc == 4 and "No space left on device" in err, "exit status %s: %s" % (rc, err))
        expect(isinstance(msg, bytes) and b"No space left on device" in msg, "message: %r" % msg)
        expect(not temporaries(work), "left %s" % temporaries(work))
        for name in sorted(before):
            if name != STATUS:
                expect(now.get(name) == before[name], "%s changed" % name)
        expect(sorted(now) == sorted(before), "entries %s, before %s"
               % (sorted(now), sorted(before)))
        report.append("%d KB tmpfs: %s" % (size // 1024, msg.decode()[:80]))
    finally:
        subprocess.run(["umount", mnt])
        os.rmdir(mnt)
    box.check_outside()


CASES = [  # name, function, repetitions ("kills" / "starts": from the command line)
    ("kill -9 while writing", case_kill_writing, "kills"),
    ("kill -9 while solving", case_kill_solving, 3),
    ("SIGTERM while solving", stop_while_solving(signal.SIGTERM), 2),
    ("SIGINT while solving", stop_while_solving(signal.SIGINT), 1),
    ("SIGHUP while solving", stop_while_solving(signal.SIGHUP), 1),
    ("SIGTERM while writing", case_term_writing, 2),
    ("SIGTERM twice", case_term_twice, 2),
    ("second run in the directory", case_second_run, 1),
    ("two runs started together", case_started_together, "starts"),
    ("result names that are links", case_symlinks, 1),
    ("status name that is a link", case_status_links, 1),
    ("file-size limit", case_file_size_limit, 1),
    ("disk full", case_disk_full, 1),
]


# ---- inputs that are no input ------------------------------------------------
# Each: what to do to a fresh working directory (the inputs of the cases
# above, no earlier results), the tmax word, the texts the message must hold, the texts
# it must not hold, and the files that must still be there afterwards. Every
# case must end by itself (a pipe must not block it), with exit status 0 and
# a non-empty message of sensible length.

def clear(w, name):
    p = os.path.join(w, name)
    if os.path.lexists(p):
        os.remove(p)
    return p


def fifo(name):
    return lambda w: os.mkfifo(clear(w, name))


def socket_at(name):
    def make(w):
        import socket
        s = socket.socket(socket.AF_UNIX)
        s.bind(clear(w, name))
        s.close()
    return make


def device_link(name):
    return lambda w: os.symlink("/dev/zero", clear(w, name))


def put(name, data):
    def make(w):
        with open(os.path.join(w, name), "wb") as f:
            f.write(data)
    return make


def edit_line(name, number, text):
    def make(w):
        p = os.path.join(w, name)
        ls = read(p).split(b"\n")
        ls[number - 1] = text
        with open(p, "wb") as f:
            f.write(b"\n".join(ls))
    return make


def edit(name, old, new):
    def make(w):
        p = os.path.join(w, name)
        data = read(p)
        assert old in data, (name, old)
        with open(p, "wb") as f:
            f.write(data.replace(old, new))
    return make


def seed_short_last_group(w):
    # the scenario carried in the repository
    shared = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data",
                          "scenarios", "bvp_seed")
    for name in os.listdir(w):
        os.remove(os.path.join(w, name))
    for name in os.listdir(shared):
        if name.endswith(".txt") and not name.startswith("ref_") or name.endswith(".ops"):
            shutil.copy(os.path.join(shared, name), os.path.join(w, name))
    data = read(os.path.join(w, "Data.txt")).rstrip(b"\n")
    with open(os.path.join(w, "Data.txt"), "wb") as f:
        f.write(data.rsplit(b"\t", 3)[0] + b"\n")  # the last row three values short


BIG = b"x" * (1 << 20)
INPUT_CASES = [
    # name, setup, tmax, message holds, message must not hold, still there
    ("pipe named clock.pmpt", fifo(MODEL + ".pmpt"), "48", ["clock.pmpt", "pipe"], [], []),
    ("pipe named clock.stpt", fifo(MODEL + ".stpt"), "48", ["clock.stpt", "pipe"], [], []),
    ("pipe named Temp.txt", fifo("Temp.txt"), "48", ["Temp.txt", "pipe"], [], []),
    ("pipe named Vern.txt", fifo("Vern.txt"), "48", ["Vern.txt", "pipe"], [], []),
    ("socket named Temp.txt", socket_at("Temp.txt"), "48", ["Temp.txt", "socket"], [], []),
    ("Vern.txt a link to a device", device_link("Vern.txt"), "48", ["Vern.txt", "device"], [], []),
    ("state-change time nan", put(MODEL + ".stpt", b"1 10 0.5 a\n1 nan 0.5 a\n"), "48",
     ["clock.stpt, line 2", "nan"], [], []),
    ("state-change time inf", put(MODEL + ".stpt", b"1 -inf 0.5 a\n"), "48",
     ["clock.stpt, line 1", "inf"], [], []),
    ("two numbers in one token of Params.txt", edit_line("Params.txt", 5, b"1.2.3"), "48",
     ["Params.txt, line 5", '"1.2.3"'], [], []),
    ("two numbers in one token of States.txt", edit_line("States.txt", 3, b"0.5-0.1"), "48",
     ["States.txt, line 3", '"0.5-0.1"'], [], []),
    ("text in Params.txt", edit_line("Params.txt", 3, b"abc"), "48",
     ["Params.txt, line 3", '"abc"'], [], []),
    ("byte-order mark before a key", lambda w: edit("Settings.txt", b"solver=", b"\xef\xbb\xbfsolver=")(w),
     "48", ["Settings.txt", "byte-order mark"], [], []),
    ("setting with trailing text", edit("Settings.txt", b"relt=1e-6", b"relt=1e-6;"), "48",
     ["Settings.txt", "relt", '"1e-6;"'], [], []),
    ("huge setting value", edit("Settings.txt", b"relt=1e-6", b"relt=" + BIG), "48",
     ["Settings.txt", "relt", "xxxx"], [], []),
    ("LD.txt of times only", edit("LD.txt", b"\t", b"\n"), "48",
     ["LD.txt"], ["(no LD.txt)"], []),
    ("perturbed parameter beyond the end", put(MODEL + ".pmpt", b"3 0 10 2 a\n99 0 10 2 f\n"), "48",
     ["record 2 of the .pmpt file", "parameter 99"], [], []),
    ("seed Data.txt short in its last row", seed_short_last_group, "24",
     ["Data.txt", "last row"], [], ["Data.txt"]),
]


def input_case(setup, root, name, make, tmax, holds, lacks, stays):
    box = Box(root, "input", setup, old=False)
    try:
        make(box.work)
        rc, err = wait(setup.start(box.work, words=[MODEL, tmax]), timeout=60)
        expect(rc == 0, "exit status %s: %s" % (rc, err))
        p = os.path.join(box.work, STATUS)
        expect(os.path.isfile(p), "no message")
        msg = read(p).decode("utf-8", "replace")
        expect(0 < len(msg) < 2000, "message of %d bytes" % len(msg))
        for text in holds:
            expect(text in msg, "message lacks %r: %r" % (text, msg))
        for text in lacks:
            expect(text not in msg, "message holds %r: %r" % (text, msg))
        for f in stays:
            expect(os.path.exists(os.path.join(box.work, f)), "%s is gone" % f)
        box.check_outside()
        return msg
    finally:
        shutil.rmtree(box.path, ignore_errors=True)


def measure(setup, root):
    """The reference results and the lengths of the solving and writing phases."""
    box = Box(root, "reference", setup, old=False)
    t0 = time.monotonic()
    proc = setup.start(box.work)
    expect(wait_for_write_phase(proc, box.work), "reference: no write phase seen")
    t1 = time.monotonic()
    rc, err = wait(proc)
    t2 = time.monotonic()
    expect(rc == 0, "reference run: exit status %s: %s" % (rc, err))
    now = entries(box.work)
    expect(STATUS not in now, "reference run left a message: %r" % now.get(STATUS))
    setup.reference = {n: now[n] for n in RESULTS}
    setup.solve_s, setup.write_s = t1 - t0, max(t2 - t1, 0.001)
    shutil.rmtree(box.path)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--tmax", default="240")
    ap.add_argument("--max-step", default="0.002")
    ap.add_argument("--kills", type=int, default=10, help="kills at random moments of the write phase")
    ap.add_argument("--starts", type=int, default=5, help="pairs of runs started together")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--examples", default=os.path.join(here, "..", "..", "examples", "ld1212_10d"))
    ap.add_argument("--keep", help="copy the box of a failing case here")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    setup = Setup(args)
    root = tempfile.mkdtemp(prefix="tavix-faults-")
    failures = 0
    try:
        measure(setup, root)
        print("reference: %d rows, solving %.2f s, writing %.2f s" %
              (len(lines(setup.reference["Time.txt"])), setup.solve_s, setup.write_s))
        for name, fn, reps in CASES:
            n = getattr(args, reps) if isinstance(reps, str) else reps
            for k in range(n):
                box = Box(root, fn.__name__, setup)
                report = []
                try:
                    fn(setup, box, rng, report)
                    print("ok    %-30s %s" % (name, "; ".join(report)))
                    shutil.rmtree(box.path)
                except CaseFailure as e:
                    failures += 1
                    print("FAIL  %-30s %s%s" % (name, e, " (" + "; ".join(report) + ")" if report else ""))
                    if args.keep:
                        os.makedirs(args.keep, exist_ok=True)
                        shutil.copytree(box.path, os.path.join(args.keep, os.path.basename(box.path)),
                                        symlinks=True)
        for case in INPUT_CASES:
            try:
                msg = input_case(setup, root, *case)
                print("ok    %-38s %s" % (case[0], msg[:110].replace("\n", " ")))
            except CaseFailure as e:
                failures += 1
                print("FAIL  %-38s %s" % (case[0], str(e)[:400]))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%s: %d failing" % ("FAULTS FOUND" if failures else "all fault cases hold", failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
