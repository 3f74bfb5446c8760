#!/usr/bin/env python3
"""Work-precision tables of two runs of bench_work_precision side by side.

    bench/work_precision_compare.py BEFORE.txt AFTER.txt [--free ll_free_10d]

Reads the table lines of each output (scenario, tol, program, steps, failed,
evals, fd_ev, rec_ev, ..., error, err_mem, worst) and prints, per scenario,
markdown tables of err_mem / RelTol and of all model evaluations (evals +
fd_ev + rec_ev), "before -> after"; then the accuracy target for ode45, ode23,
ode113 and ode15s on every scenario with a light schedule that switches: the
error within 10 x RelTol, or no larger than the same integrator's on the
free-running scenario at that RelTol. Only the Python standard library.
"""
import argparse
import math
import sys

SOLVERS = ["ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"]
TARGETED = ["ode45", "ode23", "ode113", "ode15s"]


def load(path):
    rows = {}
    with open(path) as f:
        for line in f:
            w = line.split()
            if len(w) < 14 or not w[1].startswith("1e-") or w[2] not in SOLVERS:
                continue
            try:
                tol = float(w[1])
                rows[(w[0], w[2], tol)] = {
                    "steps": int(w[3]),
                    "failed": int(w[4]),
                    "evals": int(w[5]) + int(w[6]) + int(w[7]),
                    "err": float(w[13]),
                    "where": w[14] if len(w) > 14 else "",
                }
            except ValueError:
                continue  # a failed run's line: no figures
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--free", default="ll_free_10d", help="the free-running scenario")
    args = ap.parse_args()
    before, after = load(args.before), load(args.after)
    if not after:
        sys.exit(f"{args.after}: no table lines of bench_work_precision")
    scenarios = sorted({k[0] for k in after})
    tols = sorted({k[2] for k in after}, reverse=True)

    def table(title, cell):
        for sc in scenarios:
            print(f"\n{sc}: {title}\n")
            print("| solver | " + " | ".join(f"{t:.0e}" for t in tols) + " |")
            print("|---|" + "---|" * len(tols))
            for s in SOLVERS:
                cells = []
                for t in tols:
                    b, a = before.get((sc, s, t)), after.get((sc, s, t))
                    cells.append(cell(b, a, t) if a else "-")
                print(f"| {s} | " + " | ".join(cells) + " |")

    def arrow(b, a, f):
        return f"{f(b)} -> {f(a)}" if b else f"- -> {f(a)}"

    table("error / RelTol, before -> after",
          lambda b, a, t: arrow(b, a, lambda r: f"{r['err'] / t:.3g}"))
    table("model evaluations (method, finite differences, recording), before -> after",
          lambda b, a, t: arrow(b, a, lambda r: f"{r['evals']:,}"))

    def at_equal_error(b_curve, err):
        # evaluations of the before-curve (by RelTol, loosest first) at this
        # error: log-log linear between the two runs whose errors bracket it
        for (e1, v1), (e2, v2) in zip(b_curve, b_curve[1:]):
            if (e1 - err) * (e2 - err) <= 0 and e1 != e2:
                w = (math.log(err) - math.log(e1)) / (math.log(e2) - math.log(e1))
                return math.exp(math.log(v1) + w * (math.log(v2) - math.log(v1)))
        return None

    for sc in scenarios:
        print(f"\n{sc}: evaluations after / before at the after run's error "
              "(before interpolated log-log between the RelTols that bracket it; - outside)\n")
        print("| solver | " + " | ".join(f"{t:.0e}" for t in tols) + " |")
        print("|---|" + "---|" * len(tols))
        for s in SOLVERS:
            curve = [(before[(sc, s, t)]["err"], before[(sc, s, t)]["evals"])
                     for t in tols if (sc, s, t) in before and before[(sc, s, t)]["err"] > 0]
            cells = []
            for t in tols:
                a = after.get((sc, s, t))
                v = at_equal_error(curve, a["err"]) if a and a["err"] > 0 else None
                cells.append(f"{a['evals'] / v:.2f}" if v else "-")
            print(f"| {s} | " + " | ".join(cells) + " |")

    print("\nAccuracy target (after): error <= 10 RelTol, or <= the same integrator on "
          f"{args.free}")
    missed = 0
    for sc in scenarios:
        if sc == args.free:
            continue
        for s in TARGETED:
            for t in tols:
                a = after.get((sc, s, t))
                if not a:
                    continue
                free = after.get((args.free, s, t))
                ok = a["err"] <= 10 * t or (free is not None and a["err"] <= free["err"])
                if not ok:
                    missed += 1
                    ref = f", {args.free} {free['err'] / t:.3g}" if free else ""
                    print(f"  MISSED {sc} {s} {t:.0e}: {a['err'] / t:.3g} x RelTol{ref} "
                          f"(worst {a['where']})")
    if missed == 0:
        print("  MET on every scenario and tolerance")


if __name__ == "__main__":
    main()
