"""Phases against the light or in circadian time, and circular means."""

import math

import numpy as np

kDay = 24.0  # circadian hours per cycle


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
