"""What a lab measures, computed from runs of the model: periods, phases of
peaks, troughs and marker crossings, amplitudes, phase shifts of a pulse
against its unpulsed control, and time series points.

The figures come from the package's readouts (`tavix.readout`) and the PRC
protocol's phase shift (`tavix.sweep.protocols.phase_shift`); the light of
a condition from the sweep's light regimes (`tavix.sweep.light`). This
module only says which run a measurement needs and how its residual is
formed:

- period: (model - measured) / sigma, h.
- phases (ZT under a light/dark cycle, CT in constant light): the difference
  wrapped onto (-12, 12] h, divided by sigma: phase is circular.
- amplitude (peak-to-trough): ln(model / measured) / sigma, sigma relative.
- phase_shift: wrapped onto (-period/2, period/2] of the control, / sigma.
- time series: the output at the measurement's time (the run is made to
  record a row at exactly that time), with the trace's scale and offset
  solved in closed form (weighted linear least squares), / sigma.

A run that fails, or a readout with no value (an arrhythmic or damped
output has no period), gives the residual PENALTY for each measurement it
should have served, so that an optimiser steps back from there.
"""

import dataclasses
import math

import numpy as np

from .. import readouts as _readouts
from ..sweep import light as _light
from ..sweep import protocols as _protocols
from . import tables as _tables

PENALTY = 100.0   # residual of a measurement the model could not give, in sigmas
DAY = 24.0


@dataclasses.dataclass
class Run:
    """One simulation a problem needs: a condition, pulsed or its control."""
    key: tuple
    condition: object
    pulsed: bool
    outputs: list
    times: list            # time series sample times: rows recorded there
    tmax: float
    window: tuple = None   # readout window (PRC runs)


def pulse_start(c):
    """Start of a condition's pulse, h (after ENTRAIN_DAYS of 12:12)."""
    return _light.pulse_window(_regime(c, True))[0]


def _regime(c, pulsed):
    amount = c.light[1]
    on = amount if amount > 0 else 1.0
    r = {"T": DAY, "photoperiod": DAY / 2, "light": on, "dark": 0.0,
         "release": "light" if amount > 0 else "dark",
         "release_at": _tables.ENTRAIN_DAYS * DAY, "free_period": c.free_period,
         "pulse_cycle": 1}
    if pulsed:
        ct, length, pl = c.pulse
        r.update({"pulse_phase": ct, "pulse_length": length})
        if pl is not None:
            r["pulse_light"] = pl
    return r


def _prc_window(c):
    # as the PRC protocol: from settle cycles after the latest pulse, measure cycles on
    start = _tables.ENTRAIN_DAYS * DAY + (2 + _tables.SETTLE_CYCLES) * c.free_period + c.pulse[1]
    return start, start + (_tables.MEASURE_CYCLES + 0.5) * c.free_period


def light_rows(c, pulsed, tmax):
    """The light schedule of a run of condition c (rows time, amount)."""
    if c.pulse is not None:
        return _light.schedule(_regime(c, pulsed), tmax)
    if c.light[0] == "constant":
        return [(0.0, c.light[1])]
    _, on, off, amount = c.light
    return _light.schedule({"T": on + off, "photoperiod": on, "light": amount, "dark": 0.0},
                           tmax)


def plan_runs(problem):
    """(runs, uses): the runs the measurements need, and for each measurement
    the keys of the runs it reads (its own, and a PRC point's control)."""
    runs = {}
    uses = []
    for m in problem.measurements:
        obs = problem.observables[m.observable]
        c = problem.conditions[m.condition]
        pulsed = c.pulse is not None
        key = (c.id, pulsed)
        if key not in runs:
            runs[key] = Run(key, c, pulsed, [], [], 0.0)
        r = runs[key]
        if obs.output not in r.outputs:
            r.outputs.append(obs.output)
        if obs.kind == "series":
            r.times.append(m.time)
        keys = [key]
        if obs.kind == "phase_shift":
            # one control serves every pulse of the same variant and window
            ckey = ("control", c.light, tuple(sorted(c.params.items())),
                    tuple(sorted(c.factors.items())), c.free_period, c.pulse[1], c.tmax)
            if ckey not in runs:
                runs[ckey] = Run(ckey, c, False, [], [], 0.0)
            if obs.output not in runs[ckey].outputs:
                runs[ckey].outputs.append(obs.output)
            keys.append(ckey)
        uses.append(keys)
    for r in runs.values():
        c = r.condition
        r.times = sorted(set(r.times))
        if c.pulse is not None:
            r.window = _prc_window(c)
            r.tmax = c.tmax or r.window[1]
        else:
            readouts = any(problem.observables[m.observable].kind != "series"
                           for m in problem.measurements if m.condition == c.id)
            t = max(r.times) if r.times else 0.0
            r.tmax = c.tmax or max(t, _tables.DEFAULT_TMAX if readouts else t)
            if r.tmax <= 0:
                r.tmax = _tables.DEFAULT_TMAX
    return list(runs.values()), uses


def wrap(d, period=DAY):
    """d folded onto (-period/2, period/2]."""
    return _protocols._wrap(d, period)


class Readouts:
    """The figures of one finished run, read once per output on demand."""

    def __init__(self, run, result):
        self.run = run
        self.result = result
        self._cache = {}
        ok = result is not None and getattr(result, "outcome", "failed") == "complete"
        self.ok = ok

    def readout(self, code):
        if code not in self._cache:
            kw = {"window": self.run.window} if self.run.window else {}
            self._cache[code] = _readouts.readout(self.result, [code], **kw)[0]
        return self._cache[code]

    def value_at(self, code, t):
        res = self.result
        j = list(res.outputs).index(code)
        time = np.asarray(res.time)
        i = np.searchsorted(time, t, side="right") - 1
        if i < 0 or time[i] != t:
            return math.nan
        return float(res.data[i, j])


def model_value(kind, code, read, control=None):
    """The model's figure of an observable (nan where it has none)."""
    if not read.ok:
        return math.nan
    r = read.readout(code)
    if kind == "period":
        # a slowly damped rhythm still has its period, as a lab would read it;
        # so has one still settling: the condition's run is as long as its
        # tmax says, and the model's figure is read over the same window
        # whatever the parameters (a smooth function of them, as a fit needs)
        return r.period if r.verdict in ("rhythmic", "damped", "settling") else math.nan
    if kind == "peak_phase":
        return r.phase_peak
    if kind == "trough_phase":
        return r.phase_trough
    if kind == "marker_phase":
        return r.phase_marker
    if kind == "amplitude":
        return r.amplitude
    if kind == "phase_shift":
        if control is None or not control.ok:
            return math.nan
        cr = control.readout(code)
        peaks = [float(p) for p in np.asarray(r.peaks) if math.isfinite(p)]
        cpeaks = [float(p) for p in np.asarray(cr.peaks) if math.isfinite(p)]
        period = cr.period if math.isfinite(cr.period) else read.run.condition.free_period
        return _protocols.phase_shift(cpeaks, peaks, period)
    raise ValueError(kind)


def residual(kind, model, measured, sigma, period=DAY):
    if not math.isfinite(model):
        return PENALTY
    if kind in _tables.PHASE_KINDS:
        return wrap(model - measured, DAY) / sigma
    if kind == "phase_shift":
        return wrap(model - measured, period) / sigma
    if kind == "amplitude":
        if not model > 0:
            return PENALTY
        return math.log(model / measured) / sigma
    return (model - measured) / sigma


def scale_offset(y, d, w, scaling):
    """(scale, offset) minimising sum w (s y + b - d)^2, w = 1 / sigma^2."""
    if scaling == "none":
        return 1.0, 0.0
    if scaling == "scale":
        den = np.sum(w * y * y)
        return (float(np.sum(w * y * d) / den) if den > 0 else 1.0), 0.0
    if scaling == "offset":
        return 1.0, float(np.sum(w * (d - y)) / np.sum(w))
    sw, sy, sd = np.sum(w), np.sum(w * y), np.sum(w * d)
    syy, syd = np.sum(w * y * y), np.sum(w * y * d)
    det = sw * syy - sy * sy
    if not det > 1e-300 * max(1.0, sw * syy):
        return 0.0, float(sd / sw)   # a flat trace: only the offset is defined
    s = (sw * syd - sy * sd) / det
    return float(s), float((sd - s * sy) / sw)
