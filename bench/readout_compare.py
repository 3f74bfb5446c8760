#!/usr/bin/python3
"""Figures of the clock readouts against those of an earlier revision of
`tavix/readouts.py`: the largest difference of every figure over a set of
runs and series (not timed; run after changing how the readouts compute).

    /usr/bin/python3 bench/readout_compare.py [BUILD_DIR] [--old REV] [--runs DIR]
        [--shared DIR] [--tests]
    PYTHONPATH=build/python:python /usr/bin/python3 bench/readout_compare.py build --tests

The earlier module is read from git (`git show REV:python/tavix/readouts.py`,
REV default `main`). Cases: runs of `BUILD_DIR/app/tavix_05b` on the shared
scenarios (12:12 light/dark 240 h, constant light 720 h, damped, flat, cut
short, two light channels, stiff), the reference trajectory, synthetic series
(cosines, skewed and jumping curves, plateaus, noise, decays, rows out of
order), each with several option sets. `--tests` also runs the Python test
suite with every `readout` call made by both modules and compared. Prints the
largest relative difference of each figure (|a - b| / max(|a|, |b|)), the
largest absolute one, and every text or count that differs.
"""

import argparse
import importlib.util
import math
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
try:  # the package on PYTHONPATH (a build's, with the compiled core), else the sources
    import tavix
except ImportError:
    sys.path.insert(0, str(ROOT / "python"))
    import tavix
import tavix.readouts as new  # noqa: E402

INPUTS = ["Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops", "Temp.txt",
          "Vern.txt"]
RUNS = {
    "ld240": ("ld1212_10d", 240, None),
    "ll720": ("ll_free_10d", 720, None),
    "damped": ("ll_free_10d", 240, "54 0 -1 3 f\n"),
    "flat": ("ll_free_10d", 240, "19 0 -1 2 f\n"),
    "cut": ("ll_free_10d", 300, "3 200 -1 1000000 a\n"),
    "multi": ("ld_multi", 120, None),
    "stiff": ("stiff_fast", 120, None),
}
OPTIONS = [
    {}, {"lab": True}, {"level": "median"}, {"direction": "down"}, {"cycles": 3},
    {"reference": "marker"}, {"transient": 72.0}, {"window": (50.0, 200.0)},
    {"hysteresis": 0.0}, {"lights_on": 3.0, "light_period": 24.0}, {"level": 2.0},
]


def load_old(rev):
    text = subprocess.run(["git", "show", f"{rev}:python/tavix/readouts.py"], cwd=ROOT,
                          check=True, capture_output=True, text=True).stdout
    d = pathlib.Path(tempfile.mkdtemp())
    (d / "readouts_old.py").write_text(text)
    where = importlib.util.spec_from_file_location("readouts_old", d / "readouts_old.py")
    mod = importlib.util.module_from_spec(where)
    where.loader.exec_module(mod)
    return mod


class Worst:
    def __init__(self):
        self.rel = {}      # figure -> (rel, abs, case)
        self.abs = {}
        self.scaled = {}
        self.noise = []
        self.texts = []
        self.calls = 0

    def num(self, name, a, b, case, scale=0.0):
        a = np.asarray(a, dtype=float).reshape(-1)
        b = np.asarray(b, dtype=float).reshape(-1)
        if a.shape != b.shape:
            self.texts.append((case, name, f"shape {a.shape} != {b.shape}"))
            return
        if not np.array_equal(np.isnan(a), np.isnan(b)):
            self.texts.append((case, name, f"NaN where the other is not: {a} {b}"))
            return
        ok = ~np.isnan(a)
        if not ok.any():
            self.rel.setdefault(name, (0.0, 0.0, ""))
            return
        x, y = a[ok], b[ok]
        inf = np.isinf(x) | np.isinf(y)
        if np.any(x[inf] != y[inf]):
            self.texts.append((case, name, f"inf differs: {x} {y}"))
        x, y = x[~inf], y[~inf]
        if not x.size:
            return
        d = np.abs(x - y)
        size = np.maximum(np.abs(x), np.abs(y))
        rel = np.where(d > 0, d / np.where(size > 0, size, 1.0), 0.0)
        k = int(np.argmax(rel))
        if rel[k] >= self.rel.get(name, (-1.0,))[0]:
            self.rel[name] = (float(rel[k]), float(d[k]), case)
        if float(d.max()) >= self.abs.get(name, (-1.0,))[0]:
            self.abs[name] = (float(d.max()), case)
        # against the figure's scale (the period for times, phases and their
        # spreads; the level's size or the range for values; 1 for fractions)
        den = np.maximum(scale, np.maximum(np.abs(x), np.abs(y)))
        sc = float(np.max(np.where(d > 0, d / np.where(den > 0, den, 1.0), 0.0)))
        if sc >= self.scaled.get(name, (-1.0,))[0]:
            self.scaled[name] = (sc, case)

    def same(self, name, a, b, case):
        if a != b:
            self.texts.append((case, name, f"{a!r} != {b!r}"))

    def text(self, name, a, b, case):
        """Texts equal but for the numbers in them, which agree to 1e-9
        relative or 1e-12 absolute (a spread or a change of rounding size)."""
        num = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?"
        if a == b:
            return
        wa, wb = re.split(num, a), re.split(num, b)
        na, nb = [float(x) for x in re.findall(num, a)], [float(x) for x in re.findall(num, b)]
        close = wa == wb and len(na) == len(nb) and all(
            abs(x - y) <= max(1e-9 * max(abs(x), abs(y)), 1e-12) for x, y in zip(na, nb))
        if close:
            self.noise.append((case, name, f"{a!r} / {b!r}"))
        else:
            self.texts.append((case, name, f"{a!r} != {b!r}"))

    def readouts(self, ra, rb, case):
        self.calls += 1
        if len(ra) != len(rb):
            self.texts.append((case, "count", f"{len(ra)} != {len(rb)}"))
            return
        for a, b in zip(ra, rb):
            c = f"{case} output {a.output}"
            for f in ("output", "column", "verdict", "cycles", "phase_unit", "notes",
                      "conventions"):
                self.same(f, getattr(a, f), getattr(b, f), c)
            self.text("reason", a.reason, b.reason, c)
            per = a.period if math.isfinite(a.period) else 24.0
            val = max(abs(a.mean), abs(a.amplitude)) if math.isfinite(a.amplitude) else 0.0
            scales = {"period": per, "phase": per, "amplitude": val, "mean": val, "level": val,
                      "amplitude_change": 1.0, "r2": 1.0}
            for f in ("period", "phase", "phase_peak", "phase_trough", "phase_marker",
                      "amplitude", "mean", "level", "amplitude_change", "window", "crossings",
                      "peaks", "troughs"):
                sc = scales.get(f.split("_")[0], per) if f != "amplitude_change" else 1.0
                self.num(f, getattr(a, f), getattr(b, f), c, sc)
            self.same("spread keys", sorted(a.spread), sorted(b.spread), c)
            for k in a.spread:
                self.num("spread." + k, a.spread[k], b.spread.get(k, math.nan), c,
                         scales.get(k.split("_")[0], per))
            if (a.lab is None) != (b.lab is None):
                self.texts.append((c, "lab", "present in one only"))
            elif a.lab is not None:
                self.same("lab keys", sorted(a.lab), sorted(b.lab), c)
                for k, v in a.lab.items():
                    if isinstance(v, str):
                        self.same("lab." + k, v, b.lab.get(k), c)
                    else:
                        self.num("lab." + k, v, b.lab.get(k, math.nan), c,
                                 scales.get(k.split("_")[0], per))

    def report(self):
        print(f"{self.calls} readout calls compared")
        print("| figure | largest relative difference | its absolute | largest absolute "
              "| largest against the scale | case of the last |")
        print("|---|---|---|---|---|---|")
        for name in sorted(self.rel):
            r, d, case = self.rel[name]
            sc, sc_case = self.scaled.get(name, (0.0, ""))
            print(f"| {name} | {r:.2e} | {d:.2e} | {self.abs.get(name, (0.0,))[0]:.2e} "
                  f"| {sc:.2e} | {sc_case} |")
        worst = max((v[0] for v in self.rel.values()), default=0.0)
        worst_sc = max((v[0] for v in self.scaled.values()), default=0.0)
        print(f"\nlargest relative difference over all figures: {worst:.2e}; "
              f"against the figure's scale: {worst_sc:.2e}")
        print(f"texts equal but for numbers of rounding size: {len(self.noise)}")
        for t in self.noise[:5]:
            print("  ", *t)
        print(f"texts or counts that differ: {len(self.texts)}")
        for t in self.texts[:40]:
            print("  ", *t)


def both(old, worst, res, outputs, opts, case):
    try:
        ra = old.readout(res, outputs, **opts)
    except Exception as e:  # the same refusal from both
        try:
            new.readout(res, outputs, **opts)
        except Exception as f:
            worst.same("error", (type(e), str(e)), (type(f), str(f)), case)
            return
        worst.texts.append((case, "error", f"only the old raised {e!r}"))
        return
    rb = new.readout(res, outputs, **opts)
    worst.readouts(ra, rb, case)


class Series:
    def __init__(self, t, cols, light=None, outcome=None):
        self.time = np.asarray(t, dtype=float)
        self.data = np.column_stack(cols)
        self.outputs = list(range(1, len(cols) + 1))
        self.light = None if light is None else np.asarray(light, float).reshape(-1, 1)
        self.outcome = outcome


def uneven(t_end, seed, lo=0.05, hi=0.5):
    rng = np.random.default_rng(seed)
    t = np.concatenate(([0.0], np.cumsum(rng.uniform(lo, hi, int(t_end / lo) + 10))))
    return np.append(t[t < t_end], t_end)


def synthetic():
    out = []
    rng = np.random.default_rng(7)
    for seed in range(6):
        t = uneven(480.0, seed + 1)
        per = 20.0 + 1.3 * seed
        ph = 2 * np.pi * t / per
        light = ((t % 24.0) < 12.0).astype(float)
        cols = [2 + np.cos(ph - seed), 2 + np.cos(ph) + 0.4 * np.cos(2 * ph + 1),
                np.round(1 + np.sin(ph), 6), np.exp(-t / 200) * np.cos(ph) + 3,
                np.clip(np.cos(ph), -0.6, 2.0),   # a plateau at its trough
                2 + np.cos(ph) + 0.05 * rng.standard_normal(t.shape[0]),
                np.full(t.shape, 1.5), 1 + 0.5 * np.cos(ph) + 0.3 * light,  # jumps
                0.001 * t]
        out.append((f"synthetic {seed}", Series(t, cols)))
        out.append((f"synthetic {seed} with light", Series(t, cols, light)))
    # rows out of order, of equal time and not finite
    t = uneven(300.0, 11)
    y = 2 + np.cos(2 * np.pi * t / 24.3)
    tb = np.concatenate((t[:40], t[30:]))
    yb = np.concatenate((y[:40], y[30:]))
    yb[-20] = np.nan
    out.append(("rows out of order", Series(tb, [yb], outcome="cut_short")))
    t = np.linspace(0, 200, 80)
    out.append(("few rows", Series(t, [np.cos(2 * np.pi * t / 24.0)])))
    return out


def make_runs(binary, shared, work, names=None):
    made = {}
    for name, (scenario, tmax, pmpt) in RUNS.items():
        if names is not None and name not in names:
            continue
        d = work / name
        if not (d / "Data.txt").is_file():
            d.mkdir(parents=True, exist_ok=True)
            for f in INPUTS:
                if (shared / "scenarios" / scenario / f).is_file():
                    shutil.copyfile(shared / "scenarios" / scenario / f, d / f)
            if pmpt:
                (d / "clock.pmpt").write_text(pmpt)
            subprocess.run([str(binary), "clock", str(tmax)], cwd=d, check=False, timeout=600,
                           capture_output=True)
        made[name] = tavix.read_results(d)
    return made


class Wrapped:
    """A pytest plugin: every readout call of the test suite made by both."""

    def __init__(self, old, worst):
        self.old, self.worst = old, worst
        self.test = "tests"

    def pytest_runtest_setup(self, item):
        self.test = item.nodeid.split("::", 1)[-1]

    def pytest_configure(self, config):
        plain = new.readout
        old, worst, plugin = self.old, self.worst, self

        def readout(result, outputs=None, **options):
            rb = plain(result, outputs, **options)
            try:
                ra = old.readout(result, outputs, **options)
            except Exception as e:  # noqa: BLE001
                worst.texts.append(("tests", "error", f"only the old raised {e!r}"))
                return rb
            worst.readouts(ra, rb, plugin.test)
            return rb

        new.readout = readout
        tavix.readout = readout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--old", default="main")
    ap.add_argument("--runs", help="run directories (made here when missing)")
    ap.add_argument("--shared", default=str(ROOT / "tests" / "data"))
    ap.add_argument("--tests", action="store_true", help="also compare in the test suite")
    ap.add_argument("--tests-only", action="store_true", help="only in the test suite")
    args = ap.parse_args()
    old = load_old(args.old)
    worst = Worst()
    shared = pathlib.Path(args.shared)
    binary = (pathlib.Path(args.build) / "app" / "tavix_05b").resolve()
    work = pathlib.Path(args.runs) if args.runs else pathlib.Path(tempfile.mkdtemp())
    cases = []
    if binary.is_file():
        cases += sorted(make_runs(binary, shared, work).items())
        ref = np.loadtxt(shared / "scenarios" / "ld1212_10d" / "ref_outputs.txt")
        cases.append(("reference trajectory", Series(ref[:, 0], list(ref[:, 1:].T),
                                                     ((ref[:, 0] % 24.0) < 12.0))))
    else:
        print(f"{binary}: not built, synthetic series only")
    cases += synthetic() if not args.tests_only else []
    if args.tests_only:
        cases = []
    for name, res in cases:
        for opts in OPTIONS:
            both(old, worst, res, None, opts, f"{name} {opts}")
        both(old, worst, res, [res.outputs[-1], res.outputs[0]], {}, f"{name} two outputs")
    if args.tests or args.tests_only:
        import pytest
        env_build = pathlib.Path(args.build).resolve()
        import os
        os.environ["TAVIX_BINARY"] = str(pathlib.Path(
            os.environ.get("TAVIX_BINARY", env_build / "app" / "tavix_05b")).resolve())
        sys.path.insert(0, str(ROOT / "python" / "tests"))
        pytest.main(["-q", "-p", "no:cacheprovider", str(ROOT / "python" / "tests"),
                     "-k", "readout or sweep or report or cycles or plot"],
                    plugins=[Wrapped(old, worst)])
    worst.report()


if __name__ == "__main__":
    main()
