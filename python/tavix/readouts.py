"""Clock readouts of a run: period, phase and amplitude of each output.

`readout(result, outputs=None, **options)` works on any object with the
attributes `time`, `data`, `outputs` and `light` (and optionally
`parameters`, `outcome`, `message`, `truncated`): the `RunFiles` of
`tavix.read_results(dir)` or an in-process result. It returns a list of
`Readout`, one per requested output column, in the order asked for.

How the figures are made (every convention is an option, with the default
in brackets, and is reported with the figures):

- Rows. Times must rise: rows before the last place where the time goes back
  (a backward span, or the first row's time stamp of 0 before a span that
  starts elsewhere) are left out, rows of equal time keep the last one, and a
  column is read up to its first value that is not finite. Each is noted.
- Switches. Where the light or a perturbed parameter differs between two
  rows, the rates switch between them and the curve has a kink or a jump:
  no interpolating polynomial spans such a pair. Each side's polynomial is
  taken up to the switch, placed at the roundest time between the two rows
  (schedules switch at round times).
- Window. [`transient`: the first max(72 h, half the run), or a third of the
  run when that leaves less than 96 h] is skipped: after a change of light
  the model's period error halves about every cycle (0.03 h in the first
  cycle after 72 h of constant light, 1e-5 h after 360 h). Of what is left,
  the window is the whole cycles between the first and the last marker
  crossing (or the last `cycles` of them). `window=(start, end)` sets the
  span searched instead.
- Marker. Crossings of a level [`level`: "mean", the time-weighted mean over
  the window's whole cycles, found by iteration; or "median", or a number] in
  a direction [`direction`: "up"]. A crossing counts only after the signal
  has been at least [`hysteresis`: 0.1] of the peak-to-trough range on the
  other side of the level, so that small ripples near it do not count as
  cycles. Crossings are located on a quintic through the six rows around
  them (rows are uneven: one per integrator step), peaks and troughs on a
  quartic through the five rows around the highest or lowest row of a
  cycle; a plateau (rows within 1e-4 of the cycle's range of its extreme for
  more than 5% of the cycle) has its middle as the peak or trough.
- Period: the mean of the successive crossing intervals, i.e. (last - first)
  / cycles; spread: their standard deviation (ddof 1).
- Phase. With a light/dark cycle in or just before the window (rising edges
  of light channel 1 from its lowest value): zeitgeber time, hours after the
  most recent lights-on, in [0, light period). Lights-on times come from the
  recorded light: each rising edge lies between two rows; the light period
  and lights-on time are the roundest values consistent with every edge
  [`lights_on`, `light_period`: found so]; an irregular schedule counts from
  each lights-on. Otherwise (constant light or darkness): circadian time,
  ((t - reference) mod period) * 24 / period [`reference`: "dawn", subjective
  dawn: the lights-on of the last light/dark cycle before the window,
  projected with the period (the start of the run when the record holds no
  light/dark cycle); "marker" for each output's first marker crossing in
  the window; or a time in hours]. The phase of the peak, the trough and the marker crossing are
  circular means over the cycles, their spreads the standard deviation of
  the wrapped deviations.
- Amplitude: peak-to-trough of each cycle, averaged; mean: over the window.
- Verdict, from the dynamics of the window, in this order: "arrhythmic"
  when the span searched is flat (peak-to-trough at most [`flat`: 1e-5
  absolute, or 1e-4 of the mean's size]) or holds no whole cycle in 96 h or
  more; "damped" when the crossings stop more than two periods before its
  end; "too_few_cycles" below [`min_cycles`: 3] whole cycles; "damped" when
  the amplitude falls by more than [`damping`: 0.01] per cycle (a
  log-linear fit of the cycle amplitudes) toward zero: a fit a + b r^k of
  the amplitudes whose limit a is at least half the last cycle's amplitude
  is a relaxation onto a cycle, not damping (with `cycle`, a solved
  tavix.Cycle, its largest nontrivial multiplier decides instead: inside
  the unit circle, a relaxation); "arrhythmic" when the cycle
  lengths vary by more than [`irregular`: 0.05] of the period (standard
  deviation over mean) and do not repeat within 12 cycles; "settling" when
  the period, and under a light/dark cycle the phase against the light,
  changes by more than [`settle_tol`: 1e-3 h] per cycle anywhere in the
  window (`settled`, `settle_change`); "complex (n-cycle)" when the cycle
  lengths repeat after n cycles (the period is then the n cycles' length);
  otherwise "rhythmic".
- `lab=True` adds a second, lab-style estimate: a least-squares cosine fit
  (mean + cosine of free amplitude and phase) over the same window, its
  period searched over [`lab_band`: (10, 40) h], reported as `lab`. It is
  biased by the waveform (up to 0.2 h on the model under 12:12 light/dark).

`Readout.last_cycle` and `seed_from(result, readout)` give the last whole
cycle, a seed for a limit-cycle search; `Readout.period` its starting period.
"""

import dataclasses
import math
import warnings

import numpy as np

from . import outcomes as _outcomes
from . import outputs as _outputs
# the parts by job, and their names as callers know them here
from .curve import _Curve, _crossings, clean_rows, crossings, segments  # noqa: F401
from .cycle_stats import (_lab_fit, amplitude_limit, kLongestRepeat, repeat_of,  # noqa: F401
                          settle_change)
from .light import (kRowTimeResolution, last_dawn, light_edges,  # noqa: F401
                    lights_on_schedule, roundest as _roundest)
from .phases import _Phaser, _circular, kDay  # noqa: F401

# "complex" is written with its repeat: "complex (8-cycle)"
VERDICTS = ("rhythmic", "settling", "complex", "damped", "arrhythmic", "too_few_cycles")

DEFAULTS = {
    "window": None,
    "transient": None,
    "cycles": None,
    "level": "mean",
    "direction": "up",
    "hysteresis": 0.1,
    "reference": "dawn",
    "lights_on": None,
    "light_period": None,
    "damping": 0.01,
    "min_cycles": 3,
    "irregular": 0.05,
    "settle_tol": 1e-3,
    "cycle": None,
    "flat": (1e-5, 1e-4),
    "lab": False,
    "lab_band": (10.0, 40.0),
}

# Transient rule: skip max(kTransientHours, half the run), unless that leaves
# less than kTransientKeep hours, then a third. On the model's free run the
# cycle-to-cycle period error halves about every cycle: 0.03 h in the first
# cycle after 72 h, 1e-5 h after 360 h.
kTransientHours = 72.0
kTransientKeep = 96.0
# No rhythm is taken to be longer than this: a span of twice as long without
# a whole cycle is arrhythmic, a shorter one has too few cycles.
kLongestPeriod = 48.0
# The crossings have stopped when the last lies this many periods before the
# window's end.
kStoppedPeriods = 2.0
# A falling amplitude whose fitted limit a of a + b r^k is at least this
# fraction of the last cycle's amplitude relaxes to a cycle: not damped.
kLimitFraction = 0.5


@dataclasses.dataclass
class Readout:
    """The readout of one output column."""

    output: int
    column: int                      # 1-based column of the data
    verdict: str
    reason: str
    period: float = math.nan
    phase: float = math.nan          # the peak's phase
    phase_peak: float = math.nan
    phase_trough: float = math.nan
    phase_marker: float = math.nan
    amplitude: float = math.nan      # mean peak-to-trough
    mean: float = math.nan
    level: float = math.nan          # the marker level used
    spread: dict = dataclasses.field(default_factory=dict)
    amplitude_change: float = math.nan   # fraction per cycle (negative: falling)
    cycles: int = 0
    settled: bool = False            # period (and ZT phase) steady to settle_tol per cycle
    settle_change: float = math.nan  # the largest such change per cycle in the window, h
    repeat: int = 1                  # cycles before the cycle lengths repeat
    amplitude_limit: float = math.nan  # a of a + b r^k fitted to the cycle amplitudes
    window: tuple = (math.nan, math.nan)
    phase_unit: str = ""             # "ZT" or "CT"
    crossings: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
    peaks: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
    troughs: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
    conventions: dict = dataclasses.field(default_factory=dict)
    notes: list = dataclasses.field(default_factory=list)
    lab: dict = None

    @property
    def note(self):
        """The notes as one text."""
        return "; ".join(self.notes)

    @property
    def last_cycle(self):
        """(start, end) of the last whole cycle, or None: a seed interval for
        a limit-cycle search."""
        if self.crossings.shape[0] < 2:
            return None
        return float(self.crossings[-2]), float(self.crossings[-1])

    def as_dict(self):
        """A JSON-ready dict (NaN as None)."""
        d = {
            "output": self.output, "column": self.column,
            "period": self.period, "phase": self.phase,
            "phase_peak": self.phase_peak, "phase_trough": self.phase_trough,
            "phase_marker": self.phase_marker, "phase_unit": self.phase_unit,
            "amplitude": self.amplitude, "mean": self.mean, "level": self.level,
            "spread": dict(self.spread), "amplitude_change": self.amplitude_change,
            "cycles": self.cycles, "settled": self.settled,
            "settle_change": self.settle_change, "repeat": self.repeat,
            "amplitude_limit": self.amplitude_limit, "window": list(self.window),
            "verdict": self.verdict, "reason": self.reason,
            "conventions": dict(self.conventions), "note": self.note,
            "last_cycle": None if self.last_cycle is None else list(self.last_cycle),
        }
        if self.lab is not None:
            d["lab"] = dict(self.lab)
        return _json_ready(d)


def _json_ready(v):
    if isinstance(v, dict):
        return {k: _json_ready(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_json_ready(x) for x in v]
    if isinstance(v, (np.floating, float)):
        f = float(v)
        return f if math.isfinite(f) else None
    if isinstance(v, np.integer):
        return int(v)
    return v


# --- the readout -----------------------------------------------------------

def _options(kw):
    unknown = set(kw) - set(DEFAULTS)
    if unknown:
        raise TypeError(f"readout: unknown option(s) {sorted(unknown)}; "
                        f"known: {sorted(DEFAULTS)}")
    o = dict(DEFAULTS)
    o.update({k: v for k, v in kw.items()})
    if o["direction"] not in ("up", "down"):
        raise ValueError(f"direction = {o['direction']!r}: must be 'up' or 'down'")
    lev = o["level"]
    if not (lev in ("mean", "median") or (isinstance(lev, (int, float)) and math.isfinite(lev))):
        raise ValueError(f"level = {lev!r}: must be 'mean', 'median' or a finite number")
    cyc = o["cycle"]
    if cyc is not None and not hasattr(cyc, "floquet_max_nontrivial"):
        raise ValueError(f"cycle = {cyc!r}: must be a solved cycle (tavix.free_running_cycle)")
    st = o["settle_tol"]
    if isinstance(st, bool) or not (isinstance(st, (int, float)) and math.isfinite(st) and st > 0):
        raise ValueError(f"settle_tol = {st!r}: must be a number > 0 (hours)")
    for name in ("hysteresis", "damping", "irregular"):
        v = o[name]
        if not (isinstance(v, (int, float)) and math.isfinite(v) and v >= 0):
            raise ValueError(f"{name} = {v!r}: must be a number >= 0")
    if not (isinstance(o["min_cycles"], int) and o["min_cycles"] >= 1):
        raise ValueError(f"min_cycles = {o['min_cycles']!r}: must be a whole number >= 1")
    if o["cycles"] is not None and not (isinstance(o["cycles"], int) and o["cycles"] >= 1):
        raise ValueError(f"cycles = {o['cycles']!r}: must be a whole number >= 1")
    if o["transient"] is not None and not (math.isfinite(o["transient"]) and o["transient"] >= 0):
        raise ValueError(f"transient = {o['transient']!r}: must be a number >= 0 (hours)")
    w = o["window"]
    if w is not None:
        if len(w) != 2:
            raise ValueError(f"window = {w!r}: must be (start, end) in hours")
        a, b = (-math.inf if w[0] is None else float(w[0]),
                math.inf if w[1] is None else float(w[1]))
        if not a < b:
            raise ValueError(f"window = {w!r}: start must be before end")
        o["window"] = (a, b)
    ref = o["reference"]
    if not (ref in ("marker", "dawn") or (isinstance(ref, (int, float))
                                          and not isinstance(ref, bool) and math.isfinite(ref))):
        raise ValueError(f"reference = {ref!r}: must be a time in hours, 'dawn' or 'marker'")
    lp = o["light_period"]
    if lp is not None and not (isinstance(lp, (int, float)) and math.isfinite(lp) and lp > 0):
        raise ValueError(f"light_period = {lp!r}: must be a number > 0 (hours)")
    lo_ = o["lights_on"]
    if lo_ is not None and not (isinstance(lo_, (int, float)) and math.isfinite(lo_)):
        raise ValueError(f"lights_on = {lo_!r}: must be a time in hours")
    fl = o["flat"]
    if isinstance(fl, (int, float)):
        o["flat"] = (float(fl), 0.0)
    lb = o["lab_band"]
    if not (len(lb) == 2 and 0 < lb[0] < lb[1]):
        raise ValueError(f"lab_band = {lb!r}: must be (shortest, longest) period > 0")
    return o


def _transient_rule(t0, t1, transient):
    span = t1 - t0
    if transient is not None:
        return t0 + transient, f"first {transient:g} h skipped (given)"
    skip = max(kTransientHours, span / 2.0)
    if span - skip < kTransientKeep:
        skip = span / 3.0
        return t0 + skip, (f"first third ({skip:g} h) skipped: max({kTransientHours:g} h, "
                           f"half the run) would leave less than {kTransientKeep:g} h")
    return t0 + skip, f"first {skip:g} h skipped: max({kTransientHours:g} h, half the run)"


def _level_of(curve, a, b, rule):
    if rule == "mean":
        return curve.mean(a, b)
    if rule == "median":
        t, y = curve.t, curve.y
        sel = (t >= a) & (t <= b)
        return float(np.median(y[sel])) if sel.any() else math.nan
    return float(rule)


@dataclasses.dataclass
class _Span:
    """What every output of one readout shares: the cleaned rows and their
    switches, the span searched and its rule, the phase frame, the notes."""
    t: np.ndarray
    seg: np.ndarray
    lo: float
    hi: float
    rule: str
    phaser: _Phaser
    notes: list


def _conventions(o, window_rule):
    return {
        "window": window_rule,
        "level": o["level"] if not isinstance(o["level"], str) else
        {"mean": "time-weighted mean over the window's whole cycles",
         "median": "median of the window's rows"}[o["level"]],
        "direction": o["direction"],
        "hysteresis": o["hysteresis"],
        "damping": o["damping"], "min_cycles": o["min_cycles"],
        "irregular": o["irregular"], "flat": list(o["flat"]),
        "settle_tol": o["settle_tol"],
        "settled": (f"the period (and under a light/dark cycle the phase) changes by at most "
                    f"{o['settle_tol']:g} h per cycle over the window"),
    }


def _marker_crossings(curve, a, b, hyst, o):
    """(level, crossings): the level and the whole cycles depend on each
    other, so they are found by iteration."""
    level = _level_of(curve, a, b, o["level"])
    cr = np.zeros(0)
    for _ in range(8):
        cr = _crossings(curve, level, o["direction"], hyst)
        if o["cycles"] is not None and cr.shape[0] > o["cycles"] + 1:
            cr = cr[-(o["cycles"] + 1):]
        if cr.shape[0] < 2 or o["level"] not in ("mean", "median"):
            break
        new = _level_of(curve, cr[0], cr[-1], o["level"])
        if abs(new - level) <= 1e-12 * max(1.0, abs(level)):
            level = new
            break
        level = new
    return level, cr


def _cycle_extremes(curve, ts, cr):
    """Peak and trough (times, values) of each cycle between the crossings:
    of the rows strictly inside it (nan for a cycle without one)."""
    n = cr.shape[0] - 1
    first = np.searchsorted(ts, cr[:-1], side="right").tolist()
    stop = np.searchsorted(ts, cr[1:], side="left").tolist()
    crl = cr.tolist()
    full = [k for k in range(n) if stop[k] > first[k]]
    found, keys, rows = curve.extreme_rows([first[k] for k in full], [stop[k] for k in full],
                                           [(crl[k], crl[k + 1]) for k in full])
    found = {(full[k], sg): v for (k, sg), v in found.items()}
    keys = [(full[k], sg) for k, sg in keys]
    signs = [sg for _, sg in keys]
    for k in range(n):
        if stop[k] <= first[k]:
            found[(k, 1)] = found[(k, -1)] = (math.nan, math.nan)
    for key, tv in zip(keys, curve.extrema(rows, signs)):
        found[key] = tv
    return tuple(np.array([found[(k, sg)][j] for k in range(n)], dtype=float)
                 for sg, j in ((1, 0), (1, 1), (-1, 0), (-1, 1)))


def _phase_convention(phaser, ref):
    if phaser.entrained:
        if phaser.light_period:
            on = phaser.lights_on % phaser.light_period
            return (f"zeitgeber time: hours after the last lights-on (lights-on at "
                    f"{on:g} h + k * {phaser.light_period:g} h, {phaser.source})")
        return ("zeitgeber time: hours after the last lights-on (each rising "
                "edge of the recorded light)")
    return ("circadian time: ((t - reference) mod period) * 24 / period, CT 0 at "
            + ("each output's first marker crossing in the window (window_start)"
               if ref is not None else phaser.reference_text
               or f"t = {phaser.reference:g} h (given)"))


def _verdict(r, o, phaser, periods, amps, change, tail):
    """Sets r.verdict and r.reason (and the settling figures) from the
    dynamics of the whole window."""
    n = periods.shape[0]
    w0, w1 = r.window
    cv = float(np.std(periods) / r.period) if n > 1 else 0.0
    rep = repeat_of(periods) if cv > o["irregular"] else 1
    r.repeat = rep if rep else 1
    lper = phaser.light_period if phaser.entrained else None
    r.settle_change = settle_change(periods, r.repeat, lper)
    r.settled = bool(math.isfinite(r.settle_change) and r.settle_change <= o["settle_tol"])
    ok = np.isfinite(amps) & (amps > 0)
    limit, ratio = amplitude_limit(amps[ok]) if ok.sum() >= 3 else (math.nan, math.nan)
    r.amplitude_limit = limit
    last_amp = float(amps[ok][-1]) if ok.any() else math.nan
    relaxes = math.isfinite(limit) and limit >= kLimitFraction * last_amp
    if o["cycle"] is not None:
        # the solved cycle's own multiplier decides: a stable cycle is
        # approached (relaxation), an unstable one left
        relaxes = o["cycle"].floquet_max_nontrivial < 1.0
    if tail > kStoppedPeriods * r.period:
        r.verdict = "damped"
        r.reason = (f"no marker crossing in the last {tail:.4g} h of the span searched "
                    f"(over {kStoppedPeriods:g} periods): the oscillation stops")
    elif n < o["min_cycles"]:
        r.verdict = "too_few_cycles"
        r.settled = False  # too few cycles to tell
        r.reason = (f"{n} whole cycle(s) in [{w0:.6g}, {w1:.6g}] h "
                    f"(at least {o['min_cycles']} needed)")
    elif math.isfinite(change) and change < -o["damping"] and not relaxes:
        r.verdict = "damped"
        r.reason = (f"amplitude falls {-change * 100:.3g}% per cycle over {n} cycle(s) "
                    f"(more than {o['damping'] * 100:g}%)"
                    + (f" toward {limit:.3g}" if math.isfinite(limit) else
                       ", with no nonzero limit"))
    elif cv > o["irregular"] and rep == 0:
        r.verdict = "arrhythmic"
        r.reason = (f"cycle lengths vary by {cv * 100:.3g}% of the period (more than "
                    f"{o['irregular'] * 100:g}%) and do not repeat within "
                    f"{kLongestRepeat} cycles")
    elif not r.settled:
        r.verdict = "settling"
        r.reason = ((f"the period changes by up to {r.settle_change:.3g} h per cycle over the "
                     f"window (more than {o['settle_tol']:g} h): not settled")
                    if math.isfinite(r.settle_change) else
                    f"{n} whole cycle(s): too few to tell whether the period has settled")
    elif rep >= 2:
        r.verdict = f"complex ({rep}-cycle)"
        r.period = float(np.mean(np.convolve(periods, np.ones(rep), mode="valid")))
        r.reason = (f"the cycle lengths repeat after {rep} cycles (period {r.period:.6g} h, "
                    f"cycles of {float(np.min(periods)):.4g} to {float(np.max(periods)):.4g} h)")
    else:
        r.verdict = "rhythmic"
        r.reason = (f"{n} whole cycles, period spread {r.spread['period']:.2g} h, settled to "
                    f"{r.settle_change:.2g} h per cycle")
        if math.isfinite(change) and change < -o["damping"]:
            r.reason += (f"; the amplitude relaxes toward {limit:.4g} "
                         f"({change * 100:+.2g}% per cycle)")
        if phaser.entrained and phaser.light_period and \
                abs(r.period - phaser.light_period) > max(0.01, 3 * (r.spread["period"] or 0)):
            r.reason += ("; not entrained: period differs from the light period "
                         f"{phaser.light_period:g} h")


def _one(y, code, column, span, o):
    """The Readout of one output column y over the shared span."""
    t, seg, t_lo, t_hi, phaser = span.t, span.seg, span.lo, span.hi, span.phaser
    conv = _conventions(o, span.rule)
    r = Readout(output=code, column=column, verdict="too_few_cycles", reason="",
                conventions=conv, notes=list(span.notes))
    r.phase_unit = phaser.unit()
    fin = np.isfinite(y)
    if not fin.all():
        bad = int(np.argmin(fin))
        r.notes.append(f"value not finite from t = {t[bad]:.6f} h: read up to the row before")
        t, y, seg = t[:bad], y[:bad], seg[:bad]
    sel = slice(int(np.searchsorted(t, t_lo, side="left")),
                int(np.searchsorted(t, t_hi, side="right")))
    ts, ys, ss = t[sel], y[sel], seg[sel]
    if ts.shape[0] < 2:
        r.reason = (f"fewer than 2 rows in the span searched [{t_lo:.6g}, {t_hi:.6g}] h")
        r.window = (t_lo, t_hi)
        return r
    a, b = float(ts[0]), float(ts[-1])
    rng = float(ys.max() - ys.min())
    curve = _Curve(ts, ys, ss)
    mean_all = curve.mean(a, b)
    flat_tol = max(o["flat"][0], o["flat"][1] * abs(mean_all))
    if rng <= flat_tol:
        r.verdict = "arrhythmic"
        r.reason = (f"flat: peak-to-trough {rng:.3g} over [{a:.6g}, {b:.6g}] h is at most "
                    f"{flat_tol:.3g}")
        r.mean, r.window, r.amplitude, r.level = mean_all, (a, b), rng, mean_all
        return r
    r.level, cr = _marker_crossings(curve, a, b, o["hysteresis"] * rng, o)
    n = cr.shape[0] - 1
    r.cycles = max(n, 0)
    r.crossings = cr
    if n < 1:
        r.window = (a, b)
        r.mean = mean_all
        r.amplitude = rng
        if b - a >= 2 * kLongestPeriod:
            r.verdict = "arrhythmic"
            r.reason = (f"no whole cycle in the {b - a:.4g} h of [{a:.6g}, {b:.6g}] h "
                        f"({cr.shape[0]} marker crossing(s)): no oscillation")
        else:
            r.reason = (f"{cr.shape[0]} marker crossing(s) in [{a:.6g}, {b:.6g}] h: "
                        f"no whole cycle (at least {o['min_cycles']} needed)")
        return r
    w0, w1 = float(cr[0]), float(cr[-1])
    r.window = (w0, w1)
    r.mean = curve.mean(w0, w1)
    periods = np.diff(cr)
    r.period = float((w1 - w0) / n)
    pk_t, pk_v, tr_t, tr_v = _cycle_extremes(curve, ts, cr)
    r.peaks, r.troughs = pk_t, tr_t
    amps = pk_v - tr_v
    r.amplitude = float(np.nanmean(amps))
    ref = w0 if not phaser.entrained and o["reference"] == "marker" else None
    mod = phaser.modulus(r.period)
    r.phase_peak, sd_peak = _circular(phaser(pk_t, r.period, ref), mod)
    r.phase_trough, sd_trough = _circular(phaser(tr_t, r.period, ref), mod)
    r.phase_marker, sd_marker = _circular(phaser(cr[:-1], r.period, ref), mod)
    r.phase = r.phase_peak
    sd = (lambda v: float(np.std(v, ddof=1)) if np.isfinite(v).sum() > 1 else math.nan)
    crl = cr.tolist()
    curve.prefetch_means(zip(crl[:-1], crl[1:]))
    means = np.array([curve.mean(crl[k], crl[k + 1]) for k in range(n)])
    r.spread = {"period": sd(periods), "phase_peak": sd_peak, "phase_trough": sd_trough,
                "phase_marker": sd_marker, "amplitude": sd(amps[np.isfinite(amps)]),
                "mean": sd(means[np.isfinite(means)])}
    ok = np.isfinite(amps) & (amps > 0)
    change = math.nan
    if ok.sum() >= 2:
        kk = np.nonzero(ok)[0]
        slope = np.polyfit(kk, np.log(amps[ok]), 1)[0]
        change = math.expm1(slope)
    r.amplitude_change = change
    conv["phase"] = _phase_convention(phaser, ref)
    _verdict(r, o, phaser, periods, amps, change, b - w1)
    if o["lab"]:
        lab = _lab_fit(ts, ys, w0, w1, o["lab_band"])
        if lab is not None:
            pt = lab.pop("peak_time")
            lab["phase"] = float(phaser(np.array([pt]), lab["period"], ref)[0])
        r.lab = lab
    return r


def readout(result, outputs=None, **options):
    """Readouts of `result` (see the module's text for the conventions).

    outputs: None for every column, an output (code or name: 1, "y1",
    "removal_y5"), or a list of them.
    options: window, transient, cycles, level, direction, hysteresis,
    reference, lights_on, light_period, damping, min_cycles, irregular,
    flat, lab, lab_band.
    """
    o = _options(options)
    # figures of overflowing or singular rows come out inf or NaN, without
    # numpy's warnings on the way
    rank_warning = getattr(getattr(np, "exceptions", np), "RankWarning", Warning)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", rank_warning)
        return _readout(result, outputs, o)


def _run_notes(result, t, notes):
    """Puts in front of the notes what the run's outcome says about its rows."""
    outcome = getattr(result, "outcome", None)
    message = getattr(result, "message", None)
    if outcome == "cut_short":
        last = f"{t[-1]:.6f} h" if t.size else "no row"
        notes.insert(0, f"run cut short ({(message or '').strip()}): read up to its last row, "
                        f"t = {last}")
    elif t.size and _outcomes.search_of(result) == "found":
        notes.insert(0, f"the rows are one period of the limit cycle found by the search: "
                        f"period = its span, {t[-1] - t[0]:.6f} h")
    elif outcome == "unfinished":
        notes.insert(0, "Settings.txt is still in the directory: its run has not finished "
                        "(killed, still running or not started), so these rows are not its "
                        "results")
    elif outcome not in (None, "complete"):
        notes.insert(0, f"run outcome {outcome!r}" + (f" ({message.strip()})" if message else ""))
    if getattr(result, "truncated", False):
        notes.insert(0, "result files of unequal length: read up to their common rows")


def _columns(codes, outputs):
    """The column index of each output asked for, by code or name (every
    column for None)."""
    if outputs is None:
        return list(range(len(codes)))
    req = [outputs] if isinstance(outputs, (int, np.integer, str)) else list(outputs)
    want = []
    for c in req:
        code = _outputs.lookup(int(c) if isinstance(c, np.integer) else c)
        if code not in codes:
            named = f" ({c})" if isinstance(c, str) and str(code) != c.strip() else ""
            raise KeyError(f"output code {code}{named} is not among the recorded outputs "
                           f"{codes}")
        want.append(codes.index(code))
    return want


def _search_span(t, o):
    """(start, end, rule) of the span searched for whole cycles."""
    t_first, t_last = float(t[0]), float(t[-1])
    if o["window"] is not None:
        t_lo, t_hi = max(o["window"][0], t_first), min(o["window"][1], t_last)
        rule = f"the whole cycles within [{o['window'][0]:g}, {o['window'][1]:g}] h (given)"
    else:
        t_lo, why = _transient_rule(t_first, t_last, o["transient"])
        t_hi = t_last
        rule = f"the whole cycles after the transient ({why})"
    if o["cycles"] is not None:
        rule += f", the last {o['cycles']} of them"
    return t_lo, t_hi, rule


def _phase_frame(t, light_rows, t_lo, t_hi, o, notes):
    """The phase frame: hours after lights-on when a light/dark cycle reaches
    the span (or one is given), else circadian time from the reference."""
    ea, eb = light_edges(t, light_rows)
    lon, lper, how = lights_on_schedule(ea, eb)
    given = o["lights_on"] is not None or o["light_period"] is not None
    near = bool(ea.size and np.any((eb >= t_lo - (lper or kDay)) & (ea <= t_hi)))
    if given:  # a light/dark schedule stated outright
        near = True
        if o["light_period"] is not None:
            lper = float(o["light_period"])
        if o["lights_on"] is not None:
            lon = float(o["lights_on"])
        if lon is None:
            lon = _roundest(ea[0], eb[0]) if ea.size else 0.0
        if lper is None:
            lper = kDay
        phaser = _Phaser(True, lights_on=lon, light_period=lper, source="as given")
    elif near:
        if lper is None:  # one lights-on, or an irregular schedule
            edges = np.array([_roundest(x, z) for x, z in zip(ea, eb)])
            phaser = _Phaser(True, edges=edges)
        else:
            phaser = _Phaser(True, lights_on=lon, light_period=lper)
    else:
        ref, src = o["reference"], None
        if ref == "dawn":
            ref = last_dawn(t, light_rows, t_lo)
            src = ("subjective dawn: the lights-on of the last light/dark cycle, "
                   f"t = {ref:g} h, projected with the period" if ref is not None else
                   "t = 0 h, the start of the run (no light/dark cycle in the record to "
                   "project subjective dawn from)")
            ref = 0.0 if ref is None else ref
        elif ref == "marker":
            ref = 0.0
        phaser = _Phaser(False, reference=ref)
        phaser.reference_text = src
    if ea.size and not near:
        notes.append("light/dark cycles outside the window: circadian time")
    if near and not given and how.startswith("skeleton"):
        notes.append(how)
    elif near and not given and how != "regular light schedule":
        notes.append(how + ": hours after each lights-on")
    return phaser


def _readout(result, outputs, o):
    time = getattr(result, "time")
    codes = [int(c) for c in getattr(result, "outputs")]
    light = getattr(result, "light", None)
    t, y, notes = clean_rows(time, getattr(result, "data"))
    _run_notes(result, t, notes)
    want = _columns(codes, outputs)
    if t.size == 0:
        return [Readout(output=codes[j], column=j + 1, verdict="too_few_cycles",
                        reason="no rows", notes=list(notes)) for j in want]
    t_lo, t_hi, rule = _search_span(t, o)
    light_rows = None
    if light is not None:
        light_rows = _align_light(time, np.asarray(light, dtype=float), t)
    phaser = _phase_frame(t, light_rows, t_lo, t_hi, o, notes)
    params = getattr(result, "parameters", None)
    param_rows = None
    if params is not None and np.size(params):
        param_rows = _align_light(time, np.asarray(params, dtype=float), t)
    seg = segments(t, None if light_rows is None else light_rows[:, :1], param_rows)
    span = _Span(t, seg, t_lo, t_hi, rule, phaser, notes)
    return [_one(y[:, j], codes[j], j + 1, span, o) for j in want]


def _align_light(time, L, t_clean):
    """Light rows matching the cleaned times (same cleaning as the data)."""
    if L.ndim == 1:
        L = L.reshape(-1, 1)
    tt = np.asarray(time, dtype=float).reshape(-1)
    n = min(tt.shape[0], L.shape[0])
    tc, Lc, _ = clean_rows(tt[:n], L[:n])
    if tc.shape[0] != t_clean.shape[0] or not np.array_equal(tc, t_clean[:tc.shape[0]]):
        # light rows are fewer (a cut file): keep the common leading rows
        m = min(tc.shape[0], t_clean.shape[0])
        if m == 0 or not np.array_equal(tc[:m], t_clean[:m]):
            return None
        return Lc[:m]
    return Lc


def seed_from(result, r):
    """(time, data) of the last whole cycle of readout r, every column: a
    seed for a limit-cycle search."""
    cyc = r.last_cycle
    if cyc is None:
        raise ValueError(f"output {r.output}: no whole cycle to seed from ({r.reason})")
    t, y, _ = clean_rows(result.time, result.data)
    sel = (t >= cyc[0]) & (t <= cyc[1])
    return t[sel], y[sel]


def readout_settled(inputs, tmax, outputs=None, window=None, max_cycles=400, **options):
    """Simulates `inputs` (a tavix.Inputs, in-process) and reads it out until
    the answer has settled: run to tmax, read the last `window` hours (default
    tmax / 2), and while an output with a rhythm is still "settling", run
    again for twice as long (the window kept at the end), up to max_cycles of
    its period. A flat or damped output is an answer as it is. Inputs whose
    light schedule switches are not lengthened past their last light row (the
    schedule would end there): they are read as they are, with a note.

    Returns (readouts, result): the readouts of the last run, and that run."""
    from . import simulate  # the compiled core
    tmax = float(tmax)
    if not tmax > 0:
        raise ValueError(f"tmax = {tmax!r}: must be > 0 (hours)")
    w = float(window) if window is not None else tmax / 2.0
    if not 0 < w <= tmax:
        raise ValueError(f"window = {window!r}: must lie within 0 .. tmax (hours)")
    light = getattr(inputs, "light", None)
    light = np.asarray([[0.0, 1.0]] if light is None or len(light) == 0 else light, dtype=float)
    switches = light.shape[0] > 1 and np.unique(light[:, 1:], axis=0).shape[0] > 1
    limit = float(light[-1, 0]) if switches else math.inf
    while True:
        res = simulate(inputs, tmax)
        rs = readout(res, outputs, window=(tmax - w, tmax), **options)
        open_ = [r for r in rs if r.verdict == "settling"]
        longest = max((r.period for r in open_ if math.isfinite(r.period)), default=kDay)
        longer = min(2.0 * tmax, max_cycles * longest)
        if not open_ or getattr(res, "outcome", "complete") != "complete" or longer <= tmax:
            return rs, res
        if longer > limit:
            for r in rs:
                r.notes.append(f"not settled: the light schedule ends at {limit:g} h, and a "
                               f"longer run would change it")
            return rs, res
        tmax = longer
