"""Curves in two parameters: the folds of cycles followed both ways from the
P(19) fold, and the edges of the range of entrainment to a light/dark
schedule checked against long runs (entrained just inside an edge, drifting
just outside)."""

import numpy as np
import pytest

tavix = pytest.importorskip("tavix")
pytest.importorskip("tavix._core")


@pytest.fixture(scope="module")
def settled(settled_free_run):
    inp, _, t, y = settled_free_run
    return inp, t, y


@pytest.fixture(scope="module")
def fold_curve(settled):
    inp, t, y = settled
    return tavix.continuation2(inp, 19, [1.0, 1.2], 2, [0.95, 1.05], seed_time=t, seed_data=y, factor=True,
                               step=0.002, max_step=0.005, max_points=4)


def test_fold_curve_is_followed_both_ways_from_the_fold(fold_curve):
    c = fold_curve
    assert c.kind == "cycle_fold" and c.param2 == 2
    start = int(np.flatnonzero(c.values2 == 1.0)[0])
    assert c.values[start] == pytest.approx(1.0940444, abs=2e-7)
    # P(2) falls on one side of the start and rises on the other; P(19)
    # moves against it (measured: the curve reaches the P(2) fold x1.1505 at P(19) x1)
    assert c.values2[0] < 1.0 < c.values2[-1]
    assert np.all(np.diff(c.values2) > 0)
    assert np.all(np.diff(c.values) < 0)
    assert np.all(np.isfinite(c.periods)) and c.stable.all()
    # two multipliers at +1 on a fold of cycles: the trivial one and the fold's
    near_one = np.sort(np.abs(c.multipliers - 1), axis=1)[:, :2]
    assert near_one.max() < 1e-4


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


@pytest.fixture(scope="module")
def region(settled):
    inp, _, _ = settled
    return tavix.entrainment_region(inp, period=24.5, amount=0.1, periods=(20, 30), max_step=0.1, max_points=2)


def test_entrainment_edges_hold_against_long_runs(settled, region):
    inp, _, _ = settled
    r = region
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
            assert _drift(inp, T - inside * 0.05, a) > 1e-5, (T, a)


def test_figures_label_the_curves_and_their_special_points(fold_curve, region, tmp_path):
    from tavix.dynamics_plot import entrainment_plane, parameter_plane
    from tavix.plot import save
    ax = parameter_plane([fold_curve]).axes[0]
    assert ax.get_xlabel() == "P(19) factor" and ax.get_ylabel() == "P(2) factor"
    assert [ln.get_gid() for ln in ax.get_lines() if ln.get_gid()] == ["cycle_fold-0"]
    fig = entrainment_plane(region)
    texts = sorted(t.get_text().split()[0] for t in fig.axes[0].texts)
    assert texts == ["LP", "LP"]  # the two folds that start the edges
    save(fig, tmp_path / "tongue.svg")
    assert "edge-1" in (tmp_path / "tongue.svg").read_text()


@pytest.mark.parametrize("argv, says", [
    ([], "give --param, --from and --to (or --entrainment)"),
    (["--param", "2", "--from", "1", "--to", "1.3", "--param2", "19"], "--param2 needs --from2 and --to2"),
    (["--param", "2", "--from", "1", "--to", "1.3", "--factor", "--param2", "19", "--from2", "1.1",
      "--to2", "1.2"], "must hold the inputs' P(19)"),
    (["--entrainment", "--period", "24.5", "--amount", "0.1", "--periods", "25", "30"],
     "period and amount must lie inside"),
])
def test_continue_command_refuses_with_a_message(shared_dir, capsys, argv, says):
    from tavix.__main__ import main
    assert main(["continue", str(shared_dir / "scenarios" / "ll_free_10d")] + argv) == 1
    assert says in capsys.readouterr().err


def test_continue_command_follows_the_fold_curve(shared_dir, tmp_path, capsys):
    import json
    from tavix.__main__ import main
    png = tmp_path / "plane.png"
    assert main(["continue", str(shared_dir / "scenarios" / "ll_free_10d"), "--param", "19", "--from", "1",
                 "--to", "1.2", "--factor", "--kind", "cycle", "--param2", "2", "--from2", "0.99", "--to2",
                 "1.01", "--max-points", "2", "--plot", str(png), "--json"]) == 0
    curves = json.loads(capsys.readouterr().out)
    assert [c["kind"] for c in curves] == ["cycle_fold"]
    v, v2 = np.array(curves[0]["values"]), np.array(curves[0]["values2"])
    assert v[v2 == 1.0][0] == pytest.approx(1.0940444, abs=1e-6)
    assert png.stat().st_size > 10000


@pytest.mark.parametrize("how", ["hook", "ctrl-c"])
def test_a_stopped_fold_curve_keeps_its_points(settled, how):
    """A hook that returns False, or a Ctrl-C (SIGINT, its handler raising
    KeyboardInterrupt) on the third point of the curve: its first half so
    far comes back, the second half not followed."""
    import signal
    import warnings
    inp, t, y = settled
    seen = []

    def hook(stage, points, value, value2):
        seen.append((stage, points, value, value2))
        if stage == "cycle_fold" and points == 3:
            if how == "hook":
                return False
            signal.raise_signal(signal.SIGINT)
        return None

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c = tavix.continuation2(inp, 19, [1.0, 1.2], 2, [0.95, 1.05], seed_time=t, seed_data=y, factor=True,
                                step=0.002, max_step=0.005, max_points=4, progress=hook)
    assert c.interrupted and c.values.size == 3
    assert [str(w.message) for w in caught] == ([] if how == "hook" else
                                                ["interrupted (Ctrl-C): the curves found so far are returned"])
    # the branch to the fold first, then the curve's points as they came
    assert seen[0][0] == "cycle" and seen[-3:][0][:2] == ("cycle_fold", 1)
    assert [s[2] for s in seen[-3:]] == list(c.values[::-1])
    assert [s[3] for s in seen[-3:]] == list(c.values2[::-1])
    assert c.values[-1] == pytest.approx(1.0940444, abs=2e-7)
    assert "Interrupted after 3 points" in c.stop_reason


def test_continue_command_shows_progress_and_keeps_the_curve_on_ctrl_c(shared_dir, capsys, monkeypatch):
    """Bars on stderr (none with -q); a Ctrl-C on the second point of the
    curve prints what was found and exits 130."""
    import json
    import signal
    from tavix import analysis
    from tavix.__main__ import main
    argv = ["continue", str(shared_dir / "scenarios" / "ll_free_10d"), "--param", "19", "--from", "1",
            "--to", "1.2", "--factor", "--kind", "cycle", "--param2", "2", "--from2", "0.99", "--to2",
            "1.01", "--max-points", "2", "--json"]
    assert main(argv) == 0
    assert "folds of cycles" in capsys.readouterr().err
    assert main(argv + ["-q"]) == 0
    assert capsys.readouterr().err == ""

    plain = analysis._Progress.__call__

    def interrupt(self, stage, points, value, value2):
        if stage == "cycle_fold" and points == 2:
            signal.raise_signal(signal.SIGINT)
        return plain(self, stage, points, value, value2)

    monkeypatch.setattr(analysis._Progress, "__call__", interrupt)
    assert main(argv + ["-q"]) == 130
    out = capsys.readouterr()
    assert "interrupted: the curves found so far are shown" in out.err
    curves = json.loads(out.out)
    assert len(curves) == 1 and len(curves[0]["values"]) == 2


def test_a_stopped_entrainment_region_keeps_the_range_and_the_edge_so_far(settled, region):
    inp, _, _ = settled

    def hook(stage, points, value, value2):
        return not (stage == "entrainment_edge" and points == 2)

    r = tavix.entrainment_region(inp, period=24.5, amount=0.1, periods=(20, 30), max_step=0.1, max_points=2,
                                 progress=hook)
    assert r.interrupted and not r.periods.interrupted
    np.testing.assert_array_equal(r.periods.values, region.periods.values)
    # the first edge's first half (amount down) as far as it went, the rest not followed
    assert len(r.edges) == 1 and r.edges[0].interrupted
    np.testing.assert_array_equal(r.edges[0].values, region.edges[0].values[:2])
    np.testing.assert_array_equal(r.edges[0].values2, region.edges[0].values2[:2])
