"""Clock protocols as ready sweeps, with the readouts that belong to them.

[protocol] kind = ...

prc          phase response curve: entrained to 24 h cycles for entrain_days,
             released into constant conditions (background = "light" or
             "dark"), then one pulse of pulse_length h (pulse_light amount) at
             each of `phases` circadian times (or the list pulse_phase), and
             one unpulsed control. The marker's peaks from settle_cycles
             free-running cycles after the latest pulse on, over
             measure_cycles cycles, against the control's: phase_shift, h,
             advance positive.
               phases = 12, pulse_length = 1 (or a list), free_period = 24,
               background = "light", pulse_light, entrain_days = 3,
               settle_cycles = 3, measure_cycles = 4
entrainment  T-cycles x light amounts: cycles of T h with light for
             photoperiod_fraction of each, for `cycles` cycles; over the last
             measure_cycles: locked (period within lock_tolerance h of T and
             the peak's time after lights-on drifting less than
             phase_tolerance h) and phase_of_entrainment (h after lights-on).
               T = {linear = [20, 28], n = 9}, light = [1.0],
               photoperiod_fraction = 0.5, cycles = 20, measure_cycles = 5,
               lock_tolerance = 0.05, phase_tolerance = 0.5
photoperiod  a photoperiod series at T = 24: the same readouts as entrainment.
               photoperiod = [6, 9, 12, 15, 18], days = 20, measure_days = 5
parameter    period, phase and amplitude against the [vary] parameter
mutant       the [variants.NAME] tables against the first (the wild type)
"""

import math

from . import light as _light

KINDS = ("prc", "entrainment", "photoperiod", "parameter", "mutant")


class ProtocolError(ValueError):
    """A protocol table that cannot be planned; names the field."""


def _number(table, key, default, low=None, whole=False):
    v = table.get(key, default)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise ProtocolError(f"{key} = {v!r}: must be a finite number")
    if whole and int(v) != v:
        raise ProtocolError(f"{key} = {v!r}: must be a whole number")
    if low is not None and not v >= low:
        raise ProtocolError(f"{key} = {v!r}: must be >= {low}")
    return float(v) if not whole else int(v)


def _values(table, key, default):
    from .sweepfile import expand_values, SweepFileError
    entry = table.get(key, default)
    try:
        values = expand_values("protocol", key, entry)
    except SweepFileError as e:
        raise ProtocolError(str(e).replace("protocol: vary.", "")) from None
    return values


def expand(table, regime, tmax):
    """(protocol, axes, regime, tmax) of a [protocol] table."""
    if not isinstance(table, dict) or "kind" not in table:
        raise ProtocolError(f"kind must be one of {', '.join(KINDS)}")
    kind = table["kind"]
    if kind not in KINDS:
        raise ProtocolError(f"kind = {kind!r}: must be one of {', '.join(KINDS)}")
    known = {
        "prc": ("phases", "pulse_phase", "pulse_length", "free_period", "background",
                "pulse_light", "entrain_days", "settle_cycles", "measure_cycles"),
        "entrainment": ("T", "light", "photoperiod_fraction", "cycles", "measure_cycles",
                        "lock_tolerance", "phase_tolerance"),
        "photoperiod": ("photoperiod", "days", "measure_days", "lock_tolerance",
                        "phase_tolerance"),
        "parameter": (),
        "mutant": (),
    }[kind]
    extra = sorted(set(table) - set(known) - {"kind"})
    if extra:
        raise ProtocolError(f"{kind}: unknown field {extra[0]!r} (fields: "
                            f"{', '.join(known) or 'none'})")
    regime = dict(regime)
    if kind == "prc":
        return _prc(table, regime)
    if kind == "entrainment":
        T = _values(table, "T", {"linear": [20, 28], "n": 9})
        amounts = _values(table, "light", [1.0])
        if any(not t > 0 for t in T):
            raise ProtocolError("T: every cycle length must be > 0")
        frac = table.get("photoperiod_fraction")
        cycles = _number(table, "cycles", 20, low=2, whole=True)
        measure = _number(table, "measure_cycles", 5, low=2, whole=True)
        if measure >= cycles:
            raise ProtocolError("measure_cycles must be less than cycles")
        t_axis = [{"T": t} for t in T]
        if frac is not None:
            frac = _number(table, "photoperiod_fraction", 0.5)
            if not 0 <= frac <= 1:
                raise ProtocolError("photoperiod_fraction must lie within 0 .. 1")
            t_axis = [{"T": t, "photoperiod": frac * t} for t in T]
        proto = {"kind": kind, "x": "T", "cycles": cycles, "measure_cycles": measure,
                 "lock_tolerance": _number(table, "lock_tolerance", 0.05, low=0),
                 "phase_tolerance": _number(table, "phase_tolerance", 0.5, low=0)}
        regime.pop("release", None)
        regime.pop("release_at", None)
        return proto, [t_axis, [{"light": a} for a in amounts]], regime, None
    if kind == "photoperiod":
        pp = _values(table, "photoperiod", [6.0, 9.0, 12.0, 15.0, 18.0])
        T = _light._num(regime, "T", 24.0)
        if any(not 0 <= p <= T for p in pp):
            raise ProtocolError(f"photoperiod: every value must lie within 0 .. T = {T}")
        days = _number(table, "days", 20, low=2, whole=True)
        measure = _number(table, "measure_days", 5, low=2, whole=True)
        if measure >= days:
            raise ProtocolError("measure_days must be less than days")
        proto = {"kind": kind, "x": "photoperiod", "cycles": days, "measure_cycles": measure,
                 "lock_tolerance": _number(table, "lock_tolerance", 0.05, low=0),
                 "phase_tolerance": _number(table, "phase_tolerance", 0.5, low=0)}
        return proto, [[{"photoperiod": p} for p in pp]], regime, None
    if kind == "parameter":
        return {"kind": kind, "x": None}, [], regime or None, tmax
    return {"kind": "mutant", "x": "variant", "wild_type": None}, [], regime or None, tmax


def _prc(table, regime):
    if "phases" in table and "pulse_phase" in table:
        raise ProtocolError("give phases (a count) or pulse_phase (values), not both")
    if "pulse_phase" in table:
        phases = _values(table, "pulse_phase", None)
    else:
        n = _number(table, "phases", 12, low=1, whole=True)
        phases = [24.0 * i / n for i in range(n)]
    if any(not 0 <= p <= 24 for p in phases):
        raise ProtocolError("pulse_phase: circadian times lie within 0 .. 24 h")
    lengths = _values(table, "pulse_length", 1.0)
    if any(not p >= 0 for p in lengths):
        raise ProtocolError("pulse_length: every length must be >= 0")
    tau = _number(table, "free_period", 24.0)
    if not tau > 0:
        raise ProtocolError("free_period must be > 0")
    background = table.get("background", "light")
    if background not in ("light", "dark"):
        raise ProtocolError(f"background = {background!r}: must be \"light\" or \"dark\"")
    entrain = _number(table, "entrain_days", 3, low=1, whole=True)
    settle = _number(table, "settle_cycles", 3, low=1, whole=True)
    measure = _number(table, "measure_cycles", 4, low=2, whole=True)
    T = _light._num(regime, "T", 24.0)
    regime.update({"release": background, "release_at": entrain * T, "free_period": tau,
                   "pulse_cycle": 1})
    if "pulse_light" in table:
        regime["pulse_light"] = _number(table, "pulse_light", 0.0)
    # the latest pulse ends by release + 2 tau + the longest pulse
    start = entrain * T + (2 + settle) * tau + max(lengths)
    tmax = start + (measure + 0.5) * tau
    proto = {"kind": "prc", "x": "pulse_phase", "free_period": tau, "settle_start": start,
             "measure_cycles": measure}
    axis = [{"pulse_phase": None, "pulse_length": None}]
    axis += [{"pulse_phase": p, "pulse_length": L} for L in lengths for p in phases]
    return proto, [axis], regime, tmax


# ---- per job -------------------------------------------------------------

def job_tmax(plan, job):
    if job.get("tmax") is not None:
        return float(job["tmax"])
    proto = plan["protocol"]
    if proto["kind"] in ("entrainment", "photoperiod") and plan.get("tmax") is None:
        return proto["cycles"] * job_regime(plan, job).get("T", 24.0)
    return float(plan["tmax"])


def job_settle(plan, job):
    """Hours before the readouts start."""
    proto = plan["protocol"]
    tmax = job_tmax(plan, job)
    if proto["kind"] == "prc":
        return proto["settle_start"]
    if proto["kind"] in ("entrainment", "photoperiod"):
        T = job_regime(plan, job).get("T", 24.0)
        return max(0.0, tmax - proto["measure_cycles"] * T - 0.5 * T)
    if plan.get("settle") is not None:
        return float(plan["settle"])
    return tmax / 2.0


def job_regime(plan, job):
    """The job's light regime (a dict), or None for the base's LD.txt."""
    if plan.get("light") is None:
        return None
    regime = dict(plan["light"])
    for k in _light.VARIED:
        if job.get(k) is not None:
            regime[k] = job[k]
    return regime


# ---- protocol columns ----------------------------------------------------

def _wrap(d, period):
    """d folded into (-period/2, period/2]."""
    d = math.fmod(d, period)
    if d > period / 2:
        d -= period
    elif d <= -period / 2:
        d += period
    return d


def phase_shift(control_peaks, pulsed_peaks, period):
    """Mean of (nearest control peak - pulsed peak): advance positive."""
    if not control_peaks or not pulsed_peaks or not period > 0:
        return math.nan
    diffs = []
    for p in pulsed_peaks:
        c = min(control_peaks, key=lambda c: abs(c - p))
        diffs.append(_wrap(c - p, period))
    # average on the circle around the first difference
    ref = diffs[0]
    return _wrap(ref + sum(_wrap(d - ref, period) for d in diffs) / len(diffs), period)


def entrainment(peaks, period, T, lock_tolerance, phase_tolerance):
    """(locked, phase_of_entrainment): lights go on at multiples of T."""
    if len(peaks) < 3 or not math.isfinite(period):
        return 0, math.nan
    phases = [math.fmod(p, T) for p in peaks]
    drift = [_wrap(ph - phases[0], T) for ph in phases]
    locked = abs(period - T) <= lock_tolerance and max(drift) - min(drift) <= phase_tolerance
    return (1, phases[-1]) if locked else (0, math.nan)


def columns(plan, jobs, records):
    """Protocol columns per job: {job: {column: value}}."""
    proto = plan["protocol"]
    kind = proto["kind"]
    marker = str(plan["marker"])
    out = {}
    if kind == "prc":
        controls = {}
        for i, job in enumerate(jobs):
            if job.get("pulse_length") is None:
                controls[_others(job)] = i
        for i, job in enumerate(jobs):
            if job.get("pulse_length") is None:
                out[i] = {"phase_shift": None}
                continue
            rec = records.get(i)
            c = controls.get(_others(job))
            crec = records.get(c) if c is not None else None
            shift = math.nan
            r = rec["readouts"].get(marker) if rec else None
            cr = crec["readouts"].get(marker) if crec else None
            if r is not None and cr is not None:
                period = cr["period"]
                if not math.isfinite(period):
                    period = proto["free_period"]
                shift = phase_shift(cr["peaks"], r["peaks"], period)
            out[i] = {"phase_shift": shift}
    elif kind in ("entrainment", "photoperiod"):
        for i, job in enumerate(jobs):
            rec = records.get(i)
            r = rec["readouts"].get(marker) if rec else None
            if r is None:
                out[i] = {"locked": None, "phase_of_entrainment": None}
                continue
            T = job_regime(plan, job).get("T", 24.0)
            locked, phase = entrainment(r["peaks"], r["period"], T, proto["lock_tolerance"],
                                        proto["phase_tolerance"])
            if locked and r.get("phase_unit") == "ZT":
                phase = r["phase"]  # the readout's own: hours after lights-on
            out[i] = {"locked": locked, "phase_of_entrainment": phase}
    return out


def column_names(plan):
    kind = plan["protocol"]["kind"]
    if kind == "prc":
        return ["phase_shift"]
    if kind in ("entrainment", "photoperiod"):
        return ["locked", "phase_of_entrainment"]
    return []


def _others(job):
    return tuple(sorted((k, repr(v)) for k, v in job.items()
                        if k not in ("pulse_phase", "pulse_length")))
