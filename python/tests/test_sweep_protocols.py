"""Clock protocols run end to end: phase response curve, entrainment range,
photoperiods, mutant panel."""

import json
import math

import numpy as np
import pytest

from sweep_helpers import column, sweep, sweep_file, table

from tavix.sweep import light, protocols


def _run(tmp_path, body, name="plan"):
    p = sweep_file(tmp_path / f"{name}_sweep", body)
    out = tmp_path / name
    sweep("plan", p, "-o", out)
    sweep("run", out, "-q")
    sweep("collect", out)
    return out


@pytest.fixture(scope="module")
def prc(tmp_path_factory, tavix_binary):
    # dark pulses in constant light, where the model free-runs (about 24.5 h)
    return _run(tmp_path_factory.mktemp("prc"), """\
marker = 1
[protocol]
kind = "prc"
phases = 12
pulse_length = [0, 2]
free_period = 24.5
background = "light"
""")


def test_prc_zero_length_pulse_shifts_by_zero(prc):
    head, rows = table(prc)
    zero = [r for r in rows if r[head.index("pulse_length")] == "0.0"]
    assert len(zero) == 12
    assert all(float(r[head.index("phase_shift")]) == 0.0 for r in zero)


def test_prc_is_continuous_in_phase_and_has_advances_and_delays(prc):
    head, rows = table(prc)
    pulsed = sorted((float(r[head.index("pulse_phase")]), float(r[head.index("phase_shift")]))
                    for r in rows if r[head.index("pulse_length")] == "2.0")
    shifts = [s for _, s in pulsed]
    assert all(math.isfinite(s) for s in shifts)
    # neighbouring phases 2 h apart, once around the cycle: no jump
    steps = [abs(b - a) for a, b in zip(shifts, shifts[1:] + shifts[:1])]
    assert max(steps) < 1.5
    assert max(shifts) > 0.5 and min(shifts) < -0.5  # a type-1 curve: both signs
    m = json.loads((prc / "manifest.json").read_text())
    assert (m["protocol"], m["x"], m["marker_output"]) == ("prc", "pulse_phase", 1)
    # one circadian-time frame, written down: subjective dawn at the last
    # lights-on before the release (48 h after three 12:12 days)
    phase = m["conventions"]["phase"]
    assert "subjective dawn" in phase and "t = 48 h" in phase


def test_prc_control_row_has_no_pulse_and_no_shift(prc):
    head, rows = table(prc)
    control = rows[0]
    for k in ("pulse_phase", "pulse_length", "phase_shift"):
        assert control[head.index(k)] == ""
    assert control[head.index("outcome")] == "complete"


@pytest.fixture(scope="module")
def entrainment(tmp_path_factory, tavix_binary):
    return _run(tmp_path_factory.mktemp("ent"), """\
marker = 7
[protocol]
kind = "entrainment"
T = [12, 16, 22, 24, 26, 30]
light = [1.0]
cycles = 20
""")


def test_entrainment_at_24_h_equals_the_readout_of_the_12_12_run(tmp_path, entrainment):
    head, rows = table(entrainment)
    at24 = next(r for r in rows if r[head.index("T")] == "24.0")
    assert at24[head.index("locked")] == "1"
    # the same 20 days of 12:12 from an LD.txt written out by hand in the base
    body = "marker = 7\ntmax = 480\nsettle = 348\n"
    sweep_file(tmp_path / "ld1212_sweep", body)
    (tmp_path / "ld1212_sweep" / "base" / "LD.txt").write_text(
        "".join(f"{24 * d}\t1\n{24 * d + 12}\t0\n" for d in range(20)) + "480\t1\n")
    plain = _run(tmp_path, body, name="ld1212")
    assert float(at24[head.index("phase_of_entrainment")]) == pytest.approx(
        float(column(plain, "out7.phase")[0]), abs=1e-9)
    assert float(at24[head.index("out7.period")]) == pytest.approx(24.0, abs=1e-3)


def test_entrainment_range_is_read_once_settled(entrainment):
    head, rows = table(entrainment)
    locked = {float(r[head.index("T")]): r[head.index("locked")] for r in rows}
    # T = 16 h locks 1:1 only after many more than the 20 cycles asked for;
    # T = 12 h follows every second cycle (a period of 24 h): not locked 1:1
    assert locked == {12.0: "0", 16.0: "1", 22.0: "1", 24.0: "1", 26.0: "1", 30.0: "1"}
    cycles = {float(r[head.index("T")]): int(r[head.index("cycles")]) for r in rows}
    assert cycles[16.0] > 20 and cycles[24.0] == 20
    assert all(r[head.index("settled")] == "1" for r in rows)
    for r in rows:
        poe = r[head.index("phase_of_entrainment")]
        if r[head.index("locked")] == "1":
            T = float(r[head.index("T")])
            assert 0 <= float(poe) < T
            assert float(r[head.index("out7.period")]) == pytest.approx(T, abs=0.05)
        else:
            assert poe == "nan"


def test_photoperiod_series(tmp_path):
    out = _run(tmp_path, """\
marker = 7
[protocol]
kind = "photoperiod"
photoperiod = [8, 12, 16]
days = 15
""")
    head, rows = table(out)
    assert [r[head.index("photoperiod")] for r in rows] == ["8.0", "12.0", "16.0"]
    assert [r[head.index("locked")] for r in rows] == ["1", "1", "1"]
    m = json.loads((out / "manifest.json").read_text())
    assert (m["protocol"], m["x"]) == ("photoperiod", "photoperiod")


MUTANTS = """\
tmax = 240
settle = 120
[light]
constant = 1.0
[protocol]
kind = "mutant"
[variants.wt]
[variants.fast_removal]
"factor.5" = 2.0
"""


def test_mutant_panel_against_wild_type(tmp_path):
    out = _run(tmp_path, MUTANTS)
    head, rows = table(out)
    assert column(out, "variant") == ["wt", "fast_removal"]
    assert float(rows[0][head.index("out1.period")]) == pytest.approx(24.5, abs=0.02)
    m = json.loads((out / "manifest.json").read_text())
    assert (m["protocol"], m["x"]) == ("mutant", "variant")


def test_a_variant_no_run_could_use_is_refused_at_plan_time(tmp_path):
    # a NaN parameter: the core's rules refuse it before anything runs,
    # naming the job, its variant and the value
    p = sweep_file(tmp_path / "sweep", MUTANTS + '[variants.broken]\n"param.1" = nan\n')
    r = sweep("plan", p, "-o", tmp_path / "plan", rc=1)
    assert "job 2 (variant = broken)" in r.stderr and "nan" in r.stderr
    assert not (tmp_path / "plan").exists()


@pytest.mark.parametrize("control, pulsed, period, shift", [
    ([10.0, 34.0, 58.0], [9.0, 33.0, 57.0], 24.0, 1.0),      # earlier: advance
    ([10.0, 34.0, 58.0], [11.5, 35.5, 59.5], 24.0, -1.5),    # later: delay
    ([23.5, 47.5], [0.5 + 24, 0.5 + 48], 24.0, -1.0),        # across a day boundary
    ([10.0, 34.0], [21.0, 45.0], 24.0, -11.0),
    ([], [1.0], 24.0, math.nan),
])
def test_phase_shift_pairs_each_peak_with_the_nearest_control_peak(control, pulsed, period,
                                                                   shift):
    got = protocols.phase_shift(control, pulsed, period)
    if math.isnan(shift):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(shift, abs=1e-12)


@pytest.mark.parametrize("cap, settled", [(400, "1"), (10, "0")])
def test_a_parameter_sweep_runs_until_settled_or_flags_the_cap(tmp_path, cap, settled):
    # 240 h from the light/dark start state: the period still drifts by more
    # than 1e-3 h per cycle in [144, 240] h, so the run is lengthened; a cap
    # of 10 cycles leaves it unsettled, and then it is not called rhythmic
    out = _run(tmp_path, f"""\
tmax = 240
settle = 144
[light]
constant = 1.0
[protocol]
kind = "parameter"
max_cycles = {cap}
[vary]
"factor.5" = [1.0]
""")
    head, rows = table(out)
    row = rows[0]
    assert row[head.index("settled")] == settled
    cycles = int(row[head.index("cycles")])
    if settled == "1":
        assert cycles > 10
        assert row[head.index("out1.verdict")] == "rhythmic"
        # the free-running period of the settled cycle, 24.500002 h
        assert float(row[head.index("out1.period")]) == pytest.approx(24.500002, abs=1e-4)
    else:
        assert cycles == 10  # the cap
        assert row[head.index("out1.verdict")] == "settling"


# ---- the field's other protocols, each against a case made by hand ---------

@pytest.mark.parametrize("old, new, kind", [
    # weak resetting: the new phase goes once around with the old one
    ([0, 4, 8, 12, 16, 20], [23.0, 4.5, 9.2, 12.4, 15.5, 19.8], 1),
    # strong resetting: every old phase lands near CT 14
    ([0, 4, 8, 12, 16, 20], [16.5, 17.8, 12.6, 13.2, 14.2, 15.1], 0),
    ([0, 12], [1.0, 13.0], None),  # too few points to tell
])
def test_ptc_type_is_the_winding_number(old, new, kind):
    assert protocols.ptc_type(old, new) == kind


def test_ptc_rows_hold_the_new_phase_and_the_type_of_their_curve(tmp_path):
    out = _run(tmp_path, """\
[protocol]
kind = "ptc"
phases = 6
pulse_length = [2, 10]
free_period = 24.5
""")
    head, rows = table(out)
    types = {}
    for r in rows[1:]:
        old, shift = float(r[head.index("pulse_phase")]), float(r[head.index("phase_shift")])
        new = float(r[head.index("new_phase")])
        assert new == pytest.approx((old + shift * 24 / 24.5) % 24, abs=1e-12)
        types.setdefault(r[head.index("pulse_length")], set()).add(r[head.index("ptc_type")])
        assert r[head.index("settled")] == "1"
    # 2 h dark pulses reset weakly, 10 h ones strongly
    assert types == {"2.0": {"1"}, "10.0": {"0"}}
    assert rows[0][head.index("new_phase")] == "" and rows[0][head.index("ptc_type")] == ""


def test_dose_response_grows_with_the_dose_and_is_zero_without_one(tmp_path):
    out = _run(tmp_path, """\
[protocol]
kind = "dose"
pulse_phase = [12]
pulse_length = [1, 4]
pulse_light = [0.0, 0.5, 1.0]
free_period = 24.5
""")
    head, rows = table(out)
    got = {(float(r[head.index("pulse_length")]), float(r[head.index("pulse_light")])):
           (float(r[head.index("dose")]), float(r[head.index("phase_shift")])) for r in rows[1:]}
    for (length, amount), (dose, shift) in got.items():
        # the dose: the change of light (from the background 1) times its hours
        assert dose == (amount - 1.0) * length
    # a pulse of the background's own light is no pulse: exactly no shift
    assert got[(1.0, 1.0)][1] == 0.0 and got[(4.0, 1.0)][1] == 0.0
    # at CT 12 the dimming advances the clock, more the larger the dose
    shifts = [got[k][1] for k in sorted(got, key=lambda k: -abs(got[k][0]))]
    assert shifts[0] > 0 and shifts == sorted(shifts, reverse=True)


def test_jet_lag_schedule_shifts_the_cycles():
    rows = light.schedule({"T": 24, "shift": 6, "shift_at": 48}, 100)
    # lights on at 0 and 24, then 6 h earlier: 42, 66 and 90; at 48 the
    # shifted day is 6 h old, its lights go off at 54
    assert rows == [(0.0, 1.0), (12.0, 0.0), (24.0, 1.0), (36.0, 0.0), (48.0, 1.0),
                    (54.0, 0.0), (66.0, 1.0), (78.0, 0.0), (90.0, 1.0)]
    delayed = light.schedule({"T": 24, "shift": -6, "shift_at": 48}, 80)
    assert delayed == [(0.0, 1.0), (12.0, 0.0), (24.0, 1.0), (36.0, 0.0), (48.0, 0.0),
                       (54.0, 1.0), (66.0, 0.0), (78.0, 1.0)]


def test_reentrain_counts_the_cycles_until_the_phase_is_back():
    T, at, shift = 24.0, 240.0, 6.0
    pre = [24 * k + 10.0 for k in range(7, 10)]               # ZT 10 before the shift
    # against the shifted light (lights on at 258 + 24 k): ZT 4, 6, 8, 9.3,
    # 9.7, 10.1, 9.9, 10; back within 0.5 h from the fifth, 5 cycles on
    zts = [4.0, 6.0, 8.0, 9.3, 9.7, 10.1, 9.9, 10.0]
    post = [at + 18 + 24 * k + z for k, z in enumerate(zts)]
    cycles, before, after = protocols.reentrain(pre + post, at, shift, T, 0.5)
    assert cycles == 5 and before == pytest.approx(10.0) and after == pytest.approx(10.0)
    # never back within 0.5 h
    far = [at + 18 + 24 * k + 4.0 for k in range(8)]
    assert math.isnan(protocols.reentrain(pre + far, at, shift, T, 0.5)[0])


def test_jet_lag_of_no_shift_needs_no_cycle(tmp_path):
    out = _run(tmp_path, """\
marker = 7
[protocol]
kind = "jetlag"
shift = [0, 6]
""")
    head, rows = table(out)
    by = {float(r[head.index("shift")]): r for r in rows}
    assert by[0.0][head.index("reentrain_cycles")] == "0"
    n = int(by[6.0][head.index("reentrain_cycles")])
    assert 1 <= n <= 20 and by[6.0][head.index("settled")] == "1"
    for r in rows:
        assert float(r[head.index("phase_after")]) == pytest.approx(
            float(r[head.index("phase_before")]), abs=0.5)


def test_skeleton_schedule_and_phase_from_the_main_lights_on(tmp_path):
    rows = light.schedule({"T": 24, "photoperiod": 12, "skeleton": 1}, 30)
    assert rows == [(0.0, 1.0), (1.0, 0.0), (11.0, 1.0), (12.0, 0.0), (24.0, 1.0), (25.0, 0.0)]
    out = _run(tmp_path, """\
marker = 7
[protocol]
kind = "skeleton"
photoperiod = [12]
""")
    head, rows = table(out)
    r = rows[0]
    assert r[head.index("locked")] == "1"
    phase = float(r[head.index("phase_of_entrainment")])
    # the readout of the same schedule told its lights-on and light period
    # outright (the first pulse at 0 h, 24 h): the same ZT
    assert phase == pytest.approx(float(r[head.index("out7.phase")]), abs=1e-12)
    assert 0 <= phase < 24
    assert float(r[head.index("phase_angle")]) == pytest.approx(
        phase if phase <= 12 else phase - 24, abs=1e-12)


def test_aschoff_slopes_by_hand():
    assert protocols.aschoff_slopes([1.0, 0.5, 1.5], [24.5, 24.0, 25.5]) == [1.5, 1.0, 2.0]


def test_aschoff_rule_period_against_constant_light(tmp_path):
    out = _run(tmp_path, """\
[protocol]
kind = "aschoff"
light = [0.7, 1.0, 2.0]
""")
    head, rows = table(out)
    periods = [float(r[head.index("period")]) for r in rows]
    # each job in constant light of its own amount: the period lengthens with it
    assert periods == sorted(periods) and periods[0] < 24.2 and periods[2] > 26.3
    assert periods[1] == pytest.approx(24.500002, abs=1e-3)
    assert all(float(r[head.index("slope")]) > 0 and r[head.index("settled")] == "1"
               for r in rows)


def test_pulses_are_placed_in_the_frame_the_control_is_read_in(prc):
    # a pulse placed at the control's peak CT starts at one of its peaks
    # (carried on by whole periods): one circadian-time frame for both
    from tavix.sweep.plan import Plan
    pl = Plan(prc)
    recs = {}
    for f in sorted((prc / "records").glob("chunk-*.jsonl")):
        for line in f.read_text().splitlines():
            r = json.loads(line)
            recs[r["job"]] = r
    control = recs[0]["readouts"]["1"]
    assert control["phase_unit"] == "CT"
    start, _ = light.pulse_window(dict(pl.definition["light"], pulse_phase=control["phase"],
                                       pulse_length=1.0))
    peak = control["peaks"][-1]
    assert abs(protocols._wrap(start - peak, 24.5)) < 0.01


def test_the_window_grows_to_hold_slow_and_complex_rhythms(tmp_path):
    # P5 x0.5 with P35 x2: a 55 h rhythm, two cycles in the 144 h window;
    # P5 x0.5 alone: cycle lengths that repeat after 8 cycles (282 h)
    out = _run(tmp_path, """\
tmax = 240
settle = 96
[light]
constant = 1.0
[protocol]
kind = "parameter"
[zip]
"factor.5" = [0.5, 0.5]
"factor.35" = [2.0, 1.0]
""")
    head, rows = table(out)
    slow, complex_ = rows
    assert slow[head.index("out1.verdict")] == "rhythmic"
    assert float(slow[head.index("out1.period")]) == pytest.approx(54.9655, abs=1e-3)
    assert complex_[head.index("out1.verdict")] == "complex (8-cycle)"
    assert float(complex_[head.index("out1.period")]) == pytest.approx(281.8046, abs=1e-2)
    assert slow[head.index("settled")] == complex_[head.index("settled")] == "1"


def _settling(first, ratio, cycles=5, period=24.0, start=120.0, settled=False, tol=1e-3):
    """A readout whose cycle lengths approach the period, their changes
    falling by `ratio` per cycle from `first`."""
    dev = first / (1 + ratio) * (-ratio) ** np.arange(cycles)  # I_k - period
    cr = start + np.concatenate(([0.0], np.cumsum(period + dev)))
    change = float(np.max(np.abs(np.diff(np.diff(cr)))))
    return {"crossings": cr.tolist(), "settle_change": change, "settled": settled or change <= tol}


@pytest.mark.parametrize("readouts, tol, settles", [
    ({"1": _settling(0.9, 0.765)}, 1e-3, True),          # a slow approach
    ({"1": _settling(1.6, 0.83), "2": _settling(0.2, 0.5)}, 1e-3, True),  # the slower decides
    ({"1": _settling(0.9, 0.765)}, 1e-5, True),
    ({"1": _settling(0.5, 1.1)}, 1e-3, None),           # growing: no length settles it
    ({"1": _settling(0.5, 0.7, cycles=3)}, 1e-3, None),  # too few changes to tell
    ({"1": _settling(1e-4, 0.7)}, 1e-3, None),           # settled already
    ({"1": dict(_settling(0.9, 0.765), verdict="damped")}, 1e-3, None),  # an answer as it is
])
def test_a_settling_rhythm_is_run_long_enough_to_settle(readouts, tol, settles):
    need = protocols.settling_length(readouts, tol, 120.0)
    if settles is None:
        assert need is None
        return
    assert need == int(need)
    tight = []
    for v in readouts.values():
        cr = np.asarray(v["crossings"])
        d = np.abs(np.diff(np.diff(cr)))
        ratio = d[1] / d[0]
        # the largest change in the last 120 h of a run of that length
        cycles_on = (need - 120.0 - cr[0]) / 24.0
        assert d[0] * ratio ** cycles_on <= tol
        tight.append(d[0] * ratio ** (cycles_on * 0.7) > tol)
    assert any(tight)  # and not much longer than the slowest needs
