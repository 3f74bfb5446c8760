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

import bisect
import dataclasses
import math
import warnings

import numpy as np

from . import outcomes as _outcomes
from .light import (kRowTimeResolution, last_dawn, light_edges,  # noqa: F401
                    lights_on_schedule, roundest as _roundest)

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
kDay = 24.0  # circadian hours per cycle
# Plateaus: rows within this fraction of the peak-to-trough range of the
# extreme, for more than kPlateauFraction of the cycle (a state held at its
# bound in the light, say), have no single peak time: their middle is used.
kPlateauTolerance = 1e-4
kPlateauFraction = 0.05
kValueResolution = 1e-6  # the six decimals of the result files
# No rhythm is taken to be longer than this: a span of twice as long without
# a whole cycle is arrhythmic, a shorter one has too few cycles.
kLongestPeriod = 48.0
# Rows on each side of a crossing's interval that its interpolating
# polynomial goes through: 3 gives a quintic, error O(h^6) between rows.
kCrossingSide = 3
# Stencils with rows closer than this fraction of their span (rows just after
# a restart of the integrator) are fitted one at a time by least squares; the
# others by batches of solves of their (column-scaled) Vandermonde systems.
kCloseRows = 1e-3
# The crossings have stopped when the last lies this many periods before the
# window's end.
kStoppedPeriods = 2.0
# A falling amplitude whose fitted limit a of a + b r^k is at least this
# fraction of the last cycle's amplitude relaxes to a cycle: not damped.
kLimitFraction = 0.5
# Longest repeat searched for a complex rhythm (n cycles before the cycle
# lengths repeat), and how closely the repeated lengths agree (of the mean).
kLongestRepeat = 12
kRepeatMatch = 0.01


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


# --- rows ------------------------------------------------------------------

def clean_rows(time, data):
    """Rows of rising time: (time, data, notes). Keeps the trailing part in
    which time does not fall, and of rows of equal time the last."""
    t = np.asarray(time, dtype=float).reshape(-1)
    y = np.asarray(data, dtype=float)
    if y.ndim == 1:
        y = y.reshape(-1, 1)
    n = min(t.shape[0], y.shape[0])
    t, y = t[:n], y[:n]
    notes = []
    finite_t = np.isfinite(t)
    if not finite_t.all():
        first_bad = int(np.argmin(finite_t))
        notes.append(f"time not finite at row {first_bad + 1}: read up to row {first_bad}")
        t, y = t[:first_bad], y[:first_bad]
    if t.shape[0] > 1:
        back = np.nonzero(np.diff(t) < 0)[0]
        if back.size:
            start = int(back[-1]) + 1
            notes.append(f"time goes back after row {start}: "
                         + ("row 1 left out" if start == 1 else f"rows 1 to {start} left out"))
            t, y = t[start:], y[start:]
    if t.shape[0] > 1:
        keep = np.ones(t.shape[0], dtype=bool)
        keep[:-1] = np.diff(t) > 0
        if not keep.all():
            t, y = t[keep], y[keep]
    return t, y, notes


class Segments:
    """Where the rates switch between rows. `id[k]` numbers the segment of
    row k: it rises by one between two rows whose light or parameters in
    force differ, so the curve has a kink or a jump between them and no
    interpolating polynomial spans the two. `at[k]` (NaN where rows k and
    k+1 share a segment) is the switch time taken between them: the roundest
    time in (t[k], t[k+1]] (schedules switch at round times)."""

    def __init__(self, ids, at):
        self.id = ids
        self.at = at

    @classmethod
    def none(cls, n):
        return cls(np.zeros(n, dtype=int), np.full(max(n - 1, 0), math.nan))

    def __getitem__(self, sl):
        """The segments of rows sl (a slice of consecutive rows)."""
        start, stop, _ = sl.indices(self.id.shape[0])
        return Segments(self.id[start:stop], self.at[start:max(stop - 1, start)])


def segments(t, *tables):
    """Segments of the rows t from tables (rows x columns, or None) of the
    values in force at each row: the light, the perturbed parameters."""
    n = t.shape[0]
    change = np.zeros(max(n - 1, 0), dtype=bool)
    for tab in tables:
        if tab is None:
            continue
        a = np.asarray(tab, dtype=float)
        if a.ndim == 1:
            a = a.reshape(-1, 1)
        m = min(a.shape[0], n)
        if m < 2 or a.shape[1] == 0:
            continue
        change[:m - 1] |= np.any(a[1:m] != a[:m - 1], axis=1)
    ids = np.concatenate(([0], np.cumsum(change))).astype(int) if n else np.zeros(0, int)
    at = np.full(max(n - 1, 0), math.nan)
    for k in np.nonzero(change)[0]:
        at[k] = _roundest(t[k], t[k + 1])
    return Segments(ids, at)


def _slopes(t, y, seg):
    """dy/dt at the rows: three-point differences on the uneven rows, one-sided
    at the ends of each segment."""
    n = t.shape[0]
    d = np.zeros(n)
    if n < 2:
        return d
    fwd = np.diff(y) / np.diff(t)
    if n >= 3:
        h0, h1 = t[1:-1] - t[:-2], t[2:] - t[1:-1]
        d[1:-1] = (h0 * (y[2:] - y[1:-1]) / h1 + h1 * (y[1:-1] - y[:-2]) / h0) / (h0 + h1)
    brk = seg.id[1:] != seg.id[:-1]        # between row k and k+1
    left = np.concatenate(([True], brk))   # no row before in the segment
    right = np.concatenate((brk, [True]))  # no row after in the segment
    only_right = left & ~right
    only_left = right & ~left
    d[only_right] = fwd[np.nonzero(only_right)[0]]
    d[only_left] = fwd[np.nonzero(only_left)[0] - 1]
    d[left & right] = 0.0
    return d


def _poly_integral(poly, x0, x1):
    coef, t0, h = poly
    m = len(coef)
    P = [float(c) / (m - j) for j, c in enumerate(coef)] + [0.0]
    return float((_horner(P, (x1 - t0) / h) - _horner(P, (x0 - t0) / h)) * h)


def _poly_value(poly, x):
    coef, t0, h = poly
    return float(_horner(coef.tolist(), (x - t0) / h))


def _local_poly(t, y, lo, hi):
    """Interpolating polynomial through rows lo..hi-1, in s = (t - t0) / h."""
    tt = t[lo:hi]
    t0 = tt[0]
    h = (tt[-1] - tt[0]) or 1.0
    s = (tt - t0) / h
    coef = np.polyfit(s, y[lo:hi], len(s) - 1)
    return coef, t0, h


def _root_in(poly, level, x0, x1, guess):
    """A time in [x0, x1] where poly equals level (the one nearest guess), or
    None."""
    coef, t0, h = poly
    c = coef.copy()
    c[-1] -= level
    s0, s1 = (x0 - t0) / h, (x1 - t0) / h
    best = None
    for r in np.roots(c):
        if abs(r.imag) > 1e-9 * max(1.0, abs(r.real)):
            continue
        s = r.real
        if s0 - 1e-9 <= s <= s1 + 1e-9:
            tc = min(max(t0 + s * h, x0), x1)
            if best is None or abs(tc - guess) < abs(best - guess):
                best = tc
    return best


class _Curve:
    """The rows of one column (t, y) with their segments, and what the
    readout works out from them more than once: the segment bounds of each
    row, the slopes, the integral over each interval, and the interpolating
    polynomials of the stencils used (each made once, many at a time)."""

    def __init__(self, t, y, seg=None):
        n = t.shape[0]
        self.t, self.y = t, y
        self.seg = Segments.none(n) if seg is None else seg
        self.n = n
        ids = self.seg.id
        # first row of each row's segment and one past its last
        self.s0 = np.searchsorted(ids, ids, side="left").tolist()
        self.s1 = np.searchsorted(ids, ids, side="right").tolist()
        brk = ids[1:] != ids[:-1]
        self.switch = brk.tolist()  # between row k and k+1
        self.switches = np.nonzero(brk)[0].tolist()
        self.tl = t.tolist()
        self.yl = y.tolist()
        self.polys = {}
        self._parts = None

    # -- stencils and polynomials

    def stencil(self, i, left, right):
        """Rows lo..hi-1 around row i: `left` rows before it and `right`
        after, kept within i's segment (and shifted to keep their number when
        the segment allows)."""
        s0, s1 = self.s0[i], self.s1[i]
        size = left + right + 1
        lo, hi = i - left, i + right + 1
        if lo < s0:
            hi, lo = min(s1, hi + (s0 - lo)), s0
        if hi > s1:
            lo, hi = max(s0, lo - (hi - s1)), s1
        return max(lo, 0), min(hi, self.n, lo + size)

    def side_stencil(self, i, side):
        """Up to five rows of row i's segment on the side of a switch after
        row i ("left": rows up to i) or before it ("right": rows from i on)."""
        return self.stencil(i, 4, 0) if side == "left" else self.stencil(i, 0, 4)

    def fit(self, stencils):
        """Makes the interpolating polynomials of the stencils (lo, hi) not
        made yet, those of one size in one batch of solves."""
        todo = {}
        polys = self.polys
        for st in stencils:
            if st not in polys:
                group = todo.setdefault(st[1] - st[0], {})
                group[st] = None
        t, y = self.t, self.y
        for m, group in todo.items():
            sts = list(group)
            K = len(sts)
            lo = np.array([st[0] for st in sts])
            idx = lo[:, None] + np.arange(m)
            tt = t[idx]
            t0 = tt[:, 0]
            h = tt[:, -1] - t0
            h[h == 0] = 1.0
            s = (tt - t0[:, None]) / h[:, None]
            coef = np.empty((K, m))
            # close rows make the solve ill-conditioned: fitted one at a time
            # there, as a least-squares problem
            plain = np.min(np.diff(s, axis=1), axis=1) > kCloseRows if m > 1 else \
                np.ones(K, dtype=bool)
            every = bool(plain.all())
            if every or plain.any():
                V = (s if every else s[plain])[:, :, None] ** np.arange(m - 1, -1, -1)
                scale = np.sqrt(np.sum(V * V, axis=1))
                rhs = y[idx if every else idx[plain]][:, :, None]
                try:
                    c = np.linalg.solve(V / scale[:, None, :], rhs)[:, :, 0] / scale
                    if every:
                        coef = c
                    else:
                        coef[plain] = c
                except np.linalg.LinAlgError:
                    plain[:] = False
                    every = False
            if not every:
                for k in np.nonzero(~plain)[0].tolist():
                    coef[k] = _local_poly(t, y, sts[k][0], sts[k][1])[0]
            for st, c, a, b in zip(sts, coef, t0.tolist(), h.tolist()):
                polys[st] = (c, a, b)

    def poly(self, lo, hi):
        p = self.polys.get((lo, hi))
        if p is None:
            self.fit([(lo, hi)])
            p = self.polys[(lo, hi)]
        return p

    # -- integrals and means

    def _switch_stencils(self, i):
        return self.side_stencil(i, "left"), self.side_stencil(i + 1, "right")

    def integral_piece(self, i, x0, x1):
        """Integral over [x0, x1] (inside [t[i], t[i+1]]) of the cubic through
        the rows around interval i; across a switch, of each side's quartic up
        to it."""
        if self.switch[i]:
            tau = self.seg.at[i]
            left, right = self._switch_stencils(i)
            total = 0.0
            if x0 < tau:
                total += _poly_integral(self.poly(*left), x0, min(x1, tau))
            if x1 > tau:
                total += _poly_integral(self.poly(*right), max(x0, tau), x1)
            return total
        lo, hi = self.stencil(i, 1, 2)
        if hi - lo < 2:
            return 0.0
        try:
            return _cubic_integral(self.tl[lo:hi], self.yl[lo:hi], x0, x1)
        except (ZeroDivisionError, OverflowError):  # rows too close for the floats
            return _poly_integral(self.poly(lo, hi), x0, x1)

    def parts(self):
        """The integral over each interval: the cubic Hermite curve with the
        slopes at the rows (the trapezoid plus its end correction), across a
        switch each side's quartic up to it."""
        if self._parts is None:
            t, y = self.t, self.y
            d = _slopes(t, y, self.seg)
            h = np.diff(t)
            parts = 0.5 * h * (y[1:] + y[:-1]) + h * h / 12.0 * (d[:-1] - d[1:])
            ks = self.switches
            self.fit([st for k in ks for st in self._switch_stencils(k)])
            for k in ks:
                parts[k] = self.integral_piece(k, self.tl[k], self.tl[k + 1])
            self._parts = parts
        return self._parts

    def _mean_bounds(self, a, b):
        ia = bisect.bisect_right(self.tl, a)     # first row after a
        ib = bisect.bisect_left(self.tl, b) - 1  # last row before b
        return ia, ib

    def prefetch_means(self, spans):
        """Makes at once the polynomials the means over the spans need."""
        need = []
        for a, b in spans:
            if not b > a:
                continue
            ia, ib = self._mean_bounds(a, b)
            if ia > ib or ia == 0 or ib >= self.n - 1:
                continue
            for i in (ia - 1, ib):
                if self.switch[i]:
                    need.extend(self._switch_stencils(i))
        self.fit(need)

    def mean(self, a, b):
        """Time-weighted mean over [a, b] of the curve through the rows."""
        t, y = self.t, self.y
        if not b > a:
            return float(np.mean(y)) if y.size else math.nan
        n = self.n
        ia, ib = self._mean_bounds(a, b)
        if ia > ib or ia == 0 or ib >= n - 1:
            inside = (t > a) & (t < b)
            tt = np.concatenate(([a], t[inside], [b]))
            yy = np.concatenate(([np.interp(a, t, y)], y[inside], [np.interp(b, t, y)]))
            return float(np.sum(0.5 * (yy[1:] + yy[:-1]) * np.diff(tt)) / (b - a))
        total = float(np.sum(self.parts()[ia:ib]))
        total += self.integral_piece(ia - 1, a, self.tl[ia])
        total += self.integral_piece(ib, self.tl[ib], b)
        return total / (b - a)

    # -- crossings and extremes

    def crossing_times(self, idx, level):
        """Times in [t[i], t[i+1]] for each i of idx where the quintic
        through the rows around i reaches level (y[i] and y[i+1] on either
        side of it). Across a switch: where the quartic of the rows before it
        or of the rows after it does, or the switch itself when the curve
        jumps past the level there."""
        tl, yl = self.tl, self.yl
        out = [0.0] * len(idx)
        lins = []
        batch = []  # (position, stencil)
        for p, i in enumerate(idx):
            lin = tl[i] + _div((level - yl[i]) * (tl[i + 1] - tl[i]), yl[i + 1] - yl[i])
            lins.append(lin)
            if self.switch[i]:
                out[p] = self._switch_crossing(i, level, lin)
                continue
            lo, hi = self.stencil(i, kCrossingSide - 1, kCrossingSide)
            if hi - lo < 3:
                out[p] = lin
                continue
            batch.append((p, (lo, hi)))
        if batch:
            self.fit([st for _, st in batch])
            polys = [self.polys[st] for _, st in batch]
            x0 = [tl[idx[p]] for p, _ in batch]
            x1 = [tl[idx[p] + 1] for p, _ in batch]
            guess = [lins[p] for p, _ in batch]
            roots = _roots_in_many(polys, level, x0, x1, guess)
            for (p, _), tc in zip(batch, roots):
                out[p] = lins[p] if tc is None else tc
        return out

    def _switch_crossing(self, i, level, lin):
        tl = self.tl
        tau = self.seg.at[i]
        before = self.yl[i] - level
        ls, rs = self._switch_stencils(i)
        left = self.poly(*ls)
        if (_poly_value(left, tau) - level) * before <= 0:
            tc = _root_in(left, level, tl[i], tau, lin)
            if tc is not None:
                return tc
        right = self.poly(*rs)
        if (_poly_value(right, tau) - level) * before > 0:
            tc = _root_in(right, level, tau, tl[i + 1], lin)
            if tc is not None:
                return tc
        return float(tau)

    def extreme_rows(self, first, stop, bounds):
        """The peak (sign +1) and the trough (-1) of each cycle k, the rows
        first[k]..stop[k]-1 (not empty) spanning the times bounds[k]: a dict
        (k, sign) -> (time, value) of the plateaus' middles, and the lists
        of the rest's keys and extreme rows, whose neighbourhood holds the
        extremum. A plateau: rows within kPlateauTolerance of the cycle's
        peak-to-trough range of the extreme for more than kPlateauFraction
        of the cycle; otherwise the row is the extreme row (the middle one of
        rows of equal value)."""
        found, keys, rows = {}, [], []
        if not first:
            return found, keys, rows
        first_a = np.asarray(first)
        sizes = np.asarray(stop) - first_a
        offsets = np.concatenate(([0], np.cumsum(sizes)[:-1]))
        idx = np.repeat(first_a - offsets, sizes) + np.arange(int(sizes.sum()))
        yc = self.y[idx]
        hi_v, lo_v = np.maximum.reduceat(yc, offsets), np.minimum.reduceat(yc, offsets)
        tol = np.maximum(kPlateauTolerance * (hi_v - lo_v), kValueResolution).tolist()
        pos = np.arange(idx.shape[0])
        big = idx.shape[0]
        tl, yl, at, switch, n = self.tl, self.yl, self.seg.at, self.switch, self.n
        for sign in (1, -1):
            vals = yc if sign > 0 else -yc
            top = hi_v if sign > 0 else -lo_v
            top_rep = np.repeat(top, sizes)
            kpos = np.minimum.reduceat(np.where(vals == top_rep, pos, big), offsets)
            cut_rep = top_rep - np.repeat(tol, sizes)
            outside = np.nonzero(vals < cut_rep)[0]   # rows outside the band
            jj = np.searchsorted(outside, kpos)
            prev = np.where(jj > 0, outside[np.maximum(jj - 1, 0)] if outside.size else -1, -1)
            nxt = np.where(jj < outside.shape[0],
                           outside[np.minimum(jj, outside.shape[0] - 1)] if outside.size else big,
                           big)
            for k, (off, sz, kp, pv, nx, tp, tl_k) in enumerate(zip(
                    offsets.tolist(), sizes.tolist(), kpos.tolist(), prev.tolist(),
                    nxt.tolist(), top.tolist(), tol)):
                lo = pv + 1 - off if pv >= off else 0
                hi = nx - 1 - off if nx < off + sz else sz - 1
                r0 = first[k]
                ta, tb = tl[r0 + lo], tl[r0 + hi]
                cut = tp - tl_k  # band edges between rows, where the curve passes the cut
                i1 = r0 + lo
                if i1 > 0:  # (a switch between the rows is the edge)
                    i0 = i1 - 1
                    ta = (at[i0] if switch[i0] else
                          tl[i0] + _div((cut - sign * yl[i0]) * (tl[i1] - tl[i0]),
                                        sign * (yl[i1] - yl[i0])))
                i0 = r0 + hi
                if i0 < n - 1:
                    i1 = i0 + 1
                    tb = (at[i0] if switch[i0] else
                          tl[i0] + _div((sign * yl[i0] - cut) * (tl[i1] - tl[i0]),
                                        sign * (yl[i0] - yl[i1])))
                b0, b1 = bounds[k]
                ta, tb = max(ta, b0), min(tb, b1)
                if tb - ta > kPlateauFraction * (b1 - b0):
                    found[(k, sign)] = (0.5 * (ta + tb), sign * top[k])
                    continue
                if hi == lo:
                    row = r0 + kp - off
                else:
                    ties = [r0 + q for q in range(lo, hi + 1) if sign * yl[r0 + q] == tp]
                    row = ties[(len(ties) - 1) // 2]
                keys.append((k, sign))
                rows.append(row)
        return found, keys, rows

    def _extreme_pieces(self, i):
        pieces = []
        n = self.n
        for a, b in ((i - 1, i), (i, i + 1)):
            if a < 0 or b > n - 1:
                continue
            if self.switch[a]:
                tau = self.seg.at[a]
                pieces.append((self.side_stencil(a, "left"), self.tl[a], tau))
                pieces.append((self.side_stencil(b, "right"), tau, self.tl[b]))
            else:
                lo, hi = self.stencil(i, 2, 2)
                if hi - lo >= 3:
                    pieces.append(((lo, hi), self.tl[a], self.tl[b]))
        return pieces

    def extrema(self, rows, signs):
        """Refined (time, value) of the largest (sign +1) or smallest (-1)
        value near each row: on the quartic through the five rows around it,
        and where a switch lies between the row and a neighbour, on the
        quartic of each side up to the switch (a jump there may be the
        extreme)."""
        pieces = [self._extreme_pieces(i) if self.n >= 3 else [] for i in rows]
        self.fit([st for ps in pieces for st, _, _ in ps])
        stencils = sorted({st for ps in pieces for st, _, _ in ps})
        crit = dict(zip(stencils, _critical_points([self.polys[st] for st in stencils])))
        out = []
        for i, sign, ps in zip(rows, signs, pieces):
            best_t, best_v = self.tl[i], self.yl[i]
            for st, x0, x1 in ps:
                poly = self.polys[st]
                cands = [x0, x1]
                for x in crit[st]:
                    if x0 <= x <= x1:
                        cands.append(x)
                for x in cands:
                    v = _poly_value(poly, x)
                    if sign * v > sign * best_v:
                        best_t, best_v = float(x), v
            out.append((best_t, best_v))
        return out


def _div(a, b):
    """a / b in IEEE arithmetic: inf or NaN for b = 0, as numpy gives."""
    try:
        return a / b
    except ZeroDivisionError:
        return float(np.float64(a) / np.float64(b))


def _cubic_integral(tt, yy, x0, x1):
    """Integral over [x0, x1] of the polynomial through the (up to four)
    points (tt, yy): Newton's divided differences in s = (t - tt[0]) / h and
    the two-point Gauss-Legendre rule, exact for a cubic."""
    t0 = tt[0]
    h = (tt[-1] - t0) or 1.0
    s = [(x - t0) / h for x in tt]
    c = list(yy)
    m = len(s)
    for j in range(1, m):
        for k in range(m - 1, j - 1, -1):
            c[k] = (c[k] - c[k - 1]) / (s[k] - s[k - j])
    a, b = (x0 - t0) / h, (x1 - t0) / h
    mid, half = 0.5 * (a + b), 0.5 * (b - a)
    total = 0.0
    for g in (-_kGauss2, _kGauss2):
        x = mid + half * g
        v = c[m - 1]
        for k in range(m - 2, -1, -1):
            v = v * (x - s[k]) + c[k]
        total += v
    return total * half * h


_kGauss2 = 1.0 / math.sqrt(3.0)


def _horner(coef, s):
    v = 0.0
    for c in coef:
        v = v * s + c
    return v


def _roots_batched(C):
    """Roots of the polynomials of the rows of C (coefficients from the
    highest power), as np.roots finds them (the eigenvalues of the companion
    matrix): a list of arrays."""
    K, m = C.shape
    out = [None] * K
    regular = np.isfinite(C).all(axis=1) & (C[:, 0] != 0) & (C[:, -1] != 0)
    if m > 2 and regular.any():
        P = C[regular]
        A = np.zeros((P.shape[0], m - 1, m - 1))
        A[:, np.arange(1, m - 1), np.arange(m - 2)] = 1.0
        A[:, 0, :] = -P[:, 1:] / P[:, :1]
        try:
            ev = np.linalg.eigvals(A)
        except np.linalg.LinAlgError:  # one that does not converge: each on its own
            ev = None
        if ev is not None:
            for k, e in zip(np.nonzero(regular)[0].tolist(), ev):
                out[k] = e
    for k in range(K):
        if out[k] is None:
            out[k] = np.roots(C[k])
    return out


def _roots_in_many(polys, level, x0s, x1s, guesses):
    """For each polynomial, a time in [x0, x1] where it equals level (the one
    nearest guess), or None (as _root_in, many at a time)."""
    out = [None] * len(polys)
    by_size = {}
    for k, p in enumerate(polys):
        by_size.setdefault(p[0].shape[0], []).append(k)
    for m, ks in by_size.items():
        C = np.array([polys[k][0] for k in ks])
        C[:, -1] -= level
        for k, r in zip(ks, _roots_batched(C)):
            _, t0, h = polys[k]
            x0, x1, guess = x0s[k], x1s[k], guesses[k]
            s0, s1 = (x0 - t0) / h, (x1 - t0) / h
            best = None
            for z in r.tolist():
                zr = z.real
                if abs(z.imag) > 1e-9 * max(1.0, abs(zr)):
                    continue
                if s0 - 1e-9 <= zr <= s1 + 1e-9:
                    tc = min(max(t0 + zr * h, x0), x1)
                    if best is None or abs(tc - guess) < abs(best - guess):
                        best = tc
            out[k] = best
    return out


def _critical_points(polys):
    """Times where the derivative of each polynomial is zero (real roots)."""
    out = [[] for _ in polys]
    by_size = {}
    for k, p in enumerate(polys):
        if p[0].shape[0] > 1:
            by_size.setdefault(p[0].shape[0], []).append(k)
    for m, ks in by_size.items():
        C = np.array([polys[k][0] for k in ks])
        D = C[:, :-1] * np.arange(m - 1, 0, -1)
        for k, r in zip(ks, _roots_batched(D)):
            _, t0, h = polys[k]
            for z in r.tolist():
                zr = z.real
                if abs(z.imag) <= 1e-9 * max(1.0, abs(zr)):
                    out[k].append(t0 + zr * h)
    return out


def crossings(t, y, level, direction="up", hysteresis=0.0, seg=None):
    """Times at which y crosses level in the direction given ("up" or
    "down"); a crossing counts only after y has been at least `hysteresis`
    (an absolute distance) on the other side since the last one. seg: the
    rows' segment numbers (see segments()), none by default."""
    t = np.asarray(t, dtype=float)
    return _crossings(_Curve(t, np.asarray(y, dtype=float), seg), level, direction, hysteresis)


def _crossings(curve, level, direction, hysteresis):
    sgn = 1.0 if direction == "up" else -1.0
    z = sgn * (curve.y - level)
    below = z < 0
    armed_at = z < -hysteresis if hysteresis > 0 else below
    # candidate intervals: z[i] < 0 <= z[i+1]
    cand = np.nonzero(below[:-1] & ~below[1:])[0].tolist()
    arm_idx = np.nonzero(armed_at)[0].tolist()
    na = len(arm_idx)
    take = []
    j = 0
    last = -1
    for i in cand:
        # armed when some row after the last crossing and up to i is far enough below
        while j < na and arm_idx[j] <= last:
            j += 1
        if j < na and arm_idx[j] <= i:
            take.append(i)
            last = i
    return np.array(curve.crossing_times(take, level), dtype=float)


# --- phases ----------------------------------------------------------------

def _circular(values, period):
    """Circular mean in [0, period) and the std (ddof 1) of the deviations
    from it, wrapped to within half a period."""
    v = np.asarray(values, dtype=float)
    v = v[np.isfinite(v)]
    if v.size == 0:
        return math.nan, math.nan
    ang = 2 * math.pi * v / period
    m = math.atan2(np.mean(np.sin(ang)), np.mean(np.cos(ang)))
    mean = (m * period / (2 * math.pi)) % period
    dev = (v - mean + 0.5 * period) % period - 0.5 * period
    centre = mean + float(np.mean(dev))
    mean = centre % period
    if mean >= period:  # rounding of % at the top end
        mean -= period
    sd = float(np.std(dev, ddof=1)) if v.size > 1 else math.nan
    return float(mean), sd


class _Phaser:
    """Turns times into phases by the run's convention."""

    def __init__(self, entrained, lights_on=None, light_period=None, edges=None,
                 reference=0.0, source="from the recorded light"):
        self.entrained = entrained
        self.source = source
        self.lights_on = lights_on
        self.light_period = light_period
        self.edges = edges
        self.reference = reference
        self.reference_text = None

    def unit(self):
        return "ZT" if self.entrained else "CT"

    def modulus(self, period):
        if self.entrained:
            return self.light_period if self.light_period else kDay
        return kDay

    def __call__(self, times, period, reference=None):
        times = np.asarray(times, dtype=float)
        if self.entrained:
            if self.light_period:
                return (times - self.lights_on) % self.light_period
            # irregular schedule: hours after the last edge at or before t
            ons = self.edges
            idx = np.searchsorted(ons, times, side="right") - 1
            out = np.full(times.shape, math.nan)
            ok = idx >= 0
            out[ok] = times[ok] - ons[idx[ok]]
            return out
        ref = self.reference if reference is None else reference
        if not (period > 0):
            return np.full(times.shape, math.nan)
        return ((times - ref) % period) * kDay / period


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


def _lab_fit(t, y, a, b, band):
    """Least-squares cosine fit over [a, b], period searched in band."""
    sel = (t >= a) & (t <= b)
    tt, yy = t[sel], y[sel]
    if tt.shape[0] < 5 or not b > a:
        return None
    # weights: time each row stands for (rows are uneven)
    w = np.empty_like(tt)
    dt = np.diff(tt)
    w[0], w[-1] = dt[0] / 2, dt[-1] / 2
    w[1:-1] = 0.5 * (dt[1:] + dt[:-1])
    sw = np.sqrt(w)
    tc = tt - 0.5 * (a + b)

    def fit(period):
        om = 2 * math.pi / period
        X = np.column_stack((np.ones_like(tc), np.cos(om * tc), np.sin(om * tc)))
        coef, *_ = np.linalg.lstsq(X * sw[:, None], yy * sw, rcond=None)
        r = yy - X @ coef
        return float(np.sum(w * r * r)), coef

    def sse_many(freqs):
        """Weighted residual sum of squares of the best mean + cosine at
        each frequency (normal equations, many frequencies at a time)."""
        out = np.empty(freqs.shape[0])
        yw = w * yy
        syy, sy, s1 = float(yy @ yw), float(np.sum(yw)), float(np.sum(w))
        chunk = max(1, 4_000_000 // max(tc.shape[0], 1))
        for i0 in range(0, freqs.shape[0], chunk):
            f = freqs[i0:i0 + chunk]
            ph = np.outer(2 * math.pi * f, tc)
            c, s = np.cos(ph), np.sin(ph)
            A = np.empty((f.shape[0], 3, 3))
            A[:, 0, 0] = s1
            A[:, 0, 1] = A[:, 1, 0] = c @ w
            A[:, 0, 2] = A[:, 2, 0] = s @ w
            A[:, 1, 1] = (c * c) @ w
            A[:, 2, 2] = (s * s) @ w
            A[:, 1, 2] = A[:, 2, 1] = (c * s) @ w
            rhs = np.stack((np.full(f.shape[0], sy), c @ yw, s @ yw), axis=1)
            try:
                sol = np.linalg.solve(A, rhs[:, :, None])[:, :, 0]
            except np.linalg.LinAlgError:
                sol = np.stack([np.linalg.lstsq(A[m], rhs[m], rcond=None)[0]
                                for m in range(f.shape[0])])
            out[i0:i0 + chunk] = syy - np.sum(sol * rhs, axis=1)
        return out

    f_lo, f_hi = 1.0 / band[1], 1.0 / band[0]
    df = 1.0 / (3.0 * (b - a))  # a third of the main lobe half-width 1/(b - a)
    freqs = np.arange(f_lo, f_hi + df, df)
    sse = sse_many(freqs)
    k = int(np.argmin(sse))
    lo, hi = freqs[max(k - 1, 0)], freqs[min(k + 1, freqs.shape[0] - 1)]
    g = (math.sqrt(5) - 1) / 2
    x1, x2 = hi - g * (hi - lo), lo + g * (hi - lo)
    f1, f2 = fit(1 / x1)[0], fit(1 / x2)[0]
    for _ in range(80):
        if f1 < f2:
            hi, x2, f2 = x2, x1, f1
            x1 = hi - g * (hi - lo)
            f1 = fit(1 / x1)[0]
        else:
            lo, x1, f1 = x1, x2, f2
            x2 = lo + g * (hi - lo)
            f2 = fit(1 / x2)[0]
        if hi - lo < 1e-13:
            break
    period = 1.0 / (0.5 * (lo + hi))
    sse, coef = fit(period)
    amp = math.hypot(coef[1], coef[2])
    om = 2 * math.pi / period
    acro = 0.5 * (a + b) + math.atan2(coef[2], coef[1]) / om  # time of the fitted peak
    ss = float(np.sum(w * (yy - np.sum(w * yy) / np.sum(w)) ** 2))
    return {"method": f"least-squares cosine fit, period searched in "
                      f"{band[0]:g}-{band[1]:g} h (lab-style)",
            "period": period, "amplitude": 2 * amp, "mean": float(coef[0]),
            "peak_time": acro, "r2": 1 - sse / ss if ss > 0 else math.nan}

def amplitude_limit(amps):
    """(a, r) of a + b r^k fitted to the cycle amplitudes: r from the ratio of
    successive differences (least squares), a their extrapolated limit. r is
    NaN when the differences do not shrink geometrically (0 < r < 1)."""
    A = np.asarray(amps, dtype=float)
    A = A[np.isfinite(A)]
    if A.shape[0] < 3:
        return math.nan, math.nan
    d = np.diff(A)
    den = float(d[:-1] @ d[:-1])
    if den == 0.0:
        return float(A[-1]), 0.0
    r = float(d[1:] @ d[:-1]) / den
    if not 0.0 < r < 1.0:
        return math.nan, math.nan
    return float(A[-1] + d[-1] * r / (1.0 - r)), r


def repeat_of(periods):
    """The fewest cycles n after which the cycle lengths repeat (each within
    kRepeatMatch of the mean cycle of its n-cycle group), or 0: none seen
    twice over."""
    I = np.asarray(periods, dtype=float)
    mean = float(np.mean(I)) if I.size else math.nan
    for n in range(2, kLongestRepeat + 1):
        if I.shape[0] < 2 * n:
            break
        if float(np.max(np.abs(I[n:] - I[:-n]))) <= kRepeatMatch * mean:
            return n
    return 0


def settle_change(periods, repeat=1, light_period=None):
    """The largest change per cycle over the window, h: of the n-cycle's length
    from one cycle to the next, and with a light period, of the phase against
    the light (the n-cycle's length off a whole number of light periods).
    NaN when the window holds too few cycles to tell."""
    I = np.asarray(periods, dtype=float)
    n = max(1, int(repeat))
    if I.shape[0] < n + 1:
        return math.nan
    S = np.convolve(I, np.ones(n), mode="valid")  # n-cycle lengths
    change = float(np.max(np.abs(I[n:] - I[:-n])))
    if light_period:
        # a rhythm near a whole number of light periods is judged by its
        # phase against the light; one far from it (not entrained) by its
        # cycle lengths alone
        m = max(1.0, round(float(np.mean(S)) / light_period))
        if abs(float(np.mean(S)) - m * light_period) <= 0.02 * light_period:
            change = max(change, float(np.max(np.abs(S - m * light_period))))
    return change


def _one(t, y, seg, code, column, o, phaser, t_lo, t_hi, window_rule, notes):
    conv = {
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
    r = Readout(output=code, column=column, verdict="too_few_cycles", reason="",
                conventions=conv, notes=list(notes))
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
    hyst = o["hysteresis"] * rng
    # the level and the whole cycles depend on each other: iterate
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
    r.level = level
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
    # per-cycle peaks and troughs: the rows strictly inside each cycle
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
    pk_t, pk_v, tr_t, tr_v = (np.array([found[(k, sg)][j] for k in range(n)], dtype=float)
                              for sg, j in ((1, 0), (1, 1), (-1, 0), (-1, 1)))
    r.peaks, r.troughs = pk_t, tr_t
    amps = pk_v - tr_v
    r.amplitude = float(np.nanmean(amps))
    ref = None
    if not phaser.entrained and o["reference"] == "marker":
        ref = w0
    mod = phaser.modulus(r.period)
    r.phase_peak, sd_peak = _circular(phaser(pk_t, r.period, ref), mod)
    r.phase_trough, sd_trough = _circular(phaser(tr_t, r.period, ref), mod)
    r.phase_marker, sd_marker = _circular(phaser(cr[:-1], r.period, ref), mod)
    r.phase = r.phase_peak
    sd = (lambda v: float(np.std(v, ddof=1)) if np.isfinite(v).sum() > 1 else math.nan)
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
    if phaser.entrained:
        if phaser.light_period:
            on = phaser.lights_on % phaser.light_period
            conv["phase"] = (f"zeitgeber time: hours after the last lights-on (lights-on at "
                             f"{on:g} h + k * {phaser.light_period:g} h, {phaser.source})")
        else:
            conv["phase"] = ("zeitgeber time: hours after the last lights-on (each rising "
                             "edge of the recorded light)")
    else:
        conv["phase"] = ("circadian time: ((t - reference) mod period) * 24 / period, CT 0 at "
                         + ("each output's first marker crossing in the window (window_start)"
                            if ref is not None else phaser.reference_text
                            or f"t = {phaser.reference:g} h (given)"))
    # verdict: from the dynamics of the whole window
    tail = b - w1
    cv = float(np.std(periods) / r.period) if n > 1 else 0.0
    rep = repeat_of(periods) if cv > o["irregular"] else 1
    r.repeat = rep if rep else 1
    lper = phaser.light_period if phaser.entrained else None
    r.settle_change = settle_change(periods, r.repeat, lper)
    r.settled = bool(math.isfinite(r.settle_change) and r.settle_change <= o["settle_tol"])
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
    if o["lab"]:
        lab = _lab_fit(ts, ys, w0, w1, o["lab_band"])
        if lab is not None:
            pt = lab.pop("peak_time")
            lab["phase"] = float(phaser(np.array([pt]), lab["period"], ref)[0])
        r.lab = lab
    return r


def readout(result, outputs=None, **options):
    """Readouts of `result` (see the module's text for the conventions).

    outputs: None for every column, an output code, or a list of codes.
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


def _readout(result, outputs, o):
    time = getattr(result, "time")
    data = getattr(result, "data")
    codes = [int(c) for c in getattr(result, "outputs")]
    light = getattr(result, "light", None)
    t, y, notes = clean_rows(time, data)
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
    if outputs is None:
        want = list(range(len(codes)))
    else:
        req = [outputs] if isinstance(outputs, (int, np.integer)) else list(outputs)
        want = []
        for c in req:
            if int(c) not in codes:
                raise KeyError(f"output code {c} is not among the recorded outputs {codes}")
            want.append(codes.index(int(c)))
    if t.size == 0:
        return [Readout(output=codes[j], column=j + 1, verdict="too_few_cycles",
                        reason="no rows", notes=list(notes)) for j in want]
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
    # light convention
    light_rows = None
    if light is not None:
        L = np.asarray(light, dtype=float)
        light_rows = _align_light(time, L, t)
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
    params = getattr(result, "parameters", None)
    param_rows = None
    if params is not None and np.size(params):
        param_rows = _align_light(time, np.asarray(params, dtype=float), t)
    seg = segments(t, None if light_rows is None else light_rows[:, :1], param_rows)
    res = []
    for j in want:
        res.append(_one(t, y[:, j], seg, codes[j], j + 1, o, phaser, t_lo, t_hi, rule, notes))
    return res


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
