"""The curve through a run's rows, and the crossings of a level by it.

clean_rows keeps the rows a readout can use; segments marks where the light
or a perturbed parameter switches (no polynomial spans a switch); _Curve is
the local polynomial through the rows (quintic at a crossing, error O(h^6)
between rows), its integrals, extremes and crossings; crossings(t, y, level)
finds the marker crossings of one output.
"""

import bisect
import math

import numpy as np

from .light import roundest as _roundest

# Plateaus: rows within this fraction of the peak-to-trough range of the
# extreme, for more than kPlateauFraction of the cycle (a state held at its
# bound in the light, say), have no single peak time: their middle is used.
kPlateauTolerance = 1e-4
kPlateauFraction = 0.05
kValueResolution = 1e-6  # the six decimals of the result files
# Rows on each side of a crossing's interval that its interpolating
# polynomial goes through: 3 gives a quintic, error O(h^6) between rows.
kCrossingSide = 3
# Stencils with rows closer than this fraction of their span (rows just after
# a restart of the integrator) are fitted one at a time by least squares; the
# others by batches of solves of their (column-scaled) Vandermonde systems.
kCloseRows = 1e-3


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
