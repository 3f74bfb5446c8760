"""Figures of a run of whole cycles: the lab-style cosine fit, the limit of
a falling amplitude, the repeat of a complex rhythm and the settling of the
period (and phase) from one cycle to the next."""

import math

import numpy as np

# Longest repeat searched for a complex rhythm (n cycles before the cycle
# lengths repeat), and how closely the repeated lengths agree (of the mean).
kLongestRepeat = 12
kRepeatMatch = 0.01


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
