"""Clock protocols as ready sweeps, with the readouts that belong to them.

[protocol] kind = ...

Every protocol reads its answer once it has settled: a job runs until the
marker's period, and under light/dark cycles its phase against the light,
change by at most settle_tol h per cycle over the window read (every read
output with a rhythm), the run lengthened up to max_cycles cycles from the
protocol's start; each row says `settled` (1 or 0) and the `cycles` it took.
An unsettled answer keeps the verdict "settling", never "rhythmic".
  settle_tol = 1e-3, max_cycles = 400 (1000 for light/dark cycles)

Circadian time: CT 0 is subjective dawn, the lights-on of the last light/dark
cycle before the release projected by whole free-running periods; pulses are
placed and runs read in that one frame.

prc          phase response curve: entrained to 24 h cycles for entrain_days,
             released into constant conditions (background = "light" or
             "dark"), then one pulse of pulse_length h (pulse_light amount) at
             each of `phases` circadian times (or the list pulse_phase), and
             one unpulsed control. phase_shift, h, advance positive: the
             settled pulsed run's last marker crossing against the settled
             control's crossings (pulsed runs settle to settle_tol / 10, the
             control to settle_tol / 20: the shift lies within settle_tol of
             the settled shift).
               phases = 12, pulse_length = 1 (or a list), free_period = 24,
               background = "light", pulse_light, entrain_days = 3,
               settle_cycles = 3 (the first reading), measure_cycles = 4
ptc          phase transition curve: the prc's jobs; new_phase = (pulse_phase
             + phase_shift x 24 / free_period) mod 24, and ptc_type, the
             winding number of each curve (1: type 1, 0: type 0)
dose         dose (fluence) response: pulses of each pulse_light amount and
             pulse_length at each pulse_phase (default [12]); dose = (amount
             - background) x length, and phase_shift
               pulse_length = [1, 2, 4], pulse_light = [0, 0.25, 0.5, 0.75]
entrainment  T-cycles x light amounts: cycles of T h with light for
             photoperiod_fraction of each, from `cycles` cycles on; locked
             (the phase against the light settled and the period within
             lock_tolerance h of T), phase_of_entrainment (h after lights-on,
             [0, T)) and phase_angle (the same in (-T/2, T/2]).
               T = {linear = [20, 28], n = 9}, light = [1.0],
               photoperiod_fraction = 0.5, cycles = 20, measure_cycles = 5,
               lock_tolerance = 0.05
photoperiod  a photoperiod series at T = 24: the same readouts as entrainment.
               photoperiod = [6, 9, 12, 15, 18], days = 20, measure_days = 5
skeleton     skeleton photoperiods: two pulses of pulse_length h a day, at
             the photoperiod's lights-on and ending at its lights-off; read
             as entrainment, ZT from the main photoperiod's lights-on.
               photoperiod = [6, 8, .., 18], pulse_length = 1, days = 20
jetlag       the 24 h schedule advanced (shift > 0) or delayed by each `shift`
             h after entrain_days; reentrain_cycles: whole cycles until the
             marker's phase against the shifted light is back within
             tolerance h of phase_before, and stays (settled 0: not back by
             the end); phase_after at the end.
               shift = [-9, -6, -3, 3, 6, 9], entrain_days = 10,
               recover_days = 20, tolerance = 0.5
aschoff      Aschoff's rule: constant light of each `light` amount; period
             (the marker's, settled) and slope (h per unit of light).
               light = [0.5, 0.7, 1.0, 1.5, 2.0]
parameter    period, phase and amplitude against the [vary] parameter
mutant       the [variants.NAME] tables against the first (the wild type)
"""

import functools
import math

import numpy as np

from . import light as _light

KINDS = ("prc", "ptc", "dose", "entrainment", "photoperiod", "skeleton", "jetlag", "aschoff",
         "parameter", "mutant")
# the protocols made of pulses in constant conditions, read against a control
PULSED = ("prc", "ptc", "dose")
# the protocols of light/dark cycles, read against the light
CYCLED = ("entrainment", "photoperiod", "skeleton")


_PULSE_FIELDS = ("phases", "pulse_phase", "pulse_length", "free_period", "background",
                 "pulse_light", "entrain_days", "settle_cycles", "measure_cycles")
_SETTLE_FIELDS = ("settle_tol", "max_cycles")
# the fields of each kind's [protocol] table, besides kind
FIELDS = {kind: fields + _SETTLE_FIELDS for kind, fields in {
    "prc": _PULSE_FIELDS,
    "ptc": _PULSE_FIELDS,
    "dose": _PULSE_FIELDS,
    "skeleton": ("photoperiod", "pulse_length", "days", "measure_days", "lock_tolerance",
                 "phase_tolerance"),
    "jetlag": ("shift", "entrain_days", "recover_days", "tolerance", "photoperiod"),
    "aschoff": ("light",),
    "entrainment": ("T", "light", "photoperiod_fraction", "cycles", "measure_cycles",
                    "lock_tolerance", "phase_tolerance"),
    "photoperiod": ("photoperiod", "days", "measure_days", "lock_tolerance", "phase_tolerance"),
    "parameter": (),
    "mutant": (),
}.items()}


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


def _values(expand_values, table, key, default):
    """The values of a list field, expanded as a [vary] entry is (the
    sweep file's expand_values, passed in by its reader)."""
    entry = table.get(key, default)
    try:
        values = expand_values("protocol", key, entry)
    except ValueError as e:
        raise ProtocolError(str(e).replace("protocol: vary.", "")) from None
    return values


def expand(table, regime, tmax, expand_values):
    """(protocol, axes, regime, tmax) of a [protocol] table; its list fields
    are expanded by expand_values(src, key, entry) as [vary] entries are."""
    if not isinstance(table, dict) or "kind" not in table:
        raise ProtocolError(f"kind must be one of {', '.join(KINDS)}")
    kind = table["kind"]
    if kind not in KINDS:
        raise ProtocolError(f"kind = {kind!r}: must be one of {', '.join(KINDS)}")
    known = FIELDS[kind]
    extra = sorted(set(table) - set(known) - {"kind"})
    if extra:
        raise ProtocolError(f"{kind}: unknown field {extra[0]!r} (fields: "
                            f"{', '.join(known) or 'none'})")
    regime = dict(regime)
    settle = {"settle_tol": _number(table, "settle_tol", SETTLE_TOL),
              "max_cycles": _number(table, "max_cycles", MAX_CYCLES.get(kind, MAX_CYCLES_DEFAULT),
                                    low=1, whole=True)}
    if not settle["settle_tol"] > 0:
        raise ProtocolError(f"settle_tol = {settle['settle_tol']!r}: must be > 0 (hours)")
    values = functools.partial(_values, expand_values)
    proto, axes, regime, tmax = _expand(kind, table, regime, tmax, values)
    proto.update(settle)
    return proto, axes, regime, tmax


def _expand(kind, table, regime, tmax, values):
    if kind in PULSED:
        return _prc(table, regime, values, kind)
    if kind == "skeleton":
        T = _light._num(regime, "T", 24.0)
        length = _number(table, "pulse_length", 1.0)
        if not length > 0:
            raise ProtocolError("pulse_length must be > 0 (h)")
        pp = values(table, "photoperiod", [6.0, 8.0, 10.0, 12.0, 14.0, 16.0, 18.0])
        if any(not 2 * length < p < T for p in pp):
            raise ProtocolError(f"photoperiod: every value must lie within 2 x pulse_length = "
                                f"{2 * length:g} .. T = {T:g} h")
        days = _number(table, "days", 20, low=2, whole=True)
        measure = _number(table, "measure_days", 5, low=2, whole=True)
        if measure >= days:
            raise ProtocolError("measure_days must be less than days")
        regime["skeleton"] = length
        proto = {"kind": kind, "x": "photoperiod", "cycles": days, "measure_cycles": measure,
                 "lock_tolerance": _number(table, "lock_tolerance", 0.05, low=0),
                 "phase_tolerance": _number(table, "phase_tolerance", 0.5, low=0)}
        return proto, [[{"photoperiod": p} for p in pp]], regime, None
    if kind == "jetlag":
        T = _light._num(regime, "T", 24.0)
        shifts = values(table, "shift", [-9.0, -6.0, -3.0, 3.0, 6.0, 9.0])
        if any(not -T < v < T for v in shifts):
            raise ProtocolError(f"shift: every value must lie within -T .. T = {T:g} h")
        entrain = _number(table, "entrain_days", 10, low=2, whole=True)
        recover = _number(table, "recover_days", 20, low=2, whole=True)
        if "photoperiod" in table:
            regime["photoperiod"] = _number(table, "photoperiod", T / 2)
        regime.pop("release", None)
        regime.pop("release_at", None)
        regime["shift_at"] = entrain * T
        proto = {"kind": kind, "x": "shift", "shift_at": entrain * T, "cycles": entrain + recover,
                 "measure_cycles": 3, "tolerance": _number(table, "tolerance", 0.5, low=0)}
        return proto, [[{"shift": v} for v in shifts]], regime, (entrain + recover) * T
    if kind == "aschoff":
        amounts = values(table, "light", [0.5, 0.7, 1.0, 1.5, 2.0])
        if any(not a >= 0 for a in amounts):
            raise ProtocolError("light: every amount must be >= 0")
        regime = {"constant": amounts[0]}
        proto = {"kind": kind, "x": "light"}
        return proto, [[{"light": a} for a in amounts]], regime, 240.0 if tmax is None else tmax
    if kind == "entrainment":
        T = values(table, "T", {"linear": [20, 28], "n": 9})
        amounts = values(table, "light", [1.0])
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
        pp = values(table, "photoperiod", [6.0, 9.0, 12.0, 15.0, 18.0])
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


def _prc(table, regime, values, kind="prc"):
    if "phases" in table and "pulse_phase" in table:
        raise ProtocolError("give phases (a count) or pulse_phase (values), not both")
    if "pulse_phase" in table:
        phases = values(table, "pulse_phase", None)
    elif kind == "dose" and "phases" not in table:
        phases = [12.0]
    else:
        n = _number(table, "phases", 12, low=1, whole=True)
        phases = [24.0 * i / n for i in range(n)]
    if any(not 0 <= p <= 24 for p in phases):
        raise ProtocolError("pulse_phase: circadian times lie within 0 .. 24 h")
    lengths = values(table, "pulse_length", [1.0, 2.0, 4.0] if kind == "dose" else 1.0)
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
    amounts = [None]
    if kind == "dose":
        amounts = values(table, "pulse_light", [0.0, 0.25, 0.5, 0.75])
        if any(not a >= 0 for a in amounts):
            raise ProtocolError("pulse_light: every amount must be >= 0")
    elif "pulse_light" in table:
        regime["pulse_light"] = _number(table, "pulse_light", 0.0)
    # the first reading starts settle_cycles after the latest pulse's end
    last = _light.pulse_window(dict(regime, pulse_phase=max(phases), pulse_length=max(lengths)))
    start = last[1] + settle * tau
    tmax = start + (measure + 0.5) * tau
    proto = {"kind": kind, "x": "pulse_phase", "free_period": tau, "settle_start": start,
             "measure_cycles": measure,
             "background_light": _light._num(regime, "light", 1.0) if background == "light"
             else _light._num(regime, "dark", 0.0)}
    if kind == "dose":
        proto["x"] = "dose"
        axis = [{"pulse_phase": None, "pulse_length": None, "pulse_light": None}]
        axis += [{"pulse_phase": p, "pulse_length": L, "pulse_light": a}
                 for p in phases for L in lengths for a in amounts]
        return proto, [axis], regime, tmax
    axis = [{"pulse_phase": None, "pulse_length": None}]
    axis += [{"pulse_phase": p, "pulse_length": L} for L in lengths for p in phases]
    return proto, [axis], regime, tmax


# the protocol field that sets each light field, where it is not the field of
# the same name ("kind": the protocol sets it by its nature)
_SETTERS = {
    "prc": {"release": "background", "release_at": "entrain_days", "pulse_cycle": "kind"},
    "entrainment": {"photoperiod": "photoperiod_fraction"},
    "jetlag": {"shift_at": "entrain_days"},
    "skeleton": {"skeleton": "pulse_length"},
    "aschoff": {"constant": "light"},
}
_SETTERS["ptc"] = _SETTERS["dose"] = _SETTERS["prc"]


def light_conflicts(kind, table, light, regime, axes):
    """[(field, protocol field, how)] of the [light] fields a protocol would
    replace: those its axes set in every job, and those its regime holds with
    another value or drops. `how` says what the protocol does with the field."""
    per_job = set()
    for axis in axes:
        for point in axis:
            per_job.update(point)
    if kind == "aschoff":
        per_job.add("constant")  # each job's constant light is its amount
    out = []
    for field, value in light.items():
        if field in per_job:
            how = "sets it in each job"
        elif field not in regime:
            how = "drops it"
        elif regime[field] != value:
            how = f"sets it to {regime[field]!r}"
        else:
            continue
        setter = _SETTERS.get(kind, {}).get(field, field)
        if field == "pulse_phase" and kind in PULSED and "pulse_phase" not in table:
            setter = "phases"  # the circadian times from a count
        if setter not in FIELDS[kind]:
            setter = "kind"
        out.append((field, setter, how))
    return out


# ---- per job -------------------------------------------------------------

def job_tmax(plan, job):
    if job.get("tmax") is not None:
        return float(job["tmax"])
    proto = plan["protocol"]
    if proto["kind"] in CYCLED and plan.get("tmax") is None:
        return proto["cycles"] * job_regime(plan, job).get("T", 24.0)
    return float(plan["tmax"])


def job_settle(plan, job):
    """Hours before the readouts start."""
    proto = plan["protocol"]
    tmax = job_tmax(plan, job)
    if proto["kind"] in PULSED:
        return proto["settle_start"]
    if proto["kind"] == "jetlag":
        return proto["shift_at"] - 3.5 * job_regime(plan, job).get("T", 24.0)
    if proto["kind"] in CYCLED:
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
    variant = job.get("variant")
    if variant is not None:
        # a variant's own light, under the job's varied values
        regime.update({k: v for k, v in plan["variants"][variant].items()
                       if k in _light.VARIED and v is not None})
    for k in _light.VARIED:
        if job.get(k) is not None:
            regime[k] = job[k]
    if plan["protocol"]["kind"] == "aschoff" and job.get("light") is not None:
        regime["constant"] = job["light"]  # constant light of the job's amount
    return regime



# ---- settling ------------------------------------------------------------

# Default tolerance of a settled answer: the change of the period, or of the
# phase against the light, per cycle, h.
SETTLE_TOL = 1e-3
# Default cap: cycles from the protocol's start (the pulse, the first light
# cycle, the run's start) beyond which a run is not lengthened further.
MAX_CYCLES = {"prc": 400, "entrainment": 1000, "photoperiod": 1000}
MAX_CYCLES_DEFAULT = 400
# The unpulsed control of a phase response curve is the reference every
# pulsed job's phase is compared with, far beyond its own window: it is
# settled this many times more tightly.
CONTROL_TIGHTER = 20.0
# A pulsed run's phase still drifts by about its last change per cycle
# times r / (1 - r) after it (r the cycle's largest other multiplier, 0.5
# for the model), and more where the window's largest change came early:
# its runs are settled this much more tightly, so that the shift lies well
# within the tolerance of the settled shift.
PULSED_TIGHTER = 10.0


def _switches(ld_text):
    """Whether an LD.txt text holds more than one light value (channel 1)."""
    if ld_text is None:
        return False
    values = set()
    for line in ld_text.decode("utf-8", "replace").splitlines():
        parts = line.split()
        if len(parts) >= 2:
            values.add(parts[1])
    return len(values) > 1


def settle_spec(plan, job, ld_text=None):
    """How a job's run is judged settled and lengthened: window (h read out
    at the run's end), origin (h from which cycles count), cycle (h, or None
    for the measured period), tol, cap (cycles), extend (False where the
    light comes from a base LD.txt that switches: it cannot be lengthened)."""
    proto = plan["protocol"]
    kind = proto["kind"]
    tmax = job_tmax(plan, job)
    tol = proto.get("settle_tol", SETTLE_TOL)
    cap = proto.get("max_cycles", MAX_CYCLES.get(kind, MAX_CYCLES_DEFAULT))
    regime = job_regime(plan, job)
    rule = {"tol": tol, "cap": cap, "origin": 0.0, "cycle": None, "start": 0.0,
            "window": tmax - job_settle(plan, job), "extend": True}
    if kind in PULSED:
        tau = proto["free_period"]
        rule["cycle"] = tau
        rule["window"] = (proto["measure_cycles"] + 0.5) * tau
        if regime is None or not _light.has_pulse(regime):
            # the control (or a pulse of no length, the same schedule): the
            # reference of every other job, read over twice the cycles
            rule["tol"] = tol / CONTROL_TIGHTER
            rule["window"] = (2 * proto["measure_cycles"] + 0.5) * tau
            rule["origin"] = regime.get("release_at", 0.0) if regime else 0.0
            # never reaching back to the light/dark days before the release
            rule["start"] = rule["origin"] + tau
        else:
            rule["tol"] = tol / PULSED_TIGHTER
            rule["origin"] = rule["start"] = _light.pulse_window(regime)[1]
    elif kind in CYCLED or kind == "jetlag":
        T = regime.get("T", 24.0)
        rule["cycle"] = T
        rule["window"] = (proto["measure_cycles"] + 0.5) * T
        if kind == "jetlag":
            # read from before the shift to the end: cycles to re-entrain
            rule["extend"] = False
            rule["start"] = plan["protocol"]["shift_at"] - 3.5 * T
            rule["window"] = tmax - rule["start"]
    elif regime is None and _switches(ld_text):
        rule["extend"] = False
    return rule


def run_settled(plan, job, tmax, run, read, ld_text=None):
    """Runs the job (run(tmax) -> output) and reads it out (read(output,
    codes, start, end, **options) -> readouts) until the marker's answer has
    settled, lengthening the run up to the cap.

    Returns (output, tmax, readouts, settle) with settle = {"settled",
    "cycles", "change", "tmax"}, or None when nothing was read. A job whose
    light comes from a base LD.txt that switches is not lengthened (past its
    last row the schedule would change): it is read and flagged."""
    rule = settle_spec(plan, job, ld_text)
    codes = list(plan["readouts"])
    marker = str(plan["marker"]) if plan["marker"] in codes else (
        str(codes[0]) if codes else None)
    options = {"settle_tol": rule["tol"]}
    regime = job_regime(plan, job)
    if regime is not None and regime.get("release") is not None:
        # circadian time from the subjective dawn the pulses are placed by
        options["reference"] = _light.dawn(regime)
    if regime is not None and plan["protocol"]["kind"] == "skeleton":
        # ZT from the main photoperiod's lights-on: the two pulses are one day
        options.update(lights_on=0.0, light_period=regime.get("T", 24.0))
    forced = rule["cycle"] is not None and plan["protocol"]["kind"] not in PULSED
    cycle0 = rule["cycle"] or 24.0
    out = run(tmax)
    while True:
        if out.outcome in ("failed", "interrupted") or not codes or not out.time.shape[0]:
            return out, tmax, {}, None
        start = max(rule["start"], tmax - rule["window"])
        readouts = read(out, codes, start, tmax, **options)
        if plan["protocol"]["kind"] == "jetlag":
            # the figures of the row from the last cycles, where the clock
            # has re-entrained; the crossings from before the shift on
            tail = read(out, codes, tmax - (plan["protocol"]["measure_cycles"] + 2.5) * cycle0,
                        tmax, **options)
            for k, v in tail.items():
                if k in readouts:
                    v["crossings"] = readouts[k]["crossings"]
            readouts = tail
        r = readouts.get(marker) if marker else None
        cycle = rule["cycle"]
        if cycle is None:
            p = r["period"] if r is not None else math.nan
            cycle = p if math.isfinite(p) and p > 0 else 24.0
        cycles = (tmax - rule["origin"]) / cycle
        # settled: every output read that has a rhythm; a flat output, or a
        # damped one of a run in constant conditions, is an answer that a
        # longer run does not change
        final = {k: bool(v.get("flat")) or (not forced and v["verdict"] == "damped")
                 for k, v in readouts.items()}
        settled = bool(readouts) and all(v.get("settled") or final[k]
                                         for k, v in readouts.items())
        settle = {"settled": settled,
                  "cycles": int(math.floor(cycles + 1e-9)),
                  "change": r.get("settle_change", math.nan) if r else math.nan,
                  "tmax": tmax}
        if (settled or all(final.values()) or out.outcome != "complete" or not rule["extend"]
                or cycles >= rule["cap"] - 1e-9):
            return out, tmax, readouts, settle
        # the window holds enough cycles of the slowest rhythm read to judge
        # it: five, or 26 where the cycle lengths vary (a repeat of up to 12)
        for v in readouts.values():
            p = v["period"]
            if math.isfinite(p) and p > 0:
                need = (26 if v["verdict"] == "arrhythmic" else 5) * p
                rule["window"] = max(rule["window"], need)
        longer = max(tmax + max(rule["window"], tmax - rule["origin"]),
                     rule["start"] + rule["window"])
        # a rhythm settling slowly: straight to the length at which its
        # measured rate of settling brings it within the tolerance (each
        # run starts from zero, so doubling up to it costs as much again)
        need = settling_length(readouts, rule["tol"], rule["window"])
        if need is not None:
            longer = max(longer, need)
        longer = min(rule["origin"] + rule["cap"] * cycle, longer)
        try:
            longer_out = run(longer)
        except ValueError:  # a schedule that cannot be made that long
            return out, tmax, readouts, settle
        out, tmax = longer_out, longer


# The settling of a rhythm is read from its cycle-to-cycle changes (at
# least this many of them, falling geometrically); the length it needs gets
# this margin on the cycles still to go, so that one run more suffices.
kSettleFitChanges = 3
kSettleMargin = 1.25


def settling_length(readouts, tol, window):
    """The run length (h) at which every output still settling would be
    settled to tol over a window of `window` h at the run's end, from the
    rate at which its cycle lengths' changes fall over the window read (a
    geometric fall: the approach to the cycle or to entrainment); None when
    no output shows such a fall. Flat and damped outputs are left to the
    rule that judges them."""
    need = None
    for v in readouts.values():
        change = v.get("settle_change", math.nan)
        cr = np.asarray(v.get("crossings", ()), dtype=float)
        if (v.get("settled") or v.get("flat") or v.get("verdict") == "damped"
                or not math.isfinite(change) or change <= tol or cr.shape[0] < 3):
            continue  # settled, or an answer as it is (or doubled up to, under forcing)
        d = np.abs(np.diff(np.diff(cr)))
        if d.shape[0] < kSettleFitChanges or not (d > 0).all():
            continue
        slope = float(np.polyfit(np.arange(d.shape[0]), np.log(d), 1)[0])
        if not slope < 0:
            continue
        period = float(cr[-1] - cr[0]) / (cr.shape[0] - 1)
        # cycles after the window's first one until its largest change is tol
        cycles = kSettleMargin * math.log(tol / change) / slope
        length = math.ceil(float(cr[0]) + cycles * period + window)  # whole hours
        need = length if need is None else max(need, length)
    return need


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


def settled_shift(control, pulsed, control_period):
    """Phase shift, h (advance positive), of a settled pulsed run against the
    settled control: the pulsed run's last marker crossing against the
    control's crossings carried on by whole control periods to it."""
    if not control or not pulsed or not control_period > 0:
        return math.nan
    c, p = control[-1], pulsed[-1]
    c += round((p - c) / control_period) * control_period
    return _wrap(c - p, control_period)


def phase_angle(phase, T):
    """A phase in [0, T) as the phase angle of entrainment in (-T/2, T/2]."""
    if phase is None or not math.isfinite(phase):
        return math.nan
    return _wrap(phase, T)


def new_phase(old_phase, shift, period):
    """Phase transition curve: the new circadian time, in [0, 24), after a
    pulse at old_phase (CT) that shifted the clock by `shift` h (advance
    positive: the clock is that much further on)."""
    if not math.isfinite(shift):
        return math.nan
    return (old_phase + shift * 24.0 / period) % 24.0


def ptc_type(old, new):
    """Winfree's type of a phase transition curve, from its points around the
    whole cycle: the winding number of the new phase as the old one goes once
    around (1: type 1, weak resetting; 0: type 0, strong resetting). None with
    fewer than 3 finite points or where a step between neighbours is too
    large to follow (over half a cycle)."""
    pts = sorted((o, n) for o, n in zip(old, new) if math.isfinite(n))
    if len(pts) < 3:
        return None
    turn = 0.0
    for (o1, n1), (o2, n2) in zip(pts, pts[1:] + pts[:1]):
        d = _wrap(n2 - n1, 24.0)
        if abs(abs(d) - 12.0) < 1e-9:
            return None
        turn += d
    return int(round(turn / 24.0))


def reentrain(crossings, shift_at, shift, T, tolerance, before=3, stay=3):
    """(cycles, phase_before, phase_after) of a jet lag: the marker's phase
    against the light (crossing time after the last lights-on) over the
    `before` cycles before the shift; the whole light cycles from the shift
    to the first crossing from which every later one (at least `stay`) lies
    within `tolerance` h of it against the shifted light (0: back in the
    first cycle). cycles is NaN when the clock has not re-entrained by the
    end."""
    pre = [c % T for c in crossings if c < shift_at][-before:]
    post = [c for c in crossings if c >= shift_at]
    if not pre or not post:
        return math.nan, math.nan, math.nan
    ref = pre[0] + sum(_wrap(p - pre[0], T) for p in pre) / len(pre)
    ref %= T
    off = [abs(_wrap((c + shift) % T - ref, T)) > tolerance for c in post]
    last_bad = max((i for i, bad in enumerate(off) if bad), default=-1)
    after = (post[-1] + shift) % T
    if len(post) - (last_bad + 1) < stay:
        return math.nan, ref, after
    c = post[last_bad + 1]
    return int(math.floor((c - shift_at) / T + 1e-9)), ref, after


def aschoff_slopes(amounts, periods):
    """Slope of the period against the light amount at each point, h per
    unit of light: central differences over the amounts in order, one-sided
    at the ends."""
    order = sorted(range(len(amounts)), key=lambda i: amounts[i])
    out = [math.nan] * len(amounts)
    for k, i in enumerate(order):
        lo = order[max(k - 1, 0)]
        hi = order[min(k + 1, len(order) - 1)]
        if lo != hi and amounts[hi] != amounts[lo]:
            out[i] = (periods[hi] - periods[lo]) / (amounts[hi] - amounts[lo])
    return out


def _settle_cells(rec):
    st = rec.get("settle") if rec else None
    if st is None:
        return {"settled": None, "cycles": None}
    return {"settled": int(bool(st["settled"])), "cycles": int(st["cycles"])}


def columns(plan, jobs, records):
    """Protocol columns per job: {job: {column: value}}."""
    proto = plan["protocol"]
    kind = proto["kind"]
    marker = str(plan["marker"])
    out = {}
    if kind in PULSED:
        controls = {}
        for i, job in enumerate(jobs):
            if job.get("pulse_length") is None:
                controls[_others(job)] = i
        for i, job in enumerate(jobs):
            rec = records.get(i)
            if job.get("pulse_length") is None:
                out[i] = {"phase_shift": None, **_settle_cells(rec)}
                continue
            c = controls.get(_others(job))
            crec = records.get(c) if c is not None else None
            shift = math.nan
            r = rec["readouts"].get(marker) if rec else None
            cr = crec["readouts"].get(marker) if crec else None
            if r is not None and cr is not None:
                period = cr["period"]
                if not math.isfinite(period):
                    period = proto["free_period"]
                if "crossings" in r and "crossings" in cr:
                    shift = settled_shift(cr["crossings"], r["crossings"], period)
                else:  # records of an earlier version: peaks only
                    shift = phase_shift(cr["peaks"], r["peaks"], period)
            cells = _settle_cells(rec)
            cs = _settle_cells(crec)
            if cells["settled"] is not None and cs["settled"] is not None:
                # a shift is settled when both runs it compares are
                cells["settled"] = int(cells["settled"] and cs["settled"])
            row = {"phase_shift": shift}
            if kind == "ptc":
                row["new_phase"] = new_phase(job["pulse_phase"], shift, proto["free_period"])
            if kind == "dose":
                row["dose"] = ((job["pulse_light"] - proto["background_light"])
                               * job["pulse_length"])
            out[i] = {**row, **cells}
        for i, job in enumerate(jobs):
            if kind == "ptc" and job.get("pulse_length") is None:
                out[i]["new_phase"] = None
            if kind == "dose" and job.get("pulse_length") is None:
                out[i]["dose"] = None
        if kind == "ptc":
            # the type of each curve: the pulses of one length (and variant)
            curves = {}
            for i, job in enumerate(jobs):
                if job.get("pulse_length") is not None:
                    key = tuple(sorted((k, repr(v)) for k, v in job.items() if k != "pulse_phase"))
                    curves.setdefault(key, []).append(i)
            for idx in curves.values():
                t = ptc_type([jobs[i]["pulse_phase"] for i in idx],
                             [out[i]["new_phase"] for i in idx])
                for i in idx:
                    out[i]["ptc_type"] = t
            for i, job in enumerate(jobs):
                out[i].setdefault("ptc_type", None)
    elif kind == "jetlag":
        for i, job in enumerate(jobs):
            rec = records.get(i)
            r = rec["readouts"].get(marker) if rec else None
            cells = _settle_cells(rec)
            if r is None or "crossings" not in r:
                out[i] = {"reentrain_cycles": None, "phase_before": None, "phase_after": None,
                          **cells}
                continue
            T = job_regime(plan, job).get("T", 24.0)
            n, before, after = reentrain(r["crossings"], proto["shift_at"], job["shift"], T,
                                         proto["tolerance"])
            cells["settled"] = int(math.isfinite(n))  # re-entrained by the end
            out[i] = {"reentrain_cycles": n if math.isfinite(n) else math.nan,
                      "phase_before": before, "phase_after": after, **cells}
    elif kind == "aschoff":
        amounts, periods = [], []
        for i, job in enumerate(jobs):
            rec = records.get(i)
            r = rec["readouts"].get(marker) if rec else None
            ok = r is not None and _settle_cells(rec)["settled"] and math.isfinite(r["period"])
            amounts.append(job["light"])
            periods.append(r["period"] if ok else math.nan)
        slopes = aschoff_slopes(amounts, periods)
        for i in range(len(jobs)):
            out[i] = {"period": periods[i], "slope": slopes[i], **_settle_cells(records.get(i))}
    elif kind in CYCLED:
        for i, job in enumerate(jobs):
            rec = records.get(i)
            r = rec["readouts"].get(marker) if rec else None
            if r is None:
                out[i] = {"locked": None, "phase_of_entrainment": None, "phase_angle": None,
                          **_settle_cells(rec)}
                continue
            T = job_regime(plan, job).get("T", 24.0)
            st = rec.get("settle")
            if st is not None:
                # locked: the phase against the light has settled, at T
                locked = int(bool(st["settled"]) and math.isfinite(r["period"])
                             and abs(r["period"] - T) <= proto["lock_tolerance"])
                phase = r["phase"] if locked else math.nan
            else:  # records of an earlier version
                locked, phase = entrainment(r["peaks"], r["period"], T, proto["lock_tolerance"],
                                            proto["phase_tolerance"])
                if locked and r.get("phase_unit") == "ZT":
                    phase = r["phase"]  # the readout's own: hours after lights-on
            out[i] = {"locked": locked, "phase_of_entrainment": phase,
                      "phase_angle": phase_angle(phase, T), **_settle_cells(rec)}
    else:
        for i in range(len(jobs)):
            out[i] = _settle_cells(records.get(i))
    return out


def conventions(plan):
    """The summary's conventions, in words (the manifest's "conventions")."""
    proto = plan["protocol"]
    kind = proto["kind"]
    tol = proto.get("settle_tol", SETTLE_TOL)
    cap = proto.get("max_cycles", MAX_CYCLES.get(kind, MAX_CYCLES_DEFAULT))
    out = {
        "settled": (f"every read output with a rhythm changes its period (and under light/dark "
                    f"cycles its phase against the light) by at most {tol:g} h per cycle over "
                    f"the window read; runs lengthened up to {cap} cycles from the protocol's "
                    f"start; an unsettled answer has settled 0 and the verdict settling"),
        "cycles": "the cycles a job ran until its answer settled (or the cap)",
    }
    regime = plan.get("light") or {}
    if kind in PULSED or regime.get("release") is not None:
        out["phase"] = ("circadian time: CT 0 is subjective dawn, the lights-on of the last "
                        f"light/dark cycle before the release (t = {_light.dawn(regime):g} h), "
                        "projected by whole free-running periods (free_period for the pulses, "
                        "each run's own period for its readout)")
    elif kind in CYCLED or kind == "jetlag":
        out["phase"] = ("zeitgeber time: hours after lights-on"
                        + (" of the main photoperiod (the first pulse of each day)"
                           if kind == "skeleton" else ""))
    if kind in PULSED:
        out["phase_shift"] = ("h, advance positive: the settled pulsed run's last marker "
                              "crossing against the settled control's")
    if kind in CYCLED:
        out["phase_angle"] = ("the phase of entrainment in (-T/2, T/2]; phase_of_entrainment "
                              "in [0, T)")
    return out


def column_names(plan):
    kind = plan["protocol"]["kind"]
    first = {"prc": ["phase_shift"], "ptc": ["phase_shift", "new_phase", "ptc_type"],
             "dose": ["dose", "phase_shift"],
             "jetlag": ["reentrain_cycles", "phase_before", "phase_after"],
             "aschoff": ["period", "slope"]}.get(kind, [])
    if kind in CYCLED:
        first = ["locked", "phase_of_entrainment", "phase_angle"]
    return first + ["settled", "cycles"]


def _others(job):
    return tuple(sorted((k, repr(v)) for k, v in job.items()
                        if k not in ("pulse_phase", "pulse_length", "pulse_light")))
