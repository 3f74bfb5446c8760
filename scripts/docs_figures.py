#!/usr/bin/python3
"""Draws the README's figures (docs/*.png) from real runs of tavix_05b.

    /usr/bin/python3 scripts/docs_figures.py [BINARY]

Runs: the bundled example (12:12 for 10 days), the scenarios ld_multi and
ll_free_10d of tests/data, the example with a parameter window and a state
change against a "mutant" with P5 x1.3, and four sweeps planned, run and
collected with `tavix sweep` on examples/sweep/base, whose figures come from
the sweeps' own readouts and protocol columns: a phase response curve to
2 h dark pulses in constant light, the free-running period against a
log-spaced factor on P5, an entrainment map over T and light amount and a
photoperiod series.

The figures depend on nothing but the program and the inputs: every run is
made in a temporary folder and the figures name none of them; the report's
time stamp is SOURCE_DATE_EPOCH's (set here to the time of the last commit
that changed the example's inputs, unless it is set already). Running it
twice gives the same pictures.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
# the build's package (with the compiled core) of the program given, then the sources
_bin = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
sys.path.insert(0, str(ROOT / "python"))
for _b in ([_bin.parents[1]] if _bin else []) + [ROOT / b for b in ("build", "build-test")]:
    if (_b / "python" / "tavix").is_dir():
        sys.path.insert(0, str(_b / "python"))
        break

from tavix import plot, read_results  # noqa: E402

EXAMPLE = ROOT / "examples" / "ld1212_10d"
SWEEP_BASE = ROOT / "examples" / "sweep" / "base"
SCENARIOS = pathlib.Path(os.environ.get("TAVIX_DATA_DIR", ROOT / "tests" / "data")) / "scenarios"
DOCS = ROOT / "docs"
INPUTS = ("Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt",
          "clock.ops")
JOBS = "4"   # sweep workers: the machine is shared


def binary():
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1]).resolve()
    for b in ("build", "build-rel", "build-test"):
        p = ROOT / b / "app" / "tavix_05b"
        if p.is_file():
            return p
    sys.exit("tavix_05b not built: bash scripts/example.sh builds it into build/")


def run(src, dst, tmax, pmpt=None, stpt=None):
    dst.mkdir(parents=True, exist_ok=True)
    for f in INPUTS:
        if (src / f).is_file():
            shutil.copyfile(src / f, dst / f)
    if pmpt:
        (dst / "clock.pmpt").write_text(pmpt)
    if stpt:
        (dst / "clock.stpt").write_text(stpt)
    subprocess.run([str(BIN), "clock", str(tmax)], cwd=dst, check=True, timeout=300)
    return read_results(dst)


def sweep(work, name, text):
    """Plans, runs and collects a sweep file; returns its plan folder."""
    src = work / f"{name}.toml"
    src.write_text(f'base = "{SWEEP_BASE}"\nmodel = "clock"\n' + text)
    plan = work / f"plan_{name}"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(BIN.parents[1] / "python"), str(ROOT / "python")]))
    for args in (["plan", str(src), "-o", str(plan)],
                 ["run", str(plan), "--jobs", JOBS, "--binary", str(BIN), "-q"],
                 ["collect", str(plan)]):
        subprocess.run([sys.executable, "-m", "tavix", "sweep", *args], check=True, env=env,
                       timeout=3600, stdout=subprocess.DEVNULL)
    return plan


PRC = """marker = 1
[protocol]
kind = "prc"
phases = 12
pulse_length = 2           # h of darkness
free_period = 24.5
background = "light"
"""

PARAMETER = """tmax = 480
marker = 1
settle = 240
[light]
constant = 1.0
[vary]
"factor.5" = { log = [0.5, 2.0], n = 9 }
[protocol]
kind = "parameter"
"""

ENTRAINMENT = """marker = 4
[protocol]
kind = "entrainment"
T = { linear = [16, 34], n = 19 }
light = [0.05, 0.1, 0.2, 0.5, 1.0]
cycles = 30
"""

PHOTOPERIOD = """marker = 4
[protocol]
kind = "photoperiod"
photoperiod = [4, 6, 8, 10, 12, 14, 16, 18, 20]
days = 30
"""


def report_shot(work):
    """docs/report.png: the top of the example's report page at 1280 px in
    headless chromium (skipped when node or playwright-core is missing)."""
    from tavix import report
    import matplotlib.image as mpimg

    driver = ROOT / "python" / "tests" / "browser" / "check_report.js"
    if not shutil.which("node") or not (ROOT / "node_modules" / "playwright-core").is_dir():
        print("docs/report.png skipped: run scripts/npm_deps.sh first", file=sys.stderr)
        return
    here = os.getcwd()
    # the settings the run was started with, kept beside it (the program
    # deletes its Settings.txt); the page names both as given
    shutil.copyfile(EXAMPLE / "Settings.txt", work / "Settings.used.txt")
    os.chdir(work)
    try:
        page = report.write_report(read_results("example"), work / "report.html",
                                   outputs=[1, 4, 13, 24],
                                   settings_file="Settings.used.txt")
    finally:
        os.chdir(here)
    subprocess.run(["node", str(driver), str(page), str(work / "shot.png")], check=True,
                   capture_output=True, timeout=120)
    img = mpimg.imread(work / "shot.png")
    mpimg.imsave(DOCS / "report.png", img[:1500, :1280], metadata={"Software": None})


def save(fig, name):
    plot.save(fig, DOCS / name)


def main():
    DOCS.mkdir(exist_ok=True)
    if "SOURCE_DATE_EPOCH" not in os.environ:
        # the time of the example's inputs: the same picture at every later commit
        got = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct", "--",
                              str(EXAMPLE.relative_to(ROOT))], capture_output=True, text=True)
        os.environ["SOURCE_DATE_EPOCH"] = got.stdout.strip() or "0"
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        ex = run(EXAMPLE, work / "example", 240)
        save(plot.time_course(ex, outputs=[1, 4, 13, 24]), "timecourse.png")
        save(plot.time_course(ex), "timecourse_all.png")
        save(plot.phase_portrait(ex, "y1", "y7"), "portrait.png")
        wt = run(EXAMPLE, work / "wt", 240, pmpt="58 96 144 0.3 f\n", stpt="4 60 2 +\n")
        mut = run(EXAMPLE, work / "mutant", 240, pmpt="58 96 144 0.3 f\n5 0 -1 1.3 f\n",
                  stpt="4 60 2 +\n")
        save(plot.time_course([wt, mut], outputs=[1, 13],
                              labels=["wild type", "mutant (P5 \u00d71.3)"]),
             "timecourse_mutant.png")
        ll = run(SCENARIOS / "ll_free_10d", work / "ll", 240)
        save(plot.actogram(ll, "y1"), "actogram.png")
        multi = run(SCENARIOS / "ld_multi", work / "multi", 120)
        save(plot.time_course(multi, outputs=[1, 13], overlay=True), "timecourse_multilight.png")
        report_shot(work)
        save(plot.sweep_figure(sweep(work, "prc", PRC)), "prc.png")
        save(plot.sweep_figure(sweep(work, "parameter", PARAMETER)), "param.png")
        save(plot.sweep_figure(sweep(work, "entrainment", ENTRAINMENT)), "entrainment.png")
        save(plot.sweep_figure(sweep(work, "photoperiod", PHOTOPERIOD)), "photoperiod.png")
    for p in sorted(DOCS.glob("*.png")):
        print(p.relative_to(ROOT))


if __name__ == "__main__":
    BIN = binary()
    main()
