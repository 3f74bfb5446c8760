"""The fit's exact Jacobian (from the runs' forward sensitivities) against
central differences of the residuals, for every observable kind, a
condition that sets a fitted parameter outright, a linear-scale parameter
and a prior; and the run sensitivities' interface."""

import math

import numpy as np
import pytest

from fit_helpers import base_params, truth, write_problem

pytest.importorskip("scipy")
import tavix  # noqa: E402
from tavix.fit import jacobian, objective, optimise, tables  # noqa: E402

TIGHT = "\n[settings]\nrelt = 1e-10\nabst = 1e-12\n"


@pytest.fixture(scope="module")
def problem(tmp_path_factory):
    d = tmp_path_factory.mktemp("jac")
    write_problem(d, TIGHT)
    # a variant that sets P14 outright: its runs do not depend on the fitted P14
    lines = (d / "c.tsv").read_text().splitlines()
    lines = [lines[0] + "\tparam.14"] + [x + "\t" for x in lines[1:]]
    lines.append("ll_set\tconstant:1\t\t\t\t\t" + repr(base_params()[13] * 0.8))
    (d / "c.tsv").write_text("\n".join(lines) + "\n")
    with open(d / "m.tsv", "a") as f:
        f.write("per\tll_set\t24.0\t\t0.1\n")
    # P24 on a linear scale with a prior
    lines = (d / "p.tsv").read_text().splitlines()
    lines[0] += "\tpriorType\tpriorParameters"
    lines[1] += "\t\t"
    t = truth()
    lines[2] = f"P24\tlin\t{t['P24'] / 2!r}\t{t['P24'] * 2!r}\t\t1\tnormal\t{t['P24']!r};0.01"
    (d / "p.tsv").write_text("\n".join(lines) + "\n")
    return tables.load(d / "PROBLEM.toml")


def test_exact_jacobian_matches_differences_for_every_observable_kind(problem):
    obj = objective.Objective(problem)
    t = truth()
    # off the truth, so that no residual is at a turning point
    theta = np.array([math.log10(t["P14"]) + 0.02, t["P24"] * 0.97])
    Je = jacobian.jacobian(obj, theta, "exact")
    Jd = jacobian.jacobian(obj, theta, "differences")
    assert Je.shape == Jd.shape == (obj.n_residuals, 2)
    kinds = [problem.observables[m.observable].kind for m in problem.measurements]
    kinds.append("prior")
    assert set(kinds) == {"period", "peak_phase", "phase_shift", "series", "amplitude",
                          "trough_phase", "marker_phase", "prior"}
    for kind in sorted(set(kinds)):
        rows = [i for i, k in enumerate(kinds) if k == kind]
        for j in range(2):
            scale = max(np.max(np.abs(Jd[rows, j])), np.max(np.abs(Je[rows, j])))
            err = np.max(np.abs(Je[rows, j] - Jd[rows, j]))
            assert err <= 1e-4 * scale + 1e-9, (kind, obj.names[j], err, scale)
    # the condition that sets P14 outright: its period does not move with the fitted P14
    i = next(i for i, m in enumerate(problem.measurements) if m.condition == "ll_set")
    assert Je[i, 0] == 0.0 and abs(Jd[i, 0]) < 1e-6
    k = next(i for i, m in enumerate(problem.measurements) if m.condition == "ll")
    assert abs(Je[k, 0]) > 1.0   # the same period with P14 free moves with it
    # one augmented run per condition run, no plain runs
    assert obj.sensitivity_runs == len(obj.runs)
    assert obj.sensitivity_rhs > 0


def test_the_jacobian_choice_is_checked_and_recorded(problem, tmp_path):
    with pytest.raises(optimise.FitError, match="jacobian = 'finite'"):
        optimise.options(problem, jacobian="finite")
    assert optimise.options(problem)["jacobian"] == "exact"
    obj = objective.Objective(problem, jacobian="differences")
    runs = obj.runs_made
    jacobian.jacobian(obj, obj.nominal)
    assert obj.runs_made - runs == 4 * len(obj.runs)   # 2n perturbed sets of every run
    assert obj.sensitivity_runs == 0


def test_run_sensitivities_carry_the_run_and_its_derivatives(tmp_path):
    inp = tavix.read_workdir(str(base_dir()), "clock")
    inp.outputs = [1, 4, 14]
    r = tavix.simulate_sensitivities(inp, 48.0, [5, 14])
    plain = tavix.simulate(inp, 48.0)
    assert r.ok and r.params == [5, 14]
    n = len(r.result.time)
    assert r.d_data.shape == (n, 2, 3) and r.d_states.shape == (n, 2, 17)
    assert r.states.shape == (n, 17)
    assert r.result.time[0] == 0.0 and r.result.time[-1] == 48.0
    np.testing.assert_allclose(r.result.data[-1], plain.data[-1], rtol=1e-4)
    # state columns of the outputs are the state sensitivities
    np.testing.assert_array_equal(r.d_data[:, :, 0], r.d_states[:, :, 0])
    assert np.all(r.d_states[0] == 0.0)   # the initial state depends on no parameter
    assert r.stats["rhs_evals"] > 0 and r.stats["dual_evals"] >= r.stats["rhs_evals"]
    many = tavix.simulate_sensitivities_many([inp, inp], 48.0, [5, 14], threads=2)
    np.testing.assert_array_equal(many[1].d_data, r.d_data)   # threads change nothing
    with pytest.raises(tavix.Error, match="parameter 71"):
        tavix.simulate_sensitivities(inp, 48.0, [71])


def base_dir():
    from fit_helpers import BASE
    return BASE


def test_run_sensitivities_record_the_parameter_windows_as_simulate_does():
    inp = tavix.read_workdir(str(base_dir()), "clock")
    inp.outputs = [1, 4]
    inp.param_changes = list(inp.param_changes) + [
        tavix.ParamChange(12, 6.0, 30.0, 0.5, "f"), tavix.ParamChange(3, 10.0, 20.0, 2.0, "a")]
    r = tavix.simulate_sensitivities(inp, 48.0, [12])
    plain = tavix.simulate(inp, 48.0)
    assert r.result.param_numbers == plain.param_numbers == [3, 12]
    # the same values in force at the same times, row for row where the times agree
    at = {float(t): row for t, row in zip(plain.time, plain.parameters)}
    common = [i for i, t in enumerate(r.result.time) if float(t) in at]
    assert {6.0, 10.0, 20.0, 30.0} <= {float(r.result.time[i]) for i in common}
    for i in common:
        np.testing.assert_array_equal(r.result.parameters[i], at[float(r.result.time[i])])
    # the switches are seen: both windows' values in force on some row
    P = np.asarray(inp.params)
    seen = {tuple(row) for row in r.result.parameters}
    assert (P[2], P[11]) in seen and (2.0, P[11] * 0.5) in seen
    # without windows the result carries none, as simulate's
    inp.param_changes = []
    r = tavix.simulate_sensitivities(inp, 24.0, [12])
    assert r.result.parameters is None and r.result.param_numbers == []
