"""The HTML report, opened as a person would: in Debian's chromium (headless,
started here through playwright-core), with the network cut off."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
import matplotlib.image as mpimg

import tavix
from tavix import report

from conftest import EXAMPLE, ROOT, copy_inputs

DRIVER = pathlib.Path(__file__).parent / "browser" / "check_report.js"
CHROMIUM = os.environ.get("TAVIX_CHROMIUM", "/usr/bin/chromium")


def make_report(folder, out, *extra):
    r = subprocess.run([sys.executable, "-m", "tavix", "report", str(folder), "-o", str(out),
                        *map(str, extra)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    return out


def open_in_browser(page, shot, zoom=None):
    if not (ROOT / "node_modules" / "playwright-core").is_dir():
        pytest.fail("playwright-core is not installed: run scripts/npm_deps.sh")
    if not shutil.which(CHROMIUM):
        pytest.fail(f"{CHROMIUM} not found: install Debian's chromium (scripts/deps.sh --test)")
    args = ["node", str(DRIVER), str(page), str(shot)] + ([str(z) for z in zoom] if zoom else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def ld_run(tmp_path_factory, tavix_binary):
    d = tmp_path_factory.mktemp("ld")
    tmax = copy_inputs(EXAMPLE, d)
    subprocess.run([str(tavix_binary), "clock", tmax], cwd=d, check=True, timeout=300)
    return d


def row_runs(hit_row, gap=3, min_width=4):
    """(start, end) pixel columns of the runs in one screenshot row (runs split
    by a grid line of up to `gap` pixels are one run)."""
    xs = np.nonzero(hit_row)[0]
    if xs.size == 0:
        return []
    breaks = np.nonzero(np.diff(xs) > gap + 1)[0]
    starts = np.concatenate(([xs[0]], xs[breaks + 1]))
    ends = np.concatenate((xs[breaks], [xs[-1]]))
    return [(a, b) for a, b in zip(starts, ends) if b - a + 1 >= min_width]


def shaded_runs(img, rgb, tol=2):
    """Per screenshot row, the number of runs of the shading colour."""
    px = (img[..., :3] * 255).round().astype(int)
    hit = np.all(np.abs(px - np.array(rgb)) <= tol, axis=-1)
    return np.array([len(row_runs(row)) for row in hit]), hit


def test_report_opens_without_errors_and_shows_the_dark_intervals(ld_run, tmp_path):
    page = make_report(ld_run, tmp_path / "report.html", "--outputs", "1", "4", "13")
    before = sorted(p.name for p in ld_run.iterdir())
    got = open_in_browser(page, tmp_path / "shot.png")
    assert sorted(p.name for p in ld_run.iterdir()) == before
    assert got["console_errors"] == []
    assert got["page_errors"] == []
    assert got["requests"] == []  # self-contained: nothing fetched at view time
    rows = len((ld_run / "Time.txt").read_text().splitlines())
    assert got["report"]["rows"] == rows
    assert got["report"]["rowText"] == str(rows)
    assert got["report"]["outputs"] == [1, 4, 13]
    assert got["report"]["darkIntervals"] == 10
    # every row drawn: below the decimation limit nothing is left out
    shown = dict(got["report"]["shown"])
    # its steps: the first row and 20 switches, the last of them on the last row (240 h)
    assert shown.pop("light") == 21
    assert set(shown.values()) == {rows}

    img = mpimg.imread(tmp_path / "shot.png")
    assert img.shape[0] > 400 and img.shape[1] > 400
    assert img[..., :3].std() > 0.05  # not blank
    counts, hit = shaded_runs(img, report.DARK_RGB)
    # bands of screenshot rows holding the shading colour: the four charts (light,
    # y1, y4, y13), each crossed by the 10 dark intervals of 240 h of 12:12 (a
    # row where a line runs along the shading may show more pieces), and the
    # small swatch of the key
    rows_hit = np.nonzero(counts)[0]
    groups = np.split(rows_hit, np.nonzero(np.diff(rows_hit) > 5)[0] + 1)
    charts = [g for g in groups if np.median(counts[g]) == 10]
    assert len(charts) == 4
    assert len(charts[0]) >= 25 and all(len(g) > 80 for g in charts[1:])  # each chart's height
    others = [g for g in groups if np.median(counts[g]) != 10]
    assert all(len(g) <= 14 for g in others)
    # in the middle of a chart: 12 h dark every 24 h, from 12 h to 240 h
    for band in charts[1:]:
        runs = row_runs(hit[band[len(band) // 2]])
        assert len(runs) == 10
        starts = np.array([a for a, _ in runs], dtype=float)
        ends = np.array([b for _, b in runs], dtype=float)
        px_per_h = (ends[-1] - starts[0]) / 228.0
        assert px_per_h > 3
        # within a few pixels: antialiased edges, and the grid lines at 12 h steps
        # fall on the switch times and cover 2-3 pixels of each edge
        assert np.diff(starts) == pytest.approx(np.full(9, 24.0 * px_per_h), abs=2)
        assert ends - starts == pytest.approx(np.full(10, 12.0 * px_per_h), abs=7)


def test_decimated_beyond_max_points_and_every_row_on_zoom(ld_run, tmp_path):
    page = make_report(ld_run, tmp_path / "small.html", "--outputs", "y1", "--max-points", "200")
    got = open_in_browser(page, tmp_path / "shot.png", zoom=(48, 60))
    assert got["console_errors"] == [] and got["page_errors"] == []
    t = np.loadtxt(ld_run / "Time.txt")
    assert got["report"]["rows"] == t.size
    assert all(n <= 202 for n in got["report"]["shown"].values())
    # zoomed to 12 h: the rows in range plus one on each side, all of them
    inside = int(np.sum((t >= 48) & (t <= 60)))
    assert inside < 200
    zoomed = dict(got["zoomed"])
    assert zoomed.pop("light") == 3  # its steps at 48 h, 60 h and the next one, 72 h
    for n in zoomed.values():
        assert inside <= n <= inside + 2
    z = got["zoom_range"]
    assert (z["min"], z["max"]) == (48, 60)
    assert z["first"] <= 48 and z["last"] >= 60


def test_decimation_keeps_every_peak_and_trough(tmp_path):
    """Min/max buckets: the drawn points of a long fast oscillation still
    reach its extremes."""
    class Res:
        pass

    r = Res()
    r.time = np.linspace(0, 2400, 60001)
    r.data = (np.sin(2 * np.pi * r.time / 24.0) * (1 + r.time / 2400))[:, None]
    r.outputs = [1]
    r.light = ((r.time % 24) < 12).astype(float)[:, None]
    r.outcome, r.message = "complete", None
    page = tmp_path / "long.html"
    report.write_report(r, page, max_points=1000)
    got = open_in_browser(page, tmp_path / "shot.png")
    assert got["console_errors"] == [] and got["page_errors"] == []
    assert got["report"]["rows"] == 60001
    assert got["report"]["darkIntervals"] == 100
    assert max(got["report"]["shown"].values()) <= 1002


def test_report_holds_settings_outcome_and_readouts(tmp_path, tavix_binary):
    d = tmp_path / "cut"
    copy_inputs(EXAMPLE, d)
    (d / "clock.pmpt").write_text("58 96 144 0.3 f\n")
    subprocess.run([str(tavix_binary), "clock", "240"], cwd=d, check=True, timeout=300)
    (d / "ReturnMsg.txt").write_text("ode45 stopped early at t = 200.000000: test message")
    text = make_report(d, tmp_path / "r.html", "--outputs", "1").read_text()
    assert "cut_short" in text and "ode45 stopped early at t = 200.000000" in text
    assert "P58" in text and "from 96 h to 144 h" in text
    assert "deletes Settings.txt" in text  # the folder no longer holds them
    head, row = readout_table(text)
    assert row[head.index("output")] == "1"
    assert float(row[head.index("period")]) == pytest.approx(24.0, abs=1e-3)
    # the window starts inside the parameter window: the phase against the
    # light still moves by 2e-3 h a cycle there, so the verdict says settling
    assert row[head.index("verdict")] == "settling"
    assert "cut short" in row[head.index("note")]  # the readout says it read a cut run
    assert not re.search(r'<(script|link|img)[^>]+(src|href)=', text)  # all inline


def readout_table(text):
    """Header and first row of the page's readout table."""
    table = re.search(r'<table id="readouts">(.*?)</table>', text, re.S).group(1)
    head = re.findall(r"<th>(.*?)</th>", table)
    first = re.search(r"<tbody><tr>(.*?)</tr>", table, re.S).group(1)
    return head, re.findall(r"<td>(.*?)</td>", first)


def test_report_without_the_readout_part_summarises_each_output(ld_run, monkeypatch):
    monkeypatch.setitem(sys.modules, "tavix.readouts", None)  # import fails
    res = tavix.read_results(ld_run)
    head, row = readout_table(report.build_report(res, outputs=[4]))
    assert head == ["output", "name", "min", "mean", "max", "final"]
    y4 = res.column(4)
    assert row[:2] == ["4", "y4"]
    assert [float(v) for v in row[2:]] == pytest.approx([y4.min(), y4.mean(), y4.max(), y4[-1]],
                                                        rel=1e-5)


def test_report_errors(tmp_path, ld_run, monkeypatch):
    r = subprocess.run([sys.executable, "-m", "tavix", "report", str(ld_run), "--outputs", "30",
                        "-o", str(tmp_path / "x.html")], capture_output=True, text=True)
    assert r.returncode == 2 and "output 30 (y8 removal) was not recorded" in r.stderr
    r = subprocess.run([sys.executable, "-m", "tavix", "report", "."], cwd=ld_run,
                       capture_output=True, text=True)
    assert r.returncode == 2 and "-o" in r.stderr
    assert not list(ld_run.glob("*.html"))
    env = dict(os.environ, TAVIX_UPLOT_DIR=str(tmp_path / "empty"))
    r = subprocess.run([sys.executable, "-m", "tavix", "report", str(ld_run), "-o",
                        str(tmp_path / "x.html")], capture_output=True, text=True, env=env)
    assert r.returncode == 2 and "uPlot not found" in r.stderr and "npm_deps.sh" in r.stderr
    assert not (tmp_path / "x.html").exists()


def test_report_of_an_in_process_result_shows_its_settings_and_counters(ld_run, tmp_path):
    from test_plot import in_process_like

    result, inputs = in_process_like(tavix.read_results(ld_run))
    text = report.build_report(result, outputs=[1], inputs=inputs)
    assert re.search(r"<th>solver</th><td>ode45</td>", text)
    assert re.search(r"<th>relt</th><td>1e-06</td>", text)
    assert re.search(r"<th>stats: steps</th><td>2381</td>", text)
    assert "from 96 h to 144 h" in text
    assert "(in-process result)" in text
