"""A small fitting problem with a known answer, written into a folder: two
estimated parameters (P14 and P24, moved by 0.9 and 1.3), a period in
constant light, a peak phase under 12:12, a PRC point and a two-day trace,
an amplitude, a trough phase and a marker phase,
the measurements made from the moved model."""

import math
import pathlib
import shutil

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BASE = ROOT / "examples" / "ld1212_10d"
TRUTH = {14: 0.9, 24: 1.3}

OBSERVABLES = """\
observableId\tobservableFormula
per\tperiod(y1)
peak\tpeak_phase(y1)
shift\tphase_shift(y1)
trace\ty4
amp\tamplitude(y4)
trough\ttrough_phase(y4)
marker\tmarker_phase(y1)
"""
CONDITIONS = """\
conditionId\tlight\tpulse\tfree_period\ttmax\tfactor.14
ll\tconstant:1\t\t\t\t
ll_mut\tconstant:1\t\t\t\t1.2
ld\tLD:12:12\t\t\t\t
prc6\tconstant:1\t6:2:0\t24.5\t\t
ts\tLD:12:12\t\t\t48\t
"""
TRACE_TIMES = [4.0 * i for i in range(13)]


def base_params():
    return [float(x) for x in (BASE / "Params.txt").read_text().split()]


def truth():
    p = base_params()
    return {f"P{k}": p[k - 1] * f for k, f in TRUTH.items()}


def write_problem(folder, fit=""):
    """Writes the problem into folder; returns PROBLEM.toml's path."""
    from tavix.fit import objective, tables
    folder = pathlib.Path(folder)
    (folder / "base").mkdir(parents=True, exist_ok=True)
    for f in ("Params.txt", "States.txt", "LD.txt", "Settings.txt", "clock.ops"):
        shutil.copyfile(BASE / f, folder / "base" / f)
    (folder / "PROBLEM.toml").write_text(
        'base = "base"\nmodel = "clock"\nmeasurements = "m.tsv"\nconditions = "c.tsv"\n'
        'parameters = "p.tsv"\nobservables = "o.tsv"\n' + fit)
    (folder / "o.tsv").write_text(OBSERVABLES)
    (folder / "c.tsv").write_text(CONDITIONS)
    p = base_params()
    rows = ["parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate"]
    for k in sorted(TRUTH):
        rows.append(f"P{k}\tlog10\t{p[k - 1] / 2!r}\t{p[k - 1] * 2!r}\t\t1")
    (folder / "p.tsv").write_text("\n".join(rows) + "\n")
    meas = [("per", "ll", "", 0.1), ("per", "ll_mut", "", 0.1), ("peak", "ld", "", 0.5),
            ("shift", "prc6", "", 0.3)]
    meas += [("trace", "ts", repr(t), 0.1) for t in TRACE_TIMES]
    meas += [("amp", "ld", "", 0.05), ("trough", "ld", "", 0.5), ("marker", "ll_mut", "", 0.5)]
    _write(folder, meas, [1.0] * len(meas))
    prob = tables.load(folder / "PROBLEM.toml")
    obj = objective.Objective(prob)
    theta = [math.log10(p[k - 1] * TRUTH[k]) for k in sorted(TRUTH)]
    vals, _, _ = obj.model_values(obj.simulate([np.array(theta)])[0])
    assert np.all(np.isfinite(vals))
    _write(folder, meas, vals)
    return folder / "PROBLEM.toml"


def _write(folder, meas, values):
    rows = ["observableId\tsimulationConditionId\tmeasurement\ttime\tnoiseParameters"]
    rows += [f"{o}\t{c}\t{float(v)!r}\t{t}\t{s!r}" for (o, c, t, s), v in zip(meas, values)]
    (pathlib.Path(folder) / "m.tsv").write_text("\n".join(rows) + "\n")
