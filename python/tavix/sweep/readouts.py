"""Readouts of one run for sweeps: period, phase, amplitude and a verdict of an
output column, and the peak times the clock protocols compare.

The values are computed from the run's time and data as the result files hold
them (six decimals, see `file_precision`), so that a sweep gives the same
table whether its runs were read from files or simulated in-process.
"""

import math

import numpy as np

DAY = 24.0
# a cycle must reach this fraction of the column's range to count as one
_MIN_RELATIVE_AMPLITUDE = 1e-3
# successive periods may spread this much (relative) in a rhythmic run
_MAX_PERIOD_SPREAD = 0.1
# the last cycle's amplitude below this fraction of the first: damped
_DAMPED_RATIO = 0.5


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


def _vertex(t, x, i):
    """Time and value of the parabola's top through samples i-1, i, i+1."""
    if i <= 0 or i >= len(x) - 1:
        return float(t[i]), float(x[i])
    t0, t1, t2 = t[i - 1], t[i], t[i + 1]
    x0, x1, x2 = x[i - 1], x[i], x[i + 1]
    d1 = (x1 - x0) / (t1 - t0) if t1 > t0 else 0.0
    d2 = (x2 - x1) / (t2 - t1) if t2 > t1 else 0.0
    curv = (d2 - d1) / (t2 - t0) if t2 > t0 else 0.0
    if not curv < 0.0:  # flat top or a corner: the sample itself
        return float(t1), float(x1)
    # x(t) = x1 + d1 (t - t1) + curv (t - t0)(t - t1); top where x'(t) = 0
    tp = (t0 + t1) / 2.0 - d1 / (2.0 * curv)
    tp = min(max(tp, t0), t2)
    xp = x1 + d1 * (tp - t1) + curv * (tp - t0) * (tp - t1)
    return float(tp), float(xp)


def cycles(time, column, start=0.0):
    """Complete cycles of `column` from `start` on.

    A cycle runs from one upward crossing of the midline (half way between
    the window's minimum and maximum) to the next; its peak is the top of the
    parabola through the largest sample and its neighbours.
    Returns (peak_times, peak_values, trough_values) as lists.
    """
    t = np.asarray(time, dtype=float)
    x = np.asarray(column, dtype=float)
    keep = t >= start
    t, x = t[keep], x[keep]
    if t.size < 5 or not np.all(np.isfinite(x)):
        return [], [], []
    lo, hi = float(x.min()), float(x.max())
    scale = max(abs(lo), abs(hi))
    if not hi - lo > _MIN_RELATIVE_AMPLITUDE * scale:
        return [], [], []
    mid = (lo + hi) / 2.0
    up = np.flatnonzero((x[:-1] < mid) & (x[1:] >= mid)) + 1
    peaks_t, peaks_x, troughs = [], [], []
    for a, b in zip(up[:-1], up[1:]):
        seg = x[a:b]
        i = a + int(np.argmax(seg))
        tp, xp = _vertex(t, x, i)
        peaks_t.append(tp)
        peaks_x.append(xp)
        troughs.append(float(seg.min()))
    return peaks_t, peaks_x, troughs


def readout(time, column, start=0.0):
    """period, phase, amplitude, verdict and the peak times of one column.

    period     mean time between successive peaks (h)
    phase      the last peak's time of day (h after the last multiple of 24 h)
    amplitude  half the mean peak-to-trough height of the cycles
    verdict    "rhythmic", "damped", "irregular" or "arrhythmic"
    """
    peaks_t, peaks_x, troughs = cycles(time, column, start)
    out = {"period": math.nan, "phase": math.nan, "amplitude": math.nan,
           "verdict": "arrhythmic", "peaks": peaks_t}
    if not peaks_t:
        return out
    amps = [(p - q) / 2.0 for p, q in zip(peaks_x, troughs)]
    out["amplitude"] = float(np.mean(amps))
    out["phase"] = math.fmod(peaks_t[-1], DAY)
    if len(peaks_t) < 2:
        return out
    diffs = np.diff(peaks_t)
    out["period"] = float(np.mean(diffs))
    if len(peaks_t) < 3:
        out["verdict"] = "arrhythmic"
    elif (diffs.max() - diffs.min()) > _MAX_PERIOD_SPREAD * out["period"]:
        out["verdict"] = "irregular"
    elif amps[-1] < _DAMPED_RATIO * amps[0]:
        out["verdict"] = "damped"
    else:
        out["verdict"] = "rhythmic"
    return out
