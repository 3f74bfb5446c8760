"""A value assigned to a field of a keyword-built tavix.Inputs is checked by the
same rules as at construction: a bad one raises tavix.Error naming the field
and leaves the old value in place."""

import numpy as np
import pytest

tavix = pytest.importorskip("tavix")
pytest.importorskip("tavix._core")

from sweep_helpers import EXAMPLE_BASE  # noqa: E402


@pytest.fixture
def inputs():
    base = tavix.read_workdir(str(EXAMPLE_BASE), "clock")
    return tavix.Inputs(params=base.params, states=base.states, light=[[0, 1], [12, 0]],
                        outputs=[1, 2, 3])


@pytest.mark.parametrize("field, value, words", [
    ("outputs", [99, 0, -5], "Inputs.outputs[0] = 99: must be an output code from 1 to 56"),
    ("outputs", [1, 57], "Inputs.outputs[1] = 57"),
    ("outputs", "abc", "Inputs.outputs"),
    ("params", [1.0, 2.0], "Inputs.params: 2 values"),
    ("params", [float("nan")] * 70, "Inputs.params[0] = nan: must be a finite number."),
    ("states", [0.1] * 16, "Inputs.states: 16 values"),
    ("light", [[0]], "Inputs.light"),
    ("light", [[5, 1], [1, 0]], "Inputs.light: row 1 at time 1 follows time 5: rows must be in time order."),
    ("light", None, "Inputs.light: not set: the model needs a light schedule"),
    ("solver", "nosuch", 'Inputs.solver: Unknown solver "nosuch"'),
    ("relt", -1, "Inputs.relt = -1: must be a number > 0."),
    ("abst", float("inf"), "Inputs.abst"),
    ("max_step", float("nan"), "Inputs.max_step"),
    ("refine", 0.5, "Inputs.refine = 0.5"),
    ("state_changes", [(18, 1.0, 1.0, "a")], "Inputs.state_changes[0].state = 18"),
    ("param_changes", [(71, 0.0, 1.0, 2.0, "f")], "Inputs.param_changes[0].param = 71"),
])
def test_a_bad_value_is_refused_and_the_old_one_kept(inputs, field, value, words):
    old = getattr(inputs, field)
    with pytest.raises(tavix.Error) as e:
        setattr(inputs, field, value)
    assert words in str(e.value)
    now = getattr(inputs, field)
    assert now is old
    # and the inputs still run
    res = tavix.simulate(inputs, 12)
    assert res.outcome == "complete" and res.data.shape[1] == len(inputs.outputs)


def test_good_values_are_kept_in_their_plain_forms(inputs):
    inputs.outputs = (5, 6)
    inputs.params = list(inputs.params)
    inputs.light = [[0, 1]]
    inputs.relt = 1e-6
    assert inputs.outputs == [5, 6]
    assert isinstance(inputs.params, np.ndarray) and inputs.params.dtype == np.float64
    assert inputs.light.shape == (1, 2)
    res = tavix.simulate(inputs, 12)
    assert res.data.shape[1] == 2
    # a field that a later assignment completes: seed_time before seed_data
    inputs.seed_time = [0.0, 1.0]
    inputs.seed_data = np.zeros((2, 2))


def test_copies_are_checked_and_read_workdir_values_are_left_to_the_run(inputs):
    c = inputs.copy()
    with pytest.raises(tavix.Error, match="Inputs.relt"):
        c.relt = 0
    # a working directory's values are what the program would read: the run
    # decides about them, with the program's message
    w = tavix.read_workdir(str(EXAMPLE_BASE), "clock")
    w.outputs = [99]
    assert w.outputs == [99]
