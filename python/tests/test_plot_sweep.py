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

from test_plot import SVG, by_id, drawn_text_boxes, path_points, svg_tree, text_problems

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


def _mutant_panel(folder):
    """A finished mutant panel of three variants, the last arrhythmic."""
    cols = ["job", "variant", "outcome", "message"] + READ
    rows = [[0, "wt", "complete", "", 24.5, 3, 1, "rhythmic"],
            [1, "cry-", "complete", "", 22.0, 5, 0.5, "rhythmic"],
            [2, "per-", "complete", "", 27.0, 1, 0.8, "arrhythmic"]]
    return write_plan(folder, cols, rows, {"protocol": "mutant", "marker_output": 1,
                                           "x": "variant"})


def test_categorical_x_for_a_mutant_panel(tmp_path):
    fig = plot.sweep_figure(_mutant_panel(tmp_path / "mut"))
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


def entrainment_rows(cells):
    """Rows of an entrainment plan: (T, light, phase or None for unlocked)."""
    rows = []
    for job, (T, light, phase) in enumerate(cells):
        rows.append([job, T, light, "complete", "", T, "" if phase is None else phase, 1,
                     "rhythmic", 0 if phase is None else 1,
                     "nan" if phase is None else phase])
    return rows


def cell_colours(fig):
    mesh = [c for c in fig.axes[0].collections if c.get_gid() == "entrainment-cells"][0]
    return mesh.to_rgba(mesh.get_array())[:, :3]


def test_entrainment_map_neighbouring_phases_across_the_wrap_get_nearby_colours(tmp_path):
    """0.28 h after lights-on at T = 26.5 and 26.03 h (0.97 h before the next
    lights-on) at T = 27 lie 1.25 h apart on the circle: nearby colours; half
    a cycle apart: far apart."""
    cols = ["job", "T", "light", "outcome", "message"] + READ + ["locked",
                                                                 "phase_of_entrainment"]
    cells = [(26.0, 1.0, 12.0), (26.5, 1.0, 0.28), (27.0, 1.0, 26.03)]
    plan = write_plan(tmp_path / "wrap", cols, entrainment_rows(cells),
                      {"protocol": "entrainment", "marker_output": 1, "x": "T"})
    fig = plot.sweep_figure(plan)
    rgb = cell_colours(fig)
    near = np.linalg.norm(rgb[1] - rgb[2])
    far = np.linalg.norm(rgb[0] - rgb[1])
    assert near < 0.15 and far > 0.5
    # the numbers in the cells read as neighbours too: 0.3 and -1.0 h
    texts = sorted(t.get_text() for t in fig.axes[0].texts)
    assert "0.3" in texts and "-1.0" in texts
    assert text_problems(fig) == []


def line_segments(line):
    """Consecutive finite vertex pairs of a drawn line (a NaN breaks it)."""
    xy = np.asarray(line.get_xydata(), dtype=float)
    ok = np.isfinite(xy).all(axis=1)
    return [(xy[i], xy[i + 1]) for i in range(len(xy) - 1) if ok[i] and ok[i + 1]]


def test_wrapped_phase_curves_have_no_jump_segment(tmp_path):
    """A type-0 PRC whose shifts run through +-tau/2 and a photoperiod series
    whose phase runs through lights-on: every drawn segment is a short step
    on the circle, and the curves stay in their window."""
    tau = 24.5
    cols = ["job", "pulse_phase", "pulse_length", "outcome", "message"] + READ + ["phase_shift"]
    rows = [[0, "", "", "complete", "", tau, 3.0, 1.2, "rhythmic", ""]]
    for j, ct in enumerate(range(0, 24, 2)):
        # once round the circle (type 0), through +12.25 -> -12.25
        shift = math.remainder(11.0 + tau * j / 12, tau)
        rows.append([j + 1, ct, 2, "complete", "", tau, 3, 1, "rhythmic", round(shift, 4)])
    plan = write_plan(tmp_path / "prc0", cols, rows, {"protocol": "prc", "marker_output": 1})
    fig = plot.sweep_figure(plan)
    line = [ln for ln in fig.axes[0].lines if ln.get_gid() == "prc-0"][0]
    segs = line_segments(line)
    steps = [abs(b[1] - a[1]) for a, b in segs]
    assert segs and max(steps) <= tau / 12 + 1e-3, steps
    y = line.get_xydata()[:, 1]
    assert np.nanmin(y) >= -tau / 2 - 1e-9 and np.nanmax(y) <= tau / 2 + 1e-9
    assert np.isnan(y).any()  # broken where it wraps

    cols = ["job", "photoperiod", "outcome", "message"] + READ + ["locked",
                                                                  "phase_of_entrainment"]
    phases = [21.9, 22.8, 23.7, 0.46, 1.3]
    rows = [[j, pp, "complete", "", 24 + 1e-6 * j, ph, 1.0 + 0.1 * j, "rhythmic", 1, ph]
            for j, (pp, ph) in enumerate(zip([6, 9, 12, 15, 18], phases))]
    plan = write_plan(tmp_path / "pp", cols, rows, {"protocol": "photoperiod",
                                                    "marker_output": 1, "x": "photoperiod"})
    fig = plot.sweep_figure(plan)
    # the phase and the phase of entrainment are the same numbers: one panel
    labels = [ax.get_ylabel().replace("\n", " ") for ax in fig.axes]
    assert len(fig.axes) == 3 and any("phase of entrainment" in lab for lab in labels)
    assert not any("peak phase" in lab for lab in labels)
    ax = fig.axes[labels.index([lab for lab in labels if "entrainment" in lab][0])]
    line = [ln for ln in ax.lines if (ln.get_gid() or "").startswith("param-phase_of")][0]
    segs = line_segments(line)
    assert len(segs) == 4 and all(abs(b[1] - a[1]) < 1.0 for a, b in segs)
    # the period, flat to 1e-6 h: drawn flat, its value written, no offset notation
    period_ax = fig.axes[0]
    assert period_ax.get_ylim()[1] - period_ax.get_ylim()[0] > 0.1
    drawn, _ = drawn_text_boxes(fig)
    texts = [t for t, _ in drawn]
    assert any(t.startswith("flat: 24 \u00b1 2e-06") for t in texts)
    assert not any(t.startswith(("1e", "+2.4", "1e-6")) for t in texts)
    assert all(ax.yaxis.get_offset_text().get_text() == "" for ax in fig.axes)
    assert text_problems(fig) == []


def test_prc_with_an_arrhythmic_control_says_why_and_the_command_fails(tmp_path):
    """In darkness every job is arrhythmic: no point on the zero line, the
    reason in the figure, and a non-zero exit."""
    cols = ["job", "pulse_phase", "pulse_length", "outcome", "message"] + READ + ["phase_shift"]
    rows = [[0, "", "", "complete", "", "nan", "nan", "nan", "arrhythmic", ""]]
    rows += [[j + 1, float(j), 1.0, "complete", "", "nan", "nan", "nan", "arrhythmic", "nan"]
             for j in range(24)]
    plan = write_plan(tmp_path / "dd", cols, rows, {"protocol": "prc", "marker_output": 1})
    fig = plot.sweep_figure(plan)
    why = plot.nothing_drawn(fig)
    assert "control" in why and "arrhythmic" in why and "24 arrhythmic" in why
    drawn = [ln for ln in fig.axes[0].lines if len(ln.get_xdata()) and
             (ln.get_gid() or "").startswith("prc")]
    assert all(not np.isfinite(ln.get_ydata()).any() for ln in drawn)
    assert any("arrhythmic" in t.get_text() for t in fig.axes[0].texts)
    r = subprocess.run([sys.executable, "-m", "tavix", "plot", str(plan), "-o",
                        str(tmp_path / "dd.png")], capture_output=True, text=True, timeout=300)
    assert r.returncode == 1
    assert "no phase shift could be read" in r.stderr.lower()
    assert (tmp_path / "dd.png").is_file()  # the figure that says why


def param_rows(factors, period, verdict, settled=None):
    rows = []
    for j, f in enumerate(factors):
        row = [j, f, "complete", "", period(f), 3.0 + f, 1.0 / f, verdict(f)]
        if settled is not None:
            row.append(settled(f))
        rows.append(row)
    return rows


def test_param_axes_fit_the_data(tmp_path):
    """Log-spaced factors on a log axis; the damped runs' long periods
    neither joined nor setting the range; a run that had not settled hollow
    too; legend values rounded; the amplitude's unit on its axis."""
    factors = list(np.geomspace(0.5, 2.0, 9))
    cols = ["job", "factor.5", "outcome", "message"] + READ + ["out1.settled"]
    rows = param_rows(factors, lambda f: 24 + math.log(f) if 0.6 < f < 1.7 else 45.0,
                      lambda f: "rhythmic" if 0.6 < f < 1.7 else "damped",
                      lambda f: 0 if abs(f - 1.0) < 1e-9 else 1)
    plan = write_plan(tmp_path / "log", cols, rows, {"protocol": "parameter",
                                                     "marker_output": 1, "x": "factor.5"})
    fig = plot.sweep_figure(plan)
    period = fig.axes[0]
    assert fig.axes[-1].get_xscale() == "log"
    assert period.get_ylim()[1] < 30  # the 45 h "periods" do not set the range
    joined = [ln for ln in period.lines if ln.get_gid() == "param-out1.period-0"][0]
    y = joined.get_ydata()
    assert not np.any(np.isclose(y, 45.0))
    # the unsettled job (factor 1) breaks the line and is drawn hollow
    x = joined.get_xdata()
    assert np.isnan(y[np.isclose(x, 1.0)]).all()
    hollow = [ln for ln in period.lines if (ln.get_gid() or "").startswith(("param-hollow",
                                                                             "param-beyond"))]
    assert sum(len(ln.get_xdata()) for ln in hollow) == 1 + sum(
        1 for f in factors if not 0.6 < f < 1.7)
    assert all(ln.get_markerfacecolor() == "white" for ln in hollow)
    texts = [t for t, _ in drawn_text_boxes(fig)[0]]
    assert any("not rhythmic or not settled" in t for t in texts)
    assert any("beyond the axis" in t for t in texts)
    assert "0.707" in texts and not any("0.707107" in t for t in texts)
    assert any("amplitude, peak to trough (a.u.)" in t.replace("\n", " ") for t in texts)
    assert text_problems(fig) == []
    # evenly spaced factors stay on a linear axis
    rows = param_rows([0.8, 0.9, 1.0, 1.1, 1.2], lambda f: 24 + f, lambda f: "rhythmic")
    plan = write_plan(tmp_path / "lin", cols[:-1], rows, {"protocol": "parameter",
                                                          "marker_output": 1, "x": "factor.5"})
    assert plot.sweep_figure(plan).axes[-1].get_xscale() == "linear"


def test_legend_values_are_rounded(tmp_path):
    cols = ["job", "factor.5", "factor.7", "outcome", "message"] + READ
    rows, job = [], 0
    for g in (0.7071067811865476, 1.4142135623730951):
        for f in (0.5, 1.0, 2.0):
            rows.append([job, f, g, "complete", "", 24 + f, 3, 1, "rhythmic"])
            job += 1
    plan = write_plan(tmp_path / "two", cols, rows, {"protocol": "parameter",
                                                     "marker_output": 1, "x": "factor.5"})
    texts = [t.get_text() for t in plot.sweep_figure(plan).axes[0].get_legend().get_texts()]
    assert "factor on P7 0.707" in texts and "factor on P7 1.41" in texts


def test_mutant_panel_draws_points_not_lines(tmp_path):
    fig = plot.sweep_figure(_mutant_panel(tmp_path / "mut"))
    for ax in fig.axes:
        for ln in ax.lines:
            if len(ln.get_xdata()) > 1 and (ln.get_gid() or "").startswith("param"):
                assert ln.get_linestyle() == "None", ln.get_gid()
    assert text_problems(fig) == []


def test_a_plan_without_any_readout_is_refused(tmp_path):
    cols = ["job", "factor.5", "outcome", "message"] + READ
    rows = [[j, f, "failed", "ode45: step size too small", "", "", "", ""]
            for j, f in enumerate((0.5, 1.0, 2.0))]
    plan = write_plan(tmp_path / "failed", cols, rows, {"protocol": "parameter",
                                                        "marker_output": 1, "x": "factor.5"})
    r = subprocess.run([sys.executable, "-m", "tavix", "plot", str(plan), "-o",
                        str(tmp_path / "f.png")], capture_output=True, text=True, timeout=300)
    assert r.returncode == 2
    assert "no job has a readout to draw (3 failed)" in r.stderr
    assert "ode45: step size too small" in r.stderr
    assert not (tmp_path / "f.png").exists()
