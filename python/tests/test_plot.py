"""Figures of finished runs, checked by what they show: the SVG's shaded
rectangles against the light schedule the run was given, the drawn line's
vertices against the recorded rows, the actogram's rows against the run's
length and light cycle."""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import tavix
from tavix import outputs, plot

from conftest import EXAMPLE

SVG = "{http://www.w3.org/2000/svg}"
PY = sys.executable


def cli(*args, cwd=None):
    env = dict(os.environ)
    return subprocess.run([PY, "-m", "tavix", "plot", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def ld_run(tmp_path_factory, tavix_binary):
    """The bundled example: 12:12 light/dark for 240 h."""
    d = tmp_path_factory.mktemp("ld")
    from conftest import copy_inputs
    tmax = copy_inputs(EXAMPLE, d)
    subprocess.run([str(tavix_binary), "clock", tmax], cwd=d, check=True, timeout=300)
    return d


@pytest.fixture(scope="module")
def perturbed_run(tmp_path_factory, tavix_binary):
    """The example with a parameter window (P58 x0.3 on [96, 144)), a change
    without end (P5 x1.3 from 0 h: off < on) and a state change (y4 + 2 at
    60 h)."""
    d = tmp_path_factory.mktemp("pert")
    from conftest import copy_inputs
    copy_inputs(EXAMPLE, d)
    (d / "clock.pmpt").write_text("58 96 144 0.3 f\n5 0 -1 1.3 f\n")
    (d / "clock.stpt").write_text("4 60 2 +\n")
    subprocess.run([str(tavix_binary), "clock", "240"], cwd=d, check=True, timeout=300)
    return d


def input_dark_intervals(ld_file, t_end):
    """Dark intervals of a light schedule as given to the program (time, light
    rows; a value holds until the next row's time)."""
    rows = np.loadtxt(ld_file, ndmin=2)
    out = []
    for i, (t, v) in enumerate(rows[:, :2]):
        end = rows[i + 1, 0] if i + 1 < len(rows) else t_end
        if v <= 0 and end > t:
            if out and abs(out[-1][1] - t) < 1e-12:
                out[-1] = (out[-1][0], end)
            else:
                out.append((t, end))
    return out


def drawn_text_boxes(fig):
    """(text, box in pixels) of every text the drawn figure shows: titles,
    axis and tick labels (of the ticks inside the view), legends, notes."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.text import Text

    FigureCanvasAgg(fig)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    every_tick, drawn = set(), set()
    axes = list(fig.axes)
    for ax in list(axes):
        axes += [c for c in getattr(ax, "child_axes", []) if c not in axes]
    for ax in axes:
        for axis in (ax.xaxis, ax.yaxis):
            for t in axis.get_major_ticks() + axis.get_minor_ticks():
                every_tick.update((id(t.label1), id(t.label2)))
            for t in axis._update_ticks():
                drawn.update(id(lab) for lab in (t.label1, t.label2) if lab.get_visible())
    out = []
    for t in fig.findobj(Text):
        if not t.get_visible() or not t.get_text().strip():
            continue
        if id(t) in every_tick and id(t) not in drawn:
            continue
        out.append((t.get_text(), t.get_window_extent(renderer)))
    return out, renderer


def text_problems(fig, marks=()):
    """What a reader would see as a fault: two texts on top of each other, a
    text cut by the figure's edge, a text over a mark (display points)."""
    boxes, _ = drawn_text_boxes(fig)
    fb = fig.bbox
    problems = []
    for i, (a, ba) in enumerate(boxes):
        if ba.x0 < fb.x0 - 0.5 or ba.y0 < fb.y0 - 0.5 or ba.x1 > fb.x1 + 0.5 or \
                ba.y1 > fb.y1 + 0.5:
            problems.append(f"{a!r} cut by the figure's edge")
        for b, bb in boxes[i + 1:]:
            w = min(ba.x1, bb.x1) - max(ba.x0, bb.x0)
            h = min(ba.y1, bb.y1) - max(ba.y0, bb.y0)
            if w > 1 and h > 1:
                problems.append(f"{a!r} overlaps {b!r}")
        for x, y in marks:
            if ba.x0 + 1 < x < ba.x1 - 1 and ba.y0 + 1 < y < ba.y1 - 1:
                problems.append(f"{a!r} covers a mark at ({x:.0f}, {y:.0f})")
    return problems


def svg_tree(fig, tmp_path, name="fig.svg"):
    p = tmp_path / name
    plot.save(fig, p)
    return ET.parse(p).getroot(), p


def by_id(root, prefix):
    return [g for g in root.iter(f"{SVG}g") if g.get("id", "").startswith(prefix)]


def path_points(group):
    """Vertices of the (single) path in an SVG group, in drawing coordinates."""
    d = group.find(f".//{SVG}path").get("d")
    nums = [float(v) for v in re.findall(r"-?\d+(?:\.\d+)?(?:e-?\d+)?", d)]
    return np.array(nums).reshape(-1, 2)


def rect_x_extent(group):
    pts = path_points(group)
    return pts[:, 0].min(), pts[:, 0].max()


@pytest.mark.parametrize("t_range", [None, (30.0, 150.0), (6.0, 54.0), (13.0, 23.0)])
def test_time_course_shades_each_dark_interval_at_its_switch_times(ld_run, tmp_path, t_range):
    res = tavix.read_results(ld_run)
    lo, hi = t_range or (res.time[0], res.time[-1])
    expected = [(max(a, lo), min(b, hi)) for a, b in input_dark_intervals(EXAMPLE / "LD.txt", 240)
                if min(b, hi) > max(a, lo)]
    root, _ = svg_tree(plot.time_course(res, outputs=[1, 4], t_range=t_range), tmp_path)
    for panel in (0, 1):
        rects = by_id(root, f"dark-p{panel}-")
        assert len(rects) == len(expected)
        # one vertex per recorded row in range, in time order
        trace = by_id(root, f"trace-p{panel}-{[1, 4][panel]}")[0]
        pts = path_points(trace)
        keep = (res.time >= lo) & (res.time <= hi)
        assert len(pts) == keep.sum()
        # the drawing's x scale, from the vertices and their recorded times
        a, b = np.polyfit(res.time[keep], pts[:, 0], 1)
        assert np.allclose(a * res.time[keep] + b, pts[:, 0], atol=0.02)
        col = res.column([1, 4][panel])[keep]
        c, d = np.polyfit(col, pts[:, 1], 1)
        assert c < 0  # SVG y grows downward: larger values are drawn higher
        assert np.allclose(c * col + d, pts[:, 1], atol=0.02)
        for g, (t0, t1) in zip(sorted(rects, key=lambda g: rect_x_extent(g)[0]), expected):
            x0, x1 = rect_x_extent(g)
            assert (x0 - b) / a == pytest.approx(t0, abs=0.01)
            assert (x1 - b) / a == pytest.approx(t1, abs=0.01)


def test_constant_light_has_no_dark_shading(tmp_path):
    res = synthetic(np.linspace(0, 96, 400), light=np.ones(400))
    root, _ = svg_tree(plot.time_course(res), tmp_path)
    assert by_id(root, "dark-") == []
    assert len(path_points(by_id(root, "trace-p0-1")[0])) == 400


def test_multi_channel_light_bar_and_dim_levels(shared_dir, run_program, tmp_path):
    """Two channels with dim (0.25, 0.1) and bright (1.5) levels and a
    temperature schedule: one bar row per channel, one segment per level
    change; only level 0 is dark."""
    d = run_program(shared_dir / "scenarios" / "ld_multi", tmp_path / "multi")
    res = tavix.read_results(d)
    root, _ = svg_tree(plot.time_course(res, outputs=[1]), tmp_path)
    ch1 = by_id(root, "light-c1-")
    ch2 = by_id(root, "light-c2-")
    # input schedule: channel 1 changes 9 times inside (0, 120), channel 2 8 times
    # (the equal-time pair at 60 h changes channel 1 only); the change at
    # 120 h, the last row, which holds the light from that switch on, lasts
    # no time and draws no segment
    sched = np.loadtxt(shared_dir / "scenarios" / "ld_multi" / "LD.txt", ndmin=2)
    for ch, got in ((1, ch1), (2, ch2)):
        v = sched[:, ch]
        runs = 1 + int(np.sum((v[1:] != v[:-1]) & (sched[1:, 0] < 120)))
        assert len(got) == runs
    assert len(by_id(root, "dark-p0-")) == len(input_dark_intervals(
        shared_dir / "scenarios" / "ld_multi" / "LD.txt", 120))
    # the temperature schedule (20 and 25 in turn every 12 h) gets a row of its own
    assert len(by_id(root, "temperature-")) == 10
    # dim first-channel levels 0.25 on [24, 36) and 0.1 on [84, 96): lightly shaded
    trace = path_points(by_id(root, "trace-p0-1")[0])
    a, b = np.polyfit(res.time, trace[:, 0], 1)
    dims = sorted(tuple((x - b) / a for x in rect_x_extent(g)) for g in by_id(root, "dim-p0-"))
    assert dims == [pytest.approx((24, 36), abs=0.01), pytest.approx((84, 96), abs=0.01)]


def test_parameter_window_and_state_change_are_marked(perturbed_run, tmp_path):
    res = tavix.read_results(perturbed_run)
    root, _ = svg_tree(plot.time_course(res, outputs=[13]), tmp_path)
    assert len(by_id(root, "param-window-")) == 2
    assert len(by_id(root, "state-change-")) == 1
    text = ET.tostring(root, encoding="unicode")
    assert "P58 \u00d70.3" in text and "P5 \u00d71.3" in text and "y4 +2" in text
    # the windows' bars span 96 h to 144 h, and 0 h to the end, on the trace's scale
    trace = path_points(by_id(root, "trace-p0-13")[0])
    a, b = np.polyfit(res.time, trace[:, 0], 1)
    spans = [tuple((x - b) / a for x in rect_x_extent(by_id(root, f"param-window-{k}")[0]))
             for k in (0, 1)]
    assert spans == [pytest.approx((96, 144), abs=0.01), pytest.approx((0, 240), abs=0.01)]
    # the state change's mark at 60 h
    mark = by_id(root, "state-change-0")[0].find(f".//{SVG}use")
    assert (float(mark.get("x")) - b) / a == pytest.approx(60, abs=0.01)


def test_wild_type_and_mutant_overlaid(ld_run, perturbed_run, tmp_path):
    runs = [tavix.read_results(ld_run), tavix.read_results(perturbed_run)]
    fig = plot.time_course(runs, outputs=[1, 13], labels=["wild type", "mutant"])
    root, _ = svg_tree(fig, tmp_path)
    for p, code in enumerate((1, 13)):
        assert len(path_points(by_id(root, f"trace-p{p}-{code}")[0])) == runs[0].rows
        assert len(path_points(by_id(root, f"trace-p{p}-{code}-1")[0])) == runs[1].rows
    text = ET.tostring(root, encoding="unicode")
    assert "wild type" in text and "mutant" in text


def test_overlay_puts_outputs_in_one_panel_with_a_legend(ld_run, tmp_path):
    res = tavix.read_results(ld_run)
    root, _ = svg_tree(plot.time_course(res, outputs=["y1", "y4"], overlay=True), tmp_path)
    assert by_id(root, "trace-p0-1") and by_id(root, "trace-p0-4")
    assert not by_id(root, "trace-p1-")
    assert "legend" in ET.tostring(root, encoding="unicode")


def synthetic(t, light, data=None, outputs_=(1,)):
    class Res:
        pass

    r = Res()
    r.time = np.asarray(t, dtype=float)
    r.data = (np.sin(2 * np.pi * r.time / 24.0)[:, None] if data is None else data)
    r.outputs = list(outputs_)
    r.light = None if light is None else np.asarray(light, dtype=float)[:, None]
    r.temperature = r.parameters = None
    r.param_numbers = []
    return r


def tcycle_light(t, T, light_h):
    return ((t % T) < light_h).astype(float)


@pytest.mark.parametrize("t_end, T, period, rows", [
    (240.0, 24.0, None, 10),     # 10 days of 12:12
    (240.0, 20.0, None, 12),     # T-cycle of 20 h found from the light
    (250.0, 24.0, None, 11),     # a started eleventh day
    (240.0, 24.0, 24.5, 10),     # given row advance: 240 / 24.5 = 9.8 -> 10 rows
    (240.0, None, None, 10),     # constant light: 24 h rows
])
def test_actogram_rows(tmp_path, t_end, T, period, rows):
    t = np.linspace(0.0, t_end, int(t_end * 20) + 1)
    light = np.ones_like(t) if T is None else tcycle_light(t, T, T / 2)
    res = synthetic(t, light)
    root, _ = svg_tree(plot.actogram(res, 1, period=period), tmp_path)
    got = by_id(root, "actogram-row-")
    assert len(got) == rows
    assert sorted(int(g.get("id").rsplit("-", 1)[1]) for g in got) == list(range(rows))


def test_actogram_of_the_example_is_double_plotted(ld_run, tmp_path):
    res = tavix.read_results(ld_run)
    fig = plot.actogram(res, "y1")
    assert len(fig.axes) == 10
    # every day but the last is drawn twice: at the right of its row and the left of the next
    for i in range(9):
        right = fig.axes[i].collections[-1].get_paths()[0].vertices
        left = fig.axes[i + 1].collections[-1].get_paths()[0].vertices
        assert right[:, 0].max() == pytest.approx(48, abs=0.01)
        assert left[:, 0].min() == pytest.approx(0, abs=0.01)
    # the dark half of each 24 h (12-24 h and 36-48 h of a row) is shaded
    spans = sorted(p.get_xy()[:, 0].min() for p in fig.axes[0].patches)
    assert spans == pytest.approx([12, 36], abs=0.01)


def test_phase_portrait_draws_the_last_cycle(ld_run, tmp_path):
    res = tavix.read_results(ld_run)
    root, _ = svg_tree(plot.phase_portrait(res, "y1", "y4"), tmp_path)
    whole = path_points(by_id(root, "trace-p0-portrait")[0])
    cycle = path_points(by_id(root, "limit-cycle")[0])
    assert len(whole) == res.rows
    assert len(cycle) == int(np.sum(res.time >= res.time[-1] - 24.0))
    # an entrained orbit closes on itself after one light cycle
    assert np.allclose(cycle[0], cycle[-1], atol=1.5)


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".pdf", b"%PDF"),
                                           (".svg", b"<?xml")])
def test_cli_writes_each_format_and_never_into_the_run_folder(ld_run, tmp_path, suffix, magic):
    before = sorted((p.name, p.stat().st_mtime_ns) for p in ld_run.iterdir())
    out = tmp_path / f"fig{suffix}"
    r = cli(ld_run, "--outputs", "y1,13", "--from", "24", "-o", out)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes()[:len(magic)] == magic
    assert sorted((p.name, p.stat().st_mtime_ns) for p in ld_run.iterdir()) == before


def test_cli_default_file_goes_to_the_current_folder(ld_run, tmp_path):
    r = cli(ld_run, "--kind", "actogram", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / f"{ld_run.name}_actogram.png").is_file()
    # started inside the run's folder, the default would land there: refused
    before = sorted(p.name for p in ld_run.iterdir())
    r = cli(".", cwd=ld_run)
    assert r.returncode == 2 and "-o" in r.stderr
    assert sorted(p.name for p in ld_run.iterdir()) == before


@pytest.mark.parametrize("args, words", [
    (["--outputs", "y99"], "unknown output 'y99'"),
    (["--outputs", "30"], "output 30 (y8 removal) was not recorded"),
    (["--kind", "portrait", "--outputs", "1"], "two outputs"),
    (["--kind", "prc"], "no summary.tsv"),
    (["-o", "fig.jpg"], "must end in .png, .svg or .pdf"),
])
def test_cli_errors_name_what_is_wrong(ld_run, tmp_path, args, words):
    r = cli(ld_run, *args, cwd=tmp_path)
    assert r.returncode == 2
    assert words in r.stderr
    assert "Traceback" not in r.stderr


def test_cli_missing_folder_and_failed_run(tmp_path):
    r = cli(tmp_path / "nowhere", "-o", tmp_path / "x.png")
    assert r.returncode == 2 and "no such directory" in r.stderr
    failed = tmp_path / "failed"
    failed.mkdir()
    (failed / "ReturnMsg.txt").write_text("Params.txt: file not found.")
    r = cli(failed, "-o", tmp_path / "x.png")
    assert r.returncode == 2 and "no rows: Params.txt: file not found." in r.stderr


def test_output_names_follow_the_catalogue():
    states = [outputs.lookup(f"y{k}") for k in range(1, 18)]
    assert states == list(range(1, 14)) + [40, 44, 48, 52]
    assert all(outputs.info(c).unit == "a.u." for c in states)
    rates = [c for c in range(1, 57) if c not in states]
    assert all(outputs.info(c).unit == "a.u./h" for c in rates)
    assert outputs.lookup("removal_y5") == 24 and outputs.lookup("Exchange-Y2-Y3") == 17
    assert len({outputs.info(c).key for c in range(1, 57)}) == 56
    assert "not a model quantity" in outputs.info(57).name


def test_readout_marks_when_the_readout_part_is_there(ld_run, tmp_path, monkeypatch):
    """Each panel shows its output's readout (period, peak phase, amplitude,
    verdict, the peaks and the window read), here from a stand-in."""
    import types

    seen = {}

    def readout(result, outputs=None, **options):
        seen["outputs"] = outputs
        return [types.SimpleNamespace(output=c, period=24.0, phase=2.3 + c, amplitude=1.2,
                                      verdict="rhythmic", phase_unit="ZT",
                                      peaks=np.array([146.3, 170.3, 194.3, 218.3]),
                                      window=(140.3, 236.3)) for c in outputs]

    fake = types.ModuleType("tavix.readouts")
    fake.readout = readout
    monkeypatch.setitem(sys.modules, "tavix.readouts", fake)
    res = tavix.read_results(ld_run)
    root, _ = svg_tree(plot.time_course(res, outputs=[1, 4]), tmp_path)
    assert seen["outputs"] == [1, 4]
    text = ET.tostring(root, encoding="unicode")
    assert "period 24.00 h \u00b7 peak ZT 3.3 h \u00b7 amplitude 1.2 a.u. \u00b7 rhythmic" in text
    assert "peak ZT 6.3 h" in text
    trace = path_points(by_id(root, "trace-p1-4")[0])
    a, b = np.polyfit(res.time, trace[:, 0], 1)
    # four peak marks (markers are <use> elements at the peak times)
    uses = by_id(root, "readout-peaks-p1")[0].findall(f".//{SVG}use")
    xs = sorted(float(u.get("x")) for u in uses)
    assert np.allclose([(x - b) / a for x in xs], [146.3, 170.3, 194.3, 218.3], atol=0.01)
    w0, w1 = rect_x_extent(by_id(root, "readout-window-p0")[0])
    assert ((w0 - b) / a, (w1 - b) / a) == pytest.approx((140.3, 236.3), abs=0.01)


def test_no_readout_marks_when_the_readout_fails(ld_run, tmp_path, monkeypatch):
    import types

    def readout(result, outputs=None, **options):
        raise ValueError("no cycles")

    fake = types.ModuleType("tavix.readouts")
    fake.readout = readout
    monkeypatch.setitem(sys.modules, "tavix.readouts", fake)
    root, _ = svg_tree(plot.time_course(tavix.read_results(ld_run), outputs=[1]), tmp_path)
    assert by_id(root, "trace-p0-1") and not by_id(root, "readout-")


def in_process_like(res):
    """An in-process result as the compiled module gives it: the same
    attributes, no folder; its changes come with the run's inputs."""
    import collections
    import types

    Change = collections.namedtuple("ParamChange", "param on off size type")
    result = types.SimpleNamespace(time=res.time, data=res.data, outputs=list(res.outputs),
                                   light=res.light, temperature=None, parameters=res.parameters,
                                   param_numbers=[58], outcome="complete", message="",
                                   stats={"steps": 2381, "failed_steps": 12})
    inputs = types.SimpleNamespace(param_changes=[Change(58, 96.0, 144.0, 0.3, "f")],
                                   state_changes=[], solver="ode45", relt=1e-6, abst=1e-8,
                                   max_step=1.0, refine=1, nmax=None)
    return result, inputs


def test_in_process_result_with_its_inputs(perturbed_run, tmp_path):
    result, inputs = in_process_like(tavix.read_results(perturbed_run))
    root, _ = svg_tree(plot.time_course(result, outputs=[13], inputs=inputs), tmp_path)
    assert len(by_id(root, "param-window-")) == 1 and not by_id(root, "state-change-")  # P58
    assert len(by_id(root, "dark-p0-")) == 10
    # without the inputs an in-process result has no changes to show
    root, _ = svg_tree(plot.time_course(result, outputs=[13]), tmp_path, "bare.svg")
    assert not by_id(root, "param-window-")


def test_limit_cycle_search_shows_no_light(shared_dir, run_program, tmp_path):
    """A limit-cycle search records no light (its LD.txt holds the zero rows
    the tables start with): no bar levels and no dark shading are made up."""
    d = run_program(shared_dir / "scenarios" / "bvp_seed", tmp_path / "bvp")
    res = tavix.read_results(d)
    assert res.message == "Limit cycle found successfully!"
    root, _ = svg_tree(plot.time_course(res, outputs=[1]), tmp_path)
    assert not by_id(root, "dark-") and not by_id(root, "light-c1-")
    assert "no light recorded" in ET.tostring(root, encoding="unicode")
    assert len(path_points(by_id(root, "trace-p0-1")[0])) == res.rows


def test_perturbation_files_are_read_as_the_program_reads_them(tmp_path):
    import types

    # one record a line, as the program reads them (the core's own reader)
    (tmp_path / "clock.pmpt").write_text("58 96 144 0.3 f\n5\t0 -1 1.3 a\n")
    (tmp_path / "clock.stpt").write_text("4 60 2 +\n")
    res = types.SimpleNamespace(path=tmp_path, modelname="clock")
    got = plot.param_changes(res)
    assert [(int(r["param"]), r["on"], r["off"], r["size"], r["type"]) for r in got] == \
        [(58, 96.0, 144.0, 0.3, "f"), (5, 0.0, -1.0, 1.3, "a")]
    assert plot.state_changes(res) == [{"state": 4, "time": 60.0, "size": 2.0, "type": "+"}]
    # a record run over two lines is a file the program refuses: no changes to draw
    (tmp_path / "clock.pmpt").write_text("58 96 144 0.3 f\n5\t0 -1\n1.3 a\n")
    assert plot.param_changes(res) == []


def test_readout_marks_of_the_example(ld_run, tmp_path):
    """With the package's readouts: 24 h period under 12:12, and each peak
    mark sits on a maximum of the drawn rows."""
    res = tavix.read_results(ld_run)
    root, _ = svg_tree(plot.time_course(res, outputs=[4]), tmp_path)
    assert "period 24.00 h" in ET.tostring(root, encoding="unicode")
    trace = path_points(by_id(root, "trace-p0-4")[0])
    a, b = np.polyfit(res.time, trace[:, 0], 1)
    marks = [(float(u.get("x")) - b) / a
             for u in by_id(root, "readout-peaks-p0")[0].findall(f".//{SVG}use")]
    assert len(marks) >= 3
    y = res.column(4)
    for tm in marks:
        near = np.abs(res.time - tm) < 2.0
        assert res.time[near][np.argmax(y[near])] == pytest.approx(tm, abs=0.5)
    # and without them
    root, _ = svg_tree(plot.time_course(res, outputs=[4], readouts=False), tmp_path, "no.svg")
    assert not by_id(root, "readout-")


@pytest.mark.parametrize("t_from, t_to, ok", [
    (300, 400, False),   # after the run's end (240 h)
    (-50, -10, False),   # before its start
    (200, 400, True),    # partly inside: drawn
])
def test_a_time_range_outside_the_run_is_refused(ld_run, tmp_path, t_from, t_to, ok):
    out = tmp_path / "range.png"
    r = cli(ld_run, "--outputs", "1", "--from", t_from, "--to", t_to, "-o", out)
    if ok:
        assert r.returncode == 0, r.stderr
        assert out.is_file()
    else:
        assert r.returncode == 2
        assert f"time range {t_from:g} .. {t_to:g} h holds no recorded row" in r.stderr
        assert "recorded 0 .. 240 h" in r.stderr
        assert not out.exists()


def test_default_time_course_draws_the_rhythmic_outputs_on_one_page(ld_run, tmp_path):
    """Without --outputs: the rhythmic outputs (by their readouts) in a grid
    of page size, the flat ones named and not drawn, the others listed."""
    res = tavix.read_results(ld_run)
    ros = {r.output: r for r in tavix.readout(res)}
    rhythmic = [c for c in res.outputs if ros[c].verdict == "rhythmic"]
    flat = [c for c in res.outputs if np.ptp(res.column(c)) == 0]
    assert len(res.outputs) == 22 and len(flat) == 4 and len(rhythmic) > 8
    fig = plot.time_course(res)
    w, h = fig.get_size_inches()
    assert w <= plot.PAGE[0] + 1e-9 and h <= plot.PAGE[1] + 1e-9
    root, _ = svg_tree(fig, tmp_path)
    drawn = sorted(int(g.get("id").split("-")[2]) for g in by_id(root, "trace-p"))
    assert drawn == sorted(rhythmic[:plot.PAGE_COLUMNS * plot.PAGE_ROWS])
    note = " ".join(" ".join(t.get_text().split()) for t in fig.texts)
    assert "flat, not drawn: " + ", ".join(f"{outputs.info(c).name} (= 0)" for c in flat) in note
    for c in rhythmic[plot.PAGE_COLUMNS * plot.PAGE_ROWS:]:
        assert outputs.info(c).name in note  # beyond the page: listed
    assert text_problems(fig) == []


def test_every_recorded_output_flat_is_refused(tmp_path):
    t = np.linspace(0, 96, 200)
    res = synthetic(t, np.ones_like(t), data=np.zeros((200, 2)), outputs_=(14, 15))
    with pytest.raises(plot.PlotError, match="every recorded output is flat"):
        plot.time_course(res)


def peak_marks_and_bars(fig):
    """Per panel: the display positions of its peak marks (their tips and
    tops) and the display heights of its window bars."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(fig)
    fig.canvas.draw()
    out = {}
    for ax in fig.axes:
        marks, bars = [], []
        for line in ax.lines:
            gid = line.get_gid() or ""
            if gid.startswith("readout-peaks-"):
                xy = line.get_transform().transform(line.get_xydata())
                half = line.get_markersize() * fig.dpi / 72 / 2
                marks += [(x, y, y + half) for x, y in xy]
            elif gid.startswith("readout-window-"):
                xy = line.get_transform().transform(line.get_xydata())
                bars.append((xy[0, 0], xy[1, 0], xy[0, 1]))
        if marks or bars:
            out[ax] = (marks, bars)
    return out


@pytest.mark.parametrize("case", ["one run", "two runs", "default grid"])
def test_labels_never_overlap_ticks_or_marks(ld_run, perturbed_run, case):
    """From the drawn figure: no two texts on top of each other, none cut by
    the figure's edge or over a peak mark, and every peak mark under the
    window bars of its panel."""
    runs = [tavix.read_results(ld_run), tavix.read_results(perturbed_run)]
    if case == "one run":
        fig = plot.time_course(runs[0], outputs=[1, 4, 13, 24])
    elif case == "two runs":
        fig = plot.time_course(runs, outputs=[1, 13, 24], labels=["wild type", "mutant"])
    else:
        fig = plot.time_course(runs[0])
    panels = peak_marks_and_bars(fig)
    assert len(panels) >= 3
    marks = [(x, y) for m, _ in panels.values() for x, y, _ in m]
    assert text_problems(fig, marks) == []
    # between a mark's top and a bar's lower edge (half its 2 pt width) at
    # least 2 pt of free space
    clear = 3.0 * fig.dpi / 72
    for m, bars in panels.values():
        assert bars
        for x, _, top in m:
            for x0, x1, yb in bars:
                assert top < yb - clear, "a peak mark runs into a window bar"


def test_overlay_shows_each_runs_readout_and_peaks(ld_run, perturbed_run, tmp_path):
    runs = [tavix.read_results(ld_run), tavix.read_results(perturbed_run)]
    fig = plot.time_course(runs, outputs=[1], labels=["wild type", "mutant"])
    root, _ = svg_tree(fig, tmp_path)
    trace = path_points(by_id(root, "trace-p0-1")[0])
    a, b = np.polyfit(runs[0].time, trace[:, 0], 1)
    for k, gid in ((0, "readout-peaks-p0"), (1, "readout-peaks-p0-1")):
        want = tavix.readout(runs[k], [1])[0].peaks
        got = sorted((float(u.get("x")) - b) / a
                     for u in by_id(root, gid)[0].findall(f".//{SVG}use"))
        assert np.allclose(got, want, atol=0.01)
        assert by_id(root, gid.replace("peaks", "window"))
    text = ET.tostring(root, encoding="unicode")
    assert "wild type: period" in text and "mutant: period" in text
    # each run's marks in its own colour
    colours = {ln.get_gid(): ln.get_color() for ln in fig.axes[1].lines
               if (ln.get_gid() or "").startswith("readout-peaks")}
    assert len(set(colours.values())) == 2


def test_panel_labels_name_the_output_and_its_unit(ld_run):
    fig = plot.time_course(tavix.read_results(ld_run), outputs=[24, 1])
    ylab = fig.axes[1].get_ylabel()
    assert "removal" in ylab and "[a.u./h]" in ylab
    titles = [ax.get_title(loc="left") for ax in fig.axes[1:]]
    assert titles == ["y5 removal (dark-enhanced) \u00b7 code 24", "y1 \u00b7 code 1"]
    assert all(") (" not in t for t in titles)
    res = tavix.read_results(ld_run)
    fig = plot.phase_portrait(res, 24, 1)
    assert fig.axes[0].get_xlabel() == "y5 removal (dark-enhanced) [a.u./h] \u00b7 code 24"
    assert ") (" not in plot.actogram(res, 24)._suptitle.get_text()


def test_phase_portrait_of_a_run_that_starts_on_its_cycle(tmp_path):
    """The trajectory lies under the cycle from the start: it is not named in
    the key, and the start is drawn above the cycle."""
    t = np.linspace(0, 24 * 6, 6 * 400 + 1)
    w = 2 * np.pi * t / 24
    res = synthetic(t, None, data=np.column_stack((1.5 + np.cos(w), 1.5 + np.sin(w))),
                    outputs_=(1, 2))
    fig = plot.phase_portrait(res, 1, 2)
    ax = fig.axes[0]
    labels = [tx.get_text() for tx in ax.get_legend().get_texts()]
    assert not any(lab.startswith("trajectory") for lab in labels)
    assert any("on the cycle" in lab for lab in labels)
    z = {ln.get_gid(): ln.get_zorder() for ln in ax.lines if ln.get_gid()}
    assert z["portrait-start"] > z["limit-cycle"]
    # a run that comes to its cycle from elsewhere keeps its trajectory in the key
    data = np.column_stack((1.5 + np.cos(w) * (1 - np.exp(-t / 20)),
                            1.5 + np.sin(w) * (1 - np.exp(-t / 20))))
    fig = plot.phase_portrait(synthetic(t, None, data=data, outputs_=(1, 2)), 1, 2)
    labels = [tx.get_text() for tx in fig.axes[0].get_legend().get_texts()]
    assert "trajectory" in labels
