"""Light regimes made from a few numbers: photoperiods, T-cycles, release into
constant light or dark, and light or dark pulses at given phases.

A regime is a dict (the sweep file's [light] table with the job's values of
T, light, photoperiod, pulse_phase and pulse_length laid over it):

    T             cycle length, h (24)
    photoperiod   hours of light per cycle (T / 2)
    light         light amount in the light part (1)
    dark          light amount in the dark part (0)
    constant      a light amount in force for the whole run (no cycles)
    release       "light" or "dark": constant conditions from release_at on
    release_at    h; the cycles before it entrain the clock
    free_period   the free-running period, h (T): scales circadian time
    pulse_phase   circadian time of the pulse start, h (0 .. 24). CT 0 is
                  subjective dawn: the lights-on of the last light/dark cycle
                  before the release (`dawn`), projected by whole free-running
                  periods; the pulse starts at dawn + (m + pulse_cycle +
                  pulse_phase / 24) * free_period, m the first projected dawn
                  at or after the release
    pulse_cycle   whole free-running cycles after the first subjective dawn
                  of the release before the pulse (1)
    pulse_length  h; 0 gives no pulse (the schedule of the unpulsed control)
    pulse_light   light amount during the pulse (light after a release into
                  dark, dark after a release into light); a pulse of the
                  background's own amount adds no rows (the control's schedule)
    skeleton      h: a skeleton photoperiod, two pulses of this length a cycle,
                  one at the photoperiod's lights-on and one ending at its
                  lights-off (the plain photoperiod when they would meet)
    shift         h, advance positive: from shift_at on the cycles start
                  `shift` h earlier (a jet lag; negative: later)
    shift_at      h; the schedule in force there is the shifted one

Each cycle starts with its light part at a multiple of T (lights on).
`schedule(regime, tmax)` returns the LD.txt rows (time, amount), times in
non-decreasing order, ending with the row in force at tmax.
"""

import math

FIELDS = ("T", "photoperiod", "light", "dark", "constant", "release", "release_at",
          "free_period", "pulse_phase", "pulse_cycle", "pulse_length", "pulse_light",
          "skeleton", "shift", "shift_at")
# the regime fields a sweep may vary, with the summary column of the same name
VARIED = ("T", "light", "photoperiod", "pulse_phase", "pulse_length", "pulse_light", "shift")
# more rows than any sensible run needs: a T of 1e-6 h over 1e4 h is refused
MAX_ROWS = 1_000_000


class LightError(ValueError):
    """A regime whose numbers cannot give a schedule; names the field."""


def _num(regime, key, default):
    v = regime.get(key, default)
    if v is None:
        return default
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise LightError(f"light.{key} = {v!r}: must be a number")
    v = float(v)
    if not math.isfinite(v):
        raise LightError(f"light.{key} = {v!r}: must be a finite number")
    return v


def check(regime):
    """Raises LightError for a regime no schedule can be made of."""
    unknown = sorted(set(regime) - set(FIELDS))
    if unknown:
        raise LightError(f"light: unknown field {unknown[0]!r} (fields: {', '.join(FIELDS)})")
    T = _num(regime, "T", 24.0)
    if not T > 0:
        raise LightError(f"light.T = {T}: must be > 0")
    pp = _num(regime, "photoperiod", T / 2)
    if not 0 <= pp <= T:
        raise LightError(f"light.photoperiod = {pp}: must lie within 0 .. T = {T}")
    rel = regime.get("release")
    if rel not in (None, "light", "dark"):
        raise LightError(f"light.release = {rel!r}: must be \"light\" or \"dark\"")
    if rel is not None and regime.get("release_at") is None:
        raise LightError("light.release needs light.release_at (h)")
    if regime.get("release_at") is not None and rel is None:
        raise LightError("light.release_at needs light.release (\"light\" or \"dark\")")
    if _num(regime, "release_at", 0.0) < 0:
        raise LightError("light.release_at must be >= 0")
    has_pulse = regime.get("pulse_phase") is not None or regime.get("pulse_length") is not None
    if has_pulse:
        if rel is None:
            raise LightError("a light pulse (pulse_phase, pulse_length) needs a release into "
                             "constant conditions (light.release, light.release_at)")
        if regime.get("pulse_phase") is None or regime.get("pulse_length") is None:
            raise LightError("a light pulse needs both pulse_phase and pulse_length")
        if _num(regime, "pulse_length", 0.0) < 0:
            raise LightError(f"pulse_length = {regime['pulse_length']}: must be >= 0")
        if not _num(regime, "free_period", T) > 0:
            raise LightError("light.free_period must be > 0")
        if _num(regime, "pulse_cycle", 1.0) < 0:
            raise LightError("light.pulse_cycle must be >= 0")
    if regime.get("constant") is not None:
        _num(regime, "constant", 0.0)
        if rel is not None or has_pulse:
            raise LightError("light.constant excludes release and pulses")
    if regime.get("skeleton") is not None and not _num(regime, "skeleton", 0.0) > 0:
        raise LightError(f"light.skeleton = {regime['skeleton']!r}: a pulse length > 0 (h)")
    if regime.get("shift") is not None or regime.get("shift_at") is not None:
        if regime.get("shift_at") is None:
            raise LightError("a shifted schedule needs light.shift_at (h) beside light.shift")
        _num(regime, "shift", 0.0)
        if _num(regime, "shift_at", 0.0) < 0:
            raise LightError("light.shift_at must be >= 0")
        if rel is not None:
            raise LightError("light.shift excludes a release into constant conditions")


def dawn(regime):
    """Subjective dawn before the release: the lights-on of the last whole
    light part of a cycle that ends by release_at (release_at itself when the
    cycles have no light and dark parts)."""
    T = _num(regime, "T", 24.0)
    pp = _num(regime, "photoperiod", T / 2)
    release_at = _num(regime, "release_at", 0.0)
    if not 0 < pp < T or release_at < pp:
        return release_at
    return math.floor((release_at - pp) / T + 1e-12) * T


def pulse_window(regime):
    """(start, end) of the regime's pulse in hours, or None."""
    if regime.get("pulse_phase") is None or regime.get("pulse_length") is None:
        return None
    T = _num(regime, "T", 24.0)
    tau = _num(regime, "free_period", T)
    d = dawn(regime)
    m = math.ceil((_num(regime, "release_at", 0.0) - d) / tau - 1e-9)
    cycles = m + _num(regime, "pulse_cycle", 1.0) + _num(regime, "pulse_phase", 0.0) / 24.0
    start = d + cycles * tau
    return start, start + _num(regime, "pulse_length", 0.0)


def has_pulse(regime):
    """Whether the regime's schedule holds a pulse: one of some length, of an
    amount other than the background's."""
    window = pulse_window(regime)
    if window is None or not window[1] > window[0] or regime.get("release") is None:
        return False
    on, off = _num(regime, "light", 1.0), _num(regime, "dark", 0.0)
    background = on if regime["release"] == "light" else off
    amount = _num(regime, "pulse_light", off if regime["release"] == "light" else on)
    return amount != background


def schedule(regime, tmax):
    """LD.txt rows [(time, amount), ...] of the regime up to tmax."""
    check(regime)
    T = _num(regime, "T", 24.0)
    pp = _num(regime, "photoperiod", T / 2)
    on = _num(regime, "light", 1.0)
    off = _num(regime, "dark", 0.0)
    if regime.get("constant") is not None:
        return [(0.0, _num(regime, "constant", 0.0))]
    tmax = float(tmax)
    end = tmax
    rel = regime.get("release")
    if rel is not None:
        end = min(end, _num(regime, "release_at", 0.0))
    if end / T > MAX_ROWS / 2:
        raise LightError(f"light.T = {T}: {end / T:.0f} cycles to {end} h would need more than "
                         f"{MAX_ROWS} schedule rows")
    skeleton = regime.get("skeleton")
    skeleton = None if skeleton is None else _num(regime, "skeleton", 0.0)

    def cycle(t0):
        if skeleton is not None and 0 < pp < T and 2 * skeleton < pp:
            return [(t0, on), (t0 + skeleton, off), (t0 + pp - skeleton, on), (t0 + pp, off)]
        out = []
        if pp > 0:
            out.append((t0, on))
        if pp < T:
            out.append((t0 + pp, off))
        return out

    rows = []
    for k in range(int(math.floor(end / T)) + 1):  # every cycle that starts by `end`
        rows.extend(cycle(k * T))
    if regime.get("shift") is not None and regime.get("shift_at") is not None:
        shift, at = _num(regime, "shift", 0.0), _num(regime, "shift_at", 0.0)
        new = []
        for k in range(int(math.floor((end + shift) / T)) + 2):
            new.extend(cycle(k * T - shift))
        new.sort(key=lambda r: r[0])
        before = [r for r in new if r[0] <= at]
        in_force = before[-1][1] if before else (new[0][1] if new else off)
        rows = ([r for r in rows if r[0] < at] + [(at, in_force)]
                + [r for r in new if at < r[0] <= end])
    if rel is not None:
        release_at = _num(regime, "release_at", 0.0)
        rows = [r for r in rows if r[0] < release_at]
        background = on if rel == "light" else off
        rows.append((release_at, background))
        window = pulse_window(regime)
        default_pulse = off if rel == "light" else on
        amount = _num(regime, "pulse_light", default_pulse)
        if window is not None and window[1] > window[0] and amount != background:
            rows.append((window[0], amount))
            rows.append((window[1], background))
    rows.sort(key=lambda r: r[0])  # stable: rows at equal times keep their order
    # the row in force at tmax ends the table; later rows are never looked up
    last = 0
    for i, (t, _) in enumerate(rows):
        if t <= tmax:
            last = i
    return rows[:last + 1] if rows else [(0.0, off)]


def format_rows(rows):
    """LD.txt text: one row a line, time and amount, exact decimal text."""
    return "".join(f"{t!r}\t{v!r}\n" for t, v in rows)
