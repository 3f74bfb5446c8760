"""Sweep figures from a collected plan folder (summary.tsv + manifest.json),
on small hand-written plans."""

import json
import math
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from tavix import plot

from test_plot import SVG, by_id, path_points, svg_tree

READ = ["out1.period", "out1.phase", "out1.amplitude", "out1.verdict"]


def write_plan(folder, columns, rows, manifest):
    folder.mkdir(parents=True, exist_ok=True)
    lines = ["\t".join(columns)] + ["\t".join("nan" if isinstance(v, float) and math.isnan(v)
                                              else str(v) for v in r) for r in rows]
    (folder / "summary.tsv").write_text("\n".join(lines) + "\n")
    (folder / "manifest.json").write_text(json.dumps(manifest))
    return folder


def marker_points(group):
    """Positions of the markers in an SVG group (one <use> each), in drawing
    coordinates."""
    return np.array([(float(u.get("x")), float(u.get("y")))
                     for u in group.iter(f"{SVG}use")]).reshape(-1, 2)


def prc_shift(phase):
    return 2.0 * math.sin(2 * math.pi * (phase - 6) / 24)


@pytest.fixture
def prc_plan(tmp_path):
    cols = ["job", "pulse_phase", "pulse_length", "outcome", "message"] + READ + ["phase_shift"]
    # job 0: the unpulsed control, no pulse_phase and no shift of its own
    rows = [[0, "", "", "complete", "", 24.5, 3.0, 1.2, "rhythmic", ""]]
    for j, ph in enumerate(range(0, 24, 2)):
        for k, length in enumerate((1.0, 4.0)):
            job = 1 + 2 * j + k
            if ph == 10 and length == 4:
                rows.append([job, ph, length, "failed", "ode45 failed", "", "", "", "", ""])
                continue
            rows.append([job, float(ph), length, "complete", "", 24.5, 3.0, 1.2, "rhythmic",
                         round(prc_shift(ph) * (1 + (length == 4)), 6)])
    return write_plan(tmp_path / "prc", cols, rows,
                      {"protocol": "prc", "marker_output": 1, "x": "pulse_phase"})


def test_prc_one_curve_per_pulse_length_and_failed_jobs_marked(prc_plan, tmp_path):
    root, _ = svg_tree(plot.sweep_figure(prc_plan), tmp_path)
    one, four = (marker_points(by_id(root, f"prc-points-{g}")[0]) for g in (0, 1))
    assert len(one) == 12 and len(four) == 11  # the failed job leaves a gap
    # drawn in phase order, at the right heights: fit the axes from curve 1
    x = np.arange(0, 24, 2)
    y = np.array([prc_shift(p) for p in x])
    a, b = np.polyfit(x, one[:, 0], 1)
    c, d = np.polyfit(y, one[:, 1], 1)
    assert np.allclose(a * x + b, one[:, 0], atol=0.02) and np.allclose(c * y + d, one[:, 1],
                                                                           atol=0.02)
    x4 = x[x != 10]
    assert np.allclose((four[:, 0] - b) / a, x4, atol=0.01)
    assert np.allclose((four[:, 1] - d) / c, [2 * prc_shift(p) for p in x4], atol=0.01)
    # the curve closes: its line ends at CT 24 with the CT 0 shift
    line = path_points(by_id(root, "prc-0")[0])
    assert len(line) == 13
    assert (line[-1, 0] - b) / a == pytest.approx(24, abs=0.01)
    assert (line[-1, 1] - d) / c == pytest.approx(prc_shift(0), abs=0.01)
    assert by_id(root, "prc-ct24-0")
    text = ET.tostring(root, encoding="unicode")
    assert "no shift read (1 job)" in text  # the failed job; the control is no point at all
    assert "pulse length 1 h" in text and "pulse length 4 h" in text
    assert "phase shift (h, advance +)" in text and "24 = 0" in text


@pytest.fixture
def entrainment_plan(tmp_path):
    cols = ["job", "T", "light", "outcome", "message"] + READ + ["locked", "phase_of_entrainment"]
    rows, job = [], 0
    for T in (20, 22, 24, 26, 28):
        for light in (0.1, 0.3, 1.0):
            # a wider range of entrainment at stronger light
            lock = abs(T - 24) <= 2 + 4 * light
            out = "failed" if (T, light) == (28, 1.0) else "complete"
            rows.append([job, T, light, out, "", 24.5, 3, 1, "rhythmic", int(lock) if out ==
                         "complete" else "", (T - 20) * 1.5 if lock and out == "complete" else
                         "nan"])
            job += 1
    return write_plan(tmp_path / "ent", cols, rows,
                      {"protocol": "entrainment", "marker_output": 1, "x": "T"})


def test_entrainment_map_marks_unlocked_and_failed_cells(entrainment_plan, tmp_path):
    s = plot.read_summary(entrainment_plan)
    root, _ = svg_tree(plot.sweep_figure(s), tmp_path)
    locked = s.num("locked")
    outcome = s.text("outcome")
    unlocked = sum(1 for l, o in zip(locked, outcome) if o == "complete" and l == 0)
    assert unlocked == 4
    assert len(by_id(root, "unlocked-")) == unlocked
    assert len(by_id(root, "failed-")) == 1
    fig = plot.entrainment_map(s)
    mesh = [c for c in fig.axes[0].collections if c.get_gid() == "entrainment-cells"][0]
    cells = np.ma.getdata(mesh.get_array()).reshape(3, 5)
    mask = np.ma.getmaskarray(mesh.get_array()).reshape(3, 5)
    # row = light (0.1, 0.3, 1), column = T (20 .. 28); coloured cells hold the
    # phase as a fraction of the cycle
    assert cells[2, 0] == pytest.approx(0.0) and cells[1, 3] == pytest.approx(9.0 / 26)
    assert mask.sum() == unlocked + 1
    text = ET.tostring(root, encoding="unicode")
    assert "phase of entrainment" in text and "h after lights-on" in text


@pytest.fixture
def param_plan(tmp_path):
    cols = ["job", "factor.5", "variant", "outcome", "message"] + READ
    rows, job = [], 0
    for variant, shift in (("wild type", 0.0), ("mutant", 1.5)):
        for f in (0.5, 0.75, 1.0, 1.25, 1.5, 2.0):
            verdict = "damped" if f == 2.0 else "rhythmic"
            rows.append([job, f, variant, "complete", "", 22 + 2 * f + shift, 3 + f, 1 / f,
                         verdict])
            job += 1
    rows.append([job, 3.0, "mutant", "failed", "ReturnMsg", "", "", "", ""])
    return write_plan(tmp_path / "par", cols, rows,
                      {"protocol": "parameter", "marker_output": 1, "x": "factor.5"})


def test_param_curves_per_variant_with_weak_readouts_hollow(param_plan, tmp_path):
    root, _ = svg_tree(plot.sweep_figure(param_plan), tmp_path)
    for what in ("period", "phase", "amplitude"):
        for g in (0, 1):
            # the five rhythmic jobs joined; the damped one (factor 2) a hollow point apart
            assert len(path_points(by_id(root, f"param-out1.{what}-{g}")[0])) == 5
            assert len(by_id(root, f"param-hollow-out1.{what}-{g}")
                       + by_id(root, f"param-beyond-out1.{what}-{g}")) == 1
    wt = path_points(by_id(root, "param-out1.period-0")[0])
    mut = path_points(by_id(root, "param-out1.period-1")[0])
    assert np.allclose(wt[:, 0], mut[:, 0])  # same x values
    assert np.all(mut[:, 1] < wt[:, 1])      # longer periods drawn higher
    text = ET.tostring(root, encoding="unicode")
    assert "not rhythmic or not settled" in text and "failed (1 job)" in text
    assert "wild type" in text and "mutant" in text
    assert "factor on P5" in text and "y1 period (h)" in text


def test_categorical_x_for_a_mutant_panel(tmp_path):
    cols = ["job", "variant", "outcome", "message"] + READ
    rows = [[0, "wt", "complete", "", 24.5, 3, 1, "rhythmic"],
            [1, "cry-", "complete", "", 22.0, 5, 0.5, "rhythmic"],
            [2, "per-", "complete", "", 27.0, 1, 0.8, "arrhythmic"]]
    plan = write_plan(tmp_path / "mut", cols, rows, {"protocol": "mutant", "marker_output": 1,
                                                     "x": "variant"})
    fig = plot.sweep_figure(plan)
    labels = [t.get_text() for t in fig.axes[-1].get_xticklabels()]
    assert labels == ["wt", "cry-", "per-"]


def test_cli_picks_the_figure_from_the_protocol_and_checks_kinds(prc_plan, entrainment_plan,
                                                                 tmp_path):
    def cli(*a):
        return subprocess.run([sys.executable, "-m", "tavix", "plot", *map(str, a)],
                              capture_output=True, text=True, timeout=300)

    r = cli(prc_plan, "-o", tmp_path / "p.svg")
    assert r.returncode == 0, r.stderr
    assert by_id(ET.parse(tmp_path / "p.svg").getroot(), "prc-0")
    r = cli(entrainment_plan, "--kind", "param", "--x", "T", "-o", tmp_path / "e.svg")
    assert r.returncode == 0, r.stderr
    assert by_id(ET.parse(tmp_path / "e.svg").getroot(), "param-out1.period-")
    r = cli(prc_plan, "--kind", "entrainment", "-o", tmp_path / "x.png")
    assert r.returncode == 2 and "needs the column 'T'" in r.stderr
    r = cli(prc_plan, "--kind", "actogram", "-o", tmp_path / "x.png")
    assert r.returncode == 2 and "is a sweep plan" in r.stderr
    (prc_plan / "summary.tsv").write_text("")
    r = cli(prc_plan, "-o", tmp_path / "x.png")
    assert r.returncode == 2 and "summary.tsv: empty" in r.stderr
    (prc_plan / "summary.tsv").unlink()
    r = cli(prc_plan, "-o", tmp_path / "x.png")
    assert r.returncode == 2 and "collect the sweep first" in r.stderr
