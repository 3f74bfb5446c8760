"""python3 -m tavix sweep plan|run|status|collect|retry ..."""

import argparse
import json
import os
import sys

from .. import _flags
from . import background as _background
from . import backends as _backends
from . import collect as _collect
from . import execute as _execute
from . import plan as _plan
from . import records as _records
from .sweepfile import SweepFileError

EXAMPLE = """\
example (a sweep from its file to the summary table):
  python3 -m tavix sweep plan examples/sweep/sweep.toml -o /tmp/plan
  python3 -m tavix sweep run /tmp/plan --backend local
  python3 -m tavix sweep collect /tmp/plan      # /tmp/plan/summary.tsv

  python3 -m tavix sweep run PLAN --backend slurm --jobs 8 --no-wait
  python3 -m tavix sweep status PLAN
  python3 -m tavix sweep retry PLAN             # the failed jobs once more
"""


def add_arguments(parser):
    parser.epilog = EXAMPLE
    sub = parser.add_subparsers(dest="sweep_command", metavar="{plan,run,status,collect,retry}")
    sub.required = True

    p = sub.add_parser("plan", help="write a plan folder from a sweep file",
                       description="Writes PLAN: the job table, the pristine base inputs "
                       "once and a manifest. Paths in the sweep file are relative to it.")
    p.add_argument("sweep_file", help="the sweep file (TOML)")
    _flags.add_out(p, metavar="PLAN", help="plan folder to write", required=True)
    p.add_argument("--force", action="store_true", help="replace an earlier plan in PLAN")

    def run_options(q):
        q.add_argument("plan", metavar="PLAN")
        q.add_argument("--backend", choices=("local", "parallel", "slurm"), default="local")
        q.add_argument("-j", "--jobs", type=int, default=None, metavar="N",
                       help="local: threads; parallel: chunks at once; slurm: array tasks at "
                       "once (%%N). Default: all cores (slurm: no limit)")
        q.add_argument("--engine", choices=("auto", "core", "program"), default="auto",
                       help="run in-process through the compiled module (core) or the "
                       "program tavix_05b (program); auto: core when it is built")
        q.add_argument("--binary", metavar="PATH", help="the program (default: $TAVIX_BINARY, "
                       "the build folders, PATH)")
        q.add_argument("--timeout", type=float, default=_execute.DEFAULT_TIMEOUT, metavar="S",
                       help="seconds after which a run of the program is stopped (failed)")
        q.add_argument("--cpus-per-task", type=int, default=1, metavar="C",
                       help="slurm: CPUs of each array task (its chunk runs on C threads)")
        q.add_argument("--partition", help="slurm: partition")
        q.add_argument("--time", dest="time_limit", help="slurm: time limit of each task")
        q.add_argument("--sbatch", action="append", default=[], metavar="ARG",
                       help="slurm: one more sbatch option (repeatable)")
        q.add_argument("--no-wait", action="store_true",
                       help="slurm: return after submitting (watch with `status`)")
        q.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    run_options(sub.add_parser("run", help="run the jobs that have not run yet",
                               description="Runs every job without a record; a sweep that "
                               "was stopped is completed by running this again."))
    run_options(sub.add_parser("retry", help="run the failed jobs once more",
                               description="Runs again exactly the jobs whose latest "
                               "record is failed."))

    p = sub.add_parser("status", help="how far a sweep is")
    p.add_argument("plan", metavar="PLAN")
    p.add_argument("--json", action="store_true", help="counts as JSON")

    p = sub.add_parser("collect", help="write PLAN/summary.tsv and PLAN/manifest.json")
    p.add_argument("plan", metavar="PLAN")

    # the chunk runner the parallel and Slurm back-ends start (not for users)
    p = sub.add_parser("chunk", help=argparse.SUPPRESS)
    p.add_argument("plan", metavar="PLAN")
    p.add_argument("chunks", type=int, nargs="+")
    p.add_argument("--mode", choices=("run", "retry"), default="run")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--engine", choices=("auto", "core", "program"), default="auto")
    p.add_argument("--binary")
    p.add_argument("--timeout", type=float, default=_execute.DEFAULT_TIMEOUT)
    # argparse lists suppressed sub-commands anyway: keep them out of the help
    sub._choices_actions = [a for a in sub._choices_actions if a.dest != "chunk"]


def _fail(text):
    print(f"tavix sweep: {text}", file=sys.stderr)
    return 1


def run(args):
    try:
        return _COMMANDS[args.sweep_command](args)
    except (SweepFileError, _plan.PlanError, _execute.EngineError, _backends.BackendError,
            _execute.Stopped, _records.RecordError, _collect.CollectError) as e:
        return _fail(str(e))
    except KeyboardInterrupt:
        return _fail("stopped; the finished jobs are kept: run the same command again to "
                     "finish the others")


def _cmd_plan(args):
    out = _plan.make(args.sweep_file, args.out, force=args.force)
    p = _plan.Plan(out)
    for warning in _background.rhythm_warnings(p):
        print(f"tavix sweep plan: warning: {warning}", file=sys.stderr)
    print(f"{out}: {len(p.jobs)} jobs in {p.n_chunks} chunks of {p.chunk}; "
          f"next: python3 -m tavix sweep run {out}")
    return 0


def _cmd_run(args, mode="run"):
    p = _plan.Plan(args.plan)
    engine = _execute.make_engine(args.engine, args.binary, args.timeout)
    start = _backends.now()
    if args.backend == "local":
        jobs = args.jobs or _backends.cpu_count()
        result = _backends.run_local(p, mode, engine, jobs, args.quiet)
    elif args.backend == "parallel":
        jobs = args.jobs or _backends.cpu_count()
        result = _backends.run_parallel(p, mode, engine, jobs, args.quiet)
    else:
        jobs = args.jobs
        result = _backends.run_slurm(p, mode, engine, jobs, cpus=args.cpus_per_task,
                                     wait=not args.no_wait, quiet=args.quiet,
                                     partition=args.partition, extra=args.sbatch,
                                     time_limit=args.time_limit)
    _collect.log_run(p.dir, {"command": mode, "backend": args.backend, "jobs": jobs,
                             "engine": engine.describe(), "start": start,
                             "end": _backends.now(), "ran": result["ran"],
                             "host": __import__("socket").gethostname(),
                             "slurm": result.get("submitted")})
    latest = _records.read_all(p.dir, p.n_chunks)
    c = _collect.counts(p, latest)
    if args.backend == "slurm" and args.no_wait:
        print(f"{p.dir}: submitted; watch with: python3 -m tavix sweep status {p.dir}")
        return 0
    print(f"{p.dir}: {c['complete']} complete, {c['cut_short']} cut short, {c['failed']} "
          f"failed, {c['not_run']} not run")
    if result["busy_chunks"]:
        print(f"{len(result['busy_chunks'])} chunk(s) were being run by another process and "
              f"were left to it", file=sys.stderr)
    if c["failed"]:
        print(f"run the failed jobs again with: python3 -m tavix sweep retry {p.dir}")
    if args.backend != "slurm":
        print(f"next: python3 -m tavix sweep collect {p.dir}")
    if c["failed"] or c["not_run"]:
        # the sweep is not done: say so in the exit status as well
        print(f"tavix sweep {mode}: {c['failed']} job(s) failed, {c['not_run']} not run",
              file=sys.stderr)
        return 1
    return 0


def _cmd_retry(args):
    return _cmd_run(args, mode="retry")


def _cmd_status(args):
    p = _plan.Plan(args.plan)
    latest = _records.read_all(p.dir, p.n_chunks)
    c = _collect.counts(p, latest)
    running = _backends.running_chunks(p)
    stale = _backends.stale_chunks(p, running)
    c["running_chunks"] = len(running) - len(stale)
    c["stale_chunks"] = {str(k): v for k, v in sorted(stale.items())}
    sub = None
    latest_sub = p.dir / "slurm" / "latest.json"
    queue_error = None
    if latest_sub.is_file():
        sub = json.loads(latest_sub.read_text())
        rows = []
        if _backends.shutil.which("squeue"):
            try:
                rows = _backends.squeue_rows()
            except _backends.BackendError as e:
                queue_error = str(e)
        states = _backends.squeue_states([sub["array_job"], sub["collect_job"]], rows)
        sub["queue"] = {k: sorted(set(v)) for k, v in states.items()}
        tasks = {}
        for state in states.get(sub["array_job"], []):
            tasks[state] = tasks.get(state, 0) + 1
        sub["tasks"] = tasks
        sub["queued_chunks"] = len(_backends.queued_chunks(p, rows))
        if queue_error:
            sub["queue_error"] = queue_error
    c["slurm"] = sub
    c["collected"] = (p.dir / "summary.tsv").is_file()
    if args.json:
        print(json.dumps(c, indent=1))
        return 0
    done = c["complete"] + c["cut_short"]
    print(f"{p.dir}: {c['jobs']} jobs: {done} done ({c['complete']} complete, "
          f"{c['cut_short']} cut short), {c['failed']} failed, {c['not_run']} not run; "
          f"{c['running_chunks']} chunk(s) running here")
    if stale:
        pids = sorted(set(stale.values()))
        print(f"{len(stale)} chunk(s) held by process(es) {', '.join(pids)} left behind by a "
              f"sweep runner that has ended (not running for any sweep): stop them with "
              f"kill {' '.join(pids)}")
    if sub:
        if queue_error:
            what = queue_error
        else:
            parts = [f"array {sub['array_job']}: " + (", ".join(
                f"{n} task(s) {st}" for st, n in sorted(sub["tasks"].items())) or "done")]
            parts.append(f"collect {sub['collect_job']}: "
                         + ("/".join(sub["queue"].get(sub["collect_job"], [])) or "done"))
            what = "; ".join(parts)
        print(f"slurm (submitted {sub['submitted']}): {what}; {sub['queued_chunks']} chunk(s) "
              f"of the plan in the queue")
    print("summary.tsv: " + ("written" if c["collected"] else "not yet (sweep collect)"))
    return 0


def _cmd_collect(args):
    c = _collect.collect(args.plan)
    print(f"{args.plan}/summary.tsv: {c['jobs']} jobs ({c['complete']} complete, "
          f"{c['cut_short']} cut short, {c['failed']} failed, {c['not_run']} not run)")
    return 0


def _cmd_chunk(args):
    _backends.hold_lifeline()
    folder = args.plan
    if folder == "-":
        # the back-ends name the plan folder in the environment, never in a command
        folder = os.environ.get(_backends.PLAN_ENV)
        if not folder:
            return _fail(f"chunk -: {_backends.PLAN_ENV} is not set")
    p = _plan.Plan(folder)
    engine = _execute.make_engine(args.engine, args.binary, args.timeout)
    ran, busy = _execute.run_chunks(p, args.chunks, engine, threads=args.threads,
                                    mode=args.mode)
    if busy:
        print(f"chunk(s) {', '.join(map(str, busy))} held by another process: left to it",
              file=sys.stderr)
    return 0


_COMMANDS = {"plan": _cmd_plan, "run": _cmd_run, "retry": _cmd_retry, "status": _cmd_status,
             "collect": _cmd_collect, "chunk": _cmd_chunk}
