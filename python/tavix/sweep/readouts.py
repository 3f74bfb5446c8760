"""Readouts of one run of a sweep: period, phase, amplitude and verdict of each
read output (tavix.readout over the job's window), and the marker's peak times
that the clock protocols compare.

The values are computed from the run's time, data and light as the result
files hold them (six decimals, see `file_precision`), so that a sweep gives
the same table whether its runs were read from files or simulated in-process.
"""

import math
import types

import numpy as np

from ..readouts import readout as _readout


def file_precision(values):
    """The values as "%f" text gives them back: rounded to six decimals.

    x * 1e6 is rounded to the nearest whole number k and k / 1e6 (one
    correctly rounded division) is the double nearest to the decimal k e-6.
    Where x * 1e6 lies so close to a half that its own rounding may have
    decided, the decimal text itself decides.
    """
    v = np.asarray(values, dtype=float)
    scaled = v * 1e6
    k = np.rint(scaled)
    out = k / 1e6
    frac = np.abs(scaled - np.trunc(scaled))
    close = np.abs(frac - 0.5) < 1e-6 * np.maximum(1.0, np.abs(scaled) * 1e-9)
    close |= np.abs(scaled) > 2.0 ** 52  # beyond the whole numbers' exact range
    if close.any():
        flat_out = out.reshape(-1)
        flat_v = v.reshape(-1)
        for i in np.flatnonzero(close.reshape(-1)):
            flat_out[i] = float("%f" % flat_v[i])
    return out


def _float(v):
    return float(v) if v is not None else math.nan


def read_out(time, data, outputs, light, codes, start, end, settle_tol=None, lights_on=None,
             light_period=None, reference=None):
    """{code: {period, phase, phase_unit, amplitude, verdict, settled,
    settle_change, peaks, crossings}} over the whole cycles within [start,
    end] h."""
    cols = [outputs.index(c) for c in codes]
    run = types.SimpleNamespace(time=time, data=data[:, cols], outputs=list(codes),
                                light=light)
    out = {}
    opts = {"window": (start, end)}
    if settle_tol is not None:
        opts["settle_tol"] = settle_tol
    if lights_on is not None:
        opts["lights_on"], opts["light_period"] = lights_on, light_period
    if reference is not None:
        opts["reference"] = reference
    for r in _readout(run, list(codes), **opts):
        out[str(r.output)] = {
            "period": _float(r.period), "phase": _float(r.phase), "phase_unit": r.phase_unit,
            "amplitude": _float(r.amplitude), "verdict": r.verdict,
            "settled": bool(r.settled), "settle_change": _float(r.settle_change),
            "flat": r.verdict == "arrhythmic" and r.reason.startswith("flat"),
            "crossings": [float(c) for c in np.asarray(r.crossings, dtype=float)],
            "peaks": [float(p) for p in np.asarray(r.peaks, dtype=float)
                      if math.isfinite(p)]}
    return out
