"""tavix fit PROBLEM.toml -o FITDIR: fit the model to measured periods, phases,
PRCs and time series."""

import argparse
import sys

EXAMPLE = """\
examples:
  python3 -m tavix fit examples/fit/PROBLEM.toml -o /tmp/fit --starts 8 --seed 1
  python3 -m tavix fit examples/fit/PROBLEM.toml -o /tmp/fit --profiles --report
  python3 -m tavix fit PROBLEM.toml -o FITDIR --backend dask --address tcp://host:8786
  python3 -m tavix fit PROBLEM.toml -o FITDIR --backend slurm --profiles
  python3 -m tavix fit PROBLEM.toml -o FITDIR --global crs2 --global-searches 8 \
      --backend dask --address tcp://host:8786

The starts, the profiles' sides and the global searches all go to --backend,
one piece of work per task. A task that failed is named and the command exits
1; the others' records are kept, and a run again retries only the failed ones.

A killed fit resumes where it stopped when run again with the same -o.
"""


def add_arguments(p):
    p.epilog = EXAMPLE
    p.add_argument("problem", help="PROBLEM.toml naming base, model and the four tables")
    p.add_argument("-o", "--out", required=True, help="the fit folder FITDIR")
    p.add_argument("--starts", type=int, help="multistart: number of starts (default 10)")
    p.add_argument("--seed", type=int, help="seed of the quasi-random starts (default 0)")
    p.add_argument("--sampling", choices=("sobol", "lhs"), help="start design (sobol)")
    p.add_argument("--max-nfev", type=int, help="largest number of residual evaluations "
                   "per start (60)")
    p.add_argument("--jacobian", choices=("exact", "differences"),
                   help="the residuals' Jacobian: exact from the runs' forward sensitivities "
                        "(default) or central differences over runs")
    p.add_argument("--threads", type=int, help="threads of the in-process core (all cores)")
    p.add_argument("--backend", choices=("threads", "dask", "slurm"), default="threads",
                   help="where the starts run (threads: this process)")
    p.add_argument("--address", help="Dask scheduler address (backend dask)")
    p.add_argument("--sbatch", action="append", default=[], metavar="ARG",
                   help="an option passed on to sbatch (backend slurm)")
    p.add_argument("--start", type=int, help="fit only this start and write its record "
                   "(what one Slurm array task does)")
    p.add_argument("--global", dest="global_search", choices=("crs2", "isres"),
                   help="also a global search with nlopt, polished by least squares")
    p.add_argument("--global-evals", type=int, default=400,
                   help="objective evaluations of each global search (400)")
    p.add_argument("--global-searches", type=int, default=1, metavar="K",
                   help="independent global searches, seeds SEED .. SEED+K-1, one task each; "
                        "the best polished one counts (1)")
    p.add_argument("--global-task", type=int, metavar="K", help=argparse.SUPPRESS)
    p.add_argument("--profile-task", type=int, metavar="I", help=argparse.SUPPRESS)
    p.add_argument("--profiles", action="store_true",
                   help="profile likelihoods of every estimated parameter")
    p.add_argument("--posterior", type=int, metavar="STEPS",
                   help="emcee posterior sample of STEPS steps seeded at the best fit")
    p.add_argument("--report", action="store_true", help="figures and FITDIR/report.html")
    p.add_argument("--force", action="store_true", help="start FITDIR afresh")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bars")


def _one_task(problem, args, opts):
    """One piece of a stage spread over a Slurm array: a global search or a
    side of a profile, its record written into FITDIR."""
    from . import optimise
    optimise.prepare(problem, args.out, opts)   # refuses another problem's FITDIR
    if args.global_task is not None:
        from . import global_search
        if not args.global_search:
            print("tavix fit: --global-task needs --global", file=sys.stderr)
            return 2
        rec = global_search.run_search(problem, args.out, args.global_task, opts,
                                       args.global_search, args.global_evals)
        print(f"global search {args.global_task}: cost {rec['cost']:.6g}")
        return 0
    from . import profiles, records
    plan = records.read_json(f"{args.out}/profiles/plan.json")
    if not 0 <= args.profile_task < len(plan["sides"]):
        print(f"tavix fit: --profile-task {args.profile_task}: the plan has sides 0 .. "
              f"{len(plan['sides']) - 1}", file=sys.stderr)
        return 2
    pts = profiles.run_side(problem, args.out, args.profile_task, opts)
    print(f"profile side {args.profile_task}: {len(pts)} points")
    return 0


def run(args):
    from . import tables, optimise
    from ..sweep.backends import BackendError
    try:
        problem = tables.load(args.problem)
        opts = optimise.options(problem, starts=args.starts, seed=args.seed,
                                sampling=args.sampling, max_nfev=args.max_nfev,
                                threads=args.threads, jacobian=args.jacobian)
        if args.start is not None:
            if not 0 <= args.start < int(opts["starts"]):
                print(f"tavix fit: --start {args.start}: must lie within 0 .. "
                      f"{int(opts['starts']) - 1}", file=sys.stderr)
                return 2
            optimise.prepare(problem, args.out, opts)   # refuses another problem's FITDIR
            rec = optimise.run_start(problem, args.out, args.start, opts)
            print(f"start {args.start}: cost {rec['cost']:.6g}")
            return 0
        if args.global_task is not None or args.profile_task is not None:
            return _one_task(problem, args, opts)
        extra = {}
        if args.backend == "dask":
            if not args.address:
                print("tavix fit: --backend dask needs --address", file=sys.stderr)
                return 2
            extra["address"] = args.address
        if args.backend == "slurm":
            extra["sbatch"] = args.sbatch
        out = optimise.fit(problem, args.out, starts=opts["starts"], seed=opts["seed"],
                           sampling=opts["sampling"], max_nfev=opts["max_nfev"],
                           threads=opts.get("threads"), backend=args.backend,
                           progress=not args.quiet, force=args.force,
                           jacobian=opts["jacobian"], **extra)
        if args.global_search:
            from . import global_search
            out = global_search.run(problem, args.out, opts, args.global_search,
                                    args.global_evals, searches=args.global_searches,
                                    backend=args.backend, progress=not args.quiet, **extra)
        if args.profiles:
            from . import profiles
            profiles.run(problem, args.out, opts, progress=not args.quiet,
                         backend=args.backend, **extra)
        if args.posterior:
            from . import posterior
            if args.backend == "dask":
                from distributed import Client
                from .distribute import DaskPopulation
                with Client(args.address) as client:
                    posterior.run(problem, args.out, opts, steps=args.posterior,
                                  progress=not args.quiet,
                                  population=DaskPopulation(client, problem,
                                                            opts.get("threads")))
            else:
                posterior.run(problem, args.out, opts, steps=args.posterior,
                              progress=not args.quiet)
        if args.report:
            from . import report
            report.write(problem, args.out)
    except (tables.ProblemError, optimise.FitError, BackendError) as e:
        print(f"tavix fit: {e}", file=sys.stderr)
        return 1
    print(f"cost {out['cost']:.6g} (start {out['best_start']} of {len(out['starts'])}); "
          f"{args.out}/fit.json")
    for pid in out["estimated"]:
        print(f"  {pid}\t{out['parameters'][pid]:.8g}")
    return 0
