"""An in-process run gives the values the program writes: for each working
directory, the program's result files equal the in-process result formatted
"%f", byte for byte, and reading the directory changes nothing in it."""


import numpy as np
import pytest

import tavix
from core_support import files_left, files_of, run_binary, set_setting, snapshot, twin_dirs

SOLVERS = ["ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"]


def _pmpt(d):
    # parameter 12 twice (one column), 3 after it (ascending columns), an
    # open-ended window (off < on) and a multiplication
    (d / "clock.pmpt").write_text("12 6 30 0.5 f\n3 10 20 2.5 a\n12 40 20 0.1 +\n")


def _stpt(d):
    # two changes at one time, one at a later time: three spans
    (d / "clock.stpt").write_text("1 12 2 a\n4 12 1.5 f\n2 30 0.25 +\n")


def _settings(**kv):
    def edit(d):
        for k, v in kv.items():
            set_setting(d, k, v)
    return edit


def _both(*edits):
    def edit(d):
        for e in edits:
            e(d)
    return edit


# (scenario, tmax or None for its own, edit of the directory, expected outcome)
CASES = {
    "ld1212_10d": ("ld1212_10d", None, None, "complete"),
    "ll_free_10d": ("ll_free_10d", None, None, "complete"),
    "ld_multi": ("ld_multi", None, None, "complete"),          # 2 channels, Temp.txt, Vern.txt
    "stiff_fast": ("stiff_fast", None, None, "complete"),
    "bvp_seed": ("bvp_seed", None, None, "complete"),          # limit-cycle search
    "perturbed": ("ld_multi", 48, _both(_pmpt, _stpt), "complete"),
    "refine_4": ("ld1212_10d", 30, _settings(refine=4), "complete"),
    "env_file": ("ld1212_10d", 24, _settings(envFile=""), "complete"),
    "cut_short": ("ld1212_10d", 48, lambda d: (d / "clock.pmpt").write_text("5 10 20 nan a\n"),
                  "cut_short"),
    "no_outputs": ("ld1212_10d", 12, lambda d: (d / "clock.ops").write_text(""), "complete"),
    "fraction_tmax": ("ld1212_10d", "0.4", None, "complete"),
    # limit-cycle searches that give the seed back
    "search_nmax_5": ("bvp_seed", None, _settings(NMax=5), "seed"),
    "search_nmax_text": ("bvp_seed", None, _settings(NMax="many"), "seed"),
}
for _s in SOLVERS:
    CASES[f"solver_{_s}"] = ("ld_multi", 48, _both(_settings(solver=_s), _pmpt, _stpt),
                             "complete")


@pytest.mark.parametrize("name", sorted(CASES))
def test_result_files_equal_in_process_values(name, tmp_path, shared_dir, tavix_binary):
    scenario, tmax, edit, outcome = CASES[name]
    src = shared_dir / "scenarios" / scenario
    if tmax is None:
        tmax = (src / "tmax").read_text().strip()
    a, b = twin_dirs(tmp_path, src, edit)

    before = snapshot(b)
    inp = tavix.read_workdir(b, "clock")
    assert snapshot(b) == before, "read_workdir changed the directory"

    res = tavix.simulate(inp, float(tmax))
    message = run_binary(tavix_binary, a, tmax)

    assert res.outcome == outcome
    assert res.message == (message or "")
    want = files_left(a)
    got = files_of(res)
    assert sorted(got) == sorted(want)
    for f in want:
        assert got[f] == want[f], f"{f} differs"
    assert res.vern == inp.vern
    assert res.time.dtype == np.float64 and res.time.ndim == 1
    assert res.data.shape == (res.time.shape[0], len(inp.outputs))
    assert res.outputs == inp.outputs


def test_values_are_at_full_precision(shared_dir):
    """The in-process values are the doubles, not the six decimals."""
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ld1212_10d", "clock")
    res = tavix.simulate(inp, 48)
    rounded = np.round(res.data, 6)
    moving = res.data[:, np.ptp(res.data, axis=0) > 0]   # states 14..17 stay 0 here
    assert np.count_nonzero(moving != np.round(moving, 6)) > 0.99 * moving.size
    assert np.all(np.abs(res.data - rounded) <= 5e-7)


def test_stats_count_the_work(shared_dir):
    inp = tavix.read_workdir(shared_dir / "scenarios" / "stiff_fast", "clock")
    res = tavix.simulate(inp, 24)
    st = res.stats
    # one row per accepted step plus the start
    assert st["steps"] == res.rows - 1
    assert st["failed_steps"] >= 0 and st["rhs_evals"] > st["steps"]
    assert st["jac_evals"] >= 1 and st["lu_decomps"] >= st["jac_evals"]
    inp.solver = "ode45"
    explicit = tavix.simulate(inp, 24).stats
    assert explicit["jac_evals"] == 0 and explicit["lu_decomps"] == 0
    assert explicit["steps"] > 10 * st["steps"]   # the stiff scenario


def test_read_workdir_fields(shared_dir, tmp_path):
    a, _ = twin_dirs(tmp_path, shared_dir / "scenarios" / "ld_multi", _both(_pmpt, _stpt))
    inp = tavix.read_workdir(str(a), "clock")
    src = shared_dir / "scenarios" / "ld_multi"
    assert inp.outputs == [int(v) for v in (src / "clock.ops").read_text().split()]
    assert np.array_equal(inp.params, np.loadtxt(src / "Params.txt").reshape(-1))
    assert np.array_equal(inp.states, np.loadtxt(src / "States.txt").reshape(-1))
    assert np.array_equal(inp.light, np.loadtxt(src / "LD.txt", ndmin=2))
    assert inp.light.shape[1] == 3
    assert inp.temperature.shape[1] == 2
    assert "".join(inp.vern) == (src / "Vern.txt").read_text()
    assert inp.param_changes[0] == tavix.ParamChange(12, 6.0, 30.0, 0.5, "f")
    assert inp.state_changes[2] == tavix.StateChange(2, 30.0, 0.25, "+")
    assert (inp.solver, inp.relt, inp.abst, inp.max_step, inp.refine) == \
        ("ode45", 1e-6, 1e-8, 1.0, 1.0)
    assert inp.nmax is None and inp.env_file is None


def test_read_workdir_missing_optional_files(shared_dir, tmp_path):
    a, _ = twin_dirs(tmp_path, shared_dir / "scenarios" / "ld1212_10d")
    inp = tavix.read_workdir(a, "clock")
    assert inp.temperature is None and inp.vern is None
    assert inp.param_changes == [] and inp.state_changes == []


def test_non_finite_values_as_the_program_writes_them(tmp_path, shared_dir, tavix_binary):
    """A state of inf gives NaN rows whose sign the program's "%f" shows
    ("-nan"); the in-process values carry the same bits."""
    def edit(d):
        lines = (d / "States.txt").read_text().split()
        lines[4] = "inf"
        (d / "States.txt").write_text("\n".join(lines) + "\n")
    a, b = twin_dirs(tmp_path, shared_dir / "scenarios" / "ld1212_10d", edit)
    inp = tavix.read_workdir(b, "clock")
    res = tavix.simulate(inp, 24.0)
    message = run_binary(tavix_binary, a, 24)
    assert res.message == (message or "")
    assert not np.all(np.isfinite(res.data))
    want = files_left(a)
    got = files_of(res, inp.vern)
    assert sorted(got) == sorted(want)
    for f in want:
        assert got[f] == want[f], f"{f} differs"
