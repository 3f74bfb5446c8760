#!/usr/bin/env python3
"""A kill at every system call of a run: the directory then runs again to
exactly what the uninterrupted run leaves.

For each case (CASES below) a reference run on a fresh directory gives the
files of a complete run. A traced run (strace) lists the run's system calls
in order. Then, for every one of them, a fresh directory is run under
strace with the process killed (SIGKILL, injected by strace) on entering
that call: the call and everything after it never happen. What the killed
run leaves must be one of two things:

  - unfinished (its Settings.txt is still there): a new start of the
    program in the directory then leaves exactly the reference files, with
    the reference exit status; it either finishes the commit that the kill
    cut short or runs again from the inputs, which must be whole;
  - finished (Settings.txt gone): the reference files already, at most with
    the hidden commit marker that the next start removes.

Whole files only: no result name may ever hold anything but its old content
or the reference bytes. A kill that falls into a restart that is finishing a
commit is tried too (--restart-kills): the start after it must still end at
the reference.

Python 3 standard library only; needs strace with fault injection (-e
inject=..., strace 4.16 and later).

Usage: commit_kills.py --binary PATH --scenarios DIR [--case NAME]
                       [--restart-kills N] [--keep DIR]
Exit status 0 when every kill point holds, 1 otherwise; 77 when strace is
missing.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

MODEL = "clock"
MARKER = ".tavix-commit"
OLD = {  # an earlier run's files in the reused directory
    "Time.txt": b"0.000000\n0.500000\n",
    "Data.txt": b"1.000000\t2.000000\t\n3.000000\t4.000000\t\n",
    "ParamVals.txt": b"3.000000\t\n1.000000\t\n",
    "ReturnMsg.txt": b"an earlier run's message",
}


def scenario_files(scenarios, name):
    folder = os.path.join(scenarios, name)
    files = {}
    for f in os.listdir(folder):
        if f in ("about.md", "tmax") or f.startswith("ref_"):
            continue
        with open(os.path.join(folder, f), "rb") as fh:
            files[f] = fh.read()
    with open(os.path.join(folder, "tmax")) as fh:
        tmax = fh.read().strip()
    return files, tmax


def case_light_temperature_vern(scenarios):
    # two light channels, a temperature schedule, a Vern.txt: three inputs
    # that results replace; parameter windows for ParamVals.txt; an earlier
    # run's files in place
    files, _ = scenario_files(scenarios, "ld_multi")
    files.update(OLD)
    files[MODEL + ".pmpt"] = b"3 10 20 1.1 f\n12 5 30 0.5 a\n"
    return files, "30"


def case_one_channel(scenarios):
    files, _ = scenario_files(scenarios, "ld1212_10d")
    files["Vern.txt"] = b"scenario: ld1212\r\nno line end"
    return files, "30"


def case_limit_cycle(scenarios):
    # the seed Time.txt and Data.txt are inputs that the results replace
    files, tmax = scenario_files(scenarios, "bvp_seed")
    return files, tmax


def case_failure(scenarios):
    # the run fails after reading every input: its commit is the message
    # and the deletion of the consumed inputs
    files, _ = scenario_files(scenarios, "ld1212_10d")
    files["Settings.txt"] = b"maxStep=1\nrelt=1e-6\nabst=1e-8\nsolver=ode45\n"
    files["ReturnMsg.txt"] = OLD["ReturnMsg.txt"]
    return files, "30"


CASES = {
    "light_temperature_vern": case_light_temperature_vern,
    "one_channel": case_one_channel,
    "limit_cycle": case_limit_cycle,
    "failure": case_failure,
}


def fill(work, files):
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as fh:
            fh.write(data)


def snapshot(work):
    out = {}
    for name in sorted(os.listdir(work)):
        p = os.path.join(work, name)
        with open(p, "rb") as fh:
            out[name] = fh.read()
    return out


def run(binary, work, tmax, strace_args=None):
    cmd = [binary, MODEL, tmax]
    if strace_args is not None:
        cmd = ["strace", "-qq", "-o", os.devnull] + strace_args + ["--"] + cmd
    p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    return p.returncode, p.stderr


def syscalls(binary, work, tmax):
    """The run's system calls in order, as (name, nth call of that name),
    from its first look at the working directory on (the lock): the calls of
    the process's start (the loader, a sanitizer's runtime) touch no file of
    the directory and are left out, and so are those after its last rename,
    unlink or close (the process's end: a sanitizer's leak check); the count
    of each name still starts at the process's start, as strace's injection
    counts."""
    trace = os.path.join(os.path.dirname(work), "trace.txt")
    cmd = ["strace", "-qq", "-o", trace, "--", binary, MODEL, tmax]
    subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    calls, seen, started = [], {}, False
    with open(trace) as fh:
        for line in fh:
            m = re.match(r"([a-z0-9_]+)\(", line)
            if not m or m.group(1) == "execve":
                continue
            name = m.group(1)
            seen[name] = seen.get(name, 0) + 1
            started = started or line.startswith('openat(AT_FDCWD, ".", ')
            if started:
                calls.append((name, seen[name]))
    last = max((k for k, (n, _) in enumerate(calls) if n in ("rename", "unlink", "close")),
               default=len(calls) - 1)
    return calls[:last + 2]


def kill_args(call):
    name, nth = call
    return ["-e", "trace=" + name, "-e", "inject=%s:signal=KILL:when=%d" % (name, nth)]


def whole_files(ref, old, now):
    """Every name holds its old content or the reference bytes."""
    bad = []
    for name, data in now.items():
        if name.startswith(".tavix-"):
            continue
        if data != ref.get(name) and data != old.get(name):
            bad.append(name)
    return bad


def compare(ref, now):
    diffs = []
    for name in sorted(set(ref) | set(now)):
        if ref.get(name) != now.get(name):
            diffs.append(name if name in ref and name in now
                         else name + (" missing" if name in ref else " left over"))
    return diffs


def check_case(args, case, root):
    files, tmax = CASES[case](args.scenarios)
    work = os.path.join(root, case, "work")
    fill(work, files)
    ref_rc, _ = run(args.binary, work, tmax)
    ref = snapshot(work)
    fill(work, files)
    calls = syscalls(args.binary, work, tmax)
    problems = []
    marked_states = []
    for k, call in enumerate(calls):
        fill(work, files)
        rc, _ = run(args.binary, work, tmax, kill_args(call))
        now = snapshot(work)
        where = "kill at call %d (%s #%d)" % (k + 1, call[0], call[1])
        bad = whole_files(ref, files, now)
        if bad:
            problems.append("%s: partial or foreign content in %s" % (where, bad))
        if "Settings.txt" not in now:
            d = compare(ref, {n: v for n, v in now.items() if n != MARKER})
            if d:
                problems.append("%s: finished directory differs: %s" % (where, d))
            continue
        if MARKER in now:
            marked_states.append(k)
        rc2, err = run(args.binary, work, tmax)
        d = compare(ref, snapshot(work))
        if d or rc2 != ref_rc:
            problems.append("%s: the restart gives %s, exit %d (reference %d): %s"
                            % (where, d or "the same files", rc2, ref_rc,
                               err.decode("utf-8", "replace").strip()[:200]))
    # kills during the restart that finishes a cut-short commit
    restart_kills = 0
    for k in marked_states[:args.restart_kills]:
        fill(work, files)
        run(args.binary, work, tmax, kill_args(calls[k]))
        state = snapshot(work)
        rcalls = syscalls_of_state(args, work, tmax, state, root)
        for j, rcall in enumerate(rcalls):
            restore(work, state)
            run(args.binary, work, tmax, kill_args(rcall))
            restart_kills += 1
            if "Settings.txt" in snapshot(work):
                run(args.binary, work, tmax)
            now = {n: v for n, v in snapshot(work).items() if n != MARKER}
            d = compare(ref, now)
            if d:
                problems.append("kill at call %d, then at call %d (%s #%d) of the restart: %s"
                                % (k + 1, j + 1, rcall[0], rcall[1], d))
    print("%-24s %4d kill points, %3d of them cut a commit short, %4d kills in restarts: %s"
          % (case, len(calls), len(marked_states), restart_kills,
             "ok" if not problems else "%d problem(s)" % len(problems)))
    return problems


def restore(work, state):
    shutil.rmtree(work)
    os.makedirs(work)
    for name, data in state.items():
        with open(os.path.join(work, name), "wb") as fh:
            fh.write(data)


def syscalls_of_state(args, work, tmax, state, root):
    restore(work, state)
    return syscalls(args.binary, work, tmax)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--scenarios", required=True)
    ap.add_argument("--case", action="append", choices=sorted(CASES))
    ap.add_argument("--restart-kills", type=int, default=2,
                    help="cut-short commits per case whose restart is killed at every call")
    ap.add_argument("--keep", help="keep the working folders here")
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    if shutil.which("strace") is None:
        print("commit_kills: strace is not installed (scripts/deps.sh --test)")
        return 77
    root = args.keep or tempfile.mkdtemp(prefix="tavix-commit-kills-")
    problems = []
    try:
        for case in args.case or sorted(CASES):
            problems += [case + ": " + p for p in check_case(args, case, root)]
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    for p in problems:
        print("FAIL " + p)
    print("%d passed, %d failed" % (len(args.case or CASES) - len({p.split(":")[0] for p in problems}),
                                   len({p.split(":")[0] for p in problems})))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
