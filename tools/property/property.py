#!/usr/bin/env python3
"""Property test of the whole program over random working directories.

Each case starts from a valid scenario (the bundled example and, when given,
the shared scenario folders), applies a few random mutations (deleted files,
truncated lines, wrong counts, huge/negative/non-finite numbers, NaN and Inf
spellings, CRLF line ends, directories and named pipes named like input or
result files, unreadable files, an empty Settings.txt, extreme tmax and step settings, every solver
name and some wrong ones, seeds of wrong shapes, random perturbation files),
runs the binary under a time limit and checks:

  - the process ends by itself within the limit and not by a signal;
  - the exit status is 0 (2 for more than three words; 1 only when the status
    file itself cannot be written);
  - no sanitizer report on stderr;
  - either the protocol's result files are there with equal row counts, or
    "ReturnMsg.txt" holds one non-empty message (both together for a run cut
    short and for the limit-cycle search, whose "Using seed instead" gives
    the seed back as it was given, its times and at most as many rows);
  - the ".ops", ".pmpt" and ".stpt" files are still there, unchanged;
  - only inputs that the protocol consumes have gone, and no file other than
    the result and status files has appeared;
  - nothing outside the working directory changed (each case runs in its own
    box holding the working directory and a sentinel file).

Differential mode (--base BINARY): every case is also run, from the same
inputs in a box of its own, on a second build (the release build of an
earlier commit), and the two runs must agree exactly: the same files left
behind (names, kinds and bytes), the same exit status and the same stderr.

Python 3 standard library only.

Usage: property.py --binary PATH [--count N] [--seed S] [--timeout SEC]
                   [--jobs J] [--scenarios DIR]... [--keep DIR]
                   [--fallback RELEASE_BINARY [--fallback-timeout SEC]]
                   [--base BASE_BINARY]
A case that the (sanitizer) binary does not finish within --timeout is run
again from the same inputs on --fallback, which must finish it within
--fallback-timeout (under an address-space limit of --rlimit-mb).
Exit status 0 when every case holds the properties, 1 otherwise.
"""

import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time

MODEL = "clock"
INPUTS = ["Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt",
          "Vern.txt", "Time.txt", "Data.txt"]
KEPT = [MODEL + ".ops", MODEL + ".pmpt", MODEL + ".stpt"]
RESULTS = ["Time.txt", "Data.txt", "LD.txt", "Temp.txt", "Vern.txt",
           "ParamVals.txt"]
STATUS = "ReturnMsg.txt"
SOLVERS = ["ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s",
           "bvp4c"]
WRONG_SOLVERS = ["ODE45", "ode99", "", " ode45", "ode45 ", "bvp4c\t", "rk4",
                 "ode15i"]
NUMBER_SPELLINGS = ["nan", "NaN", "-nan", "inf", "-inf", "Inf", "Infinity",
                    "-Infinity", "1e308", "1e400", "-1e400", "1e-320",
                    "-1", "-1e9", "0", "-0", "2147483648", "99999999999",
                    "1.#INF", "0x10", "1,5", "", "abc", "1e", "+-1"]
SANITIZER_MARKS = ["AddressSanitizer", "runtime error:", "LeakSanitizer",
                   "UndefinedBehaviorSanitizer"]

# Settings a user can get wrong: values chosen far beyond real use (they must
# end with a message, not hours of work) and around the edges of validity.
EXTREME_SETTINGS = {
    "maxStep": ["1e-12", "1e-6", "0", "-1", "nan", "inf", "1e300", "1e9",
                "0.001", "5e-324"],
    "relt": ["0", "1e-300", "-1", "10", "nan", "inf", "1e-14", "1"],
    "abst": ["0", "1e-300", "-1", "nan", "inf", "1e300", "1e-14"],
    "refine": ["0", "1e7", "1e12", "2.5", "-3", "nan", "100000", "100001",
               "4", "inf"],
    "NMax": ["2000000000", "1e12", "-5", "abc", "3", "5", "1e400", "nan",
             "2000.5", ""],
}
EXTREME_TMAX = ["1e9", "1e12", "1e300", "-5", "0", "nan", "inf", "-inf", "abc",
                "", "1e-300", "0.4", "24", "1e5", "  48  ", "48abc"]


# --------------------------------------------------------------------------
# scenarios


def load_scenarios(dirs):
    """Each scenario: dict name -> bytes, and the tmax text."""
    out = []
    for d in dirs:
        if not os.path.isfile(os.path.join(d, "Settings.txt")):
            continue
        files = {}
        for name in INPUTS + KEPT:
            p = os.path.join(d, name)
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    files[name] = f.read()
        tmax = "240"
        p = os.path.join(d, "tmax")
        if os.path.isfile(p):
            with open(p) as f:
                tmax = f.read().strip()
        out.append((os.path.basename(os.path.normpath(d)), files, tmax))
    return out


def shorten(files, tmax, solver_is_bvp):
    """Keep runs short: the scenario's tmax cut to a day or two."""
    if solver_is_bvp:
        return tmax
    try:
        return repr(min(float(tmax), 48.0))
    except ValueError:
        return tmax


# --------------------------------------------------------------------------
# mutations: each takes (rng, case) and changes case.files / .words / .dirs


class Case:
    def __init__(self, files, tmax):
        self.files = dict(files)       # name -> bytes
        self.words = [MODEL, tmax]     # command line
        self.dirs = set()              # names made directories
        self.unreadable = set()        # names made mode 000
        self.fifos = set()             # names made named pipes
        self.mutations = []


def settings_set(case, key, value):
    lines = case.files.get("Settings.txt", b"").split(b"\n")
    lines = [l for l in lines if not l.startswith(key.encode() + b"=")]
    lines.insert(0, (key + "=" + value).encode())
    case.files["Settings.txt"] = b"\n".join(lines)


def pick_file(rng, case):
    names = sorted(case.files)
    return rng.choice(names) if names else None


def m_delete(rng, case):
    name = pick_file(rng, case)
    if name:
        del case.files[name]
        case.mutations.append("delete " + name)


def m_truncate_line(rng, case):
    name = pick_file(rng, case)
    if not name:
        return
    lines = case.files[name].split(b"\n")
    i = rng.randrange(len(lines))
    lines[i] = lines[i][:rng.randrange(len(lines[i]) + 1)]
    if rng.random() < 0.3:
        lines = lines[:i + 1]
    case.files[name] = b"\n".join(lines)
    case.mutations.append("truncate line %d of %s" % (i + 1, name))


def m_truncate_file(rng, case):
    name = pick_file(rng, case)
    if name:
        data = case.files[name]
        case.files[name] = data[:rng.randrange(len(data) + 1)]
        case.mutations.append("truncate " + name)


def m_wrong_count(rng, case):
    name = rng.choice(["Params.txt", "States.txt", "LD.txt", "Temp.txt",
                       "Data.txt", "Time.txt", MODEL + ".ops"])
    if name not in case.files:
        return
    lines = case.files[name].split(b"\n")
    i = rng.randrange(len(lines))
    fields = lines[i].split()
    if fields and rng.random() < 0.5:
        del fields[rng.randrange(len(fields))]
        what = "drop a number"
    else:
        fields.insert(rng.randrange(len(fields) + 1), b"1.5")
        what = "add a number"
    lines[i] = b"\t".join(fields)
    case.files[name] = b"\n".join(lines)
    case.mutations.append("%s in line %d of %s" % (what, i + 1, name))


def m_bad_number(rng, case):
    name = pick_file(rng, case)
    if not name or name == "Settings.txt":
        return
    lines = case.files[name].split(b"\n")
    i = rng.randrange(len(lines))
    fields = lines[i].split()
    if not fields:
        return
    j = rng.randrange(len(fields))
    fields[j] = rng.choice(NUMBER_SPELLINGS).encode()
    lines[i] = b" ".join(fields)
    case.files[name] = b"\n".join(lines)
    case.mutations.append("number %s in line %d of %s" % (fields[j], i + 1, name))


def m_crlf(rng, case):
    name = pick_file(rng, case)
    if name:
        case.files[name] = case.files[name].replace(b"\n", b"\r\n")
        case.mutations.append("CRLF in " + name)


def m_garbage(rng, case):
    name = pick_file(rng, case) or rng.choice(INPUTS)
    n = rng.choice([1, 16, 300])
    data = bytes(rng.randrange(256) for _ in range(n))
    old = case.files.get(name, b"")
    at = rng.randrange(len(old) + 1)
    case.files[name] = old[:at] + data + old[at:]
    case.mutations.append("%d random bytes in %s" % (n, name))


def m_directory(rng, case):
    name = rng.choice(INPUTS + KEPT + ["ParamVals.txt"])
    case.files.pop(name, None)
    case.dirs.add(name)
    case.mutations.append("directory " + name)


def m_fifo(rng, case):
    name = rng.choice(INPUTS + KEPT + RESULTS + [STATUS])
    case.fifos.add(name)
    case.mutations.append("named pipe " + name)


def m_unreadable(rng, case):
    name = pick_file(rng, case)
    if name:
        case.unreadable.add(name)
        case.mutations.append("unreadable " + name)


def m_empty_settings(rng, case):
    case.files["Settings.txt"] = b""
    case.mutations.append("empty Settings.txt")


def m_tmax(rng, case):
    if len(case.words) < 2:
        return
    case.words[1] = rng.choice(EXTREME_TMAX)
    case.mutations.append("tmax %r" % case.words[1])


def m_setting(rng, case):
    key = rng.choice(sorted(EXTREME_SETTINGS))
    value = rng.choice(EXTREME_SETTINGS[key])
    settings_set(case, key, value)
    case.mutations.append("%s=%s" % (key, value))


def m_drop_setting(rng, case):
    key = rng.choice(["maxStep", "relt", "abst", "refine", "solver", "NMax"])
    lines = case.files.get("Settings.txt", b"").split(b"\n")
    case.files["Settings.txt"] = b"\n".join(
        l for l in lines if not l.startswith(key.encode() + b"="))
    case.mutations.append("no " + key)


def m_solver(rng, case):
    name = rng.choice(SOLVERS + WRONG_SOLVERS)
    settings_set(case, "solver", name)
    case.mutations.append("solver %r" % name)


def m_seed_shape(rng, case):
    kind = rng.randrange(5)
    if "Data.txt" not in case.files or "Time.txt" not in case.files:
        return
    data = case.files["Data.txt"].split(b"\n")
    times = case.files["Time.txt"].split(b"\n")
    if kind == 0:
        case.files["Time.txt"] = b"\n".join(times[:len(times) // 2])
        case.mutations.append("seed: fewer times than rows")
    elif kind == 1:
        case.files["Data.txt"] = b"\n".join(
            l + b"1.000000\t" if l else l for l in data)
        case.mutations.append("seed: an extra column")
    elif kind == 2:
        case.files["Data.txt"] = b"\n".join(
            b"\t".join(l.split(b"\t")[:5]) for l in data)
        case.mutations.append("seed: five columns")
    elif kind == 3:
        case.files["Data.txt"] = b""
        case.mutations.append("seed: empty Data.txt")
    else:
        case.files["Time.txt"] = b"\n".join(reversed(times))
        case.mutations.append("seed: times reversed")


def random_record(rng, fields):
    out = []
    for f in fields:
        if f == "int":
            out.append(str(rng.choice([1, 5, 17, 18, 70, 71, 0, -3, 2000000000,
                                       rng.randrange(1, 71)])))
        elif f == "time":
            out.append(rng.choice(["0", "12", "24", "36.5", "-5", "1e9", "nan",
                                   "inf", "%.3f" % rng.uniform(0, 48)]))
        elif f == "size":
            out.append(rng.choice(["0", "2", "0.5", "-1", "1e300", "nan", "inf",
                                   "%.3f" % rng.uniform(-1, 3)]))
        else:
            out.append(rng.choice(["a", "f", "x", "A", "+"]))
    return " ".join(out)


def m_pmpt(rng, case):
    n = rng.choice([1, 3, 10, 200])
    recs = [random_record(rng, ["int", "time", "time", "size", "type"])
            for _ in range(n)]
    case.files[MODEL + ".pmpt"] = ("\n".join(recs) + "\n").encode()
    case.mutations.append("%d parameter records" % n)


def m_stpt(rng, case):
    n = rng.choice([1, 3, 10])
    recs = [random_record(rng, ["int", "time", "size", "type"])
            for _ in range(n)]
    if rng.random() < 0.7:
        recs.sort(key=lambda r: float(r.split()[1]) if r.split()[1] not in
                  ("nan",) else 0.0)
    case.files[MODEL + ".stpt"] = ("\n".join(recs) + "\n").encode()
    case.mutations.append("%d state records" % n)


def m_words(rng, case):
    kind = rng.randrange(6)
    if kind == 0:
        case.words.append("final")
    elif kind == 1:
        case.words.append(rng.choice(["Run", "other", ""]))
    elif kind == 2:
        case.words += ["run", "extra"]
    elif kind == 3:
        case.words = case.words[:rng.randrange(2)]
    elif kind == 4 and case.words:
        case.words[0] = rng.choice(["", ".", "..", "../clock", "Clock", "x"])
    else:
        case.words.append("run")
    case.mutations.append("words %r" % case.words)


MUTATIONS = [
    (m_delete, 3), (m_truncate_line, 3), (m_truncate_file, 1),
    (m_wrong_count, 3), (m_bad_number, 4), (m_crlf, 2), (m_garbage, 2),
    (m_directory, 2), (m_fifo, 1), (m_unreadable, 1), (m_empty_settings, 1), (m_tmax, 3),
    (m_setting, 5), (m_drop_setting, 1), (m_solver, 3), (m_seed_shape, 2),
    (m_pmpt, 2), (m_stpt, 2), (m_words, 1),
]


def make_case(rng, scenarios):
    name, files, tmax = rng.choice(scenarios)
    bvp = b"solver=bvp4c" in files.get("Settings.txt", b"")
    case = Case(files, shorten(files, tmax, bvp))
    case.mutations.append("from " + name)
    # a few cases run unchanged: the valid path must hold the properties too
    count = rng.choice([0, 1, 1, 2, 2, 3, 4])
    weights = [w for _, w in MUTATIONS]
    for m in rng.choices([f for f, _ in MUTATIONS], weights=weights, k=count):
        m(rng, case)
    return case


# --------------------------------------------------------------------------
# running and checking


def line_count(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def snapshot(dirpath):
    """name -> (kind, bytes or None) of the entries of a directory."""
    out = {}
    for name in os.listdir(dirpath):
        p = os.path.join(dirpath, name)
        st = os.lstat(p)
        if stat.S_ISDIR(st.st_mode):
            out[name] = ("dir", None)
        elif not stat.S_ISREG(st.st_mode):
            out[name] = ("other", None)  # never opened: a pipe would block
        else:
            try:
                with open(p, "rb") as f:
                    out[name] = ("file", f.read())
            except OSError:
                out[name] = ("file", None)
    return out


def execute(binary, words, work, timeout, rlimit_mb):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    preexec = None
    if rlimit_mb:
        import resource
        limit = rlimit_mb * 1024 * 1024

        def preexec():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    start = time.monotonic()
    try:
        proc = subprocess.run([binary] + words, cwd=work, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout,
                              preexec_fn=preexec)
        return False, proc.returncode, proc.stderr.decode("utf-8", "replace"), \
            time.monotonic() - start
    except subprocess.TimeoutExpired as e:
        return True, None, (e.stderr or b"").decode("utf-8", "replace"), \
            time.monotonic() - start


def populate(work, case):
    """Fills the working directory as the case says."""
    for name in os.listdir(work):
        p = os.path.join(work, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.remove(p)
    for name in case.dirs:
        case.files.pop(name, None)
    for name, data in case.files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    for name in case.dirs:
        os.makedirs(os.path.join(work, name), exist_ok=True)
    for name in case.fifos - case.dirs:
        case.files.pop(name, None)
        p = os.path.join(work, name)
        if os.path.exists(p):
            os.remove(p)
        os.mkfifo(p)
    for name in case.unreadable:
        p = os.path.join(work, name)
        if os.path.isfile(p):
            os.chmod(p, 0)


def seed_shape(case):
    """(times, rows) of the seed files as given, or None when unknown."""
    try:
        n = len(case.files[MODEL + ".ops"].split())
        times = len(case.files["Time.txt"].split())
        values = len(case.files["Data.txt"].split())
        [float(x) for x in case.files["Time.txt"].split()]
        [float(x) for x in case.files["Data.txt"].split()]
    except (KeyError, ValueError):
        return None
    # the tables are cut to the number of times: never more rows than times
    return (times, min(values // n, times)) if n else None


def kept_inputs(case, first, rc, err, after):
    """The one intended difference from older builds: where the results (or
    the status file) cannot be written, this build keeps every input that the
    older one deleted, exits with 4 (1 when not even the status file can be
    written) and says so on stderr; its message starts with the older one's.
    True when that is all that differs."""
    mine = first["after"]
    blocked = case.dirs | case.fifos
    if first["rc"] == 4 and rc == 0 and blocked & set(RESULTS):
        a, b = mine.get(STATUS), after.get(STATUS)
        if not (a and b and a[0] == "file" and b[0] == "file" and b[1]
                and a[1].startswith(b[1])):
            return False
        if not first["full_stderr"].startswith("tavix_05b: " + b[1].decode("utf-8", "replace")):
            return False
    elif first["rc"] == 1 and rc == 1 and STATUS in blocked:
        pass
    else:
        return False
    if not set(after) <= set(mine) or not (set(mine) - set(after)) <= set(INPUTS):
        return False
    return all(mine[n] == after[n] for n in after if n != STATUS)


def differences(case, base, base_binary, timeout, rlimit_mb, first):
    """Runs the case on base_binary in a box of its own; what differs from
    the first run (timed out, exit status, stderr, the files left)."""
    box = first["box"] + "-base"
    work = os.path.join(box, "work")
    os.makedirs(work)
    populate(work, case)
    timed_out, rc, err, _ = execute(base_binary, case.words, work, timeout,
                                    rlimit_mb)
    for name in case.unreadable:
        p = os.path.join(work, name)
        if os.path.exists(p) and not os.path.islink(p):
            os.chmod(p, 0o644)
    after = snapshot(work)
    out = []
    if not timed_out and not first["timed_out"] and kept_inputs(case, first, rc, err, after):
        shutil.rmtree(box, ignore_errors=True)
        return out
    if timed_out or first["timed_out"]:
        out.append("did not end within %.0f s: this build %s, base %s"
                   % (timeout, first["timed_out"], timed_out))
    elif rc != first["rc"]:
        out.append("exit status %s, base %s" % (first["rc"], rc))
    if err != first["full_stderr"]:
        out.append("stderr differs: %r, base %r"
                   % (first["full_stderr"][-300:], err[-300:]))
    mine = first["after"]
    for name in sorted(set(mine) | set(after)):
        if name not in after:
            out.append("%s left only by this build" % name)
        elif name not in mine:
            out.append("%s left only by the base" % name)
        elif mine[name] != after[name]:
            a, b = mine[name][1] or b"", after[name][1] or b""
            at = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]),
                      min(len(a), len(b)))
            out.append("%s differs at byte %d (%d bytes, base %d)"
                       % (name, at, len(a), len(b)))
    shutil.rmtree(box, ignore_errors=True)
    return out


def keep_box(src, dst):
    """Copies a case's box to dst as it is: links as links, named pipes made
    again as named pipes (never opened: reading one would block), unreadable
    files with their mode. Sockets and devices cannot be copied as what they
    are: they are left out. Returns a note for each entry left out."""
    notes = []

    def copy(s, d):
        st = os.lstat(s)
        if stat.S_ISFIFO(st.st_mode):
            os.mkfifo(d, stat.S_IMODE(st.st_mode))
        elif stat.S_ISREG(st.st_mode):
            if not os.access(s, os.R_OK):
                os.chmod(s, stat.S_IMODE(st.st_mode) | stat.S_IRUSR)
                try:
                    shutil.copy2(s, d)
                finally:
                    os.chmod(s, stat.S_IMODE(st.st_mode))
            else:
                shutil.copy2(s, d)
        else:
            notes.append("%s left out: a %s cannot be copied" % (
                os.path.relpath(s, src),
                "socket" if stat.S_ISSOCK(st.st_mode) else "device"))
        return d

    shutil.copytree(src, dst, symlinks=True, copy_function=copy)
    return notes


def run_case(index, seed, scenarios, binary, timeout, base, fallback,
             fallback_timeout, rlimit_mb, base_binary=None):
    rng = random.Random("%d-%d" % (seed, index))
    case = make_case(rng, scenarios)
    box = os.path.join(base, "case%06d" % index)
    work = os.path.join(box, "work")
    os.makedirs(work)
    sentinel = os.path.join(box, "outside.txt")
    with open(sentinel, "wb") as f:
        f.write(b"must stay\n")
    populate(work, case)
    before = snapshot(work)

    timed_out, rc, err, elapsed = execute(binary, case.words, work, timeout, None)
    slow_primary = None
    if timed_out and fallback:
        # too slow under the sanitizers: the same case again on the release
        # build, from the same inputs, must end within the limit
        slow_primary = elapsed
        populate(work, case)
        timed_out, rc, err, elapsed = execute(fallback, case.words, work,
                                              fallback_timeout, rlimit_mb)
        timeout = fallback_timeout

    problems = []
    for name in case.unreadable:
        p = os.path.join(work, name)
        if os.path.exists(p) and not os.path.islink(p):
            os.chmod(p, 0o644)
    after = snapshot(work)

    if timed_out:
        problems.append("did not end within %.0f s" % timeout)
    elif rc < 0:
        problems.append("ended by signal %d" % -rc)
    else:
        allowed = {0}
        if len(case.words) > 3:
            allowed = {2}
        if STATUS in case.dirs or STATUS in case.fifos:
            allowed.add(1)  # the status file cannot be written: said on stderr
        if (case.dirs | case.fifos) & set(RESULTS):
            allowed.add(4)  # the results cannot be written: the inputs are kept
        if rc not in allowed:
            problems.append("exit status %d" % rc)
    for mark in SANITIZER_MARKS:
        if mark in err:
            problems.append("sanitizer report: " + mark)
            break

    # what changed in the working directory
    gone = [n for n in before if n not in after]
    new = [n for n in after if n not in before]
    changed = [n for n in before if n in after and before[n] != after[n]]
    written = set(new) | set(changed)
    for n in gone:
        if n not in INPUTS:
            problems.append("%s disappeared" % n)
    for n in written:
        if n not in RESULTS and n != STATUS:
            problems.append("%s appeared or changed" % n)
    for n in KEPT:
        if n in before and before.get(n) != after.get(n):
            problems.append("%s not kept unchanged" % n)

    mode = case.words[2] if len(case.words) >= 3 else "run"
    msg = None
    if STATUS in after and after[STATUS][0] == "file" and STATUS in written:
        msg = after[STATUS][1] or b""
    outcome = "?"
    if len(case.words) > 3 or mode != "run":
        if (written - {STATUS}) or gone:
            problems.append("a mode that does nothing changed files: %s"
                            % sorted(written | set(gone)))
        outcome = "words/mode"
        if msg is not None:
            outcome += " + message"
            if not msg.strip():
                problems.append("empty status message")
    else:
        bvp = b"solver=bvp4c" in case.files.get("Settings.txt", b"")
        results = [n for n in RESULTS if n in written and after[n][0] == "file"]
        has_results = "Time.txt" in results and "Data.txt" in results
        if msg is not None and not msg.strip():
            problems.append("empty status message")
        if has_results:
            counts = {n: line_count(os.path.join(work, n)) for n in results}
            rows = counts["Time.txt"]
            if bvp and msg is not None and b"Using seed instead" in msg:
                # the seed comes back as it was given, mismatched counts too
                # (Data.txt cut to the number of times)
                seed = seed_shape(case)
                if seed is not None and (rows, counts["Data.txt"]) != seed:
                    problems.append("the seed did not come back: %s, seed %s"
                                    % (counts, seed))
            elif counts["Data.txt"] != rows:
                problems.append("row counts differ: %s" % counts)
            elif not bvp:
                for n in ("LD.txt", "Temp.txt"):
                    if n in counts and counts[n] != rows:
                        problems.append("row counts differ: %s" % counts)
                if "ParamVals.txt" in counts and counts["ParamVals.txt"] != rows + 1:
                    problems.append("row counts differ: %s" % counts)
            outcome = "results + message" if msg is not None else "results"
        elif msg is not None:
            outcome = "message"
            if results and not (set(results) <= {"Time.txt"}):
                # a failure while writing leaves the files written before it
                pass
        elif (STATUS in case.dirs or STATUS in case.fifos) and rc == 1 and err.strip():
            # no status file can be written there: the message goes to stderr
            outcome = "message on stderr"
        else:
            outcome = "neither"
            problems.append("neither result files nor a status message")

    # nothing outside the working directory
    try:
        with open(sentinel, "rb") as f:
            if f.read() != b"must stay\n":
                problems.append("file outside the working directory changed")
        if sorted(os.listdir(box)) != ["outside.txt", "work"]:
            problems.append("files appeared outside the working directory: %s"
                            % sorted(os.listdir(box)))
    except OSError as e:
        problems.append("outside the working directory: %s" % e)

    first_msg = (msg or b"")[:160].decode("utf-8", "replace")
    if slow_primary is not None:
        outcome += " (release re-run)"
    if base_binary:
        first = {"box": box, "timed_out": timed_out, "rc": rc,
                 "full_stderr": err, "after": after}
        problems += ["differential: " + d for d in
                     differences(case, base, base_binary, timeout, rlimit_mb,
                                 first)]
    return {
        "index": index, "elapsed": elapsed, "outcome": outcome,
        "slow_primary": slow_primary,
        "problems": problems, "mutations": case.mutations, "words": case.words,
        "message": first_msg, "box": box, "stderr": err[-2000:],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--scenarios", action="append", default=[],
                    help="a scenario folder, or a folder of scenario folders")
    ap.add_argument("--keep", help="copy the boxes of failing cases here")
    ap.add_argument("--case", type=int, help="run only this case of the seed")
    ap.add_argument("--fallback", help="release build: re-runs a case that the "
                    "(sanitizer) binary did not finish within the limit")
    ap.add_argument("--fallback-timeout", type=float, default=120.0,
                    help="time limit of a re-run on the release build (s)")
    ap.add_argument("--rlimit-mb", type=int, default=8192,
                    help="address-space limit of the fallback runs (MB)")
    ap.add_argument("--base", help="differential mode: the release build of an "
                    "earlier commit; every case must leave the same files, "
                    "exit status and stderr on both")
    args = ap.parse_args()

    dirs = []
    for d in args.scenarios:
        if os.path.isfile(os.path.join(d, "Settings.txt")):
            dirs.append(d)
        elif os.path.isdir(d):
            dirs += [os.path.join(d, s) for s in sorted(os.listdir(d))]
    scenarios = load_scenarios(dirs)
    if not scenarios:
        print("property: no scenario folders found", file=sys.stderr)
        return 2
    binary = os.path.abspath(args.binary)
    is_root = os.geteuid() == 0
    # as root, mode 000 does not stop reading: either outcome is accepted
    base = tempfile.mkdtemp(prefix="tavix_property_")
    outcomes = collections.Counter()
    failures = []
    slowest = []
    all_results = []
    started = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            fallback = os.path.abspath(args.fallback) if args.fallback else None
            base_binary = os.path.abspath(args.base) if args.base else None
            futs = [pool.submit(run_case, i, args.seed, scenarios, binary,
                                args.timeout, base, fallback,
                                args.fallback_timeout, args.rlimit_mb,
                                base_binary)
                    for i in ([args.case] if args.case is not None
                              else range(args.count))]
            for fut in concurrent.futures.as_completed(futs):
                r = fut.result()
                all_results.append(r)
                outcomes[r["outcome"]] += 1
                slowest.append((r["elapsed"], r["index"], r["mutations"]))
                if r["problems"]:
                    failures.append(r)
                    if args.keep:
                        dst = os.path.join(args.keep, os.path.basename(r["box"]))
                        shutil.rmtree(dst, ignore_errors=True)
                        for note in keep_box(r["box"], dst):
                            print("property: --keep: %s" % note, file=sys.stderr)
                else:
                    shutil.rmtree(r["box"], ignore_errors=True)
    finally:
        for root, ds, fs in os.walk(base):
            for n in ds + fs:
                try:
                    os.chmod(os.path.join(root, n), 0o755)
                except OSError:
                    pass
        shutil.rmtree(base, ignore_errors=True)

    total = time.monotonic() - started
    slowest.sort(reverse=True)
    print("property: %d directories (seed %d) in %.1f s with %d jobs%s"
          % (len(all_results), args.seed, total, args.jobs,
             " (as root: unreadable files are readable)" if is_root else ""))
    for k, v in sorted(outcomes.items()):
        print("  %-20s %d" % (k, v))
    rerun = [r for r in all_results if r["slow_primary"] is not None]
    if rerun:
        print("  %d directories took longer than %.0f s under the sanitizers and "
              "were re-run on the release build" % (len(rerun), args.timeout))
    for el, idx, muts in slowest[:3]:
        print("  slow: case %d %.2f s  %s" % (idx, el, "; ".join(muts)))
    for r in sorted(failures, key=lambda r: r["index"])[:20]:
        print("FAIL case %d: %s" % (r["index"], "; ".join(r["problems"])))
        print("     words %r; %s" % (r["words"], "; ".join(r["mutations"])))
        if r["message"]:
            print("     message: %s" % r["message"])
        if r["stderr"].strip():
            print("     stderr: %s" % r["stderr"].strip()[-600:])
    if args.base:
        differing = [r for r in all_results
                     if any(p.startswith("differential: ") for p in r["problems"])]
        print("differential: %d of %d directories differ from %s"
              % (len(differing), len(all_results), args.base))
    print("property: %d of %d directories broke a property"
          % (len(failures), len(all_results)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
