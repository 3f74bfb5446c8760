"""The free-running cycle and the period curve in Python: the constant-light
period solved as an unknown, seeded from a settled run through the readouts;
refusals as tavix.Error; a short curve checked against long-run crossing
readouts, and a curve that stops where the rhythm ends."""

import numpy as np
import pytest

tavix = pytest.importorskip("tavix")
pytest.importorskip("tavix._core")

KNOWN_PERIOD = 24.500002  # h, the constant-light parameter set


def _tight(inp):
    inp.relt, inp.abst, inp.max_step = 1e-9, 1e-11, 0.5
    return inp


@pytest.fixture(scope="module")
def settled(shared_dir):
    inp = _tight(tavix.read_workdir(shared_dir / "scenarios" / "ll_free_10d", "clock"))
    res = tavix.simulate(inp, 240)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    return inp, r, t, y


def test_solves_the_constant_light_period(settled):
    inp, r, t, y = settled
    c = tavix.free_running_cycle(inp, t, y, period=r.period)
    assert abs(c.period - KNOWN_PERIOD) <= 2e-6
    assert c.states.shape == (c.time.size, 17)
    assert c.time[0] == t[0] and c.time[-1] - c.time[0] == pytest.approx(c.period, abs=1e-9)
    np.testing.assert_allclose(c.states[0], c.states[-1], rtol=1e-6, atol=1e-9)
    assert c.floquet.dtype == np.complex128 and c.floquet.size == 17
    assert abs(c.floquet[c.floquet_trivial] - 1) < 1e-4
    assert c.floquet_max_nontrivial == pytest.approx(0.5147, abs=2e-3)
    assert c.residual <= 1e-6
    assert c.stats["evaluations"] == c.stats["rhs_evals"] + c.stats["rhs_evals_fd"] > 0
    # without a starting period the seed's span is the guess: the same cycle
    c2 = tavix.free_running_cycle(inp, t, y)
    assert c2.period == pytest.approx(c.period, abs=1e-7)


def test_both_methods_find_the_same_cycle(settled):
    inp, r, t, y = settled
    g = tavix.free_running_cycle(inp, t, y, period=r.period, rel_tol=1e-8)
    lo = tavix.free_running_cycle(inp, t, y, period=r.period, rel_tol=1e-7, method="lobatto")
    assert g.period == pytest.approx(lo.period, abs=1e-8)
    assert g.floquet_max_nontrivial == pytest.approx(lo.floquet_max_nontrivial, abs=1e-6)
    assert g.stats["mesh_points"] < lo.stats["mesh_points"] / 10


@pytest.mark.parametrize("options, error, words", [
    ({"method": "radau"}, ValueError, "method = 'radau'"),
    ({"degree": 0}, tavix.Error, "Degree = 0"),
])
def test_bad_method_options_raise_with_the_reason(settled, options, error, words):
    inp, r, t, y = settled
    with pytest.raises(error, match=words):
        tavix.free_running_cycle(inp, t, y, **options)


@pytest.mark.parametrize("change, words", [
    (lambda inp, t0: setattr(inp, "light", [[0, 1], [t0 + 6, 0]]), "light schedule switches"),
    (lambda inp, t0: setattr(inp, "param_changes",
                             [tavix.ParamChange(9, t0 + 2, t0 + 9, 2.0, "f")]), "parameter 9"),
    (lambda inp, t0: setattr(inp, "outputs", list(inp.outputs[:-1]) + [14]), "output code 52"),
])
def test_refusals_raise_with_the_reason(settled, change, words):
    inp, r, t, y = settled
    bad = inp.copy()
    change(bad, t[0])
    with pytest.raises(tavix.Error, match=words):
        tavix.free_running_cycle(bad, t, y)


def test_a_seed_of_the_wrong_shape_raises(settled):
    inp, r, t, y = settled
    with pytest.raises(tavix.Error, match="rows for"):
        tavix.free_running_cycle(inp, t[:-1], y)
    with pytest.raises(tavix.Error, match="column"):
        tavix.free_running_cycle(inp, t, y[:, :5])


def test_curve_agrees_with_long_run_crossing_readouts(settled):
    inp, r, t, y = settled
    factors = [1.0, 1.04, 1.08]
    curve = tavix.period_curve(inp, 2, factors, t, y, factor=True, period=r.period)
    assert curve.complete and not curve.ends, curve.stop_reason
    np.testing.assert_array_equal(curve.values, factors)
    assert curve.status == ["converged"] * 3
    assert np.all(curve.floquet_max < 1) and np.all(curve.amplitudes > 0.1)
    for f, period in zip(factors, curve.periods):
        run = inp.copy()
        run.params[1] *= f
        long = tavix.readout(tavix.simulate(run, 720), 1)[0]
        assert long.verdict == "rhythmic"
        assert abs(long.period - period) <= 1e-3, (f, long.period, period)
    assert abs(curve.periods[-1] - curve.periods[0]) > 1e-2  # the parameter moves the period


def test_curve_stops_where_the_oscillation_ends(settled):
    inp, r, t, y = settled
    curve = tavix.period_curve(inp, 19, [1.0, 1.05, 1.1], t, y, factor=True)
    assert not curve.complete and curve.ends
    assert "oscillation ends" in curve.stop_reason
    assert 1.05 < curve.values[-1] < 1.1 and curve.status[-1] == "inserted"
    assert curve.floquet_max[-1] >= 0.95
    assert curve.last.period == curve.periods[-1]


def test_curve_without_any_cycle_raises(settled):
    inp, r, t, y = settled
    with pytest.raises(tavix.Error, match="param = 0"):
        tavix.period_curve(inp, 0, [1.0], t, y)


def test_oscillation_end_bisects_to_the_fold_of_p2(settled):
    inp, r, t, y = settled
    # the stable cycle of P(2) x1.15 meets an unstable one near x1.150513
    end = tavix.oscillation_end(inp, 2, 1.15, 1.155, t, y, factor=True, period=r.period,
                                tol=1e-5)
    assert end.width <= 1e-5
    assert 1.15049 <= end.value <= 1.15053
    assert 0.99 < end.cycle.floquet_max_nontrivial < 1.0
    with pytest.raises(tavix.Error, match="still there"):
        tavix.oscillation_end(inp, 2, 1.0, 1.1, t, y, factor=True, period=r.period)
    with pytest.raises(tavix.Error, match="no stable cycle"):
        tavix.oscillation_end(inp, 2, 1.2, 1.3, t, y, factor=True, period=r.period)


def test_the_module_example_runs_as_written(monkeypatch):
    # the indented lines of the module's docstring, run from the checkout's root
    import pathlib
    import textwrap
    import tavix.cycles
    lines = tavix.cycles.__doc__.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("    "))
    end = next(i for i in range(start, len(lines))
               if lines[i].strip() and not lines[i].startswith("    "))
    monkeypatch.chdir(pathlib.Path(__file__).resolve().parents[2])
    scope = {}
    exec(textwrap.dedent("\n".join(lines[start:end])), scope)
    assert abs(scope["c"].period - scope["r"].period) < 0.05
    assert len(scope["curve"].periods) == 5
