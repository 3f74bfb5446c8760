"""Fitting: the problem tables and their errors, the observables' residuals,
recovery of a known answer, resuming a killed fit, profiles, the global
search, the posterior and the report."""

import json
import math
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from fit_helpers import truth, write_problem

pytest.importorskip("scipy")
from tavix.fit import objective, observables, optimise, tables  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
WAIT = 120.0   # s: the longest wait for a file a fit writes


@pytest.fixture(scope="module")
def problem_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("problem")
    write_problem(d)
    return d


def _rel(fitted):
    t = truth()
    return max(abs(fitted[k] / v - 1) for k, v in t.items())


# ---- tables --------------------------------------------------------------

BAD = [
    ("c.tsv", "ld\tLD:12:12", "ld\tLD:12", "c.tsv:4:2 (light)"),
    ("c.tsv", "ld\tLD:12:12", "ld\tdim:3", "c.tsv:4:2 (light)"),
    ("c.tsv", "prc6\tconstant:1\t6:2:0", "prc6\tconstant:1\t30:2:0", "c.tsv:5:3 (pulse)"),
    ("c.tsv", "conditionId\tlight", "conditionId\tlihgt", "c.tsv:1:2: unknown column 'lihgt'"),
    ("c.tsv", "factor.14", "factor.71", "c.tsv:3:6 (factor.71): parameter 71"),
    ("c.tsv", "ll_mut\tconstant:1\t\t\t\t1.2", "ll_mut\tconstant:1\t\t\t\tx", "c.tsv:3:6 (factor.14)"),
    ("p.tsv", "P24\tlog10", "P71\tlog10", "p.tsv:3:1 (parameterId)"),
    ("p.tsv", "P24\tlog10", "P24\tln", "p.tsv:3:2 (parameterScale)"),
    ("p.tsv", "\t\t1\n", "\t\t2\n", "p.tsv:2:6 (estimate)"),
    ("o.tsv", "period(y1)", "periodd(y1)", "o.tsv:2:2 (observableFormula)"),
    ("o.tsv", "trace\ty4", "trace\ty99", "o.tsv:5:2 (observableFormula)"),
    ("m.tsv", "per\tll\t", "per\tnone\t", "m.tsv:2:2 (simulationConditionId)"),
    ("m.tsv", "per\tll\t", "nobs\tll\t", "m.tsv:2:1 (observableId)"),
]


@pytest.mark.parametrize("name,old,new,where", BAD, ids=[b[3] for b in BAD])
def test_table_errors_name_file_line_and_column(tmp_path, problem_dir, name, old, new, where):
    for f in problem_dir.iterdir():
        if f.is_file():
            (tmp_path / f.name).write_text(f.read_text())
    (tmp_path / "base").symlink_to(problem_dir / "base")
    text = (tmp_path / name).read_text()
    assert old in text
    (tmp_path / name).write_text(text.replace(old, new, 1))
    with pytest.raises(tables.ProblemError) as e:
        tables.load(tmp_path / "PROBLEM.toml")
    assert str(e.value).startswith(where), str(e.value)


def test_measurement_cells_are_checked(tmp_path, problem_dir):
    cases = [
        ("per\tll\t", "\t0.1", "per\tll\t24.5\t\t0", "m.tsv:2:5 (noiseParameters)"),
        ("per\tll\t", "\t0.1", "per\tll\t24.5\t3\t0.1", "m.tsv:2:4 (time)"),
        ("trace\tts\t", "\t0.1", "trace\tts\t1.0\t\t0.1", "m.tsv:6:4 (time)"),
        ("peak\tld\t", "\t0.5", "peak\tprc6\t30\t\t0.5", "m.tsv:4:3 (measurement)"),
        ("shift\tprc6\t", "\t0.3", "shift\tll\t0.2\t\t0.3", "m.tsv:5:2 (simulationConditionId)"),
    ]
    for f in problem_dir.iterdir():
        if f.is_file():
            (tmp_path / f.name).write_text(f.read_text())
    (tmp_path / "base").symlink_to(problem_dir / "base")
    good = (tmp_path / "m.tsv").read_text()
    for start, _, line, where in cases:
        lines = good.splitlines()
        i = next(k for k, l in enumerate(lines) if l.startswith(start))
        lines[i] = line
        (tmp_path / "m.tsv").write_text("\n".join(lines) + "\n")
        with pytest.raises(tables.ProblemError) as e:
            tables.load(tmp_path / "PROBLEM.toml")
        assert str(e.value).startswith(where), (line, str(e.value))


# ---- residuals -----------------------------------------------------------

@pytest.mark.parametrize("kind,model,measured,sigma,expected", [
    ("peak_phase", 23.9, 0.1, 0.5, -0.4),       # across midnight: 0.2 h apart, not 23.8
    ("trough_phase", 0.2, 23.8, 0.2, 2.0),
    ("peak_phase", 12.0, 0.0, 1.0, 12.0),        # half a day: the wrap's closed end
    ("amplitude", 2.0, 1.0, 0.1, math.log(2.0) / 0.1),
    ("period", 24.3, 24.5, 0.1, -2.0),
    ("period", math.nan, 24.5, 0.1, observables.PENALTY),
])
def test_residuals_are_circular_for_phases_and_relative_for_amplitudes(kind, model, measured,
                                                                       sigma, expected):
    assert observables.residual(kind, model, measured, sigma) == pytest.approx(expected)


def test_trace_scale_and_offset_are_the_weighted_least_squares_solution():
    rng = np.random.default_rng(3)
    y = rng.random(20)
    d = 2.5 * y + 0.7 + 0.01 * rng.standard_normal(20)
    w = rng.random(20) + 0.5
    s, b = observables.scale_offset(y, d, w, "scale_offset")
    A = np.column_stack([y, np.ones_like(y)]) * np.sqrt(w)[:, None]
    ref = np.linalg.lstsq(A, d * np.sqrt(w), rcond=None)[0]
    assert (s, b) == pytest.approx(tuple(ref), rel=1e-12)
    assert observables.scale_offset(y, d, w, "scale")[1] == 0.0
    assert observables.scale_offset(y, d, w, "none") == (1.0, 0.0)


def test_series_rows_fall_on_the_measurement_times(problem_dir):
    prob = tables.load(problem_dir / "PROBLEM.toml")
    obj = objective.Objective(prob)
    res = obj.simulate([obj.nominal])[0]
    run = next(r for r, x in zip(obj.runs, res) if r.times)
    x = res[obj.runs.index(run)]
    assert set(run.times) <= set(np.asarray(x.time).tolist())
    # the rows at the sample times are those of the plain run to the integrator's accuracy
    import tavix
    plain = obj._inputs[obj.runs.index(run)].copy()
    plain.state_changes = []
    plain.params = obj.condition_params(obj.params_of(obj.nominal), run.condition)
    ref = tavix.simulate(plain, run.tmax)
    j = list(x.outputs).index(4)
    for t in run.times:
        got = observables.Readouts(run, x).value_at(4, t)
        assert got == pytest.approx(np.interp(t, ref.time, ref.data[:, j]), rel=2e-3)


# ---- fits ----------------------------------------------------------------

def test_noise_free_fit_recovers_the_known_answer_from_the_defaults(tmp_path, problem_dir):
    out = optimise.fit(problem_dir / "PROBLEM.toml", tmp_path / "fit", starts=1,
                       progress=False)
    assert _rel(out["parameters"]) < 1e-3
    assert out["cost"] < 1e-8
    saved = json.loads((tmp_path / "fit" / "fit.json").read_text())
    assert set(saved) >= {"parameters", "cost", "starts"}
    assert saved["parameters"]["P14"] == out["parameters"]["P14"]
    assert len(saved["predictions"]) == len(tables.load(problem_dir / "PROBLEM.toml")
                                            .measurements)


def test_a_fixed_seed_gives_the_same_fit_whatever_the_threads(tmp_path, problem_dir):
    a = optimise.fit(problem_dir / "PROBLEM.toml", tmp_path / "a", starts=3, seed=5,
                     threads=1, progress=False)
    b = optimise.fit(problem_dir / "PROBLEM.toml", tmp_path / "b", starts=3, seed=5,
                     threads=4, progress=False)
    c = optimise.fit(problem_dir / "PROBLEM.toml", tmp_path / "c", starts=3, seed=6,
                     progress=False)
    assert a["parameters"] == b["parameters"] and a["starts"] == [
        dict(s, seconds=t["seconds"]) for s, t in zip(b["starts"], a["starts"])]
    assert [s["x0"] for s in a["starts"]] != [s["x0"] for s in c["starts"]]
    # start 0 is the nominal values; the others lie within the bounds
    obj = objective.Objective(tables.load(problem_dir / "PROBLEM.toml"))
    x0 = {s["index"]: np.array(s["x0"]) for s in a["starts"]}
    assert np.allclose(x0[0], obj.nominal)
    assert all(np.all((x >= obj.lower) & (x <= obj.upper)) for x in x0.values())


def test_a_fitdir_of_another_problem_is_refused(tmp_path, problem_dir):
    optimise.fit(problem_dir / "PROBLEM.toml", tmp_path / "f", starts=1, progress=False)
    with pytest.raises(optimise.FitError, match="another problem or other options"):
        optimise.fit(problem_dir / "PROBLEM.toml", tmp_path / "f", starts=1, seed=9,
                     progress=False)


def _fit_cmd(problem, out, *extra):
    return [sys.executable, "-m", "tavix", "fit", str(problem), "-o", str(out), "-q", *extra]


def _wait_for(path_fn, proc):
    end = time.monotonic() + WAIT
    while not path_fn():
        if proc.poll() is not None or time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def test_a_fit_killed_twice_resumes_to_the_same_answer(tmp_path, problem_dir):
    prob = problem_dir / "PROBLEM.toml"
    args = ("--starts", "8", "--seed", "3")
    ref = tmp_path / "ref"
    subprocess.run(_fit_cmd(prob, ref, *args), check=True, timeout=600)
    out = tmp_path / "killed"
    for k in (1, 3):   # killed once after the first record, once after the third
        proc = subprocess.Popen(_fit_cmd(prob, out, *args))
        _wait_for(lambda: len(list((out / "starts").glob("start-*.json"))) >= k
                  if (out / "starts").is_dir() else False, proc)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        for rec in (out / "starts").glob("start-*.json"):
            json.loads(rec.read_text())   # every record is whole
    kept = {p.name: p.read_bytes() for p in (out / "starts").glob("start-*.json")}
    subprocess.run(_fit_cmd(prob, out, *args), check=True, timeout=600)
    # finished starts were not run again
    assert all((out / "starts" / n).read_bytes() == b for n, b in kept.items())
    a = json.loads((ref / "fit.json").read_text())
    b = json.loads((out / "fit.json").read_text())
    assert a["parameters"] == b["parameters"] and a["cost"] == b["cost"]
    assert [s["index"] for s in a["starts"]] == [s["index"] for s in b["starts"]]


def test_profiles_killed_resume_to_the_same_profiles(tmp_path, problem_dir):
    prob = problem_dir / "PROBLEM.toml"
    args = ("--starts", "1", "--profiles")
    ref = tmp_path / "ref"
    subprocess.run(_fit_cmd(prob, ref, *args), check=True, timeout=600)
    out = tmp_path / "killed"
    proc = subprocess.Popen(_fit_cmd(prob, out, *args))
    assert _wait_for(lambda: len(list(out.glob("profiles/*/point-*.json"))) >= 3, proc)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    kept = {p: p.read_bytes() for p in out.glob("profiles/*/point-*.json")}
    assert all(json.loads(b) for b in kept.values())   # every record is whole
    assert not (out / "profiles.json").exists()
    subprocess.run(_fit_cmd(prob, out, *args), check=True, timeout=600)
    assert all(p.read_bytes() == b for p, b in kept.items())   # not fitted again
    assert json.loads((ref / "profiles.json").read_text()) == \
        json.loads((out / "profiles.json").read_text())


def test_command_errors_exit_non_zero_with_the_place(tmp_path, problem_dir):
    for f in problem_dir.iterdir():
        if f.is_file():
            (tmp_path / f.name).write_text(f.read_text())
    (tmp_path / "base").symlink_to(problem_dir / "base")
    (tmp_path / "c.tsv").write_text((tmp_path / "c.tsv").read_text().replace("LD:12:12",
                                                                             "LD:x:12", 1))
    p = subprocess.run(_fit_cmd(tmp_path / "PROBLEM.toml", tmp_path / "out"),
                       capture_output=True, text=True)
    assert p.returncode == 1 and "c.tsv:4:2 (light)" in p.stderr
    assert not (tmp_path / "out" / "fit.json").exists()


# ---- profiles, global search, posterior, report --------------------------

@pytest.fixture(scope="module")
def best_fit(tmp_path_factory, problem_dir):
    d = tmp_path_factory.mktemp("best")
    optimise.fit(problem_dir / "PROBLEM.toml", d, starts=1, progress=False)
    return d


def test_profiles_hold_the_truth_and_resume_from_their_points(problem_dir, best_fit,
                                                              tmp_path):
    from tavix.fit import profiles
    prob = tables.load(problem_dir / "PROBLEM.toml")
    opts = optimise.options(prob, starts=1)
    out = profiles.run(prob, best_fit, opts, progress=False)
    t = truth()
    for pid, p in out["parameters"].items():
        assert p["lower"] < t[pid] < p["upper"] and p["lower_closed"] and p["upper_closed"]
        # the profile rises on both sides of the best fit and passes the threshold
        chi = np.array(p["chi2"])
        assert chi.min() == 0.0 and chi[0] > profiles.THRESHOLD and chi[-1] > profiles.THRESHOLD
    names = sorted(q.name for q in (best_fit / "profiles").rglob("point-*.json"))
    stamps = {q: q.stat().st_mtime_ns for q in (best_fit / "profiles").rglob("point-*.json")}
    again = profiles.run(prob, best_fit, opts, progress=False)
    assert again["parameters"] == out["parameters"]
    assert all(q.stat().st_mtime_ns == s for q, s in stamps.items()) and names


def test_global_search_then_polish_reaches_the_truth(problem_dir, tmp_path):
    pytest.importorskip("nlopt")
    from tavix.fit import global_search
    prob = tables.load(problem_dir / "PROBLEM.toml")
    opts = optimise.options(prob, starts=1, seed=4)
    # a bad local start (upper corner) so that the global search has something to do
    optimise.fit(prob, tmp_path, starts=1, seed=4, progress=False)
    out = global_search.run(prob, tmp_path, opts, "crs2", max_evals=60)
    g = json.loads((tmp_path / "global.json").read_text())
    assert g["cost"] <= g["cost_global"] and g["max_evals"] == 60
    assert _rel(g["parameters"]) < 1e-3
    assert out["cost"] <= g["cost"]


def _posterior_setup(problem_dir, best_fit, tmp_path, *names):
    """The problem, its options and one run folder per name holding the best fit."""
    pytest.importorskip("emcee")
    import shutil
    prob = tables.load(problem_dir / "PROBLEM.toml")
    opts = optimise.options(prob, starts=1, seed=2)
    dirs = [tmp_path / n for n in names]
    for d in dirs:
        d.mkdir()
        shutil.copyfile(best_fit / "fit.json", d / "fit.json")
    return prob, opts, dirs


def test_posterior_resumed_in_pieces_equals_one_run(problem_dir, best_fit, tmp_path):
    prob, opts, (one, two) = _posterior_setup(problem_dir, best_fit, tmp_path, "one", "two")
    from tavix.fit import posterior
    a = posterior.run(prob, one, opts, steps=2 * posterior.CHUNK, walkers=6, progress=False)
    posterior.run(prob, two, opts, steps=posterior.CHUNK, walkers=6, progress=False)
    b = posterior.run(prob, two, opts, steps=2 * posterior.CHUNK, walkers=6, progress=False)
    assert a["chain"].shape == (2 * posterior.CHUNK, 6, 2)
    assert np.array_equal(a["chain"], b["chain"])
    # the walkers stay near the best fit of a well-determined problem
    best = np.array(json.loads((best_fit / "fit.json").read_text())["x"])
    assert np.all(np.abs(a["chain"][-1].mean(axis=0) - best) < 0.05)


def test_posterior_of_an_older_best_fit_starts_again_from_the_new_one(problem_dir, best_fit,
                                                                      tmp_path):
    prob, opts, (old, fresh) = _posterior_setup(problem_dir, best_fit, tmp_path, "old", "fresh")
    from tavix.fit import posterior
    posterior.run(prob, old, opts, steps=posterior.CHUNK, walkers=6, progress=False)
    # a better fit found since (say by more starts) replaces fit.json
    best = json.loads((best_fit / "fit.json").read_text())
    best["x"] = [v + 0.01 for v in best["x"]]
    best["cost"] = best["cost"] * 0.5
    for d in (old, fresh):
        (d / "fit.json").write_text(json.dumps(best))
    a = posterior.run(prob, old, opts, steps=posterior.CHUNK, walkers=6, progress=False)
    b = posterior.run(prob, fresh, opts, steps=posterior.CHUNK, walkers=6, progress=False)
    assert np.array_equal(a["chain"], b["chain"])
    assert json.loads((old / "posterior" / "start.json").read_text())["x"] == best["x"]


def test_report_page_shows_the_fit(problem_dir, best_fit):
    from tavix.fit import report
    prob = tables.load(problem_dir / "PROBLEM.toml")
    page = report.write(prob, best_fit)
    text = page.read_text()
    assert "P14" in text and "P24" in text and "data:image/png;base64," in text
    assert (best_fit / "report" / "fit.png").stat().st_size > 1000


def test_sobol_starts_do_not_depend_on_their_count(problem_dir):
    obj = objective.Objective(tables.load(problem_dir / "PROBLEM.toml"))
    few = optimise.start_points(obj, 3, 1, "sobol")
    many = optimise.start_points(obj, 9, 1, "sobol")
    assert all(np.array_equal(a, b) for a, b in zip(few, many))
    # a Latin hypercube's points do, so its count is part of the fit folder's stamp
    stamp = tables.load(problem_dir / "PROBLEM.toml")
    opts = optimise.options(stamp, starts=3, sampling="lhs")
    d = problem_dir.parent / "lhs-stamp"
    optimise.prepare(stamp, d, opts)
    with pytest.raises(optimise.FitError, match="starts"):
        optimise.prepare(stamp, d, optimise.options(stamp, starts=4, sampling="lhs"))


def test_a_second_fit_in_the_same_folder_is_refused_while_one_works(tmp_path, problem_dir):
    from tavix.fit import records
    with records.driver_lock(tmp_path):
        with pytest.raises(optimise.FitError, match="another fit is working"):
            optimise.fit(problem_dir / "PROBLEM.toml", tmp_path, starts=1, progress=False)
    assert not (tmp_path / "starts").exists()
    optimise.fit(problem_dir / "PROBLEM.toml", tmp_path, starts=1, progress=False)


def test_linear_scale_and_a_prior_enter_as_residuals(tmp_path, problem_dir):
    for f in problem_dir.iterdir():
        if f.is_file():
            (tmp_path / f.name).write_text(f.read_text())
    (tmp_path / "base").symlink_to(problem_dir / "base")
    t = truth()
    lines = (tmp_path / "p.tsv").read_text().splitlines()
    lines[0] += "\tpriorType\tpriorParameters"
    lines[1] += "\t\t"
    # P24 on a linear scale with a prior centred off the truth
    lines[2] = f"P24\tlin\t0.5\t2.0\t\t1\tnormal\t{t['P24'] * 1.01!r};0.001"
    (tmp_path / "p.tsv").write_text("\n".join(lines) + "\n")
    prob = tables.load(tmp_path / "PROBLEM.toml")
    obj = objective.Objective(prob)
    assert obj.n_residuals == len(prob.measurements) + 1
    theta = np.array([math.log10(t["P14"]), t["P24"]])
    r = obj.residuals(theta)
    assert r[-1] == pytest.approx(-0.01 * t["P24"] / 0.001)
    assert np.all(np.abs(r[:-1]) < 1e-6)
    out = optimise.fit(prob, tmp_path / "fit", starts=1, progress=False)
    # the prior pulls P24 towards its mean, against the data
    assert t["P24"] < out["parameters"]["P24"] < t["P24"] * 1.01


def test_a_later_run_keeps_the_global_best_and_the_profiles_follow_it(tmp_path, problem_dir):
    from tavix.fit import profiles, records
    prob = tables.load(problem_dir / "PROBLEM.toml")
    opts = optimise.options(prob, starts=1, max_nfev=2)
    start = optimise.fit(prob, tmp_path, starts=1, max_nfev=2, progress=False)  # stopped early
    first = profiles.run(prob, tmp_path, opts, parameters=["P14"], progress=False)
    assert first["cost"] == start["cost"]
    # a global search recorded that found the truth
    obj = objective.Objective(prob)
    x = [math.log10(truth()[p]) for p in obj.names]
    c = obj.cost(np.array(x))
    assert c < 1e-12 < start["cost"]
    records.write_json(tmp_path / "global.json", {
        "algorithm": "crs2", "max_evals": 1, "searches": 1, "best_search": 0,
        "cost_global": c, "cost": c, "x": x, "parameters": obj.values(x), "seconds": 0.0})
    # the fit run again (nothing left to run) sums up with it
    out = optimise.fit(prob, tmp_path, starts=1, max_nfev=2, progress=False)
    assert out["best_start"] == "global" and out["cost"] == c and out["x"] == x
    # the profile points of the old best are no profile of the new one: made again
    again = profiles.run(prob, tmp_path, opts, parameters=["P14"], progress=False)
    assert again["cost"] == c
    pts = [records.read_json(q) for q in (tmp_path / "profiles" / "P14").glob("point-*.json")]
    assert pts and all(p["chi2"] == 2 * p["cost"] - 2 * c for p in pts)
    assert records.read_json(tmp_path / "profiles" / "plan.json")["x"] == x


@pytest.mark.parametrize("jacobian", ["exact", "differences"])
def test_a_slurm_task_repeats_every_option_its_fitdir_is_stamped_with(jacobian):
    # an array task checks its options against FITDIR's stamp: one it does not
    # repeat would be refused there (or fitted another way)
    import argparse
    from tavix.fit import cli, distribute, optimise
    opts = dict(optimise.DEFAULTS, jacobian=jacobian, threads=3)
    p = argparse.ArgumentParser()
    cli.add_arguments(p)
    args = p.parse_args(["P.toml", "-o", "F"] + distribute.slurm_options(opts))
    assert (args.seed, args.sampling, args.max_nfev, args.starts, args.jacobian, args.threads) == \
        (opts["seed"], opts["sampling"], opts["max_nfev"], opts["starts"], jacobian, 3)
