"""Clock protocols run end to end: phase response curve, entrainment range,
photoperiods, mutant panel."""

import json
import math

import pytest

from sweep_helpers import column, sweep, sweep_file, table

from tavix.sweep import protocols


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


def test_mutant_panel_against_wild_type(tmp_path):
    out = _run(tmp_path, """\
tmax = 240
settle = 120
[light]
constant = 1.0
[protocol]
kind = "mutant"
[variants.wt]
[variants.fast_removal]
"factor.5" = 2.0
[variants.broken]
"param.1" = nan
""")
    head, rows = table(out)
    assert column(out, "variant") == ["wt", "fast_removal", "broken"]
    assert float(rows[0][head.index("out1.period")]) == pytest.approx(24.5, abs=0.02)
    # a NaN parameter: the run is cut short at once, with the program's message
    assert rows[2][head.index("outcome")] == "cut_short"
    assert "not finite" in rows[2][head.index("message")]
    m = json.loads((out / "manifest.json").read_text())
    assert (m["protocol"], m["x"]) == ("mutant", "variant")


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
