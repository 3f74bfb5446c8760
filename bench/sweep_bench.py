#!/usr/bin/env python3
"""Sweep throughput: N ten-day runs with varied parameters, through each
back-end of `python3 -m tavix sweep run`, against a plain `xargs -P` over
the program on ready-made working directories (the baseline; making the
directories is not timed).

    PYTHONPATH=build-rel/python /usr/bin/python3 bench/sweep_bench.py \
        [--runs 10000] [--jobs N] [--backends xargs,many,local,parallel,slurm] \
        [--engines core,program] [--readouts 1] [--pieces N]

`many` is tavix.simulate_many on the same jobs' inputs, read into memory
beforehand (the floor a sweep's local back-end is compared with); with
readouts, a second `simulate_many` row runs each job at the end time its
readouts settled at (a job whose rhythm has not settled by tmax runs again,
longer), the core alone on the runs the sweep kept; for `local`
the runner runs in this process, so that its own CPU time per job (the
parent's: handing jobs out, writing records, progress) is measured beside its
wall time. Prints a Markdown table (runs per second and the ratios to the
baselines) and checks that every back-end wrote the same summary table.
"""

import argparse
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))  # the single-node Slurm helper


def sweep_text(runs, readouts):
    n = int(math.ceil(math.sqrt(runs)))
    m = int(math.ceil(runs / n))
    codes = "[]" if not readouts else "[" + ", ".join(map(str, readouts)) + "]"
    return (f'base = "{ROOT / "examples" / "sweep" / "base"}"\nmodel = "clock"\ntmax = 240\n'
            f'settle = 120\nreadouts = {codes}\n[light]\nT = 24\n[vary]\n'
            f'"factor.5" = {{ log = [0.8, 1.25], n = {n} }}\n'
            f'"factor.35" = {{ log = [0.8, 1.25], n = {m} }}\n')


def sweep(*args, env=None):
    cmd = [sys.executable, "-m", "tavix", "sweep"] + [str(a) for a in args]
    p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{p.stdout}\n{p.stderr}")
    return p


def xargs_baseline(plan_dir, binary, jobs, work):
    from tavix.sweep.plan import Plan
    plan = Plan(plan_dir)
    dirs = []
    for j in range(len(plan.jobs)):
        files, tmax = plan.job_files(j)
        d = work / f"j{j:06d}"
        d.mkdir()
        for name, data in files.items():
            (d / name).write_bytes(data)
        dirs.append(str(d))
    listing = "\n".join(dirs) + "\n"
    t0 = time.perf_counter()
    subprocess.run(["xargs", "-P", str(jobs), "-n", "1", "sh", "-c",
                    f'cd "$1" && exec "{binary}" clock 240', "sh"],
                   input=listing, text=True, check=True)
    dt = time.perf_counter() - t0
    done = sum((pathlib.Path(d) / "Time.txt").is_file() for d in dirs)
    return dt, done


def _many_timed(plan, jobs, stage, end_time=None):
    """tavix.simulate_many over the plan's jobs, each read into memory
    beforehand (through the folder `stage`, not timed) and run to
    end_time(job, tmax) when given, else to its own tmax.
    Returns (seconds, runs done, jobs lengthened, end times)."""
    import tavix
    from tavix.sweep import workdir
    inputs, tmaxes = [], []
    stage.mkdir()
    longer = 0
    for j in range(len(plan.jobs)):
        files, tmax = plan.job_files(j)
        end = end_time(j, tmax) if end_time else tmax
        if end != tmax:
            longer += 1
            files, tmax = plan.job_files(j, end)
        workdir.write_files(stage, files)
        inputs.append(tavix.read_workdir(str(stage), plan.model))
        workdir.clear_folder(stage)
        tmaxes.append(tmax)
    t0 = time.perf_counter()
    results = tavix.simulate_many(inputs, tmaxes, threads=jobs, errors="return")
    dt = time.perf_counter() - t0
    done = sum(1 for r in results if not isinstance(r, Exception))
    return dt, done, longer, tmaxes


def many_baseline(plan_dir, jobs, work):
    """tavix.simulate_many over every job's inputs (read beforehand, not timed)."""
    from tavix.sweep.plan import Plan
    dt, done, _, _ = _many_timed(Plan(plan_dir), jobs, work / "stage")
    return dt, done


def many_settled(plan_dir, jobs, work):
    """tavix.simulate_many over the runs a sweep kept: each job's inputs at the
    end time its readouts settled at (from its record), read beforehand.
    Returns (seconds, runs done, jobs lengthened, mean end time)."""
    from tavix.sweep import records
    from tavix.sweep.plan import Plan
    plan = Plan(plan_dir)
    latest = records.read_all(plan.dir, plan.n_chunks)

    def settled(j, tmax):
        return ((latest.get(j) or {}).get("settle") or {}).get("tmax", tmax)

    dt, done, longer, tmaxes = _many_timed(plan, jobs, work / "stage_settled", settled)
    return dt, done, longer, sum(tmaxes) / max(1, len(tmaxes))


def job_pieces(plan_dir, n):
    """Mean microseconds per job on this one core, over the first n jobs of a
    plan, of the pieces a sweep worker does for a job's first run: its input
    files made, staged and read by the core; the run; the readouts; the whole
    job (run_job: all of these, and the longer runs of a job whose readouts
    have not settled)."""
    import tavix
    from tavix.sweep import execute, protocols, workdir
    from tavix.sweep.plan import Plan
    plan = Plan(plan_dir)
    n = min(n, len(plan.jobs))
    engine = execute.make_engine("core")
    stage = pathlib.Path(tempfile.mkdtemp(prefix="tavix-sweep-pieces-"))
    held = {}
    took = dict(inputs=0.0, run=0.0, readouts=0.0)
    codes = list(plan.definition["readouts"])
    try:
        for j in range(n):
            t0 = time.perf_counter()
            files, tmax = plan.job_files(j)
            workdir.sync_folder(stage, files, held)
            inputs = tavix.read_workdir(str(stage), plan.model)
            t1 = time.perf_counter()
            out = engine.run(stage, plan.model, tmax, [int(v) for v in
                                                       files[f"{plan.model}.ops"].split()])
            t2 = time.perf_counter()
            if codes:
                rule = protocols.settle_spec(plan.definition, plan.jobs[j])
                execute.readouts_of(out, codes, max(rule["start"], tmax - rule["window"]),
                                    tmax, settle_tol=rule["tol"])
            t3 = time.perf_counter()
            took["inputs"] += t1 - t0
            took["run"] += t2 - t1
            took["readouts"] += t3 - t2
            del inputs
        workdir.clear_folder(stage)
        held.clear()
        t0 = time.perf_counter()
        for j in range(n):
            execute.run_job(plan, j, engine, stage, held)
        took["whole job"] = time.perf_counter() - t0
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return {k: v / n * 1e6 for k, v in took.items()}


def job_times(plan_dir):
    """(seconds of every job's record, {end time of the run kept: [seconds of
    the jobs that ended there]})."""
    from tavix.sweep import records
    from tavix.sweep.plan import Plan
    plan = Plan(plan_dir)
    by_end = {}
    total = 0.0
    for rec in records.read_all(plan.dir, plan.n_chunks).values():
        end = (rec.get("settle") or {}).get("tmax")
        total += rec["seconds"]
        by_end.setdefault(end, []).append(rec["seconds"])
    return total, by_end


def settling_text(by_end, total):
    """Jobs (and their share of the workers' time) by the end time of the run
    kept: 240 h, then up to each doubling of it to 1,920 h, the rest together."""
    ends = sorted(e for e in by_end if e is not None)
    groups = []
    for e in ends:
        top = next((b for b in (240, 480, 960, 1920) if e <= b), None)
        key = ("240 h" if top == 240 else f"{top // 2}-{top} h" if top else "longer")
        if groups and groups[-1][0] == key:
            groups[-1][1].extend(by_end[e])
        else:
            groups.append((key, list(by_end[e])))
    return ", ".join(f"{k}: {len(v)} jobs ({sum(v) / total * 100:.0f}% of the time)"
                     for k, v in groups)


def local_in_process(plan_dir, engine_name, jobs):
    """The local back-end run from this process: (wall s, this process's CPU s)."""
    import resource
    from tavix.sweep import backends, execute
    from tavix.sweep.plan import Plan
    plan = Plan(plan_dir)
    engine = execute.make_engine(engine_name)
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    backends.run_local(plan, "run", engine, jobs, quiet=True)
    dt = time.perf_counter() - t0
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    return dt, (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=10000)
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--backends", default="xargs,many,local,parallel,slurm")
    ap.add_argument("--engines", default="core,program")
    ap.add_argument("--readouts", default="1", help="output codes read out, e.g. 1 or 1,10; "
                    "'none' for none")
    ap.add_argument("--pieces", type=int, default=0, metavar="N",
                    help="also time, on one core, the pieces of the first N jobs: inputs "
                    "made, staged and read; run; readouts; the whole job")
    args = ap.parse_args()
    # absolute: the baseline starts it from inside each job's folder
    binary = str(pathlib.Path(os.environ.get("TAVIX_BINARY")
                              or ROOT / "build-rel" / "app" / "tavix_05b").resolve())
    readouts = [] if args.readouts == "none" else [int(c) for c in args.readouts.split(",")]
    work = pathlib.Path(tempfile.mkdtemp(prefix="tavix-sweep-bench-"))
    rows = []
    summaries = {}
    try:
        sf = work / "sweep.toml"
        sf.write_text(sweep_text(args.runs, readouts))
        backends = args.backends.split(",")
        base_rate = None
        many_rate = None
        # (runs/s of simulate_many at the settled tmax, jobs lengthened, mean tmax, runs)
        settled = None
        notes = []  # what the records of the local runs say
        if "many" in backends:
            pm = work / "plan_many"
            sweep("plan", sf, "-o", pm)
            mw = work / "many"
            mw.mkdir()
            dt, done = many_baseline(pm, args.jobs, mw)
            many_rate = done / dt
            rows.append(("simulate_many", "core", "none", dt, done, many_rate, None))
            shutil.rmtree(mw)
        if "xargs" in backends:
            p0 = work / "plan_xargs"
            sweep("plan", sf, "-o", p0)
            xw = work / "xargs"
            xw.mkdir()
            dt, done = xargs_baseline(p0, binary, args.jobs, xw)
            base_rate = done / dt
            rows.append(("xargs -P (baseline)", "program", "-", dt, done, base_rate, None))
            shutil.rmtree(xw)
        for backend in [b for b in backends if b not in ("xargs", "many")]:
            for engine in args.engines.split(","):
                p = work / f"plan_{backend}_{engine}"
                sweep("plan", sf, "-o", p)
                env = dict(os.environ)
                extra = []
                cluster = None
                if backend == "slurm":
                    import slurm_single_node
                    why = slurm_single_node.available()
                    if why:
                        print(f"slurm skipped: {why}", file=sys.stderr)
                        continue
                    cluster = slurm_single_node.SingleNodeSlurm(cpus=args.jobs).start()
                    env = cluster.env()
                    extra = ["--jobs", str(args.jobs)]
                else:
                    extra = ["--jobs", str(args.jobs)]
                parent_cpu = None
                try:
                    if backend == "local":
                        dt, parent_cpu = local_in_process(p, engine, args.jobs)
                    else:
                        t0 = time.perf_counter()
                        sweep("run", p, "--backend", backend, "--engine", engine, "-q",
                              *extra, env=env)
                        dt = time.perf_counter() - t0
                finally:
                    if cluster is not None:
                        cluster.stop()
                if backend == "local":
                    total, by_end = job_times(p)
                    notes.append(f"local, {engine}: workers busy "
                                 f"{total / (args.jobs * dt) * 100:.0f}% (the records' seconds "
                                 f"against {args.jobs} x the wall time)"
                                 + (f"; end times of the runs kept: "
                                    f"{settling_text(by_end, total)}" if readouts else ""))
                if backend != "slurm":
                    sweep("collect", p)
                text = (p / "summary.tsv").read_text()
                summaries[(backend, engine)] = text
                done = sum(1 for line in text.splitlines()[1:]
                           if line.split("\t")[3] in ("complete", "cut_short"))
                rows.append((backend, engine, ",".join(map(str, readouts)) or "none", dt, done,
                             done / dt, parent_cpu))
                if backend == "local" and readouts and "many" in backends and settled is None:
                    # the core alone on the runs the sweep kept (the jobs whose
                    # readouts had not settled at tmax run again, longer)
                    sw = work / "many_settled"
                    sw.mkdir()
                    sdt, sdone, longer, mean_tmax = many_settled(p, args.jobs, sw)
                    settled = (sdone / sdt, longer, mean_tmax, sdone)
                    rows.append(("simulate_many, settled tmax", "core", "none", sdt, sdone,
                                 sdone / sdt, None))
                    shutil.rmtree(sw)
        same = len(set(summaries.values())) <= 1
        pieces = None
        if args.pieces:
            pp = work / "plan_pieces"
            sweep("plan", sf, "-o", pp)
            pieces = job_pieces(pp, args.pieces)
        print(f"\n{args.runs} ten-day runs (tmax 240 h, ode45, LD 12:12, factors on P5 and P35),"
              f" {args.jobs} at once, readouts of outputs {readouts or 'none'}\n")
        print("| back-end | engine | readouts | seconds | runs done | runs/s | vs xargs | "
              "vs simulate_many | parent CPU per job |")
        print("|---|---|---|---:|---:|---:|---:|---:|---:|")
        for b, e, r, dt, done, rate, cpu in rows:
            ratio = f"{rate / base_rate:.2f}x" if base_rate else "-"
            mratio = f"{rate / many_rate:.2f}x" if many_rate else "-"
            per = f"{cpu / max(1, done) * 1e6:.0f} us" if cpu is not None else "-"
            print(f"| {b} | {e} | {r} | {dt:.1f} | {done} | {rate:.0f} | {ratio} | {mratio} "
                  f"| {per} |")
        if settled is not None:
            print(f"\nreadouts settled at tmax 240 h in {settled[3] - settled[1]} jobs; "
                  f"{settled[1]} ran again, longer (mean end time of the runs kept "
                  f"{settled[2]:.1f} h); local / simulate_many at the settled tmax: "
                  + "; ".join(f"{r[5] / settled[0]:.2f}x ({r[1]})" for r in rows
                              if r[0] == "local"))
        if pieces is not None:
            print(f"\none core, the first {args.pieces} jobs, us per job: "
                  + ", ".join(f"{k} {v:.0f}" for k, v in pieces.items()))
        for note in notes:
            print(f"\n{note}")
        print(f"\nsummary tables identical across back-ends: {'yes' if same else 'NO'}")
        return 0 if same else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
