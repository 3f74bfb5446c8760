#!/usr/bin/python3
"""Draws the README's figures (docs/*.png) from real runs of tavix_05b.

    /usr/bin/python3 scripts/docs_figures.py [BINARY]

Runs: the bundled example (12:12 for 10 days), the shared scenarios
ld_multi and ll_free_10d when they are beside the checkout (../shared), the
example with a parameter window and a state change against a "mutant" with
P5 x1.3, and three small sweeps written as plan folders (summary.tsv and
manifest.json) for the sweep figures: a phase response curve to 3 h dark
pulses in constant light, period against a factor on P5 in constant light,
and an entrainment map over T and light amount. The sweeps' readouts here are
plain upward crossings of an output's mean (y1, y4), interpolated between rows: enough for a
picture; the sweep and readout commands are the tools for real figures.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from tavix import plot, read_results  # noqa: E402

EXAMPLE = ROOT / "examples" / "ld1212_10d"
SHARED = pathlib.Path(os.environ.get("TAVIX_DATA_DIR", ROOT / "tests" / "data")) / "scenarios"
DOCS = ROOT / "docs"
INPUTS = ("Settings.txt", "Params.txt", "States.txt", "LD.txt", "Temp.txt", "Vern.txt",
          "clock.ops")


def binary():
    if len(sys.argv) > 1:
        return pathlib.Path(sys.argv[1]).resolve()
    for b in ("build", "build-rel", "build-test"):
        p = ROOT / b / "app" / "tavix_05b"
        if p.is_file():
            return p
    sys.exit("tavix_05b not built: bash scripts/example.sh builds it into build/")


def run(src, dst, tmax, ld=None, pmpt=None, stpt=None, params=None):
    dst.mkdir(parents=True, exist_ok=True)
    for f in INPUTS:
        if (src / f).is_file():
            shutil.copyfile(src / f, dst / f)
    if ld is not None:
        (dst / "LD.txt").write_text("".join(f"{t:g}\t{v:g}\n" for t, v in ld))
    if pmpt:
        (dst / "clock.pmpt").write_text(pmpt)
    if stpt:
        (dst / "clock.stpt").write_text(stpt)
    if params is not None:
        (dst / "Params.txt").write_text("".join(f"{v!r}\n" for v in params))
    subprocess.run([str(BIN), "clock", str(tmax)], cwd=dst, check=True, timeout=300)
    return read_results(dst)


def crossings(res, code=1, after=0.0):
    t, y = res.time, res.column(code)
    keep = t >= after
    t, y = t[keep], y[keep]
    m = y.mean()
    i = np.nonzero((y[:-1] < m) & (y[1:] >= m))[0]
    return t[i] + (m - y[i]) * (t[i + 1] - t[i]) / (y[i + 1] - y[i])


def write_plan(folder, cols, rows, manifest):
    folder.mkdir(parents=True, exist_ok=True)
    text = "\t".join(cols) + "\n" + "".join(
        "\t".join("nan" if isinstance(v, float) and np.isnan(v) else str(v) for v in r) + "\n"
        for r in rows)
    (folder / "summary.tsv").write_text(text)
    (folder / "manifest.json").write_text(json.dumps(manifest))
    return folder


def prc_plan(work):
    """3 h dark pulses in constant light at 12 phases of the free-running cycle."""
    ll = SHARED / "ll_free_10d" if (SHARED / "ll_free_10d").is_dir() else EXAMPLE
    base = run(ll, work / "prc_base", 480, ld=[(0, 1)])
    c = crossings(base, after=48)
    tau = float(np.median(np.diff(c)))
    t_ref = c[0]  # circadian time 0: y1 rising through its mean
    rows = []
    for j, ct in enumerate(np.arange(0, 24, 2.0)):
        start = t_ref + 24.0 + ct * tau / 24.0
        res = run(ll, work / f"prc_{j}", 480, ld=[(0, 1), (start, 0), (start + 3, 1)])
        after = start + 3 * tau
        cb, cp = crossings(base, after=after), crossings(res, after=after)
        shift = (cb[0] - cp[0] + tau / 2) % tau - tau / 2  # earlier crossing: advance, +
        rows.append([j, ct, 3, "complete", "", round(tau, 4), "", "", "rhythmic", round(shift, 4)])
    return write_plan(work / "plan_prc", ["job", "pulse_phase", "pulse_length", "outcome",
                                          "message", "out1.period", "out1.phase",
                                          "out1.amplitude", "out1.verdict", "phase_shift"], rows,
                      {"protocol": "prc", "marker_output": 1, "x": "pulse_phase"})


def param_plan(work):
    """Free-running period and amplitude against a factor on P5 (removal of y1)."""
    ll = SHARED / "ll_free_10d" if (SHARED / "ll_free_10d").is_dir() else EXAMPLE
    rows = []
    for j, f in enumerate((0.8, 0.85, 0.9, 0.95, 1.0, 1.05, 1.1, 1.15, 1.2)):
        res = run(ll, work / f"par_{j}", 480, ld=[(0, 1)], pmpt=f"5 0 -1 {f:g} f\n")
        c = crossings(res, after=240)
        late = res.time >= 240
        y = res.column(1)[late]
        period = float(np.median(np.diff(c))) if c.size > 2 else float("nan")
        rows.append([j, f, "complete", "", round(period, 4), "",
                     round(float(y.max() - y.min()), 4), "rhythmic"])
    return write_plan(work / "plan_param", ["job", "factor.5", "outcome", "message",
                                            "out1.period", "out1.phase", "out1.amplitude",
                                            "out1.verdict"], rows,
                      {"protocol": "parameter", "marker_output": 1, "x": "factor.5"})


def entrainment_plan(work):
    """T-cycles of full light for half the cycle and light 1 - amount for the
    other half: a small amount barely forces the free-running clock (24.5 h in
    constant light), amount 1 is a full light/dark cycle. Locked when y4's
    rising crossing keeps its time after lights-on (within 0.05 h) and its
    period is T over the last 240 h."""
    rows, job = [], 0
    for T in range(18, 33):
        for amount in (0.02, 0.05, 0.1, 0.2, 0.5, 1.0):
            n = int(720 // T) + 1
            ld = [(k * T + h, v) for k in range(n) for h, v in ((0, 1), (T / 2, 1 - amount))]
            res = run(EXAMPLE, work / f"ent_{job}", 720, ld=ld)
            c = crossings(res, code=4, after=480)
            phases = c - np.floor(c / T) * T
            ang = np.exp(2j * np.pi * phases / T)
            spread = float(np.sqrt(max(0.0, -2 * np.log(abs(ang.mean())))) * T / (2 * np.pi))
            period = float(np.median(np.diff(c))) if c.size > 2 else float("nan")
            locked = int(spread < 0.05 and abs(period - T) < 0.02)
            poe = float(np.angle(ang.mean()) % (2 * np.pi) * T / (2 * np.pi))
            rows.append([job, T, amount, "complete", "", round(period, 4), "", "", "rhythmic",
                         locked, round(poe, 3) if locked else float("nan")])
            job += 1
    return write_plan(work / "plan_entrainment", ["job", "T", "light", "outcome", "message",
                                                  "out4.period", "out4.phase", "out4.amplitude",
                                                  "out4.verdict", "locked",
                                                  "phase_of_entrainment"], rows,
                      {"protocol": "entrainment", "marker_output": 4, "x": "T"})


def report_shot(res, work):
    """docs/report.png: the top of the example's report page in headless
    chromium (skipped when node or playwright-core is missing)."""
    from tavix import report
    import matplotlib.image as mpimg

    driver = ROOT / "python" / "tests" / "browser" / "check_report.js"
    if not shutil.which("node") or not (ROOT / "node_modules" / "playwright-core").is_dir():
        print("docs/report.png skipped: run scripts/npm_deps.sh first", file=sys.stderr)
        return
    page = report.write_report(res, work / "report.html", outputs=[1, 4, 13])
    subprocess.run(["node", str(driver), str(page), str(work / "shot.png")], check=True,
                   capture_output=True, timeout=120)
    img = mpimg.imread(work / "shot.png")
    mpimg.imsave(DOCS / "report.png", img[:1150, :1240])


def main():
    DOCS.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        ex = run(EXAMPLE, work / "example", 240)
        plot.save(plot.time_course(ex, outputs=[1, 4, 13, 24]), DOCS / "timecourse.png")
        plot.save(plot.phase_portrait(ex, "y1", "y7"), DOCS / "portrait.png")
        wt = run(EXAMPLE, work / "wt", 240, pmpt="58 96 144 0.3 f\n", stpt="4 60 2 +\n")
        mut = run(EXAMPLE, work / "mutant", 240, pmpt="58 96 144 0.3 f\n5 0 -1 1.3 f\n",
                  stpt="4 60 2 +\n")
        plot.save(plot.time_course([wt, mut], outputs=[1, 13], labels=["wild type",
                                                                       "mutant (P5 \u00d71.3)"]),
                  DOCS / "timecourse_mutant.png")
        if (SHARED / "ll_free_10d").is_dir():
            ll = run(SHARED / "ll_free_10d", work / "ll", 240)
            plot.save(plot.actogram(ll, "y1"), DOCS / "actogram.png")
        if (SHARED / "ld_multi").is_dir():
            multi = run(SHARED / "ld_multi", work / "multi", 120)
            plot.save(plot.time_course(multi, outputs=[1, 13], overlay=True),
                      DOCS / "timecourse_multilight.png")
        report_shot(ex, work)
        plot.save(plot.sweep_figure(prc_plan(work)), DOCS / "prc.png")
        plot.save(plot.sweep_figure(param_plan(work)), DOCS / "param.png")
        plot.save(plot.sweep_figure(entrainment_plan(work)), DOCS / "entrainment.png")
    for p in sorted(DOCS.glob("*.png")):
        print(p.relative_to(ROOT))


if __name__ == "__main__":
    BIN = binary()
    main()
