"""The readouts of the scenarios' rows, to the last bit, against the figures
stored in tests/data/readouts/stored.json: any change to how a readout is
worked out that moves a figure shows here.

The rows are the reference trajectories thinned to uneven steps (as an
adaptive integrator leaves them) and cut to six decimals (as result files
hold them), with the light in force at each row. To store the figures anew
after a change that is meant to move them:
TAVIX_STORE_READOUTS=1 scripts/pytest.sh build-test python/tests/test_readout_stored.py
"""

import json
import math
import os
import pathlib

import numpy as np
import pytest

from tavix.readouts import readout
from tavix.sweep.readouts import file_precision, read_out

STORED = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "readouts" / "stored.json"


class Rows:
    def __init__(self, time, data, outputs, light, parameters=None):
        self.time, self.data, self.outputs, self.light = time, data, outputs, light
        self.parameters = parameters


def scenario_rows(shared_dir, name, seed):
    d = shared_dir / "scenarios" / name
    ref = np.loadtxt(d / "ref_outputs.txt")
    codes = [int(c) for c in (d / "clock.ops").read_text().split()]
    rng = np.random.default_rng(seed)
    keep = rng.uniform(size=ref.shape[0]) < 0.35  # steps of 0.1 .. ~1.5 h
    keep[0] = keep[-1] = True
    ref = ref[keep]
    t = ref[:, 0]
    ld = np.loadtxt(d / "LD.txt", ndmin=2)
    idx = np.searchsorted(ld[:, 0], t, side="right") - 1
    light = ld[np.maximum(idx, 0), 1:]
    return Rows(file_precision(t), file_precision(ref[:, 1:]), codes, file_precision(light))


def synthetic_rows():
    """A damped rhythm, one with a plateau at a light switch and a parameter
    window, one with a ripple near its level: the rarer paths."""
    rng = np.random.default_rng(11)
    t = np.concatenate(([0.0], np.cumsum(rng.uniform(0.05, 0.6, 1400))))
    t = t[t < 300.0]
    light = (((t - 6.0) % 24.0) < 12.0).astype(float)
    damped = 2.0 + np.exp(-t / 60.0) * np.cos(2 * np.pi * t / 23.1)
    plateau = np.minimum(1.5 + np.cos(2 * np.pi * (t - 9.0) / 24.0), 2.2) + 0.3 * light
    ripple = 1.0 + np.sin(2 * np.pi * t / 25.3) + 0.02 * np.sin(2 * np.pi * t / 0.9)
    complex2 = np.cos(2 * np.pi * t / 22.0) + 0.8 * np.cos(np.pi * t / 22.0 + 0.3)
    params = np.where(t < 150.0, 1.0, 1.3)[:, None]
    data = file_precision(np.column_stack((damped, plateau, ripple, complex2)))
    return Rows(file_precision(t), data, [1, 2, 3, 4], light[:, None], params)


# (scenario or "synthetic", sampling seed, options)
CASES = [
    ("ld1212_10d", 1, {}),
    ("ld1212_10d", 2, {"window": (120.0, 240.0), "settle_tol": 1e-2}),
    ("ld1212_10d", 3, {"level": "median", "direction": "down", "lab": True}),
    ("ld1212_10d", 4, {"cycles": 3, "hysteresis": 0.3, "transient": 30.0}),
    ("ll_free_10d", 1, {}),
    ("ll_free_10d", 5, {"reference": "marker", "lab": True}),
    ("ll_free_10d", 6, {"reference": 7.25, "level": 2.0}),
    ("ld_multi", 1, {}),
    ("ld_multi", 7, {"lights_on": 0.0, "light_period": 24.0}),
    ("stiff_fast", 1, {}),
    ("synthetic", 0, {}),
    ("synthetic", 0, {"window": (40.0, 290.0), "damping": 0.05}),
]


def _exact(v):
    """JSON of v with every float exact and NaN / inf spelled out."""
    if isinstance(v, dict):
        return {str(k): _exact(x) for k, x in v.items()}
    if isinstance(v, (list, tuple, np.ndarray)):
        return [_exact(x) for x in v]
    if isinstance(v, (float, np.floating)):
        f = float(v)
        return f if math.isfinite(f) else repr(f)
    if isinstance(v, np.integer):
        return int(v)
    return v


def figures(shared_dir, name, seed, opts):
    rows = synthetic_rows() if name == "synthetic" else scenario_rows(shared_dir, name, seed)
    out = []
    for r in readout(rows, **opts):
        d = r.as_dict()
        d.update(crossings=r.crossings, peaks=r.peaks, troughs=r.troughs, lab=r.lab,
                 notes=r.notes)
        out.append(_exact(d))
    # the sweep's path: a window, the settle tolerance, a few columns
    codes = list(rows.outputs[:3])
    swept = read_out(rows.time, rows.data, list(rows.outputs), rows.light, codes,
                     float(rows.time[-1]) - 120.0, float(rows.time[-1]), settle_tol=1e-3)
    out.append(_exact(swept))
    return out


def _key(name, seed, opts):
    return f"{name}/{seed}/{json.dumps(opts, sort_keys=True)}"


def test_figures_are_the_stored_ones(shared_dir):
    got = {_key(*c): figures(shared_dir, *c) for c in CASES}
    if os.environ.get("TAVIX_STORE_READOUTS"):
        STORED.write_text(json.dumps(got, indent=0, sort_keys=True) + "\n")
    stored = json.loads(STORED.read_text())
    for key in got:
        assert key in stored, f"{key}: no stored figures (store them anew, see the module text)"
        for a, b in zip(got[key], stored[key]):
            assert a == b, f"{key}: output {a.get('output')} differs from the stored figures"
        assert len(got[key]) == len(stored[key]), key


def test_the_light_schedules_medians_are_numpys():
    from tavix.light import _median
    rng = np.random.default_rng(5)
    for n in (1, 2, 3, 4, 7, 8, 64, 65):
        for v in (rng.normal(24.0, 0.3, n), np.round(rng.uniform(0, 48, n), 6),
                  np.full(n, 23.999999)):
            assert _median(v) == float(np.median(v)), n
            assert _median(list(v)) == float(np.median(v)), n
    assert math.isnan(_median([1.0, math.nan, 2.0]))
