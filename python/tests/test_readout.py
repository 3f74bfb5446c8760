"""Readouts on synthetic series of known period, phase and shape."""

import math

import numpy as np
import pytest

from tavix.readouts import crossings, lights_on_schedule, light_edges, readout, seed_from


class Series:
    """A result-like value: time, data, outputs, light (and outcome)."""

    def __init__(self, time, columns, light=None, outputs=None, outcome=None, message=None):
        self.time = np.asarray(time, dtype=float)
        cols = [np.asarray(c, dtype=float) for c in columns]
        self.data = np.column_stack(cols) if cols else np.zeros((self.time.shape[0], 0))
        self.outputs = outputs or list(range(1, len(cols) + 1))
        self.light = None if light is None else np.asarray(light, dtype=float).reshape(-1, 1)
        self.outcome = outcome
        self.message = message


def uneven_times(t_end, seed=1, lo=0.05, hi=0.5):
    """Rows as an adaptive integrator leaves them: uneven steps from 0."""
    rng = np.random.default_rng(seed)
    steps = rng.uniform(lo, hi, size=int(t_end / lo) + 10)
    t = np.concatenate(([0.0], np.cumsum(steps)))
    t = t[t < t_end]
    return np.append(t, t_end)


def cosine(t, period, peak, mean=2.0, amp=1.0):
    return mean + amp * np.cos(2 * np.pi * (t - peak) / period)


def square_light(t, on, period=24.0, photoperiod=12.0):
    return (((t - on) % period) < photoperiod).astype(float)


def six_decimals(x):
    return np.round(np.asarray(x), 6)


def wrapped(a, b, period):
    """Distance of two phases on a circle of the given length."""
    return abs((a - b + period / 2) % period - period / 2)


# period, peak time, sampling seed, six decimals?, light (lights-on time) or None
KNOWN = [
    (24.5, 3.2, 1, False, None),
    (24.5, 3.2, 1, True, None),
    (23.7, 17.9, 2, True, None),
    (26.3, 0.4, 3, False, None),
    (20.0, 11.0, 4, True, None),
    (24.0, 5.5, 5, True, 0.0),
    (24.0, 21.25, 6, True, 6.0),
    (24.0, 2.0, 7, False, 7.5),
    (24.0, 17.9, 8, True, 6.0),  # peak and trough 0.1 h before a light switch
]


@pytest.mark.parametrize("period,peak,seed,rounded,on", KNOWN)
def test_known_period_and_phases_are_recovered(period, peak, seed, rounded, on):
    t = uneven_times(480.0, seed)
    y = cosine(t, period, peak)
    light = None if on is None else square_light(t, on)
    if rounded:
        t, y = six_decimals(t), six_decimals(y)
    r = readout(Series(t, [y], light))[0]
    assert r.verdict == "rhythmic", r.reason
    assert abs(r.period - period) < 1e-4
    if on is None:
        unit, modulus = "CT", 24.0
        to_phase = lambda x: ((x - 0.0) % period) * 24.0 / period
    else:
        unit, modulus = "ZT", 24.0
        to_phase = lambda x: (x - on) % 24.0
    assert r.phase_unit == unit
    # peak, trough and upward crossing of the mean of a cosine
    assert wrapped(r.phase_peak, to_phase(peak), modulus) < 1e-4
    assert wrapped(r.phase_trough, to_phase(peak + period / 2), modulus) < 1e-4
    assert wrapped(r.phase_marker, to_phase(peak - period / 4), modulus) < 1e-4
    assert r.phase == r.phase_peak
    assert abs(r.amplitude - 2.0) < 1e-5
    assert abs(r.mean - 2.0) < 1e-5
    assert r.spread["period"] < 1e-4
    assert r.spread["mean"] < 1e-5


def test_a_curve_that_jumps_at_the_light_switches():
    # like a light-driven rate: up at lights-on, decaying, flat in the dark
    t = six_decimals(uneven_times(300.0, 9, 0.1, 0.6))
    light = square_light(t, 6.0)
    y = six_decimals(1 + light * np.exp(-((t - 6.0) % 24.0) / 3.0))
    r = readout(Series(t, [y], light))[0]
    assert r.verdict == "rhythmic", r.reason
    assert abs(r.period - 24.0) < 1e-6
    assert wrapped(r.phase_peak, 0.0, 24) < 1e-6       # at lights-on
    assert wrapped(r.phase_marker, 0.0, 24) < 1e-6     # the jump crosses the mean
    assert wrapped(r.phase_trough, 18.0, 24) < 1e-6    # the middle of the dark plateau
    assert abs(r.amplitude - 1.0) < 5e-5  # its peak extrapolated back to the switch
    exact_mean = 1 + 3 * (1 - math.exp(-4)) / 24
    assert abs(r.mean - exact_mean) < 1e-5


def skewed(t, period):
    """A clock-like waveform: fast rise, slow fall, a shoulder."""
    x = 2 * np.pi * t / period
    return 3 + np.cos(x) + 0.45 * np.cos(2 * x + 1.0) + 0.2 * np.cos(3 * x + 2.5)


def bisect(f, a, b):
    fa = f(a)
    for _ in range(200):
        m = 0.5 * (a + b)
        if (f(m) > 0) == (fa > 0):
            a, fa = m, f(m)
        else:
            b = m
    return 0.5 * (a + b)


@pytest.mark.parametrize("period,direction,level", [
    (24.5, "up", 3.0), (24.5, "down", 3.0), (22.2, "up", 3.5), (25.1, "down", 2.4),
])
def test_crossings_of_a_skewed_waveform_match_its_exact_crossings(period, direction, level):
    t = six_decimals(uneven_times(300.0, 11))
    y = six_decimals(skewed(t, period))
    r = readout(Series(t, [y]), level=level, direction=direction)[0]
    assert r.verdict == "rhythmic", r.reason
    assert abs(r.period - period) < 1e-4
    sgn = 1 if direction == "up" else -1
    # the exact crossing nearest the first one found, from the formula itself
    c0 = r.crossings[0]
    grid = np.linspace(c0 - 1.0, c0 + 1.0, 2001)
    g = sgn * (skewed(grid, period) - level)
    k = np.nonzero((g[:-1] < 0) & (g[1:] >= 0))[0]
    assert k.size == 1
    exact = bisect(lambda x: skewed(x, period) - level, grid[k[0]], grid[k[0] + 1])
    assert abs(c0 - exact) < 1e-4


def test_mean_level_of_a_skewed_waveform_is_its_cycle_mean():
    t = six_decimals(uneven_times(300.0, 12))
    r = readout(Series(t, [six_decimals(skewed(t, 24.5))]))[0]
    assert abs(r.level - 3.0) < 2e-5
    assert abs(r.mean - 3.0) < 2e-5


def test_shoulders_near_the_level_do_not_count_as_cycles():
    # a ripple of 5% of the range, steeper than the cycle at its crossings
    t = uneven_times(400.0, 13, 0.02, 0.1)
    y = np.cos(2 * np.pi * t / 24.0) + 0.05 * np.sin(2 * np.pi * t / 1.0)
    r = readout(Series(t, [y]))[0]
    assert r.verdict == "rhythmic", r.reason
    assert np.all(np.abs(np.diff(r.crossings) - 24.0) < 0.5)
    assert r.cycles == 7  # crossings at 210, 234, ..., 378 h
    assert readout(Series(t, [y]), hysteresis=0.0)[0].cycles > 7


def decaying(t, period, per_cycle):
    return 1 + np.exp(np.log(1 - per_cycle) * t / period) * np.cos(2 * np.pi * t / period)


def stops(t):
    y = np.cos(2 * np.pi * t / 24.0)
    y[t > 150] = y[t > 150][0] if np.any(t > 150) else 0.0
    return y


def chirp(t):
    # cycle length drifting from 16 h to 30 h
    f = 1 / 16.0 + (1 / 30.0 - 1 / 16.0) * t / t[-1]
    return np.cos(2 * np.pi * np.cumsum(np.gradient(t) * f))


def relaxing(t):
    """Amplitude 1.5 relaxing toward 1 by 0.6 per cycle: a stable cycle
    approached from outside, not a damped rhythm."""
    return 1 + (1 + 0.5 * 0.6 ** (t / 24.0)) * np.cos(2 * np.pi * t / 24.0)


def three_cycle(t):
    """Cycle lengths 20, 24, 28 h over and over: one period of 72 h."""
    edges = np.cumsum(np.tile([20.0, 24.0, 28.0], 12))
    edges = np.concatenate(([0.0], edges))
    k = np.searchsorted(edges, t, side="right") - 1
    phase = k + (t - edges[k]) / (edges[k + 1] - edges[k])
    return -np.cos(2 * np.pi * phase)  # crossings and extremes inside the cycles


def drifting(t):
    """A period of 24 + 0.2 x 0.8^cycle h: still drifting by 2e-3 h per
    cycle at 400 h."""
    k = t / 24.0
    return np.cos(2 * np.pi * (k - 0.2 / 24.0 * 0.8 ** k / math.log(0.8)))


VERDICTS = [
    ("relaxes to a nonzero amplitude", relaxing, {"transient": 0.0}, "rhythmic", "relaxes"),
    ("repeats after three cycles", three_cycle, {"transient": 0.0}, "complex (3-cycle)",
     "repeat after 3"),
    ("period still drifting", drifting, {}, "settling", "not settled"),
    ("damped but too few cycles to tell", lambda t: decaying(t, 24.0, 0.3), {"window": (0, 70)},
     "too_few_cycles", "2 whole cycle"),
    ("damped 5%", lambda t: decaying(t, 24.0, 0.05), {}, "damped", "falls 5"),
    ("damped 2% below a 3% threshold", lambda t: decaying(t, 24.0, 0.02), {"damping": 0.03},
     "rhythmic", "whole cycles"),
    ("oscillation stops", stops, {"transient": 0.0}, "damped", "stops"),
    ("constant", lambda t: np.full_like(t, 0.138541), {}, "arrhythmic", "flat"),
    ("ripple at the last decimal", lambda t: six_decimals(1 + 4e-6 * np.sin(t)), {},
     "arrhythmic", "flat"),
    ("chirp", chirp, {"transient": 0.0}, "arrhythmic", "vary"),
    ("two cycles", lambda t: np.cos(2 * np.pi * t / 24.0), {"window": (0, 70)},
     "too_few_cycles", "2 whole cycle"),
    ("settling", lambda t: 1 + np.exp(-t / 30.0), {}, "arrhythmic", "no oscillation"),
    ("monotone, short", lambda t: t * 0.01, {"window": (0, 60)}, "too_few_cycles",
     "no whole cycle"),
]


@pytest.mark.parametrize("name,make,opts,verdict,why", VERDICTS, ids=[v[0] for v in VERDICTS])
def test_verdicts(name, make, opts, verdict, why):
    t = uneven_times(400.0, 21)
    r = readout(Series(t, [make(t)]), **opts)[0]
    assert r.verdict == verdict, r.reason
    assert why in r.reason, r.reason
    if verdict.startswith("complex"):
        assert abs(r.period - 72.0) < 1e-3 and r.repeat == 3


def test_damping_rate_is_measured():
    t = uneven_times(400.0, 22)
    r = readout(Series(t, [decaying(t, 24.0, 0.05)]), damping=0.5)[0]
    assert abs(r.amplitude_change + 0.05) < 2e-3


def test_window_transient_and_cycles_choose_the_rows_used():
    t = uneven_times(500.0, 23)
    y = cosine(t, 25.0, 3.0)
    y[t < 100] += 5 * np.exp(-t[t < 100] / 10)  # a transient the default skips
    r = readout(Series(t, [y]))[0]
    assert r.window[0] >= 250 and r.window[1] <= 500
    assert "half the run" in r.conventions["window"]
    r = readout(Series(t, [y]), window=(120, 300))[0]
    assert 120 <= r.window[0] < 145 and 275 < r.window[1] <= 300
    assert r.cycles == 7
    r = readout(Series(t, [y]), cycles=3)[0]
    assert r.cycles == 3 and r.window[1] > 475
    r = readout(Series(t, [y]), transient=110.0)[0]
    assert 110 <= r.window[0] < 135
    assert "110 h skipped (given)" in r.conventions["window"]


def test_short_run_skips_a_third():
    t = uneven_times(130.0, 24)
    r = readout(Series(t, [cosine(t, 20.0, 1.0)]))[0]
    assert "first third" in r.conventions["window"]
    assert r.window[0] >= 130 / 3 and r.cycles == 3


def test_reference_marker_and_time():
    t = uneven_times(300.0, 25)
    y = cosine(t, 24.5, 10.0)
    r0 = readout(Series(t, [y]), reference=5.0)[0]
    assert wrapped(r0.phase_peak, (10.0 - 5.0) * 24 / 24.5, 24) < 1e-4
    rm = readout(Series(t, [y]), reference="marker")[0]
    assert abs(rm.phase_marker) < 1e-6 or abs(rm.phase_marker - 24) < 1e-6
    assert wrapped(rm.phase_peak, 6.0, 24) < 1e-4  # a quarter cycle after the crossing


def test_rows_out_of_order_equal_or_not_finite_are_left_out():
    t = uneven_times(300.0, 26)
    # the first row stamped 0 before a span that starts at -5 h, and the
    # rows of the backward part
    t_bad = np.concatenate(([0.0], t - 5.0))
    y_bad = np.concatenate(([9.0], cosine(t - 5.0, 24.5, 4.0)))
    # two rows of equal time (the last one counts), and values that stop
    # being finite
    t_bad = np.insert(t_bad, 900, t_bad[900])
    y_bad = np.insert(y_bad, 900, 9.0)  # inside the window
    y_bad[-20:] = np.nan
    r = readout(Series(t_bad, [y_bad]))[0]
    assert r.verdict == "rhythmic", r.reason
    assert abs(r.period - 24.5) < 1e-4
    assert abs(r.amplitude - 2.0) < 1e-4 and r.spread["amplitude"] < 1e-4
    assert "time goes back after row 1: row 1 left out" in r.note
    assert "not finite" in r.note


def test_cut_short_result_is_noted():
    t = uneven_times(200.0, 27)
    res = Series(t, [cosine(t, 24.5, 4.0)], outcome="cut_short",
                 message="ode45 ended the span [0, 300] early at t = 200 h: ...")
    r = readout(res)[0]
    assert r.verdict == "rhythmic"
    assert "cut short" in r.note and "200.000000 h" in r.note


def test_no_rows_and_unknown_codes():
    r = readout(Series(np.zeros(0), [np.zeros(0)]))[0]
    assert r.verdict == "too_few_cycles" and r.reason == "no rows"
    t = uneven_times(100.0, 28)
    with pytest.raises(KeyError, match="output code 9"):
        readout(Series(t, [t], outputs=[4]), 9)


@pytest.mark.parametrize("opts,word", [
    ({"direction": "sideways"}, "direction"),
    ({"level": "mode"}, "level"),
    ({"level": math.nan}, "level"),
    ({"window": (50, 10)}, "window"),
    ({"window": (1, 2, 3)}, "window"),
    ({"transient": -1.0}, "transient"),
    ({"cycles": 0}, "cycles"),
    ({"min_cycles": 0}, "min_cycles"),
    ({"damping": -0.1}, "damping"),
    ({"reference": "dusk"}, "reference"),
    ({"light_period": 0.0}, "light_period"),
    ({"lab_band": (40, 10)}, "lab_band"),
    ({"bogus": 1}, "unknown option"),
])
def test_bad_options_are_refused_by_name(opts, word):
    t = uneven_times(100.0, 29)
    with pytest.raises((ValueError, TypeError), match=word):
        readout(Series(t, [t]), **opts)


# lights-on time, light period, photoperiod
SCHEDULES = [(0.0, 24.0, 12.0), (6.0, 24.0, 12.0), (7.5, 24.0, 8.0), (2.0, 22.0, 11.0),
             (0.0, 26.0, 13.0), (3.5, 24.0, 12.0)]


@pytest.mark.parametrize("on,period,photo", SCHEDULES)
def test_lights_on_and_light_period_come_from_the_recorded_light(on, period, photo):
    t = six_decimals(uneven_times(240.0, 31, 0.1, 0.6))
    light = square_light(t, on, period, photo)
    a, b = light_edges(t, light.reshape(-1, 1))
    lon, lper, how = lights_on_schedule(a, b)
    assert how == "regular light schedule"
    assert abs(lper - period) < 1e-9
    assert wrapped(lon, on, period) < 1e-9


def test_entrained_phase_uses_hours_after_lights_on():
    t = uneven_times(400.0, 32)
    light = square_light(t, 6.0, 22.0, 11.0)
    y = cosine(t, 22.0, 9.0)
    r = readout(Series(t, [y], light))[0]
    assert r.phase_unit == "ZT"
    assert abs(r.period - 22.0) < 1e-4
    assert wrapped(r.phase_peak, 3.0, 22.0) < 1e-4
    assert "6 h + k * 22 h" in r.conventions["phase"]
    # given outright, the schedule replaces the one inferred
    r = readout(Series(t, [y], light), lights_on=8.0, light_period=22.0)[0]
    assert wrapped(r.phase_peak, 1.0, 22.0) < 1e-4


def test_irregular_schedule_counts_from_each_lights_on():
    t = uneven_times(300.0, 33)
    # lights-on at 0, 24, 48, then a 6 h advance: 66, 90, ...
    ons = [0, 24, 48] + list(range(66, 300, 24))
    light = np.zeros_like(t)
    for o in ons:
        light[(t >= o) & (t < o + 12)] = 1.0
    y = cosine(t, 24.0, 9.0)  # the clock here simply keeps its own time
    r = readout(Series(t, [y], light), window=(70, 300))[0]
    assert r.phase_unit == "ZT"
    assert "irregular light schedule" in r.note
    assert wrapped(r.phase_peak, 15.0, 24.0) < 1e-3  # peaks at 81, 105, ...: 15 h after 66, 90


def test_a_schedule_stated_outright_gives_zeitgeber_time():
    t = uneven_times(300.0, 39)
    y = cosine(t, 24.0, 9.0)
    # constant light, but the user says lights-on was at 3 h of a 24 h day
    r = readout(Series(t, [y], np.ones_like(t)), lights_on=3.0)[0]
    assert r.phase_unit == "ZT" and wrapped(r.phase_peak, 6.0, 24) < 1e-4
    # an irregular schedule with the light period given
    light = np.zeros_like(t)
    for on in [0, 24, 48] + list(range(66, 300, 24)):
        light[(t >= on) & (t < on + 12)] = 1.0
    r = readout(Series(t, [y], light), light_period=24.0)[0]
    assert r.phase_unit == "ZT" and np.isfinite(r.phase_peak)
    with pytest.raises(ValueError, match="lights_on"):
        readout(Series(t, [y], light), lights_on=math.inf)


def test_constant_light_or_none_is_free_running():
    t = uneven_times(300.0, 34)
    y = cosine(t, 24.5, 2.0)
    for light in (None, np.ones_like(t), np.full_like(t, 0.3)):
        r = readout(Series(t, [y], light))[0]
        assert r.phase_unit == "CT"


def test_release_into_constant_light_reads_circadian_time():
    t = uneven_times(400.0, 35)
    light = np.where(t < 96, square_light(t, 0.0), 1.0)
    r = readout(Series(t, [cosine(t, 24.5, 2.0)], light))[0]
    assert r.phase_unit == "CT"
    assert "outside the window" in r.note


def test_lab_cosine_fit_is_labelled_and_close_on_a_cosine():
    t = uneven_times(300.0, 36)
    r = readout(Series(t, [cosine(t, 24.5, 4.0)]), lab=True)[0]
    assert "lab-style" in r.lab["method"]
    assert abs(r.lab["period"] - 24.5) < 1e-3
    assert abs(r.lab["amplitude"] - 2.0) < 1e-3
    assert wrapped(r.lab["phase"], 4.0 * 24 / 24.5, 24) < 1e-2
    assert readout(Series(t, [cosine(t, 24.5, 4.0)]))[0].lab is None


def test_several_outputs_in_the_order_asked():
    t = uneven_times(300.0, 37)
    res = Series(t, [cosine(t, 24.5, 1.0), np.ones_like(t), cosine(t, 21.0, 1.0)],
                 outputs=[4, 13, 7])
    rs = readout(res, [7, 4])
    assert [r.output for r in rs] == [7, 4]
    assert [r.column for r in rs] == [3, 1]
    assert abs(rs[0].period - 21.0) < 1e-4
    assert readout(res, 13)[0].verdict == "arrhythmic"


def test_outputs_read_together_equal_each_read_alone():
    # one call shares the rows' cleaning, light and switches among its
    # outputs: nothing of one output may reach another's figures
    t = uneven_times(300.0, 41)
    light = square_light(t, 6.0)
    cols = [cosine(t, 24.0, 3.0) + 0.3 * light, np.clip(cosine(t, 24.0, 9.0), 1.4, 3.0),
            np.round(cosine(t, 24.0, 15.0, amp=0.5), 6), cosine(t, 24.0, 20.0) * np.exp(-t / 90)]
    res = Series(t, cols, light)
    together = readout(res, lab=True)
    for code, r in zip(res.outputs, together):
        alone = readout(res, code, lab=True)[0]
        assert alone.as_dict() == r.as_dict(), code
        for name in ("crossings", "peaks", "troughs"):
            assert np.array_equal(getattr(alone, name), getattr(r, name)), (code, name)


def test_last_cycle_seeds_a_limit_cycle_search():
    t = uneven_times(300.0, 38)
    res = Series(t, [cosine(t, 24.5, 1.0), cosine(t, 24.5, 5.0)])
    r = readout(res, 1)[0]
    a, b = r.last_cycle
    assert abs((b - a) - 24.5) < 1e-4
    st, sd = seed_from(res, r)
    assert st[0] >= a and st[-1] <= b and sd.shape == (st.shape[0], 2)
    flat = readout(Series(t, [np.ones_like(t)]))[0]
    assert flat.last_cycle is None
    with pytest.raises(ValueError, match="no whole cycle"):
        seed_from(Series(t, [np.ones_like(t)]), flat)


def test_crossings_with_hysteresis_need_a_return_past_the_band():
    t = np.linspace(0.3, 10.3, 1001)
    y = np.sin(2 * np.pi * t / 2.5)            # upward crossings of 0 at 2.5, 5, 7.5, 10
    y[(t > 5.5) & (t < 6.0)] = -0.1          # a dip back across inside a cycle
    assert crossings(t, y, 0.0, "up", 0.0).shape[0] == 5
    up = crossings(t, y, 0.0, "up", 0.5)
    assert np.allclose(up, [2.5, 5.0, 7.5, 10.0], atol=1e-6)


def test_any_rows_give_readouts_not_failures():
    # random lengths, unsorted or rounded times, noise, NaN, inf, huge values,
    # random light: every output gets a verdict and JSON-ready figures
    import json
    from tavix.readouts import VERDICTS
    rng = np.random.default_rng(5)
    for _ in range(100):
        n = int(rng.integers(0, 300))
        kind = int(rng.integers(0, 6))
        t = rng.uniform(-10, 500, n)
        if kind != 1:
            t = np.sort(t)
        if kind == 2:
            t = np.round(t)
        cols = int(rng.integers(1, 4))
        y = rng.normal(size=(n, cols))
        if kind == 3:
            y = np.sin(t[:, None] / rng.uniform(0.5, 10)) + rng.normal(scale=0.3, size=(n, cols))
        if kind == 4 and n:
            y[rng.integers(0, n, 5)] = rng.choice([np.nan, np.inf, -np.inf, 1e300, 0.0])
        if kind == 5:
            y = np.round(y * 1e-6, 6)
        light = None
        if n and rng.random() < 0.5:
            light = ((t % 24) < 12).astype(float) if rng.random() < 0.5 else \
                (rng.random(n) < 0.5).astype(float)
        rs = readout(Series(t, list(y.T), light), lab=bool(rng.random() < 0.3))
        assert len(rs) == cols
        for r in rs:
            assert r.verdict in VERDICTS and r.reason
            json.dumps(r.as_dict(), allow_nan=False)


def test_circadian_time_counts_from_the_projected_subjective_dawn():
    # 12:12 with lights on at 6 h + k 24 h up to 78 h, then constant light:
    # the last light/dark cycle's lights-on is 54 h, so CT 0 = 54 + k x period
    period, peak = 24.5, 200.0
    t = uneven_times(480.0, 31)
    light = np.where(t < 78.0, square_light(t, 6.0), 1.0)
    r = readout(Series(t, [cosine(t, period, peak)], light), transient=120.0)[0]
    assert r.phase_unit == "CT"
    expect = ((peak - 54.0) % period) * 24.0 / period
    assert wrapped(r.phase_peak, expect, 24.0) < 1e-4
    assert "subjective dawn" in r.conventions["phase"] and "54" in r.conventions["phase"]
    # the same into constant darkness after the last lights-off
    dark = np.where(t < 66.0, square_light(t, 6.0), 0.0)
    r = readout(Series(t, [cosine(t, period, peak)], dark), transient=120.0)[0]
    assert wrapped(r.phase_peak, expect, 24.0) < 1e-4
    # a time of the user's choice
    r = readout(Series(t, [cosine(t, period, peak)], light), transient=120.0, reference=10.0)[0]
    assert wrapped(r.phase_peak, ((peak - 10.0) % period) * 24.0 / period, 24.0) < 1e-4


def test_a_pulse_after_the_release_is_no_subjective_dawn():
    # 12:12 (lights on at 0 + k 24 h) up to 72 h, constant light, a 2 h dark
    # pulse at 130 h: CT 0 stays the last regular lights-on, 48 h
    period, peak = 24.5, 300.0
    t = uneven_times(480.0, 32)
    light = np.where(t < 72.0, square_light(t, 0.0), 1.0)
    light[(t >= 130.0) & (t < 132.0)] = 0.0
    r = readout(Series(t, [cosine(t, period, peak)], light), transient=200.0)[0]
    assert wrapped(r.phase_peak, ((peak - 48.0) % period) * 24.0 / period, 24.0) < 1e-4


def test_a_skeleton_photoperiod_is_one_day_from_its_morning_pulse():
    # 1 h pulses at 0-1 h and 11-12 h of each day (a 12 h skeleton): ZT counts
    # from the morning pulse, the one after the longer interval (the night)
    t = uneven_times(480.0, 33)
    day = t % 24.0
    light = (((day >= 0) & (day < 1)) | ((day >= 11) & (day < 12))).astype(float)
    r = readout(Series(t, [cosine(t, 24.0, 24 * 10 + 13.5)], light))[0]
    assert r.phase_unit == "ZT"
    assert wrapped(r.phase_peak, 13.5, 24.0) < 1e-3
    assert "skeleton" in r.note and "lights-on at 0 h" in r.conventions["phase"]


def test_a_solved_cycle_decides_relaxation_against_damping():
    import types
    t = uneven_times(400.0, 34)
    # amplitude falling 5% per cycle toward zero: damped by the fit ...
    y = decaying(t, 24.0, 0.05)
    assert readout(Series(t, [y]), transient=0.0)[0].verdict == "damped"
    # ... but the run approaches a solved stable cycle: a relaxation
    stable = types.SimpleNamespace(floquet_max_nontrivial=0.5)
    r = readout(Series(t, [y]), transient=0.0, cycle=stable)[0]
    assert r.verdict != "damped", r.reason
    # amplitude relaxing toward 1 away from an unstable cycle: damped
    unstable = types.SimpleNamespace(floquet_max_nontrivial=1.3)
    assert readout(Series(t, [relaxing(t)]), transient=0.0, cycle=unstable)[0].verdict == "damped"
    with pytest.raises(ValueError, match="cycle"):
        readout(Series(t, [y]), cycle=0.5)
