"""The light schedule a run recorded, read one way for the readouts, the
protocols, the figures and the report:

    light_segments(time, light)          runs of constant light: (start, end, level)
    dark_intervals / dim_intervals       (start, end) of dark (<= 0) and dim (0 < light < 1)
    light_edges(t, light)                brackets (a, b] of each lights-on
    lights_on_schedule(a, b)             (lights_on, period, how) of the roundest
                                         schedule consistent with every edge
    lights_on_times / light_period       the same, from the rows
    last_dawn(t, light, before)          lights-on of the last regular cycle
    recorded_light(result)               the light rows to show, or None

Light is channel 1 of the recorded light (`result.light`, rows x channels);
the program records a row at each switch, holding the new light from it on.
"""

import math

import numpy as np

from . import outcomes as _outcomes

# Rows print times with six decimals: a light edge bracket is widened by this.
kRowTimeResolution = 1e-6


def _median(values):
    """np.median of a few values, without its overhead: the middle value of
    the sorted ones, or the mean of the middle two."""
    n = len(values)
    if n == 0 or n > 64:
        return float(np.median(values))
    v = sorted(float(x) for x in values)
    if not all(math.isfinite(x) for x in v):
        return float(np.median(values))
    m = n // 2
    return v[m] if n % 2 else (v[m - 1] + v[m]) / 2.0


def _rows(result):
    return int(np.asarray(result.time).shape[0])


def roundest(lo, hi):
    """The roundest number in (lo, hi]: a multiple of the coarsest of 1, 0.5,
    0.25, 0.1, ... 1e-6 that lies there, else the middle."""
    for res in (1.0, 0.5, 0.25, 0.1, 0.05, 0.01, 0.005, 0.001, 1e-4, 1e-5, 1e-6):
        c = math.floor(hi / res) * res
        if c > lo and c <= hi:
            return round(c, 9)
    return 0.5 * (lo + hi)


def light_edges(t, light):
    """Brackets (a, b] of the rising edges of light channel 1 from its lowest
    value: arrays a, b."""
    if light is None:
        return np.zeros(0), np.zeros(0)
    L = np.asarray(light, dtype=float)
    if L.ndim == 2:
        if L.shape[1] == 0:
            return np.zeros(0), np.zeros(0)
        L = L[:, 0]
    n = min(L.shape[0], t.shape[0])
    L = L[:n]
    if n < 2 or not np.isfinite(L).all():
        return np.zeros(0), np.zeros(0)
    low = L.min()
    dark = L <= low + 1e-9
    idx = np.nonzero(dark[:-1] & ~dark[1:])[0]
    return t[idx] - kRowTimeResolution, t[idx + 1] + kRowTimeResolution


def last_dawn(t, light, before):
    """Lights-on of the last regular light/dark cycle that ends by `before`:
    of the rising edges of light channel 1 from its lowest value, each with
    the falling edge after it, the last one whose light part lasts the usual
    photoperiod and which comes the usual cycle after the one before (the
    medians), so that a release into constant light or a pulse is not taken
    for a dawn. None without one."""
    if light is None:
        return None
    L = np.asarray(light, dtype=float)
    if L.ndim == 2:
        if L.shape[1] == 0:
            return None
        L = L[:, 0]
    n = min(L.shape[0], t.shape[0])
    L, tt = L[:n], t[:n]
    if n < 2 or not np.isfinite(L).all():
        return None
    dark = L <= L.min() + 1e-9
    at = lambda i: roundest(tt[i] - kRowTimeResolution, tt[i + 1] + kRowTimeResolution)
    ups = [at(i) for i in np.nonzero(dark[:-1] & ~dark[1:])[0]]
    downs = [at(i) for i in np.nonzero(~dark[:-1] & dark[1:])[0]]
    pairs = []  # (rise, fall, gap to the rise before)
    j = 0
    for k, r in enumerate(ups):
        while j < len(downs) and downs[j] <= r:
            j += 1
        if j == len(downs):
            break
        nxt = ups[k + 1] if k + 1 < len(ups) else math.inf
        if downs[j] < nxt:
            pairs.append((r, downs[j], r - ups[k - 1] if k else math.nan))
    if not pairs:
        return None
    med_d = _median([f - r for r, f, _ in pairs])
    gaps = [g for _, _, g in pairs if math.isfinite(g)]
    med_g = _median(gaps) if gaps else math.nan
    tol = 1e-3
    for r, f, g in reversed(pairs):
        if f > before:
            continue
        if abs((f - r) - med_d) <= tol and (not math.isfinite(g) or abs(g - med_g) <= tol):
            return r
    return None


def _skeleton(a, b, mid):
    """A skeleton photoperiod (two pulses a cycle, the gaps between the
    lights-on alternating): (lights_on, period, how) with the light period of
    a pair and lights-on at the pulse after the longer gap (the night), or
    None when the edges are not so."""
    gaps = np.diff(mid)
    g0, g1 = gaps[0::2], gaps[1::2]
    if g1.size == 0 or abs(_median(g0) - _median(g1)) <= 2 * float(
            np.max(b - a)):
        return None
    on, period, how = lights_on_schedule(a[0::2], b[0::2])
    other, period1, _ = lights_on_schedule(a[1::2], b[1::2])
    if period is None or period1 is None or abs(period - period1) > 1e-6:
        return None
    # the pulse after the longer gap opens the day
    first = on if _median(g1) > _median(g0) else other
    return first, period, "skeleton photoperiod: two pulses a cycle, lights-on the pulse after " \
                          "the longer interval"


def lights_on_schedule(a, b):
    """From edge brackets: (lights_on, period, how). A regular schedule gives
    the roundest period and lights-on time consistent with every edge;
    otherwise period is None and each edge is placed on its own."""
    n = a.shape[0]
    if n == 0:
        return None, None, "no lights-on in the light record"
    mid = 0.5 * (a + b)
    if n == 1:
        return roundest(a[0], b[0]), None, "one lights-on in the light record"
    gaps = np.diff(mid)
    approx = _median(gaps)
    if approx <= 0:
        return None, None, "light record unreadable"
    if n >= 4:
        skel = _skeleton(a, b, mid)
        if skel is not None:
            return skel
    k = np.rint((mid - mid[0]) / approx).astype(int)
    if np.any(np.diff(k) < 1):
        return None, None, "irregular light schedule"
    # the period consistent with every pair of edges (of the first and last
    # hundred, on long runs: the distant pairs bound it)
    pick = np.arange(n) if n <= 200 else np.concatenate((np.arange(100), np.arange(n - 100, n)))
    ii, jj = np.triu_indices(pick.shape[0], 1)
    ii, jj = pick[ii], pick[jj]
    dk = k[jj] - k[ii]
    lo = float(np.max((a[jj] - b[ii]) / dk))
    hi = float(np.min((b[jj] - a[ii]) / dk))
    if not lo < hi:
        return None, None, "irregular light schedule"
    period = roundest(lo, hi)
    plo = float(np.max(a - k * period))
    phi = float(np.min(b - k * period))
    if not plo < phi:
        return None, None, "irregular light schedule"
    return roundest(plo, phi), period, "regular light schedule"


def recorded_light(result):
    """The light recorded at each row, or None where there is none to show:
    no light schedule, a table of another length than the rows, or a
    limit-cycle search (it records no light: its light rows are the zeros
    the tables start with)."""
    light = getattr(result, "light", None)
    if light is None:
        return None
    if _outcomes.search_of(result) != "none":
        return None
    la = np.asarray(light, dtype=float)
    if la.ndim == 1:
        la = la[:, None]
    if la.shape[0] != _rows(result):
        return None
    return la


def light_segments(time, light, channel=0, edge="row"):
    """Runs of constant light on one channel: list of (start, end, level).

    The edge between two rows of different light lies at the second of them
    (edge "row": the program records a row at each light switch, holding the
    light from the switch on) or half-way between them (edge "middle", for a
    schedule whose switches are not rows); the first run starts at the first
    row, the last ends at the last row."""
    t = np.asarray(time, dtype=float)
    if light is None or t.size == 0:
        return []
    lv = np.asarray(light, dtype=float)
    if lv.ndim == 1:
        lv = lv[:, None]
    if lv.shape[0] < t.size or channel >= lv.shape[1]:
        return []
    v = lv[: t.size, channel]
    change = np.nonzero(v[1:] != v[:-1])[0] + 1
    starts = np.concatenate(([0], change))
    ends = np.concatenate((change, [t.size]))
    segs = []
    def at(k):  # the edge between rows k - 1 and k
        return t[k] if edge == "row" else 0.5 * (t[k - 1] + t[k])

    for a, b in zip(starts, ends):
        lo = t[0] if a == 0 else at(a)
        hi = t[-1] if b == t.size else at(b)
        segs.append((float(lo), float(hi), float(v[a])))
    return segs


def _intervals(time, light, t_range, keep):
    """(start, end) of every first-channel interval whose level `keep`
    accepts, clipped to t_range when given; intervals outside it are dropped."""
    out = []
    for lo, hi, level in light_segments(time, light, 0):
        if not keep(level):
            continue
        if t_range is not None:
            lo, hi = max(lo, t_range[0]), min(hi, t_range[1])
            if hi <= lo:
                continue
        out.append((lo, hi))
    return out


def dark_intervals(time, light, t_range=None):
    """(start, end) of every dark interval (first-channel light <= 0),
    clipped to t_range when given; intervals outside it are dropped."""
    return _intervals(time, light, t_range, lambda level: level <= 0)


def dim_intervals(time, light, t_range=None):
    """(start, end) of every interval of dim light (0 < first channel < 1,
    where the model's Dark = 1 - light is still above 0), clipped as
    dark_intervals is."""
    return _intervals(time, light, t_range, lambda level: 0 < level < 1)


def lights_on_times(time, light):
    """Times at which the first channel rises from its lowest value (each at
    the roundest time between the two rows of the rise)."""
    a, b = light_edges(np.asarray(time, dtype=float), light)
    return [roundest(x, z) for x, z in zip(a, b)]


def light_period(time, light):
    """The light cycle's period (T) of a regular schedule (the roundest
    period consistent with every lights-on), or None for constant light, a
    single lights-on or an irregular schedule."""
    a, b = light_edges(np.asarray(time, dtype=float), light)
    return lights_on_schedule(a, b)[1]


def light_steps(t, light):
    """The recorded light as steps: (times, values) with a point at the first
    row, at each change (at the first row with the new values: the row the
    program records at the switch, where the figures put it too) and at the
    last row unless a change is there."""
    if t.size == 0:
        return t, light
    change = np.nonzero(np.any(light[1:] != light[:-1], axis=1))[0] + 1
    last = [] if change.size and change[-1] == t.size - 1 else [t.size - 1]
    times = np.concatenate(([t[0]], t[change], t[last]))
    values = np.concatenate((light[:1], light[change], light[last]))
    return times, values
