"""Curves in two parameters: the folds of cycles followed both ways from the
P(19) fold, and the edges of the range of entrainment to a light/dark
schedule checked against long runs (entrained just inside an edge, drifting
just outside)."""

import numpy as np
import pytest

tavix = pytest.importorskip("tavix")
pytest.importorskip("tavix._core")


@pytest.fixture(scope="module")
def settled(shared_dir):
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ll_free_10d", "clock")
    inp.relt, inp.abst, inp.max_step = 1e-9, 1e-11, 0.5
    res = tavix.simulate(inp, 240)
    r = tavix.readout(res, 1)[0]
    t, y = tavix.seed_from(res, r)
    return inp, t, y


def test_fold_curve_is_followed_both_ways_from_the_fold(settled):
    inp, t, y = settled
    c = tavix.continuation2(inp, 19, [1.0, 1.2], 2, [0.95, 1.05], seed_time=t, seed_data=y, factor=True,
                            step=0.002, max_step=0.005, max_points=4)
    assert c.kind == "cycle_fold" and c.param2 == 2
    start = int(np.flatnonzero(c.values2 == 1.0)[0])
    assert c.values[start] == pytest.approx(1.0940444, abs=2e-7)
    # P(2) falls on one side of the start and rises on the other; P(19)
    # moves against it (measured: the curve reaches the P(2) fold x1.1505 at P(19) x1)
    assert c.values2[0] < 1.0 < c.values2[-1]
    assert np.all(np.diff(c.values2) > 0)
    assert np.all(np.diff(c.values) < 0)
    assert np.all(np.isfinite(c.periods)) and c.stable.all()


def _light_dark(T, amount, n, light=1.0, fraction=0.5):
    rows = []
    for k in range(n):
        rows += [[k * T, light], [k * T + fraction * T, light - amount]]
    return np.array(rows)


def _drift(inp, T, amount, n=400):
    """The largest change of state 1 from one period to the next over the
    last 40 periods of an n-period run, relative to its size: near 0 when
    the run is entrained, not when the phase slips."""
    q = inp.copy()
    q.light = _light_dark(T, amount, n)
    q.outputs = [1]
    res = tavix.simulate(q, n * T)
    y = np.interp(np.arange(n - 40, n + 1) * T, res.time, res.data[:, 0])
    return np.abs(np.diff(y)).max() / np.abs(y).max()


def test_entrainment_edges_hold_against_long_runs(settled):
    inp, _, _ = settled
    r = tavix.entrainment_region(inp, period=24.5, amount=0.1, periods=(20, 30), max_step=0.1, max_points=2)
    folds = r.periods.of_kind("fold")
    assert [round(f.value, 4) for f in folds] == [23.9366, 24.8308]
    assert len(r.edges) == 2
    # each edge through its fold, the amount rising along it
    for edge, fold in zip(r.edges, folds):
        assert np.abs(edge.values - fold.value).min() < 1e-6
        assert np.all(np.diff(edge.values2) > 0) and edge.values2[0] < 0.1 < edge.values2[-1]
    # points of the edges away from the first amount: entrained 0.05 h
    # inside (towards the other edge), drifting 0.05 h outside
    for edge, inside in zip(r.edges, (1, -1)):
        for i in (0, -1):
            T, a = edge.values[i], edge.values2[i]
            assert _drift(inp, T + inside * 0.05, a) < 1e-6, (T, a)
            assert _drift(inp, T - inside * 0.05, a) > 1e-3, (T, a)
