"""Sweep files, light regimes and the inputs each job gets."""

import hashlib
import math
import pathlib

import pytest

from sweep_helpers import EXAMPLE_BASE, ROOT, sweep_file

from tavix.sweep import light, plan, sweepfile, workdir


def _jobs(tmp_path, body):
    return sweepfile.load(sweep_file(tmp_path, body))


@pytest.mark.parametrize("body, keys, jobs", [
    ('tmax = 48\n[vary]\n"param.5" = [1, 2, 3]\n',
     ["param.5"], [{"param.5": 1.0}, {"param.5": 2.0}, {"param.5": 3.0}]),
    ('tmax = 48\n[vary]\n"param.5" = [1, 2]\nrelt = [1e-6, 1e-4]\n',
     ["param.5", "relt"],
     [{"param.5": 1.0, "relt": 1e-6}, {"param.5": 1.0, "relt": 1e-4},
      {"param.5": 2.0, "relt": 1e-6}, {"param.5": 2.0, "relt": 1e-4}]),
    ('tmax = 48\ncombine = "zip"\n[vary]\n"param.5" = [1, 2]\nsolver = ["ode45", "ode15s"]\n',
     ["param.5", "solver"],
     [{"param.5": 1.0, "solver": "ode45"}, {"param.5": 2.0, "solver": "ode15s"}]),
    ('tmax = 48\n[vary]\ntmax = [24, 48]\n[zip]\nT = [22, 26]\nphotoperiod = [11, 13]\n',
     ["tmax", "T", "photoperiod"],
     [{"tmax": 24.0, "T": 22.0, "photoperiod": 11.0}, {"tmax": 24.0, "T": 26.0, "photoperiod": 13.0},
      {"tmax": 48.0, "T": 22.0, "photoperiod": 11.0}, {"tmax": 48.0, "T": 26.0, "photoperiod": 13.0}]),
    ('tmax = 48\n[vary]\n"factor.3" = { linear = [0.5, 1.5], n = 3 }\n',
     ["factor.3"], [{"factor.3": 0.5}, {"factor.3": 1.0}, {"factor.3": 1.5}]),
    ('tmax = 48\n[vary]\npmpt = ["12 24 48 2 f", "12 24 48 4 f\\n13 0 10 1 a"]\n',
     ["pmpt"], [{"pmpt": "12 24 48 2 f"}, {"pmpt": "12 24 48 4 f; 13 0 10 1 a"}]),
    ('tmax = 48\n[variants.wt]\n[variants.slow]\n"factor.5" = 0.5\n',
     ["variant"], [{"variant": "wt"}, {"variant": "slow"}]),
])
def test_variations_expand_to_jobs(tmp_path, body, keys, jobs):
    d = _jobs(tmp_path, body)
    assert d["keys"] == keys
    assert d["jobs"] == jobs


def test_log_range_is_geometric_with_exact_ends(tmp_path):
    d = _jobs(tmp_path, 'tmax = 48\n[vary]\n"factor.5" = { log = [0.01, 100], n = 5 }\n')
    v = [j["factor.5"] for j in d["jobs"]]
    assert v[0] == 0.01 and v[-1] == 100.0
    assert v[1:4] == pytest.approx([0.1, 1.0, 10.0], rel=1e-12)


@pytest.mark.parametrize("body, words", [
    ('tmax = 48\n[vary]\n"parm.5" = [1]\n', ["parm.5", "unknown key"]),
    ('tmax = 48\n[vary]\nrelt = ["a"]\n', ["relt", "must be a number"]),
    ('tmax = 48\n[vary]\nrelt = { log = [0, 1], n = 3 }\n', ["vary.relt.log", "> 0"]),
    ('tmax = 48\n[vary]\nrelt = { linear = [1, 2] }\n', ["vary.relt.n"]),
    ('tmax = 48\n[zip]\nT = [22, 26]\nphotoperiod = [11]\n', ["equal numbers", "T (2)"]),
    ('tmax = 48\nmarker = 99\n', ["marker = 99", "output codes"]),
    ('tmax = 48\n[vary]\nT = [24]\n[zip]\nT = [25]\n', ["'T' is varied twice"]),
    ('tmax = 48\nbogus = 1\n', ["unknown key 'bogus'"]),
    ('tmax = 48\n[light]\nT = 24\nphotoperiod = 30\n', ["light.photoperiod = 30"]),
    ('tmax = 48\n[light]\npulse_phase = 3\npulse_length = 1\n', ["needs a release"]),
    ('tmax = 48\n[protocol]\nkind = "prx"\n', ["protocol", "kind = 'prx'"]),
    ('tmax = 48\n[protocol]\nkind = "prc"\nphases = 0\n', ["phases = 0"]),
    ('tmax = 48\n[protocol]\nkind = "mutant"\n', ["needs [variants.NAME]"]),
    ('tmax = 48\n[vary\n', ["not a valid TOML file"]),
])
def test_sweep_file_errors_name_the_key(tmp_path, body, words):
    with pytest.raises(sweepfile.SweepFileError) as e:
        _jobs(tmp_path, body)
    assert str(tmp_path / "sweep.toml") in str(e.value)
    for w in words:
        assert w in str(e.value)


def test_base_paths_are_relative_to_the_sweep_file(tmp_path, monkeypatch):
    p = sweep_file(tmp_path / "deep", "tmax = 48\n")
    monkeypatch.chdir(tmp_path)
    d = sweepfile.load(pathlib.Path("deep") / "sweep.toml")
    assert d["base"] == str((tmp_path / "deep" / "base").resolve())
    (tmp_path / "deep" / "base" / "clock.ops").unlink()
    with pytest.raises(sweepfile.SweepFileError, match="clock.ops does not exist"):
        sweepfile.load(p)


# ---- light regimes ---------------------------------------------------------

def _rows(text):
    return [tuple(float(v) for v in line.split()) for line in text.splitlines() if line.strip()]


def test_default_regime_is_the_example_12_12_schedule():
    ex = _rows((ROOT / "examples" / "ld1212_10d" / "LD.txt").read_text())
    assert light.schedule({}, 240) == ex


@pytest.mark.parametrize("regime, tmax, rows", [
    ({"T": 20, "photoperiod": 5, "light": 0.5}, 40,
     [(0, 0.5), (5, 0), (20, 0.5), (25, 0), (40, 0.5)]),
    ({"T": 24, "photoperiod": 0}, 48, [(0, 0), (24, 0), (48, 0)]),
    ({"T": 24, "photoperiod": 24}, 30, [(0, 1), (24, 1)]),
    ({"constant": 0.7}, 100, [(0, 0.7)]),
    ({"release": "dark", "release_at": 48}, 100, [(0, 1), (12, 0), (24, 1), (36, 0), (48, 0)]),
    # CT 0 = subjective dawn: the last lights-on (0 h) projected by 25 h; the
    # first projected dawn of the release is 25 h, the pulse one cycle later
    ({"release": "light", "release_at": 24, "free_period": 25, "pulse_phase": 6,
      "pulse_length": 2}, 100,
     [(0, 1), (12, 0), (24, 1), (2 * 25 + 6.25, 0), (2 * 25 + 6.25 + 2, 1)]),
    ({"release": "dark", "release_at": 36, "free_period": 23, "pulse_phase": 12,
      "pulse_length": 1, "pulse_cycle": 0}, 100,
     [(0, 1), (12, 0), (24, 1), (36, 0), (24 + 23 + 11.5, 1), (24 + 23 + 12.5, 0)]),
    # a pulse of no length: the control's schedule
    ({"release": "dark", "release_at": 24, "pulse_phase": 12, "pulse_length": 0,
      "pulse_cycle": 0}, 100, [(0, 1), (12, 0), (24, 0)]),
])
def test_light_regimes(regime, tmax, rows):
    assert light.schedule(regime, tmax) == [(float(t), float(v)) for t, v in rows]


# ---- the inputs of one job -------------------------------------------------

def _base_params():
    return [float(v) for v in (EXAMPLE_BASE / "Params.txt").read_text().split()]


def test_job_files_apply_params_factors_settings_and_windows(tmp_path):
    p = sweep_file(tmp_path, 'tmax = 48\n[set]\n"param.5" = 2.0\nsolver = "ode15s"\n'
                   '[variants.wt]\n[variants.half]\n"factor.5" = 0.5\n"state.2" = 0.25\n'
                   '[vary]\n"param.7" = [3.0]\nrelt = [1e-7]\npmpt = ["12 24 48 2 f; 13 0 10 1 a"]\n')
    out = plan.make(p, tmp_path / "plan")
    pl = plan.Plan(out)
    base = _base_params()
    files, tmax = pl.job_files(1)  # variant "half"
    params = [float(v) for v in files["Params.txt"].split()]
    expect = list(base)
    expect[4] = 2.0 * 0.5  # the factor acts on the value set by [set]
    expect[6] = 3.0
    assert params == expect
    states = [float(v) for v in files["States.txt"].split()]
    assert states[1] == 0.25
    settings = files["Settings.txt"].decode().splitlines()
    assert "solver=ode15s" in settings and "relt=1e-07" in settings
    assert sum(line.startswith("solver=") for line in settings) == 1
    assert files["clock.pmpt"].decode() == "12 24 48 2 f\n13 0 10 1 a\n"
    assert tmax == 48.0
    files0, _ = pl.job_files(0)  # wild type: no factor, base states
    assert [float(v) for v in files0["Params.txt"].split()][4] == 2.0
    assert files0["States.txt"] == (EXAMPLE_BASE / "States.txt").read_bytes()


@pytest.mark.parametrize("body", [
    # a parameter set, then a factor on it and on another; a variant changes one
    # more, which the other jobs keep at its base value
    'tmax = 48\n[set]\n"param.5" = 2.0\n[variants.wt]\n[variants.half]\n"factor.7" = 0.5\n'
    '[vary]\n"factor.5" = [0.8, 1.25]\n"factor.35" = [0.9, 1.1]\n',
    # light schedules that differ from job to job, and a parameter value per job
    'tmax = 96\n[light]\nT = 24\n[vary]\nT = [22, 24, 26]\nphotoperiod = [8, 12]\n'
    '"param.7" = [0.1, 0.30000000000000004]\n',
])
def test_job_files_are_the_same_from_a_plan_that_keeps_what_jobs_share(tmp_path, body):
    """A plan keeps the base parameters' lines and the light schedules its jobs
    share: every job's files, at its own tmax and lengthened, in any order, are
    the files made from nothing."""
    pl = plan.Plan(plan.make(sweep_file(tmp_path, body), tmp_path / "plan"))
    d = pl.definition
    jobs = list(range(len(pl.jobs)))
    for j in jobs + jobs[::-1]:
        for t in (None, 200.0, 96.5):
            assert pl.job_files(j, t) == workdir.job_files(d, pl.base, pl.jobs[j], t), (j, t)


def test_parameter_out_of_range_is_refused_by_the_plan_and_by_the_job(tmp_path):
    p = sweep_file(tmp_path, 'tmax = 48\n[vary]\n"param.71" = [1.0]\n')
    with pytest.raises(plan.PlanError, match=r"job 0 \(param.71 = 1.0\): param.71: parameter 71 "
                                             r"is outside 1 .. 70"):
        plan.make(p, tmp_path / "plan")
    d = sweepfile.load(p)
    with pytest.raises(workdir.JobInputError, match=r"param.71: parameter 71 is outside 1 .. 70"):
        workdir.job_files(d, workdir.read_base(d["base"], d["model"]), d["jobs"][0])


def test_plan_folder_holds_pristine_base_and_refuses_to_overwrite(tmp_path):
    p = sweep_file(tmp_path, 'tmax = 48\n[vary]\n"param.5" = [1, 2]\n')
    out = plan.make(p, tmp_path / "plan")
    for name in ("Params.txt", "States.txt", "Settings.txt", "LD.txt", "clock.ops"):
        assert (out / "base" / name).read_bytes() == (tmp_path / "base" / name).read_bytes()
    m = __import__("json").loads((out / "manifest.json").read_text())
    assert m["protocol"] == "custom" and m["x"] == "param.5" and m["marker_output"] == 1
    assert m["base"]["inputs"]["Params.txt"] == hashlib.sha256(
        (tmp_path / "base" / "Params.txt").read_bytes()).hexdigest()
    with pytest.raises(plan.PlanError, match="not empty"):
        plan.make(p, out)
    assert len(plan.Plan(plan.make(p, out, force=True)).jobs) == 2


def test_job_table_round_trips_values_exactly(tmp_path):
    p = sweep_file(tmp_path, 'tmax = 48\n[vary]\n"factor.5" = { log = [0.1, 3.3], n = 7 }\n'
                   'solver = ["ode45"]\n')
    d = sweepfile.load(p)
    pl = plan.Plan(plan.make(p, tmp_path / "plan"))
    assert pl.jobs == d["jobs"]
    assert all(isinstance(j["factor.5"], float) and math.isfinite(j["factor.5"]) for j in pl.jobs)
