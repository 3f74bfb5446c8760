#!/usr/bin/python3
"""The clock protocols' default answers against long-run settled values;
prints Markdown tables.

    /usr/bin/python3 bench/settled_answers.py [--build BUILD_DIR] [--keep DIR] [--jobs N]

Every answer is compared like with like: the same model, inputs and solver
settings (examples/sweep/base), the sweep's answer from its defaults against
the same runs carried on far beyond it.

- Phase response curve (dark pulses of 1, 3, 6 and 10 h in constant light,
  at CT 0, 2, ..., 22): the sweep's phase_shift against the shift of the same
  pulsed and control runs 80 free-running cycles after the pulse (the marker
  crossings of the last 10 cycles of both, at the same times); beside it the
  shift a count of 3 cycles after the pulse gives (the peaks over the 4
  cycles after them, the former default); and the largest change of the
  sweep's shifts when another output (7) times the clock.
- Entrainment (T = 12 .. 20 h, light 1): locked by the sweep's defaults
  against 1500 cycles (locked: the marker's phase against the light changes
  by less than 1e-4 h per cycle over the last 10 cycles).
- The example sweep (examples/sweep/sweep.toml): every job's period of
  outputs 1 and 10 against the same job run to 8000 h (or 60 of its cycles)
  and read over its last 30 cycles.
- The wild type in constant light (the ll_free_10d inputs), 96 .. 240 h from
  the light/dark start state, and P(2) x1.15 over 240 h: the verdicts of
  the plain readout (none may be "damped").
"""

import argparse
import collections
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _setup(build):
    sys.path.insert(0, str(pathlib.Path(build).resolve() / "python"))
    sys.path.insert(1, str(ROOT / "python"))
    os.environ["PYTHONPATH"] = os.pathsep.join(sys.path[:2] + [os.environ.get("PYTHONPATH", "")])


def sweep(*args):
    subprocess.run([sys.executable, "-m", "tavix", "sweep"] + [str(a) for a in args],
                   check=True, stdout=subprocess.DEVNULL)


def plan_and_run(folder, body, jobs):
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    if not (folder / "base").exists():
        shutil.copytree(ROOT / "examples" / "sweep" / "base", folder / "base")
    (folder / "sweep.toml").write_text('base = "base"\nmodel = "clock"\n' + body)
    out = folder / "plan"
    t0 = time.time()
    sweep("plan", folder / "sweep.toml", "-o", out)
    sweep("run", out, "-q", "--jobs", jobs)
    sweep("collect", out)
    return out, time.time() - t0


def table(plan):
    lines = (pathlib.Path(plan) / "summary.tsv").read_text().splitlines()
    head = lines[0].split("\t")
    return head, [dict(zip(head, line.split("\t"))) for line in lines[1:]]


def simulate_job(plan, job, tmax, scratch):
    """The job's inputs lengthened to tmax, simulated in-process, every state."""
    import tavix
    from tavix.sweep.plan import Plan
    files, tmax = Plan(plan).job_files(job, tmax)
    d = pathlib.Path(tempfile.mkdtemp(dir=scratch))
    for name, data in files.items():
        (d / name).write_bytes(data)
    inp = tavix.read_workdir(str(d), "clock")
    shutil.rmtree(d)
    inp.outputs = list(tavix.STATE_CODES)
    return tavix.simulate(inp, tmax)


def file_precision_readout(res, code, window, **opts):
    """The readout as the sweep takes it: the values at six decimals."""
    import types
    import tavix
    from tavix.sweep.readouts import file_precision
    j = list(res.outputs).index(code)
    run = types.SimpleNamespace(time=file_precision(res.time),
                                data=file_precision(res.data[:, [j]]),
                                outputs=[code], light=file_precision(res.light))
    return tavix.readout(run, [code], window=window, **opts)[0]


def prc(tmp, jobs):
    from tavix.sweep import light as _light
    from tavix.sweep.plan import Plan
    body = """marker = 1
[protocol]
kind = "prc"
phases = 12
pulse_length = [1, 3, 6, 10]
free_period = 24.5
background = "light"
"""
    plan, secs = plan_and_run(tmp / "prc", body, jobs)
    plan7, _ = plan_and_run(tmp / "prc7", body.replace("marker = 1", "marker = 7"), jobs)
    head, rows = table(plan)
    _, rows7 = table(plan7)
    pl = Plan(plan)
    tau = 24.5
    latest = max(_light.pulse_window(pl.definition["light"] | {"pulse_phase": 24.0,
                                                              "pulse_length": 10.0}))
    t_end = latest + 80 * tau
    scratch = tmp / "scratch"
    scratch.mkdir(exist_ok=True)
    control = simulate_job(plan, 0, t_end, scratch)
    win = (t_end - 10.5 * tau, t_end)
    c_cross = file_precision_readout(control, 1, win).crossings
    by_length = collections.defaultdict(list)
    for i, row in enumerate(rows):
        if row["pulse_length"] == "":
            continue
        L = float(row["pulse_length"])
        res = simulate_job(plan, i, t_end, scratch)
        p_cross = file_precision_readout(res, 1, win).crossings
        from tavix.sweep.protocols import _wrap as wrap  # (-tau/2, tau/2], as the protocol folds
        ref = np.mean([wrap(c - p, tau) for c, p in zip(c_cross[-10:], p_cross[-10:])])
        # the former default: peaks over 4 cycles from 3 cycles after the pulse
        pw = _light.pulse_window(pl.definition["light"] | {"pulse_phase": float(row["pulse_phase"]),
                                                          "pulse_length": L})
        a = pw[1] + 3 * tau
        old_p = file_precision_readout(res, 1, (a, a + 4.5 * tau)).peaks
        old_c = file_precision_readout(control, 1, (a, a + 4.5 * tau)).peaks
        from tavix.sweep.protocols import phase_shift
        counted = phase_shift(list(old_c), list(old_p), tau)
        by_length[L].append((float(row["phase_shift"]), ref, counted, int(row["cycles"]),
                             row["settled"], float(rows7[i]["phase_shift"])))
    print(f"\n### Phase response curve (dark pulses in constant light; sweep of {len(rows)} jobs "
          f"{secs:.1f} s)\n")
    print("| pulse | sweep vs settled (largest) | counted 3 cycles vs settled | marker 7 vs 1 "
          "| cycles after the pulse | settled |")
    print("|---|---|---|---|---|---|")
    for L, v in sorted(by_length.items()):
        err = max(abs(s - r) for s, r, *_ in v)
        old = max(abs(c - r) for _, r, c, *_ in v)
        mk = max(abs(s - s7) for s, *_, s7 in v)
        cyc = [c for *_, c, _, _ in v]
        st = sum(x == "1" for *_, x, _ in v)
        print(f"| {L:g} h | {err:.2e} h | {old:.3g} h | {mk:.1e} h | {min(cyc)}-{max(cyc)} "
              f"| {st} of {len(v)} |")
    worst = max(((abs(s - r), L, s, r) for L, v in by_length.items() for s, r, *_ in v))
    print(f"\nlargest difference {worst[0]:.2e} h ({worst[1]:g} h pulse: {worst[2]:+.4f} against "
          f"{worst[3]:+.4f} h)")


def entrainment(tmp, jobs):
    body = """marker = 7
[protocol]
kind = "entrainment"
T = [12, 13, 14, 15, 16, 17, 18, 19, 20]
light = [1.0]
"""
    plan, secs = plan_and_run(tmp / "ent", body, jobs)
    head, rows = table(plan)
    scratch = tmp / "scratch"
    scratch.mkdir(exist_ok=True)
    print(f"\n### Entrainment, light 1 (sweep {secs:.1f} s)\n")
    print("| T | sweep: locked | cycles | counted 20 cycles: locked | 1500 cycles: locked "
          "| phase change per cycle | sweep phase vs 1500 cycles |")
    print("|---|---|---|---|---|---|---|")
    from tavix.sweep.protocols import entrainment as counted_lock
    for i, row in enumerate(rows):
        T = float(row["T"])
        res = simulate_job(plan, i, 1500 * T, scratch)
        r = file_precision_readout(res, 7, (1500 * T - max(10.5 * T, 130), 1500 * T),
                                   settle_tol=1e-4)
        locked = r.settled and abs(r.period - T) < 0.05
        dphase = (abs(float(row["phase_of_entrainment"]) - r.phase_peak)
                  if locked and row["locked"] == "1" else math.nan)
        # the former rule: 20 cycles, the peaks of the last 5 drifting less
        # than 0.5 h and the period within 0.05 h of T
        short = simulate_job(plan, i, 20 * T, scratch)
        rs = file_precision_readout(short, 7, (20 * T - 5.5 * T, 20 * T))
        old, _ = counted_lock([p for p in rs.peaks if math.isfinite(p)], rs.period, T, 0.05, 0.5)
        print(f"| {T:g} | {row['locked']} | {row['cycles']} | {old} | {int(locked)} "
              f"| {r.settle_change:.1e} h | {dphase:.1e} h |")


def example(tmp, jobs):
    src = ROOT / "examples" / "sweep"
    folder = tmp / "example"
    shutil.copytree(src, folder)
    out = folder / "plan"
    t0 = time.time()
    sweep("plan", folder / "sweep.toml", "-o", out)
    sweep("run", out, "-q", "--jobs", jobs)
    sweep("collect", out)
    secs = time.time() - t0
    head, rows = table(out)
    scratch = tmp / "scratch"
    scratch.mkdir(exist_ok=True)
    diffs, off, flagged = [], 0, 0
    old_off, old_jobs, old_worst = 0, set(), 0.0
    lines = []
    for i, row in enumerate(rows):
        for code in (1, 10):
            v = row[f"out{code}.verdict"]
            p = float(row[f"out{code}.period"])
            if not math.isfinite(p) or v in ("damped", "arrhythmic", "too_few_cycles"):
                continue
            t_end = max(8000.0, 60 * p)
            res = simulate_job(out, i, t_end, scratch)
            r = file_precision_readout(res, code, (t_end - 30.5 * p, t_end))
            d = abs(p - r.period)
            diffs.append(d)
            if d > 1e-3:
                off += 1
                if v in ("rhythmic",) or v.startswith("complex"):
                    flagged += 1
            lines.append((d, i, code, v, p, r.period, r.verdict))
            # the former answer: the readout over [96, 240] h of the 240 h run
            first = simulate_job(out, i, 240.0, scratch)
            r0 = file_precision_readout(first, code, (96.0, 240.0))
            d0 = abs(r0.period - r.period) if math.isfinite(r0.period) else math.inf
            if d0 > 1e-3:
                old_off += 1
                old_jobs.add(i)
                if math.isfinite(d0) and r.verdict == "rhythmic":
                    old_worst = max(old_worst, d0)
    print(f"\n### The example sweep (examples/sweep/sweep.toml, {len(rows)} jobs, {secs:.1f} s)\n")
    print(f"periods read: {len(diffs)}; largest difference from the settled value "
          f"{max(diffs):.2e} h; {off} off by more than 1e-3 h, {flagged} of them labelled "
          f"rhythmic or complex\n\nthe former answer (the 240 h run read over [96, 240] h): "
          f"{old_off} periods of {len(old_jobs)} jobs off by more than 1e-3 h, up to "
          f"{old_worst:.2f} h where the settled rhythm is simple\n")
    print("| job | output | verdict | period | settled value | difference |")
    print("|---|---|---|---|---|---|")
    for d, i, code, v, p, ref, rv in sorted(lines, reverse=True)[:6]:
        print(f"| {i} | {code} | {v} | {p:.6f} | {ref:.6f} ({rv}) | {d:.1e} |")


def verdicts():
    import tavix
    inp = tavix.read_workdir(str(ROOT / "tests" / "data" / "scenarios" / "ll_free_10d"), "clock")
    print("\n### Verdicts of the plain readout, constant light from the light/dark start state\n")
    print("| run | verdicts |")
    print("|---|---|")
    for tmax in (96, 120, 144, 168, 240):
        rs = tavix.readout(tavix.simulate(inp, tmax))
        c = collections.Counter(r.verdict for r in rs)
        print(f"| wild type, {tmax} h | " + ", ".join(f"{k} {n}" for k, n in sorted(c.items()))
              + " |")
    p2 = inp.copy()
    p2.params[1] *= 1.15
    rs = tavix.readout(tavix.simulate(p2, 240))
    c = collections.Counter(r.verdict for r in rs)
    print("| P(2) x1.15, 240 h | " + ", ".join(f"{k} {n}" for k, n in sorted(c.items())) + " |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(ROOT / "build-rel"))
    ap.add_argument("--keep", help="keep the plans in this folder")
    ap.add_argument("--jobs", default=str(min(4, os.cpu_count() or 1)))
    ap.add_argument("--only", choices=("prc", "entrainment", "example", "verdicts"))
    a = ap.parse_args()
    _setup(a.build)
    tmp = pathlib.Path(a.keep) if a.keep else pathlib.Path(tempfile.mkdtemp(prefix="settled-"))
    tmp.mkdir(parents=True, exist_ok=True)
    try:
        for name, f in (("verdicts", lambda: verdicts()), ("prc", lambda: prc(tmp, a.jobs)),
                        ("entrainment", lambda: entrainment(tmp, a.jobs)),
                        ("example", lambda: example(tmp, a.jobs))):
            if a.only in (None, name):
                f()
    finally:
        if not a.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
