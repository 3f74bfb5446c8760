"""Inputs built by keywords: checked field by field with messages that name
the field and the rule; the same values as a working directory give the same
run; the fields are plain values whose changes the next run sees."""

import numpy as np
import pytest

import tavix
from core_support import same_result


@pytest.fixture(scope="module")
def scenario(shared_dir):
    return tavix.read_workdir(shared_dir / "scenarios" / "ld_multi", "clock")


def _kw(scenario, **over):
    kw = dict(params=scenario.params, states=scenario.states, light=scenario.light,
              outputs=scenario.outputs, solver="ode45", relt=1e-6, abst=1e-8, max_step=1.0,
              refine=1)
    kw.update(over)
    return kw


def test_keywords_give_the_run_of_the_working_directory(scenario):
    inp = tavix.Inputs(**_kw(scenario, temperature=scenario.temperature, vern=scenario.vern))
    assert same_result(tavix.simulate(inp, 48), tavix.simulate(scenario, 48))


def test_keyword_values_are_plain(scenario):
    inp = tavix.Inputs(params=list(scenario.params), states=tuple(scenario.states),
                       light=scenario.light.tolist())
    assert isinstance(inp.params, np.ndarray) and inp.params.dtype == np.float64
    assert inp.light.shape == scenario.light.shape
    assert inp.outputs == list(tavix._values.STATE_CODES)   # default: the 17 states
    assert inp.solver == "ode45" and inp.refine == 1
    res = tavix.simulate(inp, 12)
    assert res.data.shape[1] == 17


P70 = np.ones(70)
Y17 = np.ones(17)
LIGHT = [[0.0, 1.0], [12.0, 0.0]]

# keyword changes -> the field and the rule the message must name
BAD = [
    (dict(params=np.ones(69)), "Inputs.params: 69 values; the model reads parameter 70 (it needs 70)."),
    (dict(params=np.ones((70, 2))), "Inputs.params: must be a 1-D sequence"),
    (dict(params="1 2 3"), "Inputs.params: must be a 1-D sequence"),
    (dict(params=np.r_[np.ones(69), np.nan]), "Inputs.params[69] = nan: must be a finite number."),
    (dict(states=np.ones(16)), "Inputs.states: 16 values: the model has 17 states."),
    (dict(states=np.r_[np.ones(16), np.inf]), "Inputs.states[16] = inf: must be a finite number."),
    (dict(light=None), "Inputs.light: not set: the model needs a light schedule"),
    (dict(light=[[0.0]]), "Inputs.light: 1 rows of 1 columns: must have at least one row of a time and at "
     "least one light value."),
    (dict(light=[0.0, 1.0]), "Inputs.light: must be a 2-D table"),
    (dict(light=[[12, 1], [0, 0]]), "Inputs.light: row 1 at time 0 follows time 12: rows must be in time order."),
    (dict(light=[[0, 1], [12, np.nan]]), "Inputs.light[1][1] = nan: must be a finite number."),
    (dict(temperature=[[0, 20, 1]]), "Inputs.temperature: 3 columns: must have 2 (time, temperature)."),
    (dict(temperature=[[5, 20], [0, 20]]), "Inputs.temperature: row 1 at time 0 follows time 5: rows must be in time order."),
    (dict(outputs=[1, 57]), "Inputs.outputs[1] = 57: must be an output code from 1 to 56"),
    (dict(outputs=[0]), "Inputs.outputs[0] = 0: must be an output code"),
    (dict(outputs=[1.5]), "Inputs.outputs[0]: must be a whole number"),
    (dict(solver="ODE45"), 'Inputs.solver: Unknown solver "ODE45": use one of ode45, ode23, '
     'ode113, ode23s, ode23t, ode23tb, ode15s, bvp4c.'),
    (dict(solver=None), "Inputs.solver: value for solver (ODESolver) is not set."),
    (dict(relt=0), "Inputs.relt = 0: must be a number > 0."),
    (dict(relt=None), "Inputs.relt: value for relt is not set."),
    (dict(abst=-1e-8), "Inputs.abst = -1e-08: must be a number > 0."),
    (dict(max_step=float("inf")), "Inputs.max_step = inf: must be a finite number > 0."),
    (dict(max_step="1"), "Inputs.max_step: must be a number"),
    (dict(refine=0.5), "Inputs.refine = 0.5: must be a whole number >= 1."),
    (dict(refine=10**6), "Inputs.refine = 1e+06: must be at most 100000 output points per step; "
     "lower refine."),
    (dict(param_changes=[(71, 0, 1, 2, "f")]),
     "Inputs.param_changes[0].param = 71: must be a parameter number from 1 to 70"),
    (dict(param_changes=[(75, 0, 1, 2, "a")]),
     "Inputs.param_changes[0].param = 75: must be a parameter number from 1 to 70"),
    (dict(param_changes=[(3, 0, 1, 2, "ab")]), "Inputs.param_changes[0].type: must be one"),
    (dict(param_changes=[(3, 0, np.nan, 2, "a")]),
     "Inputs.param_changes[0].off = nan: must be a number (a NaN window is never in force)."),
    (dict(param_changes=[(3, 0, 1, np.nan, "f")]),
     "Inputs.param_changes[0].size = nan: must be a finite number."),
    (dict(param_changes=[(3, 0, 1)]), "Inputs.param_changes[0]: must be (param, on, off"),
    (dict(state_changes=[(18, 5, 1, "a")]),
     "Inputs.state_changes[0].state = 18: must be a state number from 1 to 17"),
    (dict(state_changes=[(1, np.inf, 1, "a")]),
     "Inputs.state_changes[0].time = inf: must be a finite number"),
    (dict(vern="one line\n"), "Inputs.vern: must be a list of lines"),
    (dict(vern=[b"bytes\n"]), "Inputs.vern[0]: must be a text"),
    (dict(solver="bvp4c", nmax=3),
     'Inputs.nmax = "3": must be a whole number of mesh points, at least 5.'),
    (dict(solver="bvp4c", nmax=None), "Inputs.nmax: value for NMax is not set."),
    (dict(solver="bvp4c", outputs=[1, 2]), "Inputs.outputs: 2 codes: the limit-cycle search"),
    (dict(solver="bvp4c", seed_time=[0, 1]), "Inputs.seed_data: must be given with seed_time"),
    (dict(seed_data=np.ones((2, 17))), "Inputs.seed_time: must be given with seed_data"),
    (dict(solver="bvp4c", seed_time=[0, 1], seed_data=np.ones((3, 17))),
     "Inputs.seed_data: shape 3x17: must be 2x17"),
    (dict(solver="bvp4c", seed_time=[1, 0], seed_data=np.ones((2, 17))),
     "Inputs.seed_time[1] = 0: must be above the time before it (1): times must increase "
     "strictly."),
    (dict(solver="bvp4c", seed_time=[0], seed_data=np.ones((1, 17))),
     "Inputs.seed_time: 1 values: must hold at least 2 (about one cycle)."),
    (dict(solver="bvp4c", seed_time=[0, 1], seed_data=np.c_[np.ones((2, 16)), [1, np.inf]]),
     "Inputs.seed_data[1][16] = inf: must be a finite number."),
]


@pytest.mark.parametrize("over,expected", BAD, ids=[b[1][:40] for b in BAD])
def test_keyword_checks_name_field_and_rule(over, expected):
    kw = dict(params=P70, states=Y17, light=LIGHT)
    kw.update(over)
    with pytest.raises(tavix.Error) as err:
        tavix.Inputs(**kw)
    assert str(err.value).startswith(expected), str(err.value)
    assert isinstance(err.value, ValueError)


@pytest.mark.parametrize("missing", ["params", "states"])
def test_required_keywords(missing):
    kw = dict(params=P70, states=Y17, light=LIGHT)
    del kw[missing]
    with pytest.raises(tavix.Error, match=f"Inputs.{missing}: is required"):
        tavix.Inputs(**kw)


def test_unknown_keyword_is_refused():
    with pytest.raises(TypeError):
        tavix.Inputs(params=P70, states=Y17, light=LIGHT, maxStep=1)


def test_changes_in_place_are_seen(scenario):
    """A new value copied into the same parameter array is used by the next
    run (a cache keyed on the array's address would miss it)."""
    inp = scenario.copy()
    first = tavix.simulate(inp, 48)
    inp.params[:] = scenario.params * 1.25           # same array, new values
    changed = tavix.simulate(inp, 48)
    fresh = scenario.copy()
    fresh.params = scenario.params * 1.25
    assert same_result(changed, tavix.simulate(fresh, 48))
    assert not np.array_equal(first.data[-1], changed.data[-1])
    inp.states[3] = 0.0
    inp.light[1:, 1] = 0.0                             # constant dark after t0
    inp.param_changes.append(tavix.ParamChange(12, 6, 30, 0.5, "f"))
    res = tavix.simulate(inp, 48)
    assert res.param_numbers == [12]
    assert np.all(res.light[res.time > inp.light[1, 0], 0] == 0.0)


def test_copy_is_independent(scenario):
    a = scenario.copy()
    b = a.copy()
    b.params[0] = 99.0
    b.param_changes.append(tavix.ParamChange(1, 0, 1, 2, "a"))
    assert a.params[0] == scenario.params[0] and a.param_changes == []
    assert a == scenario and b != scenario


def test_two_inputs_two_runs(scenario):
    """Runs alternate between two inputs in one process without meeting."""
    a = scenario.copy()
    b = scenario.copy()
    b.params = b.params * 0.8
    ra1, rb1 = tavix.simulate(a, 24), tavix.simulate(b, 24)
    ra2, rb2 = tavix.simulate(a, 24), tavix.simulate(b, 24)
    assert same_result(ra1, ra2) and same_result(rb1, rb2)
    assert not same_result(ra1, rb1)


def test_normalisation_refuses_what_the_core_cannot_read(scenario):
    inp = scenario.copy()
    inp.params = [[1, 2], [3, 4]]
    with pytest.raises(tavix.Error, match=r"Inputs.params: must be a 1-D sequence"):
        tavix.simulate(inp, 1)
    inp = scenario.copy()
    inp.param_changes = [("x", 0, 1, 2, "a")]
    with pytest.raises(tavix.Error, match=r"param_changes\[0\].param: must be a whole number"):
        tavix.simulate(inp, 1)


def test_hand_changed_inputs_fail_with_the_program_message(scenario):
    """Values that keyword construction refuses but a working directory can
    hold reach the run, which fails as the program does."""
    inp = scenario.copy()
    inp.params = inp.params[:69]
    with pytest.raises(tavix.Error, match=r"^Params.txt holds 69 numbers; the model reads "
                                          r"parameter 70"):
        tavix.simulate(inp, 12)


def test_values_pickle(scenario):
    """Inputs and results travel to worker processes (a process pool)."""
    import pickle
    inp = pickle.loads(pickle.dumps(scenario))
    assert inp == scenario
    res = tavix.simulate(scenario, 12)
    assert same_result(pickle.loads(pickle.dumps(res)), res)


def test_inputs_must_be_inputs(shared_dir):
    files = tavix.read_results(shared_dir / "scenarios" / "bvp_seed")
    with pytest.raises(TypeError, match="inputs must be a tavix.Inputs"):
        tavix.simulate(files, 24)


def test_the_solver_names_are_the_cores_and_the_pure_python_copy_matches():
    from tavix import _core, _values
    assert tavix.SOLVERS == tuple(_core.solver_names())
    assert _values.SOLVERS == tavix.SOLVERS  # what a package without its core offers
