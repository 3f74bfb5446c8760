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
    assert re.search(r"<th>solver</th><td>ode45 \(named in the run", text)
    assert re.search(r"<th>relt</th><td>unknown</td>", text)
    head, row = readout_table(text)
    assert row[head.index("output")] == "1"
    assert float(row[head.index("period (h)")]) == pytest.approx(24.0, abs=1e-3)
    # the window starts inside the parameter window: the phase against the
    # light still moves by 2e-3 h a cycle there, so the verdict says settling
    assert row[head.index("verdict")] == "settling"
    assert "cut short" in row[head.index("note")]  # the readout says it read a cut run
    assert not re.search(r'<(script|link|img)[^>]+(src|href)=', text)  # all inline


def readout_table(text):
    """Header and first row of the page's readout table."""
    table = re.search(r'<table id="readouts">(.*?)</table>', text, re.S).group(1)
    head = re.findall(r"<th(?: [^>]*)?>(.*?)</th>", table)
    first = re.search(r"<tbody><tr>(.*?)</tr>", table, re.S).group(1)
    return head, re.findall(r"<td[^>]*>(.*?)</td>", first)


def test_report_whose_readout_fails_summarises_each_output(ld_run, monkeypatch):
    def fails(*_args, **_kwargs):
        raise ValueError("no readout today")

    monkeypatch.setattr(tavix.readouts, "readout", fails)
    res = tavix.read_results(ld_run)
    page = report.build_report(res, outputs=[4])
    assert "readouts failed: no readout today" in page
    head, row = readout_table(page)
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


def test_report_at_1280_px_needs_no_horizontal_scroll_and_its_labels_fit(ld_run, tmp_path):
    """The whole example (22 outputs, long rate names, flat states) in a
    1280 px wide window: no horizontal scroll bar, the readout table inside
    its box with rows of a readable height, every chart's axis labels and
    tick labels inside the chart, at least three ticks on every y axis, and
    the flat outputs named instead of charted."""
    page = make_report(ld_run, tmp_path / "all.html")
    got = open_in_browser(page, tmp_path / "shot.png")
    assert got["console_errors"] == [] and got["page_errors"] == []
    layout = got["layout"]
    assert layout["viewport"] == 1280
    assert layout["scrollWidth"] <= layout["clientWidth"]
    assert layout["labelProblems"] == []
    tables = {t["id"]: t for t in layout["tables"] if t["id"]}
    ro = tables["readouts"]
    assert ro["scroll"] <= ro["client"] and ro["right"] <= ro["boxRight"] + 0.5
    assert max(ro["rowHeights"]) < 100
    img = mpimg.imread(tmp_path / "shot.png")
    assert img.shape[1] == 1280  # the screenshot is no wider than the window
    res = tavix.read_results(ld_run)
    flat = [c for c in res.outputs if np.ptp(res.column(c)) == 0]
    assert flat and sorted(got["report"]["outputs"]) == sorted(
        c for c in res.outputs if c not in flat)
    text = page.read_text()
    assert "Flat, not charted: " in text
    # rounded numbers: no figure of round-off such as 3.70899e-17 in the table
    head, _ = readout_table(text)
    table = re.search(r'<table id="readouts">(.*?)</table>', text, re.S).group(1)
    cells = re.findall(r"<td[^>]*>(.*?)</td>", table)
    assert not [c for c in cells if re.fullmatch(r"-?\d\.\d{5,}e-\d+.*", c)]
    assert "0 a.u." in cells  # a flat output's amplitude


def test_report_takes_the_settings_file_the_user_names(ld_run, tmp_path):
    used = tmp_path / "Settings.used.txt"
    used.write_text((EXAMPLE / "Settings.txt").read_text())
    text = make_report(ld_run, tmp_path / "s.html", "--settings", used).read_text()
    for line in (EXAMPLE / "Settings.txt").read_text().splitlines():
        k, v = line.split("=", 1)
        assert f"<th>{k.strip()}</th><td>{v.strip()}</td>" in text
    assert "named with --settings" in text
    r = subprocess.run([sys.executable, "-m", "tavix", "report", str(ld_run), "--settings",
                        str(tmp_path / "missing.txt"), "-o", str(tmp_path / "m.html")],
                       capture_output=True, text=True)
    assert r.returncode == 2 and "missing.txt: cannot read the settings file" in r.stderr


def report_cli(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "tavix", "report", *map(str, args)],
                          capture_output=True, text=True, timeout=300, cwd=cwd)


def test_report_of_a_plan_folder_is_the_sweeps_report(tmp_path):
    from test_plot_sweep import write_plan, READ

    # three outputs read out: a wide table
    more = [c.replace("out1", f"out{k}") for k in (4, 7) for c in READ]
    cols = ["job", "pulse_phase", "pulse_length", "outcome", "message"] + READ + more + \
        ["phase_shift"]
    other = [24.50001234, 13.2345678, 0.021198765, "rhythmic"] * 2
    rows = [[0, "", "", "complete", "", 24.5, 3.0, 1.2, "rhythmic"] + other + [""]]
    rows += [[j + 1, float(ph), 2.0, "complete", "", 24.5, 3.0, 1.2, "rhythmic"] + other +
             [round(2 * np.sin(2 * np.pi * ph / 24), 9)] for j, ph in enumerate(range(0, 24, 3))]
    plan = write_plan(tmp_path / "plan", cols, rows, {"protocol": "prc", "marker_output": 1})
    (plan / "base").mkdir()
    (plan / "base" / "Settings.txt").write_text("solver=ode45\nrelt=1e-6\nabst=1e-8\n")
    (plan / "plan.json").write_text(json.dumps({"set": {"solver": "ode15s"}, "keys": [
        "pulse_phase", "pulse_length"]}))
    r = report_cli(plan, "-o", tmp_path / "sweep.html")
    assert r.returncode == 0, r.stderr
    text = (tmp_path / "sweep.html").read_text()
    assert '<g id="prc-0">' in text  # the protocol's figure, inline
    table = re.search(r'<table id="summary">(.*?)</table>', text, re.S).group(1)
    assert len(re.findall(r"<tr>", table)) == 1 + len(rows)
    assert "0.707106781" not in table and "1.414" in table  # rounded
    assert "<td class=\"num\">3</td>" in table  # a variation as it was asked for
    assert "<th>solver</th><td>ode15s</td>" in text and "<th>relt</th><td>1e-6</td>" in text
    assert not re.search(r'<(script|link|img)[^>]+(src|href)=', text)
    got = open_in_browser(tmp_path / "sweep.html", tmp_path / "sweep.png")
    assert got["page_errors"] == [] and got["requests"] == []
    assert got["layout"]["scrollWidth"] <= got["layout"]["clientWidth"]
    summary = [t for t in got["layout"]["tables"] if t["id"] == "summary"][0]
    assert summary["scroll"] <= summary["client"]  # the table fits its columns


def test_report_of_a_plan_with_no_readable_answer_or_an_empty_folder_fails(tmp_path):
    from test_plot_sweep import write_plan, READ

    cols = ["job", "pulse_phase", "pulse_length", "outcome", "message"] + READ + ["phase_shift"]
    rows = [[0, "", "", "complete", "", "nan", "nan", "nan", "arrhythmic", ""]]
    rows += [[j + 1, float(j), 1.0, "complete", "", "nan", "nan", "nan", "arrhythmic", "nan"]
             for j in range(6)]
    dark = write_plan(tmp_path / "dark", cols, rows, {"protocol": "prc", "marker_output": 1})
    r = report_cli(dark, "-o", tmp_path / "dark.html")
    assert r.returncode == 1 and "shows no data" in r.stderr
    assert "arrhythmic" in (tmp_path / "dark.html").read_text()  # the page says why
    empty = tmp_path / "empty"
    empty.mkdir()
    r = report_cli(empty, "-o", tmp_path / "empty.html")
    assert r.returncode == 2 and "holds no run" in r.stderr
    assert not (tmp_path / "empty.html").exists()
    planned = tmp_path / "planned"
    planned.mkdir()
    (planned / "plan.json").write_text("{}")
    r = report_cli(planned, "-o", tmp_path / "planned.html")
    assert r.returncode == 2 and "collect the sweep first" in r.stderr
    failed = tmp_path / "failed"
    failed.mkdir()
    (failed / "ReturnMsg.txt").write_text("Params.txt: file not found.")
    r = report_cli(failed, "-o", tmp_path / "failed.html")
    assert r.returncode == 1 and "no rows" in r.stderr and "Params.txt: file not found." in r.stderr
    assert "Params.txt: file not found." in (tmp_path / "failed.html").read_text()


def test_report_of_a_sweep_job_shows_the_settings_it_ran_with(tmp_path):
    """report PLAN --job N: the job's settings (the base's with [set] and the
    job's own values), its record and, when the plan kept it, its time course."""
    base = ROOT / "examples" / "sweep" / "base"
    env = dict(os.environ)

    def sweep(*a):
        r = subprocess.run([sys.executable, "-m", "tavix", "sweep", *map(str, a)],
                           capture_output=True, text=True, timeout=300, env=env)
        assert r.returncode == 0, r.stderr

    for raw in ("npz", "none"):
        src = tmp_path / f"{raw}.toml"
        src.write_text(f'base = "{base}"\nmodel = "clock"\ntmax = 96\nmarker = 1\nraw = "{raw}"\n'
                       '[set]\nrelt = 1e-7\n[vary]\nabst = [1e-8, 1e-9]\n')
        plan = tmp_path / f"plan_{raw}"
        sweep("plan", src, "-o", plan)
        sweep("run", plan, "--jobs", 1, "-q")
        sweep("collect", plan)
        r = report_cli(plan, "--job", 1, "-o", tmp_path / f"{raw}.html")
        text = (tmp_path / f"{raw}.html").read_text()
        assert "<th>relt</th><td>1e-07</td>" in text and "<th>abst</th><td>1e-09</td>" in text
        assert "<th>tmax</th><td>96</td>" in text and "abst = 1e-09" in text
        head, row = readout_table(text)
        assert row[head.index("output")] == "1" and row[head.index("verdict")]
        if raw == "npz":
            assert r.returncode == 0, r.stderr
            got = open_in_browser(tmp_path / f"{raw}.html", tmp_path / "job.png")
            assert got["page_errors"] == [] and got["report"]["rows"] > 100
            assert got["report"]["darkIntervals"] == 4   # 12:12 for 96 h
            assert got["layout"]["labelProblems"] == []
        else:
            assert r.returncode == 1 and "no time course" in r.stderr
    r = report_cli(plan, "--job", 7, "-o", tmp_path / "x.html")
    assert r.returncode == 2 and "no job 7" in r.stderr


def test_the_run_report_and_the_summary_table_need_no_matplotlib(ld_run, tmp_path):
    # a run's page and a plan's summary draw nothing with matplotlib: both
    # are made in a process where it cannot be imported
    (tmp_path / "summary.tsv").write_text("job\tfactor.5\toutcome\tperiod_1\n"
                                          "0\t0.5\tcomplete\t24.5\n1\t2\tfailed\t\n")
    script = f"""
import sys
sys.modules["matplotlib"] = None  # import matplotlib raises ImportError
from tavix.__main__ import main
from tavix import summary
s = summary.read_summary({str(tmp_path)!r})
assert s.text("outcome") == ["complete", "failed"], s.text("outcome")
assert list(s.num("period_1")[:1]) == [24.5]
code = main(["report", {str(ld_run)!r}, "--outputs", "y1", "-o", {str(tmp_path / "p.html")!r}])
assert code == 0, code
assert not any(m.startswith("matplotlib") for m, v in sys.modules.items() if v is not None)
"""
    env = dict(os.environ)
    env["PYTHONPATH"] = (str(pathlib.Path(tavix.__file__).resolve().parents[1]) + os.pathsep
                         + env.get("PYTHONPATH", ""))
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                       timeout=300)
    assert p.returncode == 0, p.stderr
    assert '<table id="readouts">' in (tmp_path / "p.html").read_text()


# ---- the fit page ---------------------------------------------------------

@pytest.fixture(scope="module")
def fit_dir(tmp_path_factory):
    """A fit folder with everything the fit page shows: a fit, the profiles
    and a short posterior sample of the small known-answer problem."""
    pytest.importorskip("scipy")
    pytest.importorskip("emcee")
    from fit_helpers import write_problem
    from tavix.fit import optimise, posterior, profiles, tables
    root = tmp_path_factory.mktemp("fit")
    problem = write_problem(root / "problem")
    d = root / "fit"
    optimise.fit(problem, d, starts=1, progress=False)
    prob = tables.load(problem)
    opts = optimise.options(prob, starts=1)
    profiles.run(prob, d, opts, progress=False)
    posterior.run(prob, d, opts, steps=4, walkers=6, progress=False)
    return d


def test_the_fit_page_opens_linked_both_ways_with_the_run_page(ld_run, fit_dir, tmp_path):
    page = make_report(ld_run, tmp_path / "report.html", "--outputs", "y1", "--fit", fit_dir)
    fit_page = tmp_path / "report_fit.html"
    fit = json.loads((fit_dir / "fit.json").read_text())
    run = open_in_browser(page, tmp_path / "run.png")
    got = open_in_browser(fit_page, tmp_path / "fit.png")
    for g in (run, got):
        assert g["console_errors"] == [] and g["page_errors"] == [] and g["requests"] == []
    assert run["links"] == [{"href": "report_fit.html", "exists": True}]
    assert got["links"] == [{"href": "report.html", "exists": True}]
    assert run["report"]["outputs"] == [1]   # the run's page is the run's page still
    # what the fit folder holds, drawn: every figure decoded
    assert got["fit"]["figures"] == ["fit", "profiles", "correlation", "corner"]
    assert got["fit"]["parameters"] == fit["parameters"]
    assert len(got["images"]) == 4
    assert all(i["complete"] and i["width"] > 100 and i["height"] > 100 for i in got["images"])
    assert got["layout"]["scrollWidth"] <= got["layout"]["clientWidth"]
    text = fit_page.read_text()
    prof = json.loads((fit_dir / "profiles.json").read_text())["parameters"]
    for pid, p in prof.items():   # the parameter table with the profile intervals
        assert f"{p['lower']:.6g} .. {p['upper']:.6g}" in text
    # the fit folder alone: its page, no links
    alone = make_report(fit_dir, tmp_path / "alone.html")
    got = open_in_browser(alone, tmp_path / "alone.png")
    assert got["page_errors"] == [] and got["links"] == [] and len(got["images"]) == 4
    assert sorted(p.name for p in fit_dir.iterdir()) == sorted(
        ["fit.json", "problem.json", "starts", "profiles", "profiles.json", "posterior",
         "posterior.npz", ".fit.lock"])   # nothing written into the fit folder


def test_fit_page_errors_exit_2_and_leave_no_page(ld_run, fit_dir, tmp_path):
    import shutil
    moved = tmp_path / "moved"
    shutil.copytree(fit_dir, moved)
    stamp = json.loads((moved / "problem.json").read_text())
    problem = stamp["problem"]
    stamp["problem"] = str(tmp_path / "gone" / "PROBLEM.toml")
    (moved / "problem.json").write_text(json.dumps(stamp))
    cases = [
        ((ld_run, "--fit", tmp_path), "no fit.json"),
        ((moved,), "not there any more: name where it is now (--problem PROBLEM.toml)"),
        ((ld_run, "--fit", moved), "--problem PROBLEM.toml"),
        ((fit_dir, "--outputs", "y1"), "is a fit folder"),
        ((ld_run, "--outputs", "y99", "--fit", fit_dir), "y99"),
    ]
    for args, message in cases:
        out = tmp_path / "out" / "page.html"
        out.parent.mkdir(exist_ok=True)
        r = subprocess.run([sys.executable, "-m", "tavix", "report", *map(str, args), "-o",
                            str(out)], capture_output=True, text=True, timeout=300)
        assert r.returncode == 2 and message in r.stderr, (args, r.stderr)
        assert list(out.parent.iterdir()) == [], args
    # named, the moved problem is found
    make_report(moved, tmp_path / "ok.html", "--problem", problem)
