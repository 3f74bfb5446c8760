"""The dynamics: sensitivities of the free-running cycle against central
differences of free_running_cycle, the infinitesimal phase response against
the phase shifts of small light pulses, steady states and continuation."""

import numpy as np
import pytest

tavix = pytest.importorskip("tavix")
pytest.importorskip("tavix._core")


@pytest.fixture(scope="module")
def settled(settled_free_run):
    return settled_free_run


@pytest.fixture(scope="module")
def sens(settled):
    inp, r, t, y = settled
    return tavix.sensitivities(inp, t, y, period=r.period, rel_tol=1e-8)


def _central(settled, k, read, rel=1e-4):
    """d read(cycle) / d ln P(k) by central differences of solves."""
    inp, r, t, y = settled
    vals = []
    for sign in (-1, 1):
        q = inp.copy()
        q.params[k - 1] = inp.params[k - 1] * (1 + sign * rel)
        vals.append(read(tavix.free_running_cycle(q, t, y, period=r.period, rel_tol=1e-8)))
    return (vals[1] - vals[0]) / (np.log1p(rel) - np.log1p(-rel))


# parameters of large and small effect, a Hill exponent among them
@pytest.mark.parametrize("k", [2, 3, 19, 49])
def test_period_sensitivity_matches_central_differences(settled, sens, k):
    fd = _central(settled, k, lambda c: np.log(c.period))
    assert sens.period_of(k) == pytest.approx(fd, rel=1e-6, abs=1e-9)


def _peak(c, state):
    """Peak time (from the orbit's start) and peak-to-trough of a state, on a
    fine cubic-spline read of the solved mesh."""
    from scipy.interpolate import CubicSpline
    s = CubicSpline(c.time - c.time[0], c.states[:, state - 1], bc_type="periodic")
    roots = s.derivative().roots(extrapolate=False)
    v = s(roots)
    return roots[np.argmax(v)], v.max() - v.min()


@pytest.mark.parametrize("k", [2, 19])
def test_phase_and_amplitude_sensitivities_match_central_differences(settled, sens, k):
    pytest.importorskip("scipy")
    # phase of state 4 relative to state 1, amplitude of state 1 (the
    # differences read the peaks on a spline of the mesh, not on the
    # collocation cubic: they agree to about 1e-4 in the phase)
    rel_peak = lambda c: _peak(c, 4)[0] - _peak(c, 1)[0]
    fd_phase = _central(settled, k, rel_peak, rel=1e-3)
    fd_amp = _central(settled, k, lambda c: np.log(_peak(c, 1)[1]), rel=1e-3)
    code4 = tavix.STATE_CODES[3]
    j = sens.outputs.index(code4)
    assert sens.phase[k - 1, j] == pytest.approx(fd_phase, abs=2e-4 * max(1, abs(fd_phase)))
    assert sens.state_amplitude[k - 1, 0] == pytest.approx(fd_amp, rel=2e-4, abs=1e-7)
    # the reference state's own phase does not move
    assert sens.state_phase[k - 1, 0] == 0


def test_sensitivity_shapes_and_the_ranking(sens):
    assert sens.period.shape == (70,) and list(sens.parameters[:2]) == [1, 2]
    assert sens.phase.shape == (70, len(sens.outputs))
    assert np.isfinite(sens.period).all()
    ks, vs = sens.ranked(top=5)
    assert len(ks) == 5 and abs(vs[0]) == np.abs(sens.period).max()
    with pytest.raises(ValueError, match="parameter 71"):
        sens.period_of(71)
    # the adjoint is normalised: Z . f = 1 along the cycle, so a shift along
    # the orbit by dt moves the phase by dt
    assert sens.adjoint.shape == (sens.prc_time.size, 17)


def test_no_cycle_raises(settled):
    inp, r, t, y = settled
    flat = np.repeat(y[:1], y.shape[0], axis=0)
    with pytest.raises(tavix.Error):
        tavix.sensitivities(inp, t, flat)


# ---- steady states -----------------------------------------------------------

def test_steady_state_of_the_rhythm_is_an_unstable_focus(settled):
    inp = settled[0]
    s = tavix.steady_state(inp)
    assert s.verdict == "unstable focus" and not s.stable
    assert (s.states >= 0).all() and s.residual < 1e-10
    # the leading pair: the rhythm's frequency, a little unstable
    lead = s.eigenvalues[0]
    assert lead.real > 0 and 2 * np.pi / abs(lead.imag) == pytest.approx(24, abs=2)
    # its rates vanish in the program's own evaluation too: a run started
    # there stays there for a while (an unstable focus, left only slowly)
    q = inp.copy()
    q.states = [float(v) for v in s.states]
    q.outputs = list(tavix.STATE_CODES)
    res = tavix.simulate(q, 24)
    np.testing.assert_allclose(res.data[-1], s.states, rtol=1e-6)


def test_steady_state_where_the_rhythm_has_ended_is_where_a_long_run_settles(settled):
    inp = settled[0].copy()
    inp.params[1] *= 1.2
    s = tavix.steady_state(inp, run=24)  # Newton from a run far from settled
    assert s.stable and s.verdict == "stable focus"
    q = inp.copy()
    q.outputs = list(tavix.STATE_CODES)
    end = tavix.simulate(q, 2400).data[-1]
    np.testing.assert_allclose(end, s.states, rtol=1e-5)


def test_steady_state_refuses_a_bad_start(settled):
    with pytest.raises(tavix.Error, match="negative"):
        tavix.steady_state(settled[0], start=[-1.0] + [1.0] * 16)
    with pytest.raises(tavix.Error, match="17"):
        tavix.steady_state(settled[0], start=[1.0] * 5)


# ---- continuation ------------------------------------------------------------

@pytest.fixture(scope="module")
def p2_steady(settled):
    return tavix.continuation(settled[0], 2, [0.9, 1.6], factor=True, kind="steady")


def test_steady_branch_finds_the_two_hopf_points_of_p2(settled, p2_steady):
    b = p2_steady
    hopf = b.of_kind("hopf")
    assert [round(h.value, 4) for h in hopf] == [1.1048, 1.2633]
    # stable between them, unstable outside: the rhythm is born and comes back
    inside = (b.values > hopf[0].value) & (b.values < hopf[1].value)
    assert b.stable[inside].all() and not b.stable[~inside].any()
    # at a Hopf point a pair of eigenvalues sits on the imaginary axis: the
    # steady state found there by Newton has it, with the branch's frequency
    inp = settled[0].copy()
    inp.params[1] *= hopf[1].value
    s = tavix.steady_state(inp, start=hopf[1].states)
    lead = s.eigenvalues[0]
    assert abs(lead.real) < 1e-7 and abs(lead.imag) == pytest.approx(hopf[1].omega, rel=1e-6)
    # the rhythm that comes back beyond the second one has a period near 31.7 h
    assert hopf[1].period == pytest.approx(31.9, abs=0.2)


def test_cycle_branch_of_p19_turns_at_its_fold_and_ends_at_the_hopf_point(settled, p2_steady):
    inp, r, t, y = settled
    b = tavix.continuation(inp, 19, [1.0, 1.2], t, y, factor=True, kind="cycle")
    folds, hopf = b.of_kind("fold"), b.of_kind("hopf")
    assert len(folds) == 1 and folds[0].value == pytest.approx(1.0940444, abs=2e-7)
    # stable up to the fold, unstable after it (the parameter turns back)
    at = folds[0].index
    assert b.stable[:at + 1].all() and not b.stable[at + 2:].any()
    assert b.values[at + 2:].max() < folds[0].value
    # the unstable cycle shrinks onto the steady state's Hopf point
    steady = tavix.continuation(inp, 19, [1.0, 1.2], factor=True, kind="steady")
    assert len(hopf) == 1
    assert hopf[0].value == pytest.approx(steady.of_kind("hopf")[0].value, abs=1e-6)
    assert "Hopf" in b.stop_reason
    # each point is a cycle that the direct solve finds at that value
    i = at // 2
    q = inp.copy()
    q.params[18] *= b.values[i]
    c = tavix.free_running_cycle(q, t, y, period=r.period)
    assert c.period == pytest.approx(b.periods[i], abs=1e-6)


def test_cycles_from_the_hopf_point_reach_the_same_fold(settled, p2_steady):
    hopf = p2_steady.of_kind("hopf")[0]
    b = tavix.continuation(settled[0], 2, [hopf.value, 1.2], factor=True, kind="cycle", start=hopf)
    # subcritical: the small cycles are unstable and grow towards the fold
    assert not b.stable[1:5].any()
    assert [round(f.value, 6) for f in b.of_kind("fold")][:1] == [1.150513]
    assert b.periods[0] == pytest.approx(hopf.period, rel=1e-3)


def test_continuation_refuses_bad_arguments(settled):
    inp = settled[0]
    with pytest.raises(ValueError, match="kind"):
        tavix.continuation(inp, 2, [1, 2], kind="torus")
    with pytest.raises(ValueError, match="values"):
        tavix.continuation(inp, 2, [1], kind="steady")
    with pytest.raises(tavix.Error, match="param = 71"):
        tavix.continuation(inp, 71, [1, 2], factor=True, kind="steady")


# ---- the infinitesimal phase response ----------------------------------------

def _crossings(res, level):
    """Upward crossings of state 1 through level (linear between rows)."""
    y = res.data[:, 0]
    i = np.flatnonzero((y[:-1] < level) & (y[1:] >= level))
    t = res.time
    return t[i] + (level - y[i]) * (t[i + 1] - t[i]) / (y[i + 1] - y[i])


@pytest.mark.parametrize("ct", [4.0, 11.5, 20.0])
def test_light_prc_predicts_the_phase_shift_of_a_small_dim_pulse(settled, sens, ct):
    inp, r, t, y = settled
    T = sens.cycle.period
    start = sens.cycle.states[0]
    # the response at the pulse's middle (constant light 1: a dimmer pulse)
    tc = sens.prc_time - sens.prc_time[0]
    depth, width = 0.05, 0.5
    mid = ct * T / 24
    expected = -depth * width * np.interp(mid, tc, sens.light_prc)
    q = inp.copy()
    q.states = [float(v) for v in start]
    q.outputs = list(tavix.STATE_CODES)
    q.relt, q.abst, q.max_step = 1e-11, 1e-13, 0.05
    span = 12 * T
    plain = tavix.simulate(q, span)
    q.light = [[0, 1], [mid - width / 2, 1 - depth], [mid + width / 2, 1]]
    pulsed = tavix.simulate(q, span)
    level = float(np.mean(sens.cycle.states[:, 0]))
    a, b = _crossings(plain, level)[-2:], _crossings(pulsed, level)[-2:]
    shift = float(np.mean(a - b))  # advance: the pulsed run crosses earlier
    assert abs(expected) > 5e-3
    assert shift == pytest.approx(expected, rel=0.01)


# ---- the commands and figures --------------------------------------------------

def test_commands_answer_from_a_working_directory(shared_dir, tmp_path, capsys):
    import json
    from tavix.__main__ import main
    d = shared_dir / "scenarios" / "ll_free_10d"
    assert main(["steady", str(d), "--json"]) == 0
    s = json.loads(capsys.readouterr().out)
    assert s["verdict"] == "unstable focus" and len(s["states"]) == 17
    png = tmp_path / "p2.png"
    assert main(["continue", str(d), "--param", "2", "--from", "0.9", "--to", "1.6", "--factor",
                 "--kind", "steady", "--plot", str(png), "--json"]) == 0
    branches = json.loads(capsys.readouterr().out)
    assert [p["kind"] for p in branches[0]["special"]] == ["hopf", "hopf"]
    assert png.stat().st_size > 10000
    # a failure is a message and a non-zero exit, not a traceback
    assert main(["continue", str(d), "--param", "99", "--from", "1", "--to", "2", "--kind",
                 "steady"]) == 1
    assert "param = 99" in capsys.readouterr().err


def test_figures_draw_branches_bars_and_the_prc(settled, sens, p2_steady, tmp_path):
    from tavix.dynamics_plot import bifurcation_diagram, prc_curve, sensitivity_chart
    from tavix.plot import save
    fig = bifurcation_diagram([p2_steady], y="state", state=1)
    ax = fig.axes[0]
    # stable and unstable stretches: solid and dashed lines, the Hopf points labelled
    styles = {ln.get_linestyle() for ln in ax.get_lines() if ln.get_gid()}
    assert styles == {"-", "--"}
    assert sorted(t.get_text()[:2] for t in ax.texts) == ["HB", "HB"]
    fig = sensitivity_chart(sens, top=10)
    assert len(fig.axes[0].patches) == 10
    assert fig.axes[0].get_yticklabels()[0].get_text() == f"P({sens.ranked(top=1)[0][0]})"
    save(prc_curve(sens), tmp_path / "prc.svg")
    assert "light-prc" in (tmp_path / "prc.svg").read_text()


# ---- Sobol indices -------------------------------------------------------------

def test_sobol_indices_of_the_period_over_small_ranges_follow_the_local_sensitivities(settled, sens):
    pytest.importorskip("scipy")
    inp = settled[0]
    params = [49, 22, 1]
    s = tavix.sobol_indices(inp, params, 0.95, 1.05, n=256, tmax=240, threads=4)
    assert s.runs == 256 * 5 and s.dropped == 0
    # over +-5% the period is nearly linear in ln P: the indices are the
    # shares of the squared local sensitivities
    local = np.array([sens.period_of(k) for k in params]) ** 2
    share = local / local.sum()
    np.testing.assert_allclose(s.first, share, atol=0.05)
    np.testing.assert_allclose(s.total, share, atol=0.05)
    for i in range(3):
        assert s.first_ci[i, 0] <= s.first[i] <= s.first_ci[i, 1]
    assert s.first_ci[0, 0] > s.first_ci[1, 1]  # P(49) ranks first beyond doubt
    with pytest.raises(ValueError, match="high > low"):
        tavix.sobol_indices(inp, [2], 1.1, 0.9)


def test_hopf_curve_in_p2_and_p19_holds_rest_points_on_the_edge_of_stability(settled, p2_steady):
    inp = settled[0]
    h = p2_steady.of_kind("hopf")[0]
    b = tavix.continuation(inp, 2, [0.5, 2.5], factor=True, kind="hopf", start=h, param2=19,
                           values2=[1.0, 1.3])
    assert b.values.size > 5 and b.values2[0] == pytest.approx(1.0, abs=1e-9)
    assert b.values[0] == pytest.approx(h.value, abs=1e-8)
    # every point: a rest point with a pair of eigenvalues on the imaginary axis
    for i in (3, b.values.size // 2, b.values.size - 1):
        q = inp.copy()
        q.params[1] *= b.values[i]
        q.params[18] *= b.values2[i]
        s = tavix.steady_state(q, start=np.maximum(b.states[i], 0))
        assert abs(s.eigenvalues[0].real) < 1e-7
        assert 2 * np.pi / abs(s.eigenvalues[0].imag) == pytest.approx(b.periods[i], rel=1e-6)
    # it crosses P(2) x1.0 where the steady branch of P(19) has its Hopf point
    p19 = tavix.continuation(inp, 19, [1.0, 1.2], factor=True, kind="steady").of_kind("hopf")[0]
    i = np.flatnonzero(np.diff(np.sign(b.values - 1.0)))[0]
    w = (1.0 - b.values[i]) / (b.values[i + 1] - b.values[i])
    assert b.values2[i] + w * (b.values2[i + 1] - b.values2[i]) == pytest.approx(p19.value, abs=2e-3)
    with pytest.raises(ValueError, match="param2"):
        tavix.continuation(inp, 2, [1, 2], factor=True, kind="hopf", start=h)


def test_entrained_cycle_sensitivities_match_central_differences(shared_dir):
    pytest.importorskip("scipy")
    from scipy.interpolate import CubicSpline
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ld1212_10d", "clock")  # 12:12 light/dark
    inp.outputs = list(tavix.STATE_CODES)
    inp.relt, inp.abst, inp.max_step = 1e-9, 1e-11, 0.25
    res = tavix.simulate(inp, 240)
    keep = res.time >= 216 - 1e-9  # one period of the schedule
    t, y = res.time[keep], res.data[keep]
    s = tavix.sensitivities(inp, t, y, period=24.0, rel_tol=1e-8)
    assert s.entrained and s.cycle.period == 24.0
    assert not np.any(s.period) and s.light_prc.size == 0

    def read(c):
        sp = CubicSpline(c.time, c.states[:, 0], bc_type="periodic")
        r = sp.derivative().roots(extrapolate=False)
        v = sp(r)
        return r[np.argmax(v)], np.log(v.max() - v.min())

    for k in (19, 49):
        got = []
        for sign in (-1, 1):
            q = inp.copy()
            q.params[k - 1] = inp.params[k - 1] * (1 + sign * 1e-3)
            got.append(read(tavix.sensitivities(q, t, y, period=24.0, rel_tol=1e-8).cycle))
        dl = np.log1p(1e-3) - np.log1p(-1e-3)
        # the peak's own shift in hours: the schedule fixes the phase
        assert s.state_phase[k - 1, 0] == pytest.approx((got[1][0] - got[0][0]) / dl, rel=2e-5)
        assert s.state_amplitude[k - 1, 0] == pytest.approx((got[1][1] - got[0][1]) / dl, rel=2e-5)


def test_entrained_sensitivities_refuse_a_seed_that_is_not_one_period_of_the_schedule(shared_dir):
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ld1212_10d", "clock")
    inp.outputs = list(tavix.STATE_CODES)
    res = tavix.simulate(inp, 240)
    keep = res.time >= 220  # 20 h: the 12:12 schedule does not repeat with it
    with pytest.raises(tavix.Error, match="does not repeat"):
        tavix.sensitivities(inp, res.time[keep], res.data[keep])


def test_entrained_cycle_branch_loses_entrainment_at_a_torus_point(shared_dir):
    inp = tavix.read_workdir(shared_dir / "scenarios" / "ld1212_10d", "clock")  # 12:12 light/dark
    inp.outputs = list(tavix.STATE_CODES)
    inp.relt, inp.abst, inp.max_step = 1e-9, 1e-11, 0.25
    res = tavix.simulate(inp, 240)
    keep = res.time >= 216 - 1e-9
    b = tavix.continuation(inp, 49, [1.0, 0.5], res.time[keep], res.data[keep], factor=True,
                           kind="cycle", period=24.0)
    torus = b.of_kind("torus")
    assert len(torus) == 1 and torus[0].value == pytest.approx(0.6389, abs=2e-3)
    assert (b.periods == 24.0).all()
    assert b.stable[:torus[0].index + 1].all() and not b.stable[torus[0].index + 2:].any()
    # long runs under the same schedule: entrained above the torus point, not below it
    inp.light = [[12.0 * i, 1.0 if i % 2 == 0 else 0.0] for i in range(121)]

    def daily_peaks(f):
        q = inp.copy()
        q.params[48] *= f
        r = tavix.simulate(q, 1440)
        out = []
        for d in range(50, 60):
            m = (r.time >= 24 * d) & (r.time < 24 * (d + 1))
            out.append(r.time[m][np.argmax(r.data[m, 0])] - 24 * d)
        return np.ptp(out)

    assert daily_peaks(0.7) < 0.25  # the same time each day, to the rows (steps of 0.25 h at most)
    assert daily_peaks(0.6) > 5
