"""Readouts of real runs of the program on the shared scenarios, and the
`python3 -m tavix readout` command."""

import hashlib
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from conftest import copy_inputs
import tavix
from tavix.readouts import readout, VERDICTS

FREE_RUNNING_PERIOD = 24.500002  # the shared parameter set in constant light
STATE_CODES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52]
# states 14..17 are 0 without their sources; state 13 is held by constant light
SILENT = {40, 44, 48, 52}


def _run(binary, shared, scenario, dst, tmax, pmpt=None):
    copy_inputs(shared / "scenarios" / scenario, dst)
    if pmpt is not None:
        (dst / "clock.pmpt").write_text(pmpt)
    subprocess.run([str(binary), "clock", str(tmax)], cwd=dst, check=True, timeout=600)
    return dst


@pytest.fixture(scope="module")
def runs(tavix_binary, shared_dir, tmp_path_factory):
    """The finished runs the tests read, made once."""
    base = tmp_path_factory.mktemp("readout_runs")
    made = {}

    def get(name):
        if name not in made:
            how = {
                "ll720": ("ll_free_10d", 720, None),
                "ld240": ("ld1212_10d", 240, None),
                "ll96": ("ll_free_10d", 96, None),
                "ll168": ("ll_free_10d", 168, None),
                # a raised removal rate of state 12 damps the clock
                "damped": ("ll_free_10d", 240, "54 0 -1 3 f\n"),
                # a doubled removal rate of state 4 stops it
                "flat": ("ll_free_10d", 240, "19 0 -1 2 f\n"),
                # a Hill exponent of 1e6 from t = 200 h makes the rates not finite
                "cut": ("ll_free_10d", 300, "3 200 -1 1000000 a\n"),
            }[name]
            made[name] = _run(tavix_binary, shared_dir, how[0], base / name, how[1], how[2])
        return made[name]

    return get


def test_free_running_period_from_a_720_h_run(runs):
    res = tavix.read_results(runs("ll720"))
    rs = {r.output: r for r in readout(res)}
    for code in STATE_CODES:
        r = rs[code]
        if code in SILENT or code == 13:
            assert r.verdict == "arrhythmic" and "flat" in r.reason
            continue
        assert r.verdict == "rhythmic", (code, r.reason)
        assert abs(r.period - FREE_RUNNING_PERIOD) < 2e-4, code
        assert r.phase_unit == "CT"
        assert r.cycles >= 13


def test_entrained_period_and_phases_match_the_reference_trajectory(runs, shared_dir):
    res = tavix.read_results(runs("ld240"))
    rs = {r.output: r for r in readout(res)}
    # the independent reference on its 0.1 h grid at full precision, read the same way
    ref = np.loadtxt(shared_dir / "scenarios" / "ld1212_10d" / "ref_outputs.txt")
    light = ((ref[:, 0] % 24.0) < 12.0).astype(float)

    class Ref:
        time, data, outputs = ref[:, 0], ref[:, 1:], res.outputs

    Ref.light = light.reshape(-1, 1)
    refs = {r.output: r for r in readout(Ref)}
    for code in res.outputs:
        r = rs[code]
        if code in SILENT:
            assert r.verdict == "arrhythmic"
            continue
        assert r.verdict == "rhythmic", (code, r.reason)
        assert abs(r.period - 24.0) < 1e-4, code
        assert r.phase_unit == "ZT"
        f = refs[code]
        for name in ("phase_peak", "phase_trough", "phase_marker"):
            a, b = getattr(r, name), getattr(f, name)
            # the marker is sharpest; state 13 sits on a plateau in the dark:
            # its peak is the plateau's middle, whose start the rows place
            # less sharply
            tol = 2e-4 if name == "phase_marker" else 1e-3
            if (code, name) == (13, "phase_peak"):
                tol = 0.02
            # the rate of code 32 has a flat peak (curvature about 5.5e-3 per
            # h^2): the six decimals of the result files place it to about
            # 1e-3 h (the reference's own grid rounded to six decimals is
            # 7.6e-4 h off; the run's rows with +-5e-7 added, over 20 draws:
            # 5.4e-4 h standard deviation around an offset of 9.9e-4 h)
            if (code, name) == (32, "phase_peak"):
                tol = 2e-3
            assert abs((a - b + 12) % 24 - 12) < tol, (code, name, a, b)
        assert abs(r.amplitude - f.amplitude) < 1e-4 * max(1.0, f.amplitude), code


@pytest.mark.parametrize("name", ["ll96", "ll168"])
def test_the_wild_type_in_constant_light_is_never_damped(runs, name):
    # its amplitude relaxes toward the stable cycle's (largest other
    # multiplier 0.51): too few cycles or settling, never damped
    rs = readout(tavix.read_results(runs(name)))
    verdicts = {r.output: r.verdict for r in rs}
    assert "damped" not in verdicts.values(), verdicts
    for r in rs:
        if r.verdict == "settling":
            assert not r.settled and r.settle_change > 1e-3


def test_damped_and_flat_runs_are_flagged(runs):
    damped = readout(tavix.read_results(runs("damped")), [1, 4, 7])
    assert [r.verdict for r in damped] == ["damped"] * 3, [r.reason for r in damped]
    assert all(r.amplitude_change < -0.05 for r in damped)
    flat = readout(tavix.read_results(runs("flat")), [1, 4, 7])
    assert [r.verdict for r in flat] == ["arrhythmic"] * 3
    # held at a steady state, or still settling into it
    assert all("flat" in r.reason or "no oscillation" in r.reason for r in flat)


def test_run_cut_short_is_read_up_to_its_last_row(runs):
    res = tavix.read_results(runs("cut"))
    assert res.outcome == "cut_short"
    r = readout(res, 1)[0]
    assert "cut short" in r.note and "t = 200" in r.note
    # 200 h from the light/dark start: the period still changes by more than
    # 1e-3 h per cycle, which the verdict says instead of "rhythmic"
    assert r.verdict == "settling" and not r.settled, r.reason
    assert r.settle_change > 1e-3
    assert abs(r.period - FREE_RUNNING_PERIOD) < 0.05
    assert r.window[1] <= 200.0


def _tavix(*args, env_extra=None):
    env = dict(os.environ)
    # the package these tests import (the build's, with its compiled core)
    root = pathlib.Path(tavix.__file__).resolve().parents[1]
    env["PYTHONPATH"] = str(root) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "tavix", "readout", *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=120)


def _digest(d):
    out = {}
    for p in sorted(pathlib.Path(d).rglob("*")):
        key = str(p.relative_to(d))
        out[key] = hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else "dir"
    return out


def test_command_tsv_and_json_agree_and_leave_the_directory_alone(runs, tmp_path):
    d = runs("ld240")
    before = _digest(d)
    p = _tavix(d, "--output", "1,4", "--lab")
    assert p.returncode == 0, p.stderr
    lines = p.stdout.splitlines()
    assert any(l.startswith("# phase: zeitgeber time") for l in lines)
    assert any(l.startswith("# window: ") for l in lines)
    table = [l.split("\t") for l in lines if not l.startswith("#")]
    head, rows = table[0], table[1:]
    assert head[:3] == ["output", "verdict", "period"] and "lab_period" in head
    assert "settled" in head and "settle_change" in head
    assert [row[0] for row in rows] == ["1", "4"]
    assert all(len(row) == len(head) for row in rows)
    period = {row[0]: float(row[head.index("period")]) for row in rows}
    out = tmp_path / "r.json"
    p = _tavix(d, "--output", "1", "--output", "4", "--json", "-o", out)
    assert p.returncode == 0 and p.stdout == "", p.stderr
    objs = json.loads(out.read_text())
    assert [o["output"] for o in objs] == [1, 4]
    for o in objs:
        for key in ("output", "period", "phase", "amplitude", "verdict", "conventions"):
            assert key in o
        # the 12:12 run settles: its phase against the light stays put
        assert o["settled"] is True and o["settle_change"] <= 1e-3
        assert abs(o["period"] - period[str(o["output"])]) < 1e-6
        assert o["verdict"] == "rhythmic"
        a, b = o["last_cycle"]
        assert abs(b - a - 24.0) < 1e-3 and b <= 240.0
    assert _digest(d) == before


@pytest.mark.parametrize("args,code,words", [
    (["--output", "99"], 2, "not recorded"),
    (["--window", "50:10"], 2, "START must be before END"),
    (["--level", "peak"], 2, "--level 'peak': must be mean, median or a number"),
    (["--level", "inf"], 2, "--level 'inf': must be finite"),
    (["--reference", "noon"], 2, "--reference 'noon': must be a time in hours, 'dawn' or"),
    (["--reference", "nan"], 2, "--reference 'nan': must be finite"),
    (["-o", "{dir}/readout.tsv"], 2, "inside the run directory"),
    (["-o", "{dir}"], 2, "inside the run directory"),
])
def test_command_refuses_bad_requests(runs, args, code, words):
    d = runs("ld240")
    before = _digest(d)
    p = _tavix(d, *[a.format(dir=d) for a in args])
    assert p.returncode == code
    assert words in p.stderr
    assert p.stdout == ""
    assert _digest(d) == before


def test_command_on_directories_without_results(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    p = _tavix(empty)
    assert p.returncode == 1 and "no result rows" in p.stderr and str(empty) in p.stderr
    failed = tmp_path / "failed"
    failed.mkdir()
    (failed / "ReturnMsg.txt").write_text("Settings.txt: value for relt is not set.")
    p = _tavix(failed)
    assert p.returncode == 1 and "relt is not set" in p.stderr
    no_columns = tmp_path / "no_columns"
    no_columns.mkdir()
    (no_columns / "clock.ops").write_text("")
    (no_columns / "Time.txt").write_text("0.000000\n1.000000\n")
    (no_columns / "Data.txt").write_text("\n\n")
    p = _tavix(no_columns)
    assert p.returncode == 1 and "no output columns" in p.stderr
    p = _tavix(tmp_path / "missing")
    assert p.returncode == 2 and "no such directory" in p.stderr


def test_command_says_when_a_run_was_cut_short(runs):
    p = _tavix(runs("cut"), "--output", "1", "--json")
    assert p.returncode == 0, p.stderr
    assert "cut short" in p.stderr
    (o,) = json.loads(p.stdout)
    assert "cut short" in o["note"]


def test_every_shared_scenario_reads_out(tavix_binary, shared_dir, tmp_path):
    # whatever the program leaves (two light channels, a stiff start, a
    # limit-cycle search over one cycle), the command answers
    for name in ("ld_multi", "stiff_fast", "bvp_seed"):
        src = shared_dir / "scenarios" / name
        d = tmp_path / name
        tmax = copy_inputs(src, d)
        subprocess.run([str(tavix_binary), "clock", tmax], cwd=d, check=True, timeout=600)
        p = _tavix(d, "--json")
        assert p.returncode == 0, (name, p.stderr)
        objs = json.loads(p.stdout)
        assert len(objs) == len(tavix.read_results(d).outputs)
        assert {o["verdict"].split(" (")[0] for o in objs} <= set(VERDICTS)
        if tavix.read_results(d).message == "Limit cycle found successfully!":
            assert "one period of the limit cycle" in p.stderr


def test_command_help_shows_examples_and_defaults():
    p = _tavix("--help")
    assert p.returncode == 0
    assert "python3 -m tavix readout run/" in p.stdout
    assert "max(72 h, half the run)" in p.stdout


def test_a_directory_still_holding_its_settings_is_no_finished_run(runs, tmp_path, shared_dir):
    # a run killed before its outcome was final leaves Settings.txt beside
    # whatever result files were there before it: those are not its results
    d = tmp_path / "killed"
    d.mkdir()
    for f in runs("ld240").iterdir():
        (d / f.name).write_bytes(f.read_bytes())
    (d / "Settings.txt").write_bytes(
        (shared_dir / "scenarios" / "ld1212_10d" / "Settings.txt").read_bytes())
    res = tavix.read_results(d)
    assert res.outcome == "unfinished"
    assert res.time.size  # the rows are still read, for a look
    p = _tavix(d, "--json")
    assert p.returncode == 0, p.stderr
    assert "has not finished" in p.stderr
    assert all("has not finished" in o["note"] for o in json.loads(p.stdout))


def test_readout_settled_runs_on_until_the_period_has_settled(shared_dir):
    pytest.importorskip("tavix._core")
    inp = tavix.read_workdir(str(shared_dir / "scenarios" / "ll_free_10d"), "clock")
    plain = readout(tavix.simulate(inp, 240), [1, 7])
    assert {r.verdict for r in plain} == {"settling"}
    rs, res = tavix.readout_settled(inp, 240, [1, 7])
    assert res.time[-1] > 240
    for r in rs:
        assert r.verdict == "rhythmic" and r.settled, r.reason
        assert abs(r.period - FREE_RUNNING_PERIOD) < 2e-4
    # a light schedule that switches is not lengthened past its last row
    ld = tavix.read_workdir(str(shared_dir / "scenarios" / "ld1212_10d"), "clock")
    rs, res = tavix.readout_settled(ld, 240, [1], settle_tol=1e-12)
    assert res.time[-1] == 240 and "light schedule ends" in rs[0].note

