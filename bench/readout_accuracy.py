#!/usr/bin/python3
"""Accuracy of the clock readouts (`tavix.readout`), measured on real runs of
the program and on synthetic series; prints a Markdown table.

    /usr/bin/python3 bench/readout_accuracy.py [BUILD_DIR] [--shared DIR] [--keep DIR]

Runs `BUILD_DIR/app/tavix_05b` (default build-rel) on copies of the shared
scenarios in a temporary directory (or DIR with --keep), reads the result
files back with `tavix.read_results` and reads them out:

- constant light, 720 h from the ll_free_10d inputs: the period of every
  rhythmic state against the known free-running period 24.500002 h;
- 12:12 light/dark, 240 h (ld1212_10d): periods against 24 h, and phases and
  amplitudes against the readout of the independent reference trajectory
  (0.1 h grid, full precision);
- a damped run (removal of state 12 x3) and a flat run (removal of state 4
  x2) and their verdicts;
- synthetic cosines and a skewed waveform of known period and phase on uneven
  rows, at full precision and at six decimals;
- for comparison, the easy estimates: the interval between row maxima, and a
  single cosine fit (the readout's lab-style estimate).
"""

import argparse
import math
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import tavix  # noqa: E402
from tavix.readouts import readout  # noqa: E402

FREE_RUNNING = 24.500002
INPUTS = ["Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"]


def run(binary, shared, scenario, dst, tmax, pmpt=None, solver=None):
    dst.mkdir(parents=True, exist_ok=True)
    for name in INPUTS:
        shutil.copyfile(shared / "scenarios" / scenario / name, dst / name)
    if solver:
        lines = [l for l in (dst / "Settings.txt").read_text().splitlines()
                 if not l.startswith("solver=")]
        (dst / "Settings.txt").write_text("\n".join(lines + [f"solver={solver}"]) + "\n")
    if pmpt:
        (dst / "clock.pmpt").write_text(pmpt)
    subprocess.run([str(binary), "clock", str(tmax)], cwd=dst, check=True, timeout=600)
    return tavix.read_results(dst)


def row_maxima_period(t, y, start):
    """The easy way: mean interval between local maxima of the rows."""
    sel = t >= start
    t, y = t[sel], y[sel]
    k = np.nonzero((y[1:-1] > y[:-2]) & (y[1:-1] >= y[2:]))[0] + 1
    return (t[k[-1]] - t[k[0]]) / (k.shape[0] - 1) if k.shape[0] > 1 else math.nan


def uneven(t_end, seed, lo=0.05, hi=0.5):
    rng = np.random.default_rng(seed)
    t = np.concatenate(([0.0], np.cumsum(rng.uniform(lo, hi, int(t_end / lo) + 10))))
    return np.append(t[t < t_end], t_end)


class Series:
    def __init__(self, t, y, light=None):
        self.time, self.data, self.outputs = t, y.reshape(-1, 1), [1]
        self.light = None if light is None else light.reshape(-1, 1)


def wrap(a, period=24.0):
    return abs((a + period / 2) % period - period / 2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=str(ROOT / "build-rel"))
    ap.add_argument("--shared", default=str(ROOT / "tests" / "data"))
    ap.add_argument("--keep", help="keep the run directories here")
    args = ap.parse_args()
    binary = (pathlib.Path(args.build) / "app" / "tavix_05b").resolve()
    shared = pathlib.Path(args.shared)
    if not binary.is_file():
        sys.exit(f"{binary}: not built (cmake --build {args.build} --target tavix_05b)")
    work = pathlib.Path(args.keep) if args.keep else pathlib.Path(tempfile.mkdtemp())
    rows = []

    # constant light, 720 h
    ll = run(binary, shared, "ll_free_10d", work / "ll720", 720)
    t0 = time.perf_counter()
    rs = readout(ll)
    dt = time.perf_counter() - t0
    rhythmic = [r for r in rs if r.verdict == "rhythmic"]
    err = max(abs(r.period - FREE_RUNNING) for r in rhythmic)
    rows.append(("constant light 720 h, period of the %d rhythmic states" % len(rhythmic),
                 "within 2e-4 h of 24.500002", "max error %.1e h (%.6f..%.6f h)" % (
                     err, min(r.period for r in rhythmic), max(r.period for r in rhythmic))))
    rows.append(("constant light 720 h, cycles used / cycle-to-cycle spread", "-",
                 "%d-%d cycles from %.0f h; spread <= %.1e h" % (
                     min(r.cycles for r in rhythmic), max(r.cycles for r in rhythmic),
                     min(r.window[0] for r in rhythmic),
                     max(r.spread["period"] for r in rhythmic))))
    early = [r for r in readout(ll, transient=72.0) if r.verdict == "rhythmic"]
    rows.append(("constant light 720 h, skipping only 72 h", "-",
                 "max error %.1e h, spread up to %.1e h" % (
                     max(abs(r.period - FREE_RUNNING) for r in early),
                     max(r.spread["period"] for r in early))))
    silent = [r.output for r in rs if r.verdict == "arrhythmic"]
    rows.append(("constant light 720 h, flat outputs flagged arrhythmic", "states 13-17",
                 "codes %s" % silent))
    lab = [r.lab["period"] for r in readout(ll, lab=True) if r.lab]
    rows.append(("constant light 720 h, lab-style cosine fit (for comparison)", "-",
                 "error up to %.1e h" % max(abs(p - FREE_RUNNING) for p in lab)))
    rows.append(("constant light 720 h, rows / readout time of 17 outputs", "-",
                 "%d rows (%d steps), %.2f s" % (ll.rows, ll.rows - 1, dt)))

    # the same with each integrator: the readout gives the period of the
    # trajectory each one computes
    for solver in ("ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"):
        res = run(binary, shared, "ll_free_10d", work / ("ll720_" + solver), 720, solver=solver)
        rh = [r for r in readout(res) if r.verdict == "rhythmic"]
        rows.append((f"constant light 720 h with {solver} (relt 1e-6): period", "-",
                     "max error %.1e h, spread <= %.1e h (%d rows)" % (
                         max(abs(r.period - FREE_RUNNING) for r in rh),
                         max(r.spread["period"] for r in rh), res.rows)))

    # 12:12 light/dark, 240 h
    ld = run(binary, shared, "ld1212_10d", work / "ld240", 240)
    rs = {r.output: r for r in readout(ld)}
    rh = [r for r in rs.values() if r.verdict == "rhythmic"]
    rows.append(("12:12 LD 240 h, period of the %d rhythmic codes" % len(rh),
                 "24.0000 within 1e-4", "max error %.1e h" % max(abs(r.period - 24) for r in rh)))
    ref = np.loadtxt(shared / "scenarios" / "ld1212_10d" / "ref_outputs.txt")

    class Ref:
        time, data, outputs = ref[:, 0], ref[:, 1:], ld.outputs
        light = ((ref[:, 0] % 24.0) < 12.0).astype(float).reshape(-1, 1)

    refs = {r.output: r for r in readout(Ref)}
    dev = {n: max(wrap(getattr(r, n) - getattr(refs[r.output], n)) for r in rh
                  if not (n == "phase_peak" and r.output == 13))
           for n in ("phase_marker", "phase_peak", "phase_trough")}
    rows.append(("12:12 LD 240 h, phases against the reference trajectory's", "-",
                 "marker %.1e h, peak %.1e h, trough %.1e h (ZT)" % (
                     dev["phase_marker"], dev["phase_peak"], dev["phase_trough"])))
    rows.append(("12:12 LD 240 h, state 13's plateau peak against the reference's", "-",
                 "%.1e h" % wrap(rs[13].phase_peak - refs[13].phase_peak)))
    amp = max(abs(r.amplitude - refs[r.output].amplitude) / refs[r.output].amplitude for r in rh)
    rows.append(("12:12 LD 240 h, amplitude against the reference's", "-",
                 "relative %.1e" % amp))
    c4 = ld.column(4)
    rows.append(("12:12 LD 240 h, state 4 by the interval between row maxima (for comparison)",
                 "-", "%.2f h" % row_maxima_period(ld.time, c4, 120)))
    lab = [r.lab["period"] for r in readout(ld, lab=True) if r.lab]
    rows.append(("12:12 LD 240 h, lab-style cosine fit (for comparison)", "-",
                 "error up to %.1e h" % max(abs(p - 24) for p in lab)))

    # damped and flat
    damped = readout(run(binary, shared, "ll_free_10d", work / "damped", 240, "54 0 -1 3 f\n"))
    flat = readout(run(binary, shared, "ll_free_10d", work / "flat", 240, "19 0 -1 2 f\n"))
    vd = sorted({r.verdict for r in damped if r.output not in (13, 40, 44, 48, 52)})
    vf = sorted({r.verdict for r in flat})
    rows.append(("removal of state 12 x3 (240 h)", "damped", ", ".join(vd) + " (%s)" % next(
        r.reason for r in damped if r.verdict == "damped")))
    rows.append(("removal of state 4 x2 (240 h)", "arrhythmic", ", ".join(vf)))

    # synthetic
    worst_p = worst_marker = worst_ph = 0.0
    n = 0
    for seed, (period, peak) in enumerate([(24.5, 3.2), (23.7, 17.9), (26.3, 0.4), (20.0, 11.0),
                                           (24.0, 5.5), (22.2, 9.9)]):
        for rounded in (False, True):
            for on in (None, 6.0):
                t = uneven(480.0, seed + 1)
                y = 2 + np.cos(2 * np.pi * (t - peak) / period)
                light = None if on is None else (((t - on) % 24.0) < 12.0).astype(float)
                if on is not None:  # an entrained cosine has the light's period
                    period = 24.0
                    y = 2 + np.cos(2 * np.pi * (t - peak) / period)
                if rounded:
                    t, y = np.round(t, 6), np.round(y, 6)
                r = readout(Series(t, y, light))[0]
                want = (peak - on) % 24 if on is not None else (peak % period) * 24 / period
                worst_p = max(worst_p, abs(r.period - period))
                # a cosine's trough is half a cycle after its peak, its upward
                # crossing of the mean a quarter cycle before: 12 and 6 h (CT or ZT)
                worst_ph = max(worst_ph, wrap(r.phase_peak - want),
                               wrap(r.phase_trough - want - 12))
                worst_marker = max(worst_marker, wrap(r.phase_marker - want + 6))
                n += 1
    rows.append(("synthetic cosines, %d series (uneven rows 0.05-0.5 h, full and six decimals)" % n,
                 "period and phase to 1e-4 h",
                 "period %.1e h, marker phase %.1e h, peak and trough %.1e h" % (
                     worst_p, worst_marker, worst_ph)))

    print("| case | target | measured |")
    print("|---|---|---|")
    for a, b, c in rows:
        print(f"| {a} | {b} | {c} |")
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
