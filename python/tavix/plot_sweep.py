"""Figures of a collected sweep plan (summary.tsv and manifest.json).

    prc(plan)               phase shift against the pulse's circadian time
    param_curve(plan, x)    period, phase and amplitude against a variation
    entrainment_map(plan)   phase of entrainment over T and light amount

Phase is circular and drawn as such: phase axes are wrapped to one window
of one cycle and a curve that runs out of the window at one edge comes back
in at the other (the wrap is drawn, never a jump across the panel); phase
maps use a cyclic colour map (matplotlib's `twilight`), on which the two
ends of a cycle get the same colour. A phase response curve repeats its
CT 0 point at CT 24.

Points whose verdict is not "rhythmic", or which the sweep marks as not
settled (a `settled` or `out<c>.settled` column; without one, settling is
unknown and not drawn), are hollow, never joined, and named in the legend;
the axes fit the rhythmic points, and a hollow point beyond them is drawn at
the edge as a triangle pointing outward. Log-spaced variations get a log
axis; no axis uses offset notation, and a flat quantity is drawn flat with
its value written. A figure with nothing to draw says why in the figure
(`nothing_drawn(fig)` gives the reason; the command exits non-zero).
"""

import json
import math
import pathlib
import textwrap

import numpy as np
import matplotlib
import matplotlib.colors as mcolors
import matplotlib.ticker as mticker
import matplotlib.transforms as mtransforms
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Patch, Rectangle

from . import outputs as _outputs
from . import protocol_figures
from .figure_base import STYLE, mark_nothing_drawn, plain_axis
from .run_view import PlotError
from .summary import Summary, read_summary, sweep_kind

PHASE_CMAP = "twilight"     # cyclic: a cycle's two ends get the same colour
# a panel whose values spread less than this fraction of their size is drawn
# flat, with its value: 2.4e-4 h on a 24 h period, the size of the readouts'
# own error on a period, not a trend
FLAT_RELATIVE = 1e-5
FAILED_COLOR = "#cb181d"
DAY = 24.0


# --------------------------------------------------------------------------
# Circular phase


def wrap_phase(v, period, lo):
    """v folded into [lo, lo + period)."""
    v = np.asarray(v, dtype=float)
    return lo + np.mod(v - lo, period)


def circular_mean(v, period):
    """Mean of phases on the circle of one period (NaN when none is finite
    or they cancel out)."""
    v = np.asarray(v, dtype=float)
    v = v[np.isfinite(v)]
    if v.size == 0:
        return math.nan
    z = np.exp(2j * np.pi * v / period).mean()
    if abs(z) < 1e-9:
        return math.nan
    return float(np.angle(z) * period / (2 * np.pi))


def phase_window(v, period):
    """Start of the one-cycle window the phases v are drawn on: [0, period)
    or [-period/2, period/2), whichever puts its wrap farther from the
    phases (so that a curve crosses it only where it must)."""
    v = np.asarray(v, dtype=float)
    v = np.mod(v[np.isfinite(v)], period)
    if v.size == 0:
        return 0.0

    def clearance(at):
        d = np.abs(np.mod(v - at + period / 2, period) - period / 2)
        return float(d.min())

    return 0.0 if clearance(0.0) >= clearance(period / 2) else -period / 2


def wrapped_line(x, y, period, lo):
    """Vertices of a phase curve on the window [lo, lo + period): each step
    between neighbouring points takes the shorter way round the circle, and
    a step that leaves the window at one edge goes on from the other edge
    (NaN between the two pieces). A NaN phase breaks the curve."""
    return _wrapped(x, y, period, lo)[:2]


def _wrapped(x, y, period, lo):
    """wrapped_line, and the number of times the curve crosses an edge."""
    crossed = 0
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    hi = lo + period
    xs, ys = [], []
    prev = None
    for xi, yi in zip(x, y):
        if not (np.isfinite(xi) and np.isfinite(yi)):
            if prev is not None:
                xs.append(np.nan)
                ys.append(np.nan)
            prev = None
            continue
        w = float(wrap_phase(yi, period, lo))
        if prev is not None:
            x0, y0 = prev
            d = math.remainder(w - y0, period)  # the shorter way, in [-P/2, P/2]
            end = y0 + d
            if end >= hi or end < lo:
                edge, other = (hi, lo) if end >= hi else (lo, hi)
                f = (edge - y0) / d if d else 0.0
                xe = x0 + f * (xi - x0)
                xs += [xe, np.nan, xe]
                ys += [edge, np.nan, other]
                crossed += 1
        xs.append(xi)
        ys.append(w)
        prev = (xi, w)
    return np.array(xs, dtype=float), np.array(ys, dtype=float), crossed


# --------------------------------------------------------------------------
# Reading a summary


def _marker_code(summary):
    mo = summary.manifest.get("marker_output")
    if mo is not None:
        try:
            return int(mo)
        except (TypeError, ValueError):
            pass
    for c in summary.columns:
        if c.startswith("out") and c.endswith(".period"):
            try:
                return int(c[3:-len(".period")])
            except ValueError:
                continue
    return None


def _plan_definition(summary):
    """plan.json beside the summary (the light regime, the protocol), or {}."""
    if summary.path is None:
        return {}
    p = pathlib.Path(summary.path)
    p = (p if p.is_dir() else p.parent) / "plan.json"
    try:
        d = json.loads(p.read_text())
    except (OSError, ValueError):
        return {}
    return d if isinstance(d, dict) else {}


def _records_phase_unit(summary, code):
    """The phase unit ("ZT", "CT") the job records give the marker's phase, or ""."""
    if summary.path is None or code is None:
        return ""
    p = pathlib.Path(summary.path)
    folder = (p if p.is_dir() else p.parent) / "records"
    units = set()
    for f in sorted(folder.glob("chunk-*.jsonl"))[:4]:
        try:
            lines = f.read_text(errors="replace").splitlines()[:50]
        except OSError:
            continue
        for line in lines:
            try:
                r = json.loads(line)["readouts"][str(code)]["phase_unit"]
            except (ValueError, KeyError, TypeError):
                continue
            if r:
                units.add(r)
    return units.pop() if len(units) == 1 else ""


def _ok(summary):
    if not summary.has("outcome"):
        return np.ones(len(summary.rows), dtype=bool)
    return np.array([v.strip() in ("complete", "cut_short") for v in summary.text("outcome")])


def _verdicts(summary, code):
    col = f"out{code}.verdict"
    if code is None or not summary.has(col):
        return [""] * len(summary.rows)
    return [v.strip() for v in summary.text(col)]


def settled(summary, code=None):
    """Per row True / False, or None where the sweep does not say (no
    `out<c>.settled` or `settled` column, or an empty cell)."""
    for col in ([f"out{code}.settled"] if code is not None else []) + ["settled"]:
        if summary.has(col):
            out = []
            for v in summary.text(col):
                v = v.strip().lower()
                out.append(True if v in ("1", "true", "yes", "settled") else
                           False if v in ("0", "false", "no", "not_settled", "unsettled")
                           else None)
            return out
    return [None] * len(summary.rows)


def _good(summary, code):
    """(rhythmic and not known unsettled, reason text per row)."""
    verdict = _verdicts(summary, code)
    sett = settled(summary, code)
    good = np.array([v in ("", "rhythmic") and s is not False for v, s in zip(verdict, sett)])
    why = [("not settled" if s is False else v.replace("_", " ")) for v, s in zip(verdict, sett)]
    return good, why


def _value_text(col, v):
    """A variation's value as a legend shows it: numbers to 3 significant
    digits, with their unit where the column has one."""
    try:
        x = float(v)
    except ValueError:
        return v
    unit = " h" if col in ("pulse_length", "T", "photoperiod", "tmax", "pulse_phase") else ""
    return f"{x:.3g}{unit}"


def _column_label(col, short=False, unit_of=None):
    fixed = {
        "pulse_phase": "pulse start (circadian time, h)",
        "pulse_length": "pulse length (h)",
        "T": "T, light cycle length (h)",
        "light": "light amount (relative to full light)",
        "photoperiod": "photoperiod (h of light per cycle)",
        "variant": "variant",
        "tmax": "tmax (h)",
        "phase_shift": "phase shift (h, advance +)",
        "phase_of_entrainment": "phase of entrainment (h after lights-on)",
    }
    if col in fixed:
        return fixed[col].split(" (")[0] if short else fixed[col]
    if col.startswith("param."):
        return f"P{col[6:]}"
    if col.startswith("factor."):
        return f"factor on P{col[7:]}"
    if col.startswith("state."):
        return f"initial y{col[6:]} (a.u.)"
    if col.startswith("out") and "." in col:
        code, what = col[3:].split(".", 1)
        o = _outputs.info(int(code)) if code.isdigit() else None
        name = o.name if o is not None else code
        if short:
            return f"{name} {what}"
        if what == "period":
            return f"{name} period (h)"
        if what == "phase":
            return f"{name} peak phase (h{', ' + unit_of if unit_of else ''})"
        if what == "amplitude":
            unit = o.unit if o is not None and o.unit else "a.u."
            return f"{name} amplitude, peak to trough ({unit})"
        return f"{name} {what}"
    return col


def _groups(summary, exclude):
    """Curves of one figure: one per value of the other variations
    (variant, pulse_length, ...)."""
    others = [v for v in summary.variations() if v not in exclude]
    keys = [tuple(r) for r in zip(*[summary.text(o) for o in others])] if others else \
        [()] * len(summary.rows)
    order = []
    for k in keys:
        if k not in order:
            order.append(k)
    return others, keys, order


def _group_label(others, key):
    return ", ".join(v if o == "variant" else f"{_column_label(o, short=True)} "
                     f"{_value_text(o, v)}" for o, v in zip(others, key)) or None


def _empty_guard(summary):
    if not summary.rows:
        raise PlotError(f"{summary.path}: no jobs in the summary")


def _outcome_counts(summary):
    if not summary.has("outcome"):
        return ""
    counts = {}
    for v in summary.text("outcome"):
        v = v.strip() or "not run"
        counts[v] = counts.get(v, 0) + 1
    return ", ".join(f"{n} {k.replace('_', ' ')}" for k, n in counts.items())


def _first_message(summary):
    if not summary.has("message"):
        return ""
    for o, m in zip(summary.text("outcome") if summary.has("outcome") else [""] * len(
            summary.rows), summary.text("message")):
        if o.strip() == "failed" and m.strip():
            return m.strip()
    return ""


def _jobs(n):
    return f"{n} job" if n == 1 else f"{n} jobs"


def _wrap_label(text, width=34):
    return "\n".join(textwrap.wrap(text, width)) if len(text) > width else text


def _rug(ax, xs, label, color=FAILED_COLOR):
    """Jobs without a value: short red ticks standing on the panel's bottom
    edge at their x, never on a data value."""
    trans = mtransforms.blended_transform_factory(ax.transData, ax.transAxes)
    if len(xs) == 0:
        return None
    segs = ax.vlines(xs, 0.0, 0.07, transform=trans, colors=color, linewidth=2.2, zorder=5,
                     label=label, clip_on=False)
    return segs


def _nothing(fig, ax, reason):
    """Writes why nothing is drawn in the panel and marks the figure."""
    ax.text(0.5, 0.5, "\n".join(textwrap.wrap(reason, 60)), transform=ax.transAxes,
            ha="center", va="center", fontsize=9, color="#7f0000",
            bbox=dict(facecolor="#fff5f0", edgecolor="#cb181d", boxstyle="round,pad=0.6"))
    mark_nothing_drawn(fig, reason)


# --------------------------------------------------------------------------
# Phase response curve


def _free_period(summary, control, code):
    """The control's free-running period (median over the controls), else
    the plan's free_period, else 24 h."""
    col = f"out{code}.period"
    if code is not None and summary.has(col):
        v = summary.num(col)[control]
        v = v[np.isfinite(v)]
        if v.size:
            return float(np.median(v))
    d = _plan_definition(summary)
    for holder in (d.get("protocol") or {}, d.get("light") or {}):
        try:
            return float(holder["free_period"])
        except (KeyError, TypeError, ValueError):
            continue
    return DAY


def _prc_reason(summary, code, pulsed, control):
    """Why no phase shift could be read anywhere in a PRC plan."""
    name = _outputs.info(code).name if code is not None else "the marker"
    ok = _ok(summary)
    if not ok.any():
        msg = _first_message(summary)
        return f"Every job failed ({_outcome_counts(summary)})" + (f": {msg}" if msg else "")
    if not control.any():
        return "No unpulsed control job: a phase shift is read against it."
    verdict = _verdicts(summary, code)
    sett = settled(summary, code)
    cv = [verdict[i] or "no readout" for i in np.nonzero(control)[0]]
    parts = []
    if not ok[control].any():
        parts.append("the unpulsed control failed")
    elif all(v != "rhythmic" for v in cv):
        parts.append(f"the unpulsed control's {name} is {cv[0].replace('_', ' ')}, so there "
                     f"is no rhythm to shift")
    elif all(sett[i] is False for i in np.nonzero(control)[0]):
        parts.append(f"the unpulsed control's {name} had not settled")
    pv = {}
    for i in np.nonzero(pulsed)[0]:
        v = (verdict[i] or "no readout").replace("_", " ")
        pv[v] = pv.get(v, 0) + 1
    parts.append("pulsed jobs: " + ", ".join(f"{n} {v}" for v, n in pv.items()))
    return "No phase shift could be read: " + "; ".join(parts) + "."


def prc(plan, marker=None, figsize=(6.6, 4.6), title=None):
    """Phase response curve: phase shift (h, advance positive, wrapped into
    (-tau/2, tau/2]) against the pulse's start in circadian time, CT 0 drawn
    again at CT 24; one curve per other variation (pulse length, variant).
    Pulsed jobs without a shift are red ticks on the bottom edge, and a plan
    with no shift at all says why (an arrhythmic control, failed jobs)."""
    s = plan if isinstance(plan, Summary) else read_summary(plan)
    _empty_guard(s)
    for need in ("pulse_phase", "phase_shift"):
        if not s.has(need):
            raise PlotError(f"{s.path}: a phase response curve needs the column '{need}'")
    code = marker if marker is not None else _marker_code(s)
    x, y, ok = s.num("pulse_phase"), s.num("phase_shift"), _ok(s)
    pulsed = np.isfinite(x)  # a control job without a pulse has no place on the curve
    control = ~pulsed
    tau = _free_period(s, control, code)
    read = pulsed & ok & np.isfinite(y)
    others, keys, order = _groups(s, ("pulse_phase",))
    order = [k for k in order if any(kk == k and p for kk, p in zip(keys, pulsed))]
    lo, hi = -tau / 2, tau / 2
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        ax.axhline(0, color="0.4", linewidth=0.8, zorder=1)
        wrapped = False
        for g, key in enumerate(order):
            sel = np.array([k == key for k in keys]) & read
            idx = np.nonzero(sel)[0]
            idx = idx[np.argsort(x[idx], kind="stable")]
            xs, ys = x[idx], y[idx]
            # the circle closes: CT 0 is CT 24
            at0 = np.nonzero(np.abs(xs) < 1e-9)[0]
            repeat = at0.size and not np.any(np.abs(xs - DAY) < 1e-9)
            if repeat:
                xs, ys = np.append(xs, DAY), np.append(ys, ys[at0[0]])
            lx, ly, crossed = _wrapped(xs, ys, tau, lo)
            wrapped |= crossed > 0
            color = f"C{g % 10}"
            line, = ax.plot(lx, ly, "-", color=color, linewidth=1.3, zorder=3)
            line.set_gid(f"prc-{g}")
            n_own = xs.size - (1 if repeat else 0)
            pts, = ax.plot(xs[:n_own], wrap_phase(ys[:n_own], tau, lo), "o", color=color,
                           markersize=4.5,
                           zorder=4, label=_group_label(others, key) or "phase shift")
            pts.set_gid(f"prc-points-{g}")
            if repeat:
                rp, = ax.plot([DAY], [wrap_phase(ys[-1], tau, lo)], "o", color=color,
                              markerfacecolor="white", markersize=4.5, zorder=4)
                rp.set_gid(f"prc-ct24-{g}")
        bad = pulsed & ~read
        ax.set_xlabel(_column_label("pulse_phase"))
        ax.set_ylabel(_column_label("phase_shift"))
        xmax = max(DAY, float(np.nanmax(x)) if pulsed.any() else DAY)
        ax.set_xlim(-0.5, xmax + 0.5)
        ticks = np.arange(0, xmax + 1e-9, 3)
        ax.set_xticks(ticks)
        ax.set_xticklabels([("24 = 0" if abs(t - DAY) < 1e-9 else f"{t:g}") for t in ticks])
        plain_axis(ax.yaxis)
        if wrapped:
            ax.set_ylim(lo, hi)
            for edge in (lo, hi):
                ax.axhline(edge, color="0.6", linewidth=0.6, linestyle=":", zorder=1)
        if not read.any():
            ax.set_ylim(lo, hi)
            _nothing(fig, ax, _prc_reason(s, code, pulsed, control))
        if bad.any() and read.any():
            _rug(ax, x[bad], f"no shift read ({_jobs(int(bad.sum()))})")
        handles, labels = ax.get_legend_handles_labels()
        if read.any() and order:
            handles.append(Line2D([], [], marker="o", color="0.3", markerfacecolor="white",
                                  linestyle="none", markersize=4.5))
            labels.append("CT 24: the CT 0 pulse again")
        if handles:
            ax.legend(handles, labels, frameon=False, fontsize=8, loc="lower left",
                      bbox_to_anchor=(0, 1.01), ncol=2, borderaxespad=0)
        name = _outputs.info(code).name if code is not None else "the marker"
        fig.suptitle(title or f"Phase response curve of {name} (free-running period "
                     f"{tau:.2f} h)")
    return fig


# --------------------------------------------------------------------------
# Readouts against a variation


def _log_spaced(v):
    """True for positive values evenly spaced in their logarithm (and not
    evenly spaced themselves), or spanning a factor of 20 or more."""
    v = np.unique(v[np.isfinite(v)])
    if v.size < 3 or v[0] <= 0:
        return False
    if v[-1] / v[0] >= 20:
        return True
    d, dl = np.diff(v), np.diff(np.log(v))
    return bool(np.allclose(dl, dl[0], rtol=1e-3) and not np.allclose(d, d[0], rtol=1e-3))


def _phase_period(summary, rows=None):
    """The cycle a phase lives on: the job's T where the plan varies T, the
    plan's light cycle, else 24 h (circadian time)."""
    if summary.has("T"):
        T = summary.num("T")
        T = T[np.isfinite(T)]
        if T.size:
            return float(np.median(T))
    light = _plan_definition(summary).get("light") or {}
    try:
        if light.get("constant") is None and light.get("release") is None:
            return float(light.get("T", DAY))
    except (TypeError, ValueError):
        pass
    return DAY


def _is_phase(col):
    return col == "phase_of_entrainment" or (col.startswith("out") and col.endswith(".phase"))


def _same(a, b):
    both = np.isfinite(a) & np.isfinite(b)
    return both.any() and np.allclose(a[both], b[both], atol=1e-9) and \
        not (np.isfinite(b) & ~np.isfinite(a)).any()


def param_curve(plan, x=None, marker=None, figsize=None, title=None):
    """Period, phase and amplitude of the marker output against a variation
    (the manifest's x, else the first variation column), one panel each, and
    the phase of entrainment where the plan has it (in place of the phase
    when the two are the same numbers). One curve per other variation; a
    categorical variation (a mutant panel) as points side by side."""
    s = plan if isinstance(plan, Summary) else read_summary(plan)
    _empty_guard(s)
    xcol = x or s.manifest.get("x") or (s.variations()[0] if s.variations() else None)
    if xcol is None or not s.has(xcol):
        raise PlotError(f"{s.path}: no variation column '{xcol}' to put on the x axis "
                        f"(columns: {s.variations()})")
    code = marker if marker is not None else _marker_code(s)
    candidates = []
    if code is not None:
        candidates = [f"out{code}.{w}" for w in ("period", "phase", "amplitude")]
    if s.has("phase_of_entrainment"):
        candidates.append("phase_of_entrainment")
    panels = [c for c in candidates if s.has(c)]
    if not panels:
        raise PlotError(f"{s.path}: no readout columns (out<c>.period ...) to draw")
    if "phase_of_entrainment" in panels and f"out{code}.phase" in panels and \
            _same(s.num(f"out{code}.phase"), s.num("phase_of_entrainment")):
        panels.remove(f"out{code}.phase")   # the same numbers twice
    ok = _ok(s)
    if not any(np.isfinite(s.num(c)[ok]).any() for c in panels):
        why = f"{s.path}: no job has a readout to draw ({_outcome_counts(s)})"
        msg = _first_message(s)
        raise PlotError(why + (f"; first failure: {msg}" if msg else ""))
    xtext = s.text(xcol)
    xnum = s.num(xcol)
    categorical = not np.isfinite(xnum[[v.strip() != "" for v in xtext]]).all()
    cats = []
    if categorical:
        for v in xtext:
            if v not in cats:
                cats.append(v)
        xnum = np.array([cats.index(v) for v in xtext], dtype=float)
    logx = not categorical and _log_spaced(xnum)
    good, why = _good(s, code)
    others, keys, order = _groups(s, (xcol,))
    unit = _records_phase_unit(s, code)
    P = _phase_period(s)
    if figsize is None:
        figsize = (6.6, 1.3 + 2.1 * len(panels))
    dodge = 0.12 if categorical and len(order) > 1 else 0.0
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        axes = fig.subplots(len(panels), 1, sharex=True, squeeze=False)[:, 0]
        any_weak = any_beyond = False
        for n, (ax, col) in enumerate(zip(axes, panels)):
            yv = s.num(col).copy()
            circ = _is_phase(col)
            fin = ok & np.isfinite(yv)
            if circ:
                wlo = phase_window(yv[fin & good] if (fin & good).any() else yv[fin], P)
                yv = np.where(np.isfinite(yv), wrap_phase(yv, P, wlo), np.nan)
            gvals = yv[fin & good]
            ref = gvals if gvals.size else yv[fin]
            lo_y, hi_y = (float(ref.min()), float(ref.max())) if ref.size else (0.0, 1.0)
            span = hi_y - lo_y
            if gvals.size:
                # hollow points near the rhythmic ones widen the axis; far ones
                # (the long "periods" of damped runs) stay beyond it
                allow = max(0.5 * span, 0.1 * abs(0.5 * (hi_y + lo_y)))
                near = yv[fin & ~good]
                near = near[(near >= lo_y - allow) & (near <= hi_y + allow)]
                if near.size:
                    lo_y, hi_y = min(lo_y, float(near.min())), max(hi_y, float(near.max()))
                    span = hi_y - lo_y
            flat = ref.size > 0 and span <= FLAT_RELATIVE * max(abs(hi_y), abs(lo_y), 1e-300)
            if flat:
                mid = 0.5 * (hi_y + lo_y)
                half = max(0.05 * abs(mid), 1e-3)
                ylim = (mid - half, mid + half)
            else:
                pad = 0.08 * span
                ylim = (lo_y - pad, hi_y + pad)
            wrapped_any = False
            if circ:
                ylim = (max(ylim[0], wlo), min(ylim[1], wlo + P))
                for key in order:  # a curve through the window's edge: the whole window
                    idx = np.nonzero(np.array([k == key for k in keys]) & fin)[0]
                    idx = idx[np.argsort(xnum[idx], kind="stable")]
                    if _wrapped(xnum[idx], np.where(good[idx], yv[idx], np.nan), P, wlo)[2]:
                        wrapped_any = True
                        ylim = (wlo, wlo + P)
            for g, key in enumerate(order):
                grp = np.array([k == key for k in keys])
                color = f"C{g % 10}"
                xg = xnum + (g - (len(order) - 1) / 2) * dodge
                idx = np.nonzero(grp & fin)[0]
                idx = idx[np.argsort(xnum[idx], kind="stable")]
                gi = idx[good[idx]]
                wi = idx[~good[idx]]
                if not categorical:
                    # joined through the rhythmic points only: a hollow point breaks the line
                    ly = np.where(good[idx], yv[idx], np.nan)
                    if circ:
                        lx, ly, _ = _wrapped(xg[idx], ly, P, wlo)
                    else:
                        lx = xg[idx]
                    line, = ax.plot(lx, ly, "-", color=color, linewidth=1.2)
                    line.set_gid(f"param-{col}-{g}")
                pts, = ax.plot(xg[gi], yv[gi], "o", color=color, markersize=5,
                               linestyle="none", label=(_group_label(others, key) or "rhythmic")
                               if n == 0 else None)
                pts.set_gid(f"param-points-{col}-{g}")
                inside = wi[(yv[wi] >= ylim[0]) & (yv[wi] <= ylim[1])]
                beyond = wi[(yv[wi] < ylim[0]) | (yv[wi] > ylim[1])]
                if inside.size:
                    any_weak = True
                    h, = ax.plot(xg[inside], yv[inside], "o", markerfacecolor="white",
                                 markeredgecolor=color, markersize=6, linestyle="none")
                    h.set_gid(f"param-hollow-{col}-{g}")
                if beyond.size:
                    any_beyond = True
                    up = yv[beyond] > ylim[1]
                    for sel, mk, edge in ((up, "^", ylim[1]), (~up, "v", ylim[0])):
                        if sel.any():
                            h, = ax.plot(xg[beyond[sel]], np.full(int(sel.sum()), edge), mk,
                                         markerfacecolor="white", markeredgecolor=color,
                                         markersize=7, linestyle="none", clip_on=False)
                            h.set_gid(f"param-beyond-{col}-{g}")
            ax.set_ylim(*ylim)
            plain_axis(ax.yaxis)
            if flat:
                v = 0.5 * (lo_y + hi_y)
                ax.text(0.99, 0.9, f"flat: {v:.6g} \u00b1 {span / 2:.1g}",
                        transform=ax.transAxes,
                        ha="right", va="top", fontsize=8, color="0.25")
            bad = ~ok
            if bad.any():
                _rug(ax, xnum[bad], f"failed ({_jobs(int(bad.sum()))})" if n == 0 else None)
            label = _column_label(col, unit_of=unit)
            if wrapped_any:
                for edge in (wlo, wlo + P):
                    ax.axhline(edge, color="0.6", linewidth=0.6, linestyle=":")
            ax.set_ylabel(_wrap_label(label, 30), fontsize=9)
        if categorical:
            axes[-1].set_xticks(range(len(cats)))
            axes[-1].set_xticklabels(cats)
            axes[-1].set_xlim(-0.6, len(cats) - 0.4)
        elif logx:
            axes[-1].set_xscale("log")
            vals = np.unique(xnum[np.isfinite(xnum)])
            if vals.size <= 12:
                axes[-1].set_xticks(vals)
                axes[-1].set_xticklabels([f"{v:.3g}" for v in vals])
                axes[-1].xaxis.set_minor_locator(mticker.NullLocator())
        else:
            plain_axis(axes[-1].xaxis)
        axes[-1].set_xlabel(_column_label(xcol))
        handles, labels = axes[0].get_legend_handles_labels()
        if any_weak or any_beyond:
            handles.append(Line2D([], [], marker="o", color="0.3", markerfacecolor="white",
                                  linestyle="none", markersize=6))
            labels.append("not rhythmic or not settled (not joined)")
        if any_beyond:
            handles.append(Line2D([], [], marker="^", color="0.3", markerfacecolor="white",
                                  linestyle="none", markersize=7))
            labels.append("the same, beyond the axis")
        for ax in axes:  # the failed jobs' ticks, once
            for h, lab in zip(*ax.get_legend_handles_labels()):
                if lab.startswith("failed") and lab not in labels:
                    handles.append(h)
                    labels.append(lab)
        keep = [(h, lab) for h, lab in zip(handles, labels) if lab]
        if keep:
            axes[0].legend(*zip(*keep), frameon=False, fontsize=8, loc="lower left",
                           bbox_to_anchor=(0, 1.02), ncol=2, borderaxespad=0)
        name = _outputs.info(code).name if code is not None else ""
        fig.suptitle(title or f"Readouts of {name} against {_column_label(xcol, short=True)}")
    return fig


# --------------------------------------------------------------------------
# Entrainment map


def entrainment_map(plan, figsize=None, title=None):
    """Entrainment map: T (x) against light amount (y), each entrained cell
    coloured by its phase of entrainment as a fraction of its cycle on a
    cyclic colour map (a phase just before lights-on and one just after get
    neighbouring colours) and, on maps of up to 160 cells, written in it in
    h after lights-on, wrapped to the window the phases lie in; cells that
    did not lock are hatched grey, failed jobs white with '!'."""
    s = plan if isinstance(plan, Summary) else read_summary(plan)
    _empty_guard(s)
    for need in ("T", "light"):
        if not s.has(need):
            raise PlotError(f"{s.path}: an entrainment map needs the column '{need}'")
    T, L = s.num("T"), s.num("light")
    Ts, Ls = np.unique(T[np.isfinite(T)]), np.unique(L[np.isfinite(L)])
    if Ts.size == 0 or Ls.size == 0:
        raise PlotError(f"{s.path}: no numeric T and light values")
    phase = s.num("phase_of_entrainment") if s.has("phase_of_entrainment") else \
        np.full(len(s.rows), np.nan)
    locked = s.num("locked") if s.has("locked") else np.isfinite(phase).astype(float)
    ok = _ok(s)
    frac = np.full((Ls.size, Ts.size), np.nan)   # phase / T
    hours = np.full((Ls.size, Ts.size), np.nan)
    cellT = np.full((Ls.size, Ts.size), np.nan)
    state = np.zeros((Ls.size, Ts.size), dtype=int)  # 0 none, 1 locked, 2 unlocked, 3 failed
    for i in range(len(s.rows)):
        if not (np.isfinite(T[i]) and np.isfinite(L[i])):
            continue
        a, b = np.searchsorted(Ls, L[i]), np.searchsorted(Ts, T[i])
        if not ok[i]:
            state[a, b] = 3
        elif locked[i] == 1 and np.isfinite(phase[i]):
            state[a, b] = 1
            frac[a, b] = phase[i] / T[i]
            hours[a, b] = phase[i]
            cellT[a, b] = T[i]
        else:
            state[a, b] = 2
    # one window of one cycle, half a cycle either side of the phases' circular mean
    flo = phase_window(frac[state == 1], 1.0)
    fw = np.where(state == 1, wrap_phase(frac, 1.0, flo), np.nan)

    def edges(v):
        if v.size == 1:
            return np.array([v[0] - 0.5, v[0] + 0.5]) if v[0] else np.array([-0.5, 0.5])
        mid = 0.5 * (v[1:] + v[:-1])
        return np.concatenate(([v[0] - (mid[0] - v[0])], mid, [v[-1] + (v[-1] - mid[-1])]))

    def even(v):
        return v.size < 3 or np.allclose(np.diff(v), v[1] - v[0], rtol=1e-6)

    # cells at their values on an evenly spaced axis, else one cell per value
    # in order, labelled with the values (light amounts are often 0.1, 0.3, 1)
    xpos = Ts if even(Ts) else np.arange(Ts.size, dtype=float)
    ypos = Ls if even(Ls) else np.arange(Ls.size, dtype=float)
    xe, ye = edges(xpos), edges(ypos)
    if figsize is None:  # room for the numbers in the cells
        figsize = (min(13.0, max(7.0, 2.4 + 0.4 * Ts.size)), max(4.6, 2.4 + 0.42 * Ls.size))
    norm = mcolors.Normalize(vmin=flo, vmax=flo + 1.0)
    cmap = matplotlib.colormaps[PHASE_CMAP]
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        mesh = ax.pcolormesh(xe, ye, np.ma.masked_invalid(fw), cmap=cmap, norm=norm,
                             shading="flat")
        mesh.set_gid("entrainment-cells")
        if frac.size <= 160:  # small maps: each cell's phase written in it
            for a in range(Ls.size):
                for b in range(Ts.size):
                    if state[a, b] == 1:
                        h = fw[a, b] * cellT[a, b]
                        rgb = np.array(cmap(norm(fw[a, b]))[:3])
                        light_cell = rgb @ np.array([0.299, 0.587, 0.114]) > 0.55
                        ax.text(0.5 * (xe[b] + xe[b + 1]), 0.5 * (ye[a] + ye[a + 1]),
                                f"{h:.1f}", ha="center", va="center", fontsize=7,
                                color="black" if light_cell else "white")
        cb = fig.colorbar(mesh, ax=ax)
        cb.set_label("phase of entrainment\n(fraction of the cycle after lights-on;\n"
                     "cyclic colours: both ends meet)", fontsize=9)
        ticks = flo + np.arange(0, 1.0001, 0.25)
        cb.set_ticks(ticks)
        cb.set_ticklabels([f"{t:g}" for t in np.round(ticks, 3)])
        for a in range(Ls.size):
            for b in range(Ts.size):
                if state[a, b] in (2, 3):
                    r = Rectangle((xe[b], ye[a]), xe[b + 1] - xe[b], ye[a + 1] - ye[a],
                                  facecolor="0.82" if state[a, b] == 2 else "white",
                                  edgecolor="0.5", linewidth=0.5, hatch="xx" if state[a, b] == 2
                                  else None)
                    r.set_gid(f"{'unlocked' if state[a, b] == 2 else 'failed'}-{a}-{b}")
                    ax.add_patch(r)
                    if state[a, b] == 3:
                        ax.text(0.5 * (xe[b] + xe[b + 1]), 0.5 * (ye[a] + ye[a + 1]), "!",
                                ha="center", va="center",
                                color=FAILED_COLOR, fontsize=12, fontweight="bold")
        if xpos is not Ts or Ts.size <= 24:
            ax.set_xticks(xpos)
            ax.set_xticklabels([f"{v:g}" for v in Ts])
        if ypos is not Ls or Ls.size <= 12:  # few light amounts: each one a tick
            ax.set_yticks(ypos)
            ax.set_yticklabels([f"{v:g}" for v in Ls])
        ax.set_xlabel(_column_label("T"))
        ax.set_ylabel(_column_label("light"))
        handles = [Patch(facecolor="0.82", edgecolor="0.5", hatch="xx", label="not entrained")]
        if (state == 3).any():
            handles.append(Patch(facecolor="white", edgecolor="0.5", label="failed (!)"))
        note = "numbers: h after lights-on" + (f", wrapped to {flo:g}..{flo + 1:g} of the cycle"
                                               if flo < 0 else "")
        handles.append(Patch(facecolor="none", edgecolor="none", label=note))
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0, -0.14), ncol=3,
                  frameon=False, fontsize=8)
        if not (state == 1).any() and not (state == 2).any():
            msg = _first_message(s)
            _nothing(fig, ax, f"No job entrained or not: {_outcome_counts(s)}"
                     + (f"; first failure: {msg}" if msg else ""))
        ax.set_title(title or "Entrainment map")
    return fig


def sweep_figure(plan, kind=None, **kw):
    """The figure of a sweep plan: kind "prc", "param" or "entrainment", or
    the one the manifest's protocol calls for."""
    s = plan if isinstance(plan, Summary) else read_summary(plan)
    kind = kind or sweep_kind(s)
    if kind in protocol_figures.KINDS:
        return protocol_figures.figure(s, kind, **kw)
    if kind == "prc":
        return prc(s, **kw)
    if kind == "entrainment":
        return entrainment_map(s, **kw)
    if kind == "param":
        return param_curve(s, **kw)
    raise PlotError(f"unknown sweep figure {kind!r}: prc, param or entrainment")
