"""Figures of the clock protocols beside the phase response curve and the
entrainment map: phase transition curve, dose response, jet lag, skeleton
photoperiods and Aschoff's rule. Each reads a collected plan (summary.tsv
and manifest.json) and returns a matplotlib Figure; filled points are
settled answers, hollow ones unsettled (the `settled` column 0).

    from tavix import protocol_figures
    fig = protocol_figures.figure("PLAN")          # the plan's own protocol
    plot.save(fig, "ptc.png")
"""

import numpy as np
import matplotlib
from matplotlib.figure import Figure

from .figure_base import STYLE
from .run_view import PlotError
from .summary import FIGURE_PROTOCOLS as KINDS, Summary, read_summary


def _summary(plan):
    return plan if isinstance(plan, Summary) else read_summary(plan)


def _need(s, *cols):
    for c in cols:
        if not s.has(c):
            raise PlotError(f"{s.path}: this figure needs the column '{c}'")


def _settled(s):
    return s.num("settled") == 1 if s.has("settled") else np.ones(len(s.rows), dtype=bool)


def _groups(s, by):
    """Row indices by the text of column `by` (in order of appearance)."""
    out = {}
    for i, v in enumerate(s.text(by)):
        if v != "":
            out.setdefault(v, []).append(i)
    return out


def _points(ax, x, y, ok, color, label):
    """A curve through the points, filled where settled, hollow where not."""
    order = np.argsort(x)
    x, y, ok = x[order], y[order], ok[order]
    ax.plot(x, y, "-", color=color, linewidth=1)
    ax.plot(x[ok], y[ok], "o", color=color, markersize=5, label=label)
    if (~ok).any():
        ax.plot(x[~ok], y[~ok], "o", markerfacecolor="white", markeredgecolor=color,
                markersize=5, label="not settled" if label else None)


def ptc(plan, figsize=(5.2, 5.0), title=None):
    """New phase against old phase (CT), one curve per pulse length, with the
    diagonal (no resetting) and each curve's type."""
    s = _summary(plan)
    _need(s, "pulse_phase", "new_phase", "pulse_length")
    x, y, ok = s.num("pulse_phase"), s.num("new_phase"), _settled(s)
    types = s.text("ptc_type") if s.has("ptc_type") else [""] * len(s.rows)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        ax.plot([0, 24], [0, 24], color="0.6", linewidth=0.8, linestyle="--")
        for g, (length, idx) in enumerate(_groups(s, "pulse_length").items()):
            idx = np.array(idx)
            idx = idx[np.argsort(x[idx])]
            t = types[idx[0]]
            fin = np.isfinite(y[idx])
            idx = idx[fin]
            # the curve followed across midnight: drawn once, and again a
            # cycle up and down (the axes clip what lies outside)
            yy = np.unwrap(y[idx], period=24.0) if idx.size else y[idx]
            for k, copy in enumerate((0.0, -24.0, 24.0)):
                _points(ax, x[idx], yy + copy, ok[idx], f"C{g % 10}",
                        (f"{float(length):g} h pulse" + (f", type {t}" if t else ""))
                        if k == 0 else None)
        ax.set_xlim(0, 24)
        ax.set_ylim(0, 24)
        ax.set_xticks(np.arange(0, 25, 6))
        ax.set_yticks(np.arange(0, 25, 6))
        ax.set_xlabel("old phase (CT, h; CT 0 subjective dawn)")
        ax.set_ylabel("new phase (CT, h)")
        ax.legend(frameon=False)
        ax.set_title(title or "Phase transition curve")
    return fig


def dose(plan, figsize=(6.0, 4.2), title=None):
    """Phase shift against the dose (light change x hours), one curve per
    pulse length."""
    s = _summary(plan)
    _need(s, "dose", "phase_shift", "pulse_length")
    x, y, ok = s.num("dose"), s.num("phase_shift"), _settled(s)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        ax.axhline(0, color="0.4", linewidth=0.8)
        for g, (length, idx) in enumerate(_groups(s, "pulse_length").items()):
            idx = np.array(idx)
            _points(ax, x[idx], y[idx], ok[idx], f"C{g % 10}", f"{float(length):g} h")
        ax.set_xlabel("dose (light amount - background) x pulse length")
        ax.set_ylabel("phase shift (h, advance +)")
        ax.legend(frameon=False, title="pulse")
        ax.set_title(title or "Dose response")
    return fig


def jetlag(plan, figsize=(6.0, 4.2), title=None):
    """Cycles to re-entrain against the shift of the schedule; shifts not
    re-entrained by the end are marked at the top."""
    s = _summary(plan)
    _need(s, "shift", "reentrain_cycles")
    x, y = s.num("shift"), s.num("reentrain_cycles")
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        done = np.isfinite(y)
        ax.bar(x[done], y[done], width=0.8, color=["#2171b5" if v > 0 else "#cb181d"
                                                   for v in x[done]])
        top = float(np.nanmax(y)) + 1 if done.any() else 1.0
        if (~done).any():
            ax.plot(x[~done], np.full(int((~done).sum()), top), "x", color="k",
                    label="not re-entrained")
            ax.legend(frameon=False)
        ax.set_xlabel("shift of the schedule (h; advance +, delay -)")
        ax.set_ylabel("cycles to re-entrain (within 0.5 h)")
        ax.set_title(title or "Jet lag")
    return fig


def skeleton(plan, figsize=(6.0, 4.2), title=None):
    """Phase of entrainment (ZT from the main photoperiod's lights-on)
    against the skeleton photoperiod; unlocked photoperiods marked."""
    s = _summary(plan)
    _need(s, "photoperiod", "phase_of_entrainment")
    x, y = s.num("photoperiod"), s.num("phase_of_entrainment")
    ok = _settled(s) & np.isfinite(y)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        ax.fill_between([0, 24], [0, 24], [24, 24], color="0.85", label="between the pulses")
        if ok.any():
            _points(ax, x[ok], y[ok], np.ones(int(ok.sum()), dtype=bool), "C0",
                    "phase of entrainment")
        if (~ok).any():
            ax.plot(x[~ok], np.zeros(int((~ok).sum())), "x", color="#cb181d",
                    label="not locked")
        ax.set_xlim(0, 24)
        ax.set_ylim(0, 24)
        ax.set_xlabel("photoperiod (h; a pulse at each end)")
        ax.set_ylabel("phase of entrainment (ZT, h)")
        ax.legend(frameon=False, fontsize="small")
        ax.set_title(title or "Skeleton photoperiods")
    return fig


def aschoff(plan, figsize=(6.0, 4.2), title=None):
    """Free-running period against the constant light amount."""
    s = _summary(plan)
    _need(s, "light", "period")
    x, y, ok = s.num("light"), s.num("period"), _settled(s)
    fin = np.isfinite(y)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        if fin.any():
            _points(ax, x[fin], y[fin], ok[fin], "C0", "period")
        slope = s.num("slope") if s.has("slope") else np.array([np.nan])
        mean = float(np.nanmean(slope)) if np.isfinite(slope).any() else float("nan")
        ax.set_xlabel("constant light amount")
        ax.set_ylabel("free-running period (h)")
        ax.legend(frameon=False)
        trend = ""
        if np.isfinite(mean):
            trend = f": period {'lengthens' if mean > 0 else 'shortens'} with light"
        ax.set_title(title or "Aschoff's rule" + trend)
    return fig


def figure(plan, kind=None, **kw):
    """The figure of the plan's protocol (or of `kind`)."""
    s = _summary(plan)
    kind = kind or s.manifest.get("protocol")
    if kind not in KINDS:
        raise PlotError(f"no protocol figure for {kind!r}: {', '.join(KINDS)}")
    return globals()[kind](s, **kw)
