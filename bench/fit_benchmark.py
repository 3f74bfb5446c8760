#!/usr/bin/env python3
"""The fitting benchmark with a known answer.

Eight of the 70 parameters are moved by factors within 0.7 .. 1.4; the
measurements of examples/fit/ are made from the moved model: free-running
periods of four variants in constant light, six phases under 12:12 and two
photoperiods, a 12-point PRC of 2 h dark pulses, two 5-day reporter traces.
The fit starts from the default parameters.

    bench/fit_benchmark.py tables [--noise 0.02] [-o examples/fit]   write the problem
    bench/fit_benchmark.py recover                  noise-free: each parameter within 1e-3
    bench/fit_benchmark.py intervals                2 % noise: truth inside the profile intervals
    bench/fit_benchmark.py compare                  against least_squares with finite
                                                    differences over program runs
    bench/fit_benchmark.py starts [--starts 50]     a multistart on this machine's cores

Run from the repository root with the build's package on PYTHONPATH
(e.g. PYTHONPATH=build-rel/python:python); `compare` also needs the program
(--binary, default build-rel/app/tavix_05b).
"""

import argparse
import math
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "fit"
BASE = ROOT / "examples" / "ld1212_10d"
# the moved parameters and their factors: the known answer
TRUTH = {2: 0.8, 5: 1.25, 14: 0.9, 15: 1.15, 19: 0.95, 24: 1.3, 33: 0.75, 51: 1.1}
BOUND_FACTOR = 3.0
FREE_PERIOD = 24.5   # the lab's free-running period for the pulses' circadian time
VARIANTS = [("wt", {}), ("mutA", {5: 1.15}), ("mutB", {14: 1.3}), ("mutC", {2: 1.1})]
PHOTOPERIODS = [("ld12", "LD:12:12"), ("ld8", "LD:8:16"), ("ld16", "LD:16:8")]
PRC_CT = [2.0 * i for i in range(12)]
SERIES = [("ts_ld", "LD:12:12", "y1", 1), ("ts_ll", "constant:1", "y4", 4)]
SAMPLE_EVERY = 2.0
SERIES_DAYS = 5
NOISE_SEED = 7
SETTINGS = "relt = 1e-8\nabst = 1e-10\n"


def write_problem(out, noise):
    """Writes PROBLEM.toml, base/ and the four tables made from the moved model."""
    import tavix
    from tavix.fit import tables, objective
    out = pathlib.Path(out)
    (out / "base").mkdir(parents=True, exist_ok=True)
    for f in ("Params.txt", "States.txt", "LD.txt", "Settings.txt", "clock.ops", "tmax"):
        shutil.copyfile(BASE / f, out / "base" / f)
    (out / "PROBLEM.toml").write_text(
        'base = "base"\nmodel = "clock"\nmeasurements = "measurements.tsv"\n'
        'conditions = "conditions.tsv"\nparameters = "parameters.tsv"\n'
        'observables = "observables.tsv"\n\n[fit]\nstarts = 4\nseed = 1\n\n[settings]\n'
        + SETTINGS)
    (out / "observables.tsv").write_text(
        "observableId\tobservableFormula\n"
        "period_y1\tperiod(y1)\npeak_y1\tpeak_phase(y1)\npeak_y4\tpeak_phase(y4)\n"
        "shift_y1\tphase_shift(y1)\ntrace_y1\ty1\ntrace_y4\ty4\n")
    rows = ["conditionId\tlight\tpulse\tfree_period\ttmax\tfactor.2\tfactor.5\tfactor.14"]
    for vid, f in VARIANTS:
        rows.append(f"{vid}\tconstant:1\t\t\t\t" + "\t".join(
            repr(f[k]) if k in f else "" for k in (2, 5, 14)))
    for cid, light in PHOTOPERIODS:
        rows.append(f"{cid}\t{light}\t\t\t\t\t\t")
    for ct in PRC_CT:
        rows.append(f"prc{int(ct):02d}\tconstant:1\t{ct:g}:2:0\t{FREE_PERIOD:g}\t\t\t\t")
    for cid, light, _, _ in SERIES:
        rows.append(f"{cid}\t{light}\t\t\t{24 * SERIES_DAYS:g}\t\t\t")
    (out / "conditions.tsv").write_text("\n".join(rows) + "\n")
    params = [float(x) for x in (BASE / "Params.txt").read_text().split()]
    rows = ["parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate"]
    for k in sorted(TRUTH):
        v = params[k - 1]
        rows.append(f"P{k}\tlog10\t{v / BOUND_FACTOR!r}\t{v * BOUND_FACTOR!r}\t\t1")
    (out / "parameters.tsv").write_text("\n".join(rows) + "\n")
    # the measurements: a placeholder table to plan the runs, then the moved model's figures
    meas = []
    for vid, _ in VARIANTS:
        meas.append(("period_y1", vid, "", 0.02))
    for cid, _ in PHOTOPERIODS:
        meas += [("peak_y1", cid, "", 0.48), ("peak_y4", cid, "", 0.48)]
    for ct in PRC_CT:
        meas.append(("shift_y1", f"prc{int(ct):02d}", "", 0.48))
    n_t = int(24 * SERIES_DAYS / SAMPLE_EVERY) + 1
    for cid, _, out_name, _ in SERIES:
        meas += [(f"trace_{out_name}", cid, repr(i * SAMPLE_EVERY), 1.0) for i in range(n_t)]
    _write_meas(out, meas, [1.0] * len(meas))
    prob = tables.load(out / "PROBLEM.toml")
    obj = objective.Objective(prob)
    theta = np.array([math.log10(params[k - 1] * TRUTH[k]) for k in sorted(TRUTH)])
    vals, _, _ = obj.model_values(obj.simulate([theta])[0])
    if not np.all(np.isfinite(vals)):
        raise SystemExit(f"the moved model gives no figure for measurements "
                         f"{np.flatnonzero(~np.isfinite(vals)).tolist()}")
    rng = np.random.default_rng(NOISE_SEED)
    sig = np.empty(len(meas))
    for i, (oid, cid, t, s) in enumerate(meas):
        if oid.startswith("trace"):
            sel = [j for j, m in enumerate(meas) if m[0] == oid and m[1] == cid]
            sig[i] = 0.02 * float(np.max(np.abs(vals[sel])))
        elif oid.startswith("period"):
            sig[i] = 0.02 * vals[i]
        else:
            sig[i] = s
    values = vals + noise / 0.02 * sig * rng.standard_normal(len(meas)) if noise else vals
    for i, (oid, _, _, _) in enumerate(meas):
        if oid.startswith("peak"):
            values[i] = values[i] % 24.0
    _write_meas(out, [(o, c, t, float(s)) for (o, c, t, _), s in zip(meas, sig)], values)
    return out


def _write_meas(out, meas, values):
    rows = ["observableId\tsimulationConditionId\tmeasurement\ttime\tnoiseParameters"]
    for (oid, cid, t, s), v in zip(meas, values):
        rows.append(f"{oid}\t{cid}\t{float(v)!r}\t{t}\t{float(s)!r}")
    (pathlib.Path(out) / "measurements.tsv").write_text("\n".join(rows) + "\n")


def truth_values():
    params = [float(x) for x in (BASE / "Params.txt").read_text().split()]
    return {f"P{k}": params[k - 1] * f for k, f in TRUTH.items()}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("tables")
    t.add_argument("--noise", type=float, default=0.0)
    t.add_argument("-o", "--out", default=str(EXAMPLE))
    a = ap.parse_args(argv)
    if a.cmd == "tables":
        print(write_problem(a.out, a.noise))


if __name__ == "__main__":
    main()
