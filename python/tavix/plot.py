"""Figures of a run or a sweep, drawn with matplotlib.

Every function takes results, not files: any object with the attributes
`time`, `data`, `outputs`, `light` (and optionally `temperature`,
`parameters`, `param_numbers`, `path`) works: the `RunFiles` of
`tavix.read_results(dir)` and the compiled module's in-process result alike.
Each returns a `matplotlib.figure.Figure`; `save(fig, path)` writes PNG, SVG
or PDF by the file's suffix.

    time_course(results, outputs=None, overlay=False, labels=None, t_range=None)
    actogram(result, output=None, period=None)
    phase_portrait(result, x=None, y=None)
    prc(plan), param_curve(plan), entrainment_map(plan)   (sweep plan folders)

Conventions: time in hours with a second axis in days; the light schedule is
read back from the light recorded at each row (LD.txt of a finished run). A
change of light between two rows is placed at the first row with the new
light: the integrators end a step on each light switch and record a row there
holding the light from the switch on, so the edge is drawn where the switch
was. A change of the temperature, whose rows are no switches of the
integrators, is placed half-way between the two rows. "Dark" is a
first-channel light of 0 or less, "dim" one between 0 and 1 (lightly shaded);
every level is drawn as a grey level in the light bar.

Artists carry ids (matplotlib's gid, written into SVG files) so that a figure
can be checked by its content: "dark-p<panel>-<i>" for the i-th dark
rectangle of a panel ("dim-p<panel>-<i>" for dim light), "trace-p<panel>-<code>[-<run>]" for a drawn series,
"actogram-row-<i>" for the rows of an actogram.
"""

import csv
import json
import math
import pathlib

import numpy as np
import matplotlib
# Figures are made as matplotlib.figure.Figure, without pyplot: no backend is
# chosen or changed here (a notebook keeps its own), and savefig needs none.
from matplotlib.figure import Figure
from matplotlib.patches import Patch, Rectangle
from matplotlib.lines import Line2D
import matplotlib.transforms as mtransforms

from . import outputs as _outputs

DAY = 24.0
DARK_COLOR = "#9a9a9a"     # dark interval shading in the panels
DARK_ALPHA = 0.35
DIM_ALPHA = 0.13            # dim light (0 < light < 1): a lighter shade
RUN_STYLES = ("-", "--", ":", "-.")

# matplotlib's defaults, except: no path simplification (every recorded row
# stays a vertex of its line, in SVG too), readable sizes at the default
# figure size, no top/right spines.
STYLE = {
    "path.simplify": False,
    "agg.path.chunksize": 20000,  # long runs: Agg draws a path of a million rows in pieces
    "font.size": 10,
    "axes.titlesize": 11,
    "axes.labelsize": 10,
    "legend.fontsize": 9,
    "xtick.labelsize": 9,
    "ytick.labelsize": 9,
    "axes.spines.top": False,
    "axes.spines.right": False,
    "svg.fonttype": "none",
    "svg.hashsalt": "tavix",
    "pdf.fonttype": 42,
}


class PlotError(ValueError):
    """A figure that cannot be drawn from what it was given; says why."""


# --------------------------------------------------------------------------
# Light, parameter and state changes read from a result


def _rows(result):
    return int(np.asarray(result.time).shape[0])


LIMIT_CYCLE_MESSAGES = ("Limit cycle found successfully!",
                        "BVS does not converge! Using seed instead.",
                        "Limit cycle not found! Using seed instead.")


def recorded_light(result):
    """The light recorded at each row, or None where there is none to show:
    no light schedule, a table of another length than the rows, or a
    limit-cycle search (it records no light: its light rows are the zeros
    the tables start with)."""
    light = getattr(result, "light", None)
    if light is None:
        return None
    msg = (getattr(result, "message", None) or "").strip()
    if msg in LIMIT_CYCLE_MESSAGES:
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
    """Times at which the first channel goes from dark (<= 0) to light."""
    segs = light_segments(time, light, 0)
    return [s[0] for prev, s in zip(segs, segs[1:]) if prev[2] <= 0 < s[2]]


def light_period(time, light):
    """The light cycle's period (T) from the spacing of lights-on, or None
    for constant light or fewer than two lights-on."""
    on = lights_on_times(time, light)
    if len(on) < 2:
        return None
    return float(np.median(np.diff(on)))


def _read_pert_file(path, fields):
    """Records of a perturbation file as the program reads it: white space
    separates the fields (a record may run over lines), the numbers first,
    then one character, the first after the white space; reading stops at
    the first field that is not a number."""
    rows = []
    try:
        words = pathlib.Path(path).read_text(errors="replace").split()
    except OSError:
        return rows
    n = len(fields) - 1
    i = 0
    while i + n < len(words):
        try:
            nums = [float(w) for w in words[i:i + n]]
        except ValueError:
            break
        rows.append(dict(zip(fields, nums + [words[i + n][:1]])))
        i += n + 1
    return rows


def _changes_from_inputs(result, attr_names, fields, inputs=None):
    for holder in (inputs, result, getattr(result, "inputs", None)):
        if holder is None:
            continue
        for name in attr_names:
            val = getattr(holder, name, None)
            if val is None:
                continue
            rows = []
            for rec in val:
                if isinstance(rec, dict):
                    rows.append({k: rec.get(k) for k in fields})
                elif hasattr(rec, fields[0]):
                    rows.append({k: getattr(rec, k, None) for k in fields})
                else:
                    rows.append(dict(zip(fields, list(rec))))
            return rows
    return None


PARAM_FIELDS = ("param", "on", "off", "size", "type")
STATE_FIELDS = ("state", "time", "size", "type")


def param_changes(result, inputs=None):
    """The parameter changes of a run: dicts with param, on, off, size, type.

    From `inputs` (the run's `tavix.Inputs`) when given, else from
    `<model>.pmpt` of a finished directory (the program keeps it)."""
    rows = _changes_from_inputs(result, ("param_changes",), PARAM_FIELDS, inputs)
    if rows is not None:
        return rows
    path, model = getattr(result, "path", None), getattr(result, "modelname", None)
    if path is not None and model:
        return _read_pert_file(pathlib.Path(path) / f"{model}.pmpt", PARAM_FIELDS)
    return []


def state_changes(result, inputs=None):
    """The state changes of a run: dicts with state, time, size, type."""
    rows = _changes_from_inputs(result, ("state_changes",), STATE_FIELDS, inputs)
    if rows is not None:
        return rows
    path, model = getattr(result, "path", None), getattr(result, "modelname", None)
    if path is not None and model:
        return _read_pert_file(pathlib.Path(path) / f"{model}.stpt", STATE_FIELDS)
    return []


def _change_text(kind, size):
    if kind == "a":
        return f"= {size:g}"
    if kind == "f":
        return f"\u00d7{size:g}"
    return f"{size:+g}"


# --------------------------------------------------------------------------
# Small helpers


def _as_list(results):
    if isinstance(results, (list, tuple)):
        return list(results)
    return [results]


def _label_of(result, i):
    p = getattr(result, "path", None)
    if p is not None:
        return pathlib.Path(p).name
    return f"run {i + 1}"


def _column(result, code):
    outs = [int(c) for c in result.outputs]
    if int(code) not in outs:
        o = _outputs.info(code)
        name = f" ({o.name})" if o.kind != "none" else ""
        raise PlotError(f"output {code}{name} was not recorded "
                        f"in this run; recorded: {outs}")
    return np.asarray(result.data, dtype=float)[:, outs.index(int(code))]


def _codes(result, outputs):
    if outputs is None or len(outputs) == 0:
        return [int(c) for c in result.outputs]
    return [_outputs.lookup(o) for o in outputs]


def _check_rows(result):
    if _rows(result) == 0:
        msg = getattr(result, "message", None)
        why = f": {msg.strip()}" if msg else ""
        raise PlotError(f"{_label_of(result, 0)}: the run recorded no rows{why}")


def _time_ticks(ax, lo, hi):
    span = max(hi - lo, 1e-9)
    for step in (1, 2, 3, 6, 12, 24, 48, 72, 96, 120, 168, 240, 480):
        if span / step <= 12:
            break
    start = math.ceil(lo / step) * step
    ax.set_xticks(np.arange(start, hi + 1e-9, step))


def _days_axis(ax):
    sec = ax.secondary_xaxis("top", functions=(lambda h: h / DAY, lambda d: d * DAY))
    sec.set_xlabel("time (days)")
    return sec


def _shade_dark(ax, intervals, panel, kind="dark", alpha=DARK_ALPHA):
    trans = mtransforms.blended_transform_factory(ax.transData, ax.transAxes)
    for i, (lo, hi) in enumerate(intervals):
        r = Rectangle((lo, 0), hi - lo, 1, transform=trans, facecolor=DARK_COLOR,
                      alpha=alpha, edgecolor="none", zorder=0.5, linewidth=0)
        r.set_gid(f"{kind}-p{panel}-{i}")
        ax.add_patch(r)


def _grey(level, top):
    """Colour of a light level in the bar: black for dark, white for the
    brightest level of the run, greys between."""
    if not top > 0:
        top = 1.0
    f = min(max(level / top, 0.0), 1.0)
    g = 0.12 + 0.88 * f
    if f > 0.999:
        return "#fff6c8"  # full light: pale yellow, as on a lab bar
    return (g, g, g * 0.92)


def _draw_bar(ax, result, t_range, pchanges, schanges):
    """The light bar (one row per channel) with parameter windows and state
    changes below it."""
    rows = []
    light = recorded_light(result)
    nch = 0
    if light is not None:
        la = np.asarray(light, dtype=float)
        nch = 1 if la.ndim == 1 else la.shape[1]
    y = 0
    for ch in range(nch):
        segs = light_segments(result.time, light, ch)
        top = max([s[2] for s in segs] + [0.0])
        many_levels = len({s[2] for s in segs}) > 2
        for i, (lo, hi, level) in enumerate(segs):
            lo, hi = max(lo, t_range[0]), min(hi, t_range[1])
            if hi <= lo:
                continue
            r = Rectangle((lo, y - 0.4), hi - lo, 0.8, facecolor=_grey(level, top),
                          edgecolor="0.3", linewidth=0.4)
            r.set_gid(f"light-c{ch + 1}-{i}")
            ax.add_patch(r)
            if hi - lo > 0.06 * (t_range[1] - t_range[0]) and level > 0 and many_levels:
                ax.text(0.5 * (lo + hi), y, f"{level:g}", ha="center", va="center",
                        fontsize=7, color="0.1" if level / max(top, 1e-300) > 0.4 else "0.9",
                        clip_on=True)
        rows.append("light" if nch == 1 else f"light {ch + 1}")
        y += 1
    temp = getattr(result, "temperature", None)
    if temp is not None and np.asarray(temp).reshape(-1).shape[0] == _rows(result) and \
            (getattr(result, "message", None) or "").strip() not in LIMIT_CYCLE_MESSAGES:
        # the temperature schedule: recorded only (no rate reads it), drawn for the record
        tv = np.asarray(temp, dtype=float).reshape(-1, 1)
        segs = light_segments(result.time, tv, 0, edge="middle")
        vals = [v for _, _, v in segs if np.isfinite(v)]
        lo_t, hi_t = (min(vals), max(vals)) if vals else (0.0, 1.0)
        cmap = matplotlib.colormaps["coolwarm"]
        for i, (lo, hi, level) in enumerate(segs):
            lo, hi = max(lo, t_range[0]), min(hi, t_range[1])
            if hi <= lo:
                continue
            f = 0.5 if hi_t == lo_t else (level - lo_t) / (hi_t - lo_t)
            r = Rectangle((lo, y - 0.4), hi - lo, 0.8, facecolor=cmap(0.15 + 0.7 * f),
                          edgecolor="0.3", linewidth=0.4)
            r.set_gid(f"temperature-{i}")
            ax.add_patch(r)
            if hi - lo > 0.04 * (t_range[1] - t_range[0]):
                ax.text(0.5 * (lo + hi), y, f"{level:g}", ha="center", va="center",
                        fontsize=7, color="0.1", clip_on=True)
        rows.append("temperature")
        y += 1
    t_end = t_range[1]
    for k, pc in enumerate(pchanges):
        try:
            on, off = float(pc["on"]), float(pc["off"])
            num = int(pc["param"])
        except (TypeError, ValueError, KeyError):
            continue
        if off < on:
            off = max(t_end, on)  # no end
        lo, hi = max(on, t_range[0]), min(off, t_range[1])
        label = f"P{num} {_change_text(pc.get('type'), _num(pc.get('size')))}"
        if label not in rows:
            rows.append(label)
        yy = rows.index(label)
        if hi > lo:
            r = Rectangle((lo, yy - 0.35), hi - lo, 0.7, facecolor="#c6dbef",
                          edgecolor="#2171b5", hatch="///", linewidth=0.6)
            r.set_gid(f"param-window-{k}")
            ax.add_patch(r)
    if schanges:
        label = "state changes"
        rows.append(label)
        yy = len(rows) - 1
        for k, sc in enumerate(schanges):
            try:
                t = float(sc["time"])
                num = int(sc["state"])
            except (TypeError, ValueError, KeyError):
                continue
            if not t_range[0] <= t <= t_range[1]:
                continue
            m, = ax.plot([t], [yy], marker="v", color="#cb181d", markersize=6, linestyle="none")
            m.set_gid(f"state-change-{k}")
            ax.annotate(f"y{num} {_change_text(sc.get('type'), _num(sc.get('size')))}",
                        (t, yy), xytext=(3, 0), textcoords="offset points", fontsize=7,
                        va="center", color="#cb181d")
    if not rows:
        rows.append("no light recorded")
    ax.set_ylim(len(rows) - 0.5, -0.5)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels(rows)
    ax.tick_params(axis="y", length=0)
    for side in ("left", "right", "top", "bottom"):
        ax.spines[side].set_visible(False)
    ax.tick_params(axis="x", labelbottom=False, length=0)
    return len(rows)


def _state_change_lines(ax, schanges, t_range):
    for sc in schanges:
        try:
            t = float(sc["time"])
        except (TypeError, ValueError, KeyError):
            continue
        if t_range[0] <= t <= t_range[1]:
            ax.axvline(t, color="#cb181d", linestyle=":", linewidth=0.9, zorder=1)


READOUT_FIELDS = ("period", "phase", "amplitude", "verdict", "phase_unit", "peaks", "window")


def _readouts(result, codes):
    """Readout figures per output code from tavix.readouts, when that part is
    installed: {code: {"period": h, "phase": h, "amplitude": x, "verdict":
    text, "phase_unit": "ZT"/"CT", "peaks": times, "window": (a, b)}}; {}
    without it, or when the readout cannot be made (the figure is drawn
    without marks)."""
    try:
        from .readouts import readout as fn
    except ImportError:
        return {}
    try:
        try:
            got = fn(result, outputs=list(codes))
        except TypeError:
            got = fn(result)
    except Exception:  # noqa: BLE001 - marks are an extra; the figure stands without them
        return {}
    out = {}
    for item in got if isinstance(got, (list, tuple)) else [got]:
        if isinstance(item, dict):
            get = item.get
        else:
            def get(k, it=item):
                return getattr(it, k, None)
        try:
            c = int(get("output"))
        except (TypeError, ValueError):
            continue
        if c in codes and c not in out:
            out[c] = {k: get(k) for k in READOUT_FIELDS}
    return out


def _mark_readout(ax, ro, t, y, panel, run_name=None):
    """Peaks of the readout's window as marks on the trace, the window as a
    bar along the panel's top, and the figures above the panel."""
    parts = []
    unit = ro.get("phase_unit") or ""
    if np.isfinite(_num(ro.get("period"))):
        parts.append(f"period {_num(ro['period']):.2f} h")
    if np.isfinite(_num(ro.get("phase"))):
        parts.append(f"peak {unit + ' ' if unit else ''}{_num(ro['phase']):.1f} h")
    if np.isfinite(_num(ro.get("amplitude"))):
        parts.append(f"amplitude {_num(ro['amplitude']):.3g}")
    if ro.get("verdict"):
        parts.append(str(ro["verdict"]).replace("_", " "))
    peaks = ro.get("peaks")
    if peaks is not None and len(peaks) and t.size:
        pk = np.asarray(peaks, dtype=float)
        pk = pk[(pk >= t[0]) & (pk <= t[-1])]
        if pk.size:
            m, = ax.plot(pk, np.interp(pk, t, y), "v", color="k", markersize=4,
                         linestyle="none", zorder=4)
            m.set_gid(f"readout-peaks-p{panel}")
    win = ro.get("window")
    if win is not None and len(win) == 2 and np.isfinite(_num(win[0])) and np.isfinite(_num(win[1])):
        trans = mtransforms.blended_transform_factory(ax.transData, ax.transAxes)
        w, = ax.plot([_num(win[0]), _num(win[1])], [0.995, 0.995], transform=trans,
                     color="0.2", linewidth=2.0, solid_capstyle="butt", zorder=4, clip_on=False)
        w.set_gid(f"readout-window-p{panel}")
    if parts:
        # above the panel, right: the readout over its window (the black bar)
        text = " \u00b7 ".join(parts)
        txt = ax.set_title(f"{run_name}: {text}" if run_name else text, loc="right",
                           fontsize=7.5, color="0.15", pad=2)
        txt.set_gid(f"readout-marks-p{panel}")


def _num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return float("nan")


# --------------------------------------------------------------------------
# Time courses


def time_course(results, outputs=None, overlay=False, labels=None, t_range=None,
                readouts=True, figsize=None, title=None, inputs=None):
    """Time courses of chosen outputs under the light bar.

    results: one result or a list (wild type and mutant: overlaid in every
    panel, first run solid, then dashed, dotted). outputs: codes or names
    (default: every recorded output of the first run). overlay: all outputs
    in one panel instead of one panel each. t_range: (start, end) in hours.
    Dark intervals (from the first run's light) are shaded in every panel;
    parameter windows and state changes (of the first run: from `inputs`, the
    tavix.Inputs of an in-process run, or from the folder's .pmpt and .stpt)
    are drawn under the light bar."""
    runs = _as_list(results)
    if not runs:
        raise PlotError("no run to draw")
    for r in runs:
        _check_rows(r)
    first = runs[0]
    codes = _codes(first, outputs)
    if not codes:
        raise PlotError(f"{_label_of(first, 0)}: the run recorded no outputs")
    names = labels or [_label_of(r, i) for i, r in enumerate(runs)]
    if len(names) != len(runs):
        raise PlotError(f"{len(names)} labels for {len(runs)} runs")
    t_all = np.concatenate([np.asarray(r.time, dtype=float) for r in runs])
    lo, hi = (float(t_all.min()), float(t_all.max())) if t_range is None else map(float, t_range)
    if t_range is None and hi == lo:  # a single recorded time: an hour around it
        lo, hi = lo - 0.5, hi + 0.5
    if not hi > lo:
        raise PlotError(f"time range {lo:g} .. {hi:g} h is empty")
    t_range = (lo, hi)

    pchanges = param_changes(first, inputs)
    schanges = state_changes(first, inputs)
    n_panels = 1 if overlay else len(codes)
    light = recorded_light(first)
    nch = 0 if light is None else (1 if np.asarray(light).ndim == 1 else np.asarray(light).shape[1])
    bar_rows = max(1, nch + len({(pc.get('param'), pc.get('type'), pc.get('size'))
                                  for pc in pchanges}) + (1 if schanges else 0)
                   + (getattr(first, "temperature", None) is not None))
    panel_h = 1.9 if n_panels <= 3 else 1.45
    if figsize is None:
        figsize = (8.0, 1.0 + 0.28 * bar_rows + panel_h * n_panels)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        gs = fig.add_gridspec(n_panels + 1, 1,
                              height_ratios=[0.16 * bar_rows + 0.1] + [1.0] * n_panels)
        bar = fig.add_subplot(gs[0])
        bar.set_gid("light-bar")
        _draw_bar(bar, first, t_range, pchanges, schanges)
        _days_axis(bar)
        axes = [fig.add_subplot(gs[i + 1], sharex=bar) for i in range(n_panels)]
        dark = dark_intervals(first.time, light, t_range)
        dim = dim_intervals(first.time, light, t_range)
        ros = _readouts(first, codes) if readouts else {}
        for p, ax in enumerate(axes):
            _shade_dark(ax, dark, p)
            _shade_dark(ax, dim, p, "dim", DIM_ALPHA)
            _state_change_lines(ax, schanges, t_range)
        handles = []
        for j, code in enumerate(codes):
            p = 0 if overlay else j
            ax = axes[p]
            for k, r in enumerate(runs):
                t = np.asarray(r.time, dtype=float)
                y = _column(r, code)
                keep = (t >= lo) & (t <= hi)
                color = f"C{j % 10}" if overlay else f"C{k % 10}"
                style = RUN_STYLES[k % len(RUN_STYLES)] if overlay else "-"
                if not overlay and k > 0:
                    style = RUN_STYLES[k % len(RUN_STYLES)]
                lab = _outputs.info(code).name if overlay else names[k]
                if overlay and len(runs) > 1:
                    lab = f"{lab}, {names[k]}"
                line, = ax.plot(t[keep], y[keep], style, color=color, linewidth=1.3, label=lab)
                line.set_gid(f"trace-p{p}-{code}" + (f"-{k}" if k else ""))
                handles.append(line)
            if not overlay:
                o = _outputs.info(code)
                short = len(o.name) <= 12  # a long name stays in the panel's title only
                ax.set_ylabel((f"{o.name}\n[{o.unit}]" if short else f"[{o.unit}]") if o.unit
                              else o.name, fontsize=9)
                ax.set_title(f"{o.name} (code {code})", loc="left", fontsize=9, pad=2)
                if code in ros:
                    t0 = np.asarray(first.time, dtype=float)
                    _mark_readout(ax, ros[code], t0, _column(first, code), p,
                                  names[0] if len(runs) > 1 else None)
        if overlay:
            units = {_outputs.info(c).unit for c in codes}
            axes[0].set_ylabel(f"value [{units.pop()}]" if len(units) == 1 else "value")
        for ax in axes:
            ax.set_xlim(lo, hi)
            ax.margins(y=0.06)
            if ax is not axes[-1]:
                ax.tick_params(axis="x", labelbottom=False)
        _time_ticks(axes[-1], lo, hi)
        axes[-1].set_xlabel("time (h)")
        # one legend: the runs (and shading), or the outputs when overlaid
        extra = [Patch(facecolor=DARK_COLOR, alpha=DARK_ALPHA, label="dark")] if dark else []
        if dim:
            extra.append(Patch(facecolor=DARK_COLOR, alpha=DIM_ALPHA, label="dim (light < 1)"))
        if overlay:
            axes[0].legend(handles=handles + extra, loc="upper left", bbox_to_anchor=(1.01, 1),
                           frameon=False)
        else:
            run_handles = [Line2D([], [], color=f"C{k % 10}", linestyle=RUN_STYLES[k % 4] if k else "-",
                                  label=names[k]) for k in range(len(runs))]
            if len(runs) == 1:
                run_handles = []
            if run_handles or extra:
                # under the time axis: the space above the panels holds their titles
                axes[-1].legend(handles=run_handles + extra, loc="upper center",
                                bbox_to_anchor=(0.5, -0.32 if n_panels > 3 else -0.25),
                                frameon=False, ncol=len(run_handles) + len(extra))
        if title:
            fig.suptitle(title)
    return fig


# --------------------------------------------------------------------------
# Actogram


def actogram(result, output=None, period=None, t_range=None, figsize=None, title=None):
    """Double-plotted actogram of one output: row i shows [i T, (i + 2) T]
    with T the light cycle (24 h, or the T-cycle length found from the
    light), so each cycle appears twice, at the right of one row and the left
    of the next. The trace is drawn as a filled profile scaled to the row
    height over the run's range; dark intervals are shaded."""
    _check_rows(result)
    codes = _codes(result, [output] if output is not None else None)
    if not codes:
        raise PlotError(f"{_label_of(result, 0)}: the run recorded no outputs")
    code = codes[0]
    t = np.asarray(result.time, dtype=float)
    y = _column(result, code)
    light = recorded_light(result)
    T = float(period) if period else _tidy_period(light_period(t, light) or DAY)
    if not T > 0:
        raise PlotError(f"actogram period {T:g} h: must be > 0")
    t0, t1 = (float(t.min()), float(t.max())) if t_range is None else map(float, t_range)
    t0 = math.floor(t0 / T + 1e-9) * T
    n_rows = actogram_rows(t0, t1, T)
    if n_rows > 400:
        raise PlotError(f"{n_rows} actogram rows of {T:g} h: give a longer period or a time range")
    # the profile above the run's mean, as activity above a threshold: the
    # peaks stand out and their drift from row to row is easy to follow
    fin = y[np.isfinite(y)]
    ymean, ymax = (float(fin.mean()), float(fin.max())) if fin.size else (0.0, 1.0)
    scale = (ymax - ymean) or 1.0
    dark = dark_intervals(t, light)
    o = _outputs.info(code)
    if figsize is None:
        figsize = (7.0, 1.2 + 0.34 * n_rows)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        gs = fig.add_gridspec(n_rows, 1, hspace=0)
        axes = []
        for i in range(n_rows):
            ax = fig.add_subplot(gs[i], sharex=axes[0] if axes else None)
            ax.set_gid(f"actogram-row-{i}")
            a, b = t0 + i * T, t0 + (i + 2) * T
            for (lo, hi) in dark:
                lo2, hi2 = max(lo, a), min(hi, b)
                if hi2 > lo2:
                    ax.axvspan(lo2 - a, hi2 - a, facecolor=DARK_COLOR, alpha=0.45,
                               edgecolor="none", zorder=0)
            keep = (t >= a) & (t <= b)
            if keep.any():
                x = t[keep] - a
                h = np.clip((y[keep] - ymean) / scale, 0.0, None)
                ax.fill_between(x, 0, h, color="#08306b", linewidth=0, step=None, zorder=2)
            ax.set_xlim(0, 2 * T)
            ax.set_ylim(0, 1.05)
            ax.set_yticks([])
            ax.set_ylabel(f"{i + 1}", rotation=0, ha="right", va="center", fontsize=8)
            for side in ("top", "right", "left"):
                ax.spines[side].set_visible(False)
            ax.spines["bottom"].set_linewidth(0.5)
            if i < n_rows - 1:
                ax.tick_params(axis="x", labelbottom=False, length=2)
            ax.axvline(T, color="0.5", linewidth=0.5)
            axes.append(ax)
        step = 6 if T <= 30 else 12
        axes[-1].set_xticks(np.arange(0, 2 * T + 1e-9, step))
        axes[-1].set_xlabel(f"time in row (h); each row advances by {T:g} h")
        cyc = "day" if abs(T - DAY) < 1e-6 else f"cycle (T = {T:g} h)"
        fig.supylabel(cyc, fontsize=10)
        segs = light_segments(t, light, 0)
        regime = ""
        if light is not None and len({lev for _, _, lev in segs}) == 1:
            regime = f", constant light {segs[0][2]:g}"
        fig.suptitle(title or f"{o.name} (code {code}), double-plotted{regime}", fontsize=11)
        axes[0].legend(handles=[Patch(facecolor=DARK_COLOR, alpha=0.45, label="dark")] * bool(dark)
                       + [Patch(facecolor="#08306b",
                                      label=f"{o.name} above its mean, {ymean:.3g} .. {ymax:.3g} "
                                            f"{o.unit}")],
                       loc="lower center", bbox_to_anchor=(0.5, 1.05), ncol=2, frameon=False)
    return fig


def _tidy_period(T):
    """A light cycle read from the rows (at its switch times; within a few
    1e-5 h of them in files of a program that stepped over the switches) is
    taken to 0.01 h when it is that close to it."""
    r = round(T, 2)
    return r if abs(T - r) < 1e-3 else T


def actogram_rows(t0, t1, period):
    """Rows of a double-plotted actogram of [t0, t1]: one per started cycle
    (a sliver below 1e-6 of a cycle past the last whole one adds none)."""
    return max(1, int(math.ceil((t1 - t0) / period - 1e-6)))


# --------------------------------------------------------------------------
# Phase portrait


def _estimate_period(t, x):
    """Period from upward crossings of the mean over the second half of the
    run (linear interpolation between rows), or None."""
    half = t >= t[0] + 0.5 * (t[-1] - t[0])
    tt, xx = t[half], x[half]
    if tt.size < 4:
        return None
    m = xx.mean()
    up = np.nonzero((xx[:-1] < m) & (xx[1:] >= m))[0]
    if up.size < 2:
        return None
    tc = tt[up] + (m - xx[up]) * (tt[up + 1] - tt[up]) / (xx[up + 1] - xx[up])
    return float(np.median(np.diff(tc)))


def phase_portrait(result, x=None, y=None, cycle=None, figsize=(5.6, 5.8), title=None):
    """Phase portrait of two outputs: the whole trajectory in grey, its start
    marked, and the last cycle (the light cycle when entrained, otherwise the
    period estimated from the run) drawn bold, with lights-off and lights-on
    marked on it: the limit cycle when the run has settled onto one."""
    _check_rows(result)
    codes = [int(c) for c in result.outputs]
    if x is None or y is None:
        states = [c for c in codes if c in _outputs.STATE_CODES]
        pool = states if len(states) >= 2 else codes
        if len(pool) < 2:
            raise PlotError("a phase portrait needs two recorded outputs")
        x = pool[0] if x is None else x
        y = (pool[1] if pool[1] != _outputs.lookup(x) else pool[0]) if y is None else y
    cx, cy = _outputs.lookup(x), _outputs.lookup(y)
    t = np.asarray(result.time, dtype=float)
    xs, ys = _column(result, cx), _column(result, cy)
    light = recorded_light(result)
    lp = light_period(t, light)
    P = cycle or (_tidy_period(lp) if lp else None) or _estimate_period(t, xs)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        whole, = ax.plot(xs, ys, color="0.65", linewidth=0.8, label="trajectory")
        whole.set_gid("trace-p0-portrait")
        ax.plot(xs[:1], ys[:1], "o", color="k", markersize=5, label=f"start (t = {t[0]:g} h)")
        if P and t[-1] - t[0] >= P:
            last = t >= t[-1] - P
            lc, = ax.plot(xs[last], ys[last], color="C3", linewidth=2.0,
                          label=f"last cycle ({t[-1] - P:.0f}\u2013{t[-1]:.0f} h, {P:.2f} h)")
            lc.set_gid("limit-cycle")
            ii = np.nonzero(last)[0]
            if ii.size > 3:
                k = ii[ii.size // 3]
                ax.annotate("", xy=(xs[k + 1], ys[k + 1]), xytext=(xs[k], ys[k]),
                            arrowprops=dict(arrowstyle="-|>", color="C3", lw=1.5,
                                            mutation_scale=16))
            segs = light_segments(t, light, 0)
            offs = [s[0] for prev, s in zip(segs, segs[1:]) if prev[2] > 0 >= s[2]]
            ons = lights_on_times(t, light)
            for times, mark, lab in ((offs, "v", "lights off"), (ons, "^", "lights on")):
                times = [v for v in times if v >= t[-1] - P]
                if times:
                    px = np.interp(times, t, xs)
                    py = np.interp(times, t, ys)
                    ax.plot(px, py, mark, color="k" if mark == "v" else "#f0b000",
                            markeredgecolor="k", markersize=8, linestyle="none", label=lab,
                            zorder=5)
        ox, oy = _outputs.info(cx), _outputs.info(cy)
        ax.set_xlabel(_outputs.label(cx))
        ax.set_ylabel(_outputs.label(cy))
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=2, frameon=False)
        ax.set_title(title or f"{oy.name} against {ox.name}")
    return fig


# --------------------------------------------------------------------------
# Sweeps


class Summary:
    """A sweep plan's summary.tsv as columns of text, with its manifest."""

    def __init__(self, columns, rows, manifest, path=None):
        self.columns = columns
        self.rows = rows
        self.manifest = manifest
        self.path = path

    def has(self, name):
        return name in self.columns

    def text(self, name):
        i = self.columns.index(name)
        return [r[i] if i < len(r) else "" for r in self.rows]

    def num(self, name):
        out = []
        for v in self.text(name):
            v = v.strip()
            try:
                out.append(float(v) if v else float("nan"))
            except ValueError:
                out.append(float("nan"))
        return np.array(out, dtype=float)

    def variations(self):
        """The variation columns: between `job` and `outcome`."""
        try:
            end = self.columns.index("outcome")
        except ValueError:
            end = len(self.columns)
        return self.columns[1:end]


def read_summary(plan):
    """Reads PLAN/summary.tsv (and PLAN/manifest.json when present)."""
    plan = pathlib.Path(plan)
    path = plan / "summary.tsv" if plan.is_dir() else plan
    if not path.is_file():
        raise PlotError(f"{path}: no such file (collect the sweep first: "
                        f"python3 -m tavix sweep collect {plan})")
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        lines = list(csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    if not lines or not lines[0]:
        raise PlotError(f"{path}: empty, no header line")
    cols = [c.strip() for c in lines[0]]
    if not cols or cols[0] != "job":
        raise PlotError(f"{path}: line 1 must be the header starting with 'job', got {cols[:3]}")
    rows = [r for r in lines[1:] if any(v.strip() for v in r)]
    manifest = {}
    mpath = path.parent / "manifest.json"
    if mpath.is_file():
        try:
            manifest = json.loads(mpath.read_text())
        except ValueError as why:
            raise PlotError(f"{mpath}: not valid JSON ({why})") from None
        if not isinstance(manifest, dict):
            raise PlotError(f"{mpath}: must hold a JSON object")
    return Summary(cols, rows, manifest, path)


def sweep_kind(summary):
    """The figure a plan calls for: "prc", "entrainment" or "param"."""
    protocol = summary.manifest.get("protocol")
    from . import protocol_figures  # the other protocols draw their own figures
    if protocol in protocol_figures.KINDS:
        return protocol
    if protocol == "prc" or (protocol is None and summary.has("phase_shift")):
        return "prc"
    if protocol == "entrainment" or (protocol is None and summary.has("locked")):
        if summary.has("T") and summary.has("light"):
            return "entrainment"
    return "param"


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


def _value_text(col, v):
    """A variation's value as a legend shows it: numbers to 6 digits, with
    their unit where the column has one."""
    try:
        x = float(v)
    except ValueError:
        return v
    unit = " h" if col in ("pulse_length", "T", "photoperiod", "tmax", "pulse_phase") else ""
    return f"{x:.6g}{unit}"


def _group_label(others, key):
    return ", ".join(v if o == "variant" else f"{_column_label(o, short=True)} "
                     f"{_value_text(o, v)}" for o, v in zip(others, key)) or None


def _column_label(col, short=False):
    fixed = {
        "pulse_phase": "pulse start (circadian time, h)",
        "pulse_length": "pulse length (h)",
        "T": "T, light cycle length (h)",
        "light": "light amount",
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
    if col.startswith("out") and "." in col:
        code, what = col[3:].split(".", 1)
        name = _outputs.info(int(code)).name if code.isdigit() else code
        unit = {"period": " (h)", "phase": " (h)", "amplitude": ""}.get(what, "")
        return f"{name} {what}{unit}"
    return col


def _ok(summary):
    if not summary.has("outcome"):
        return np.ones(len(summary.rows), dtype=bool)
    return np.array([v.strip() == "complete" for v in summary.text("outcome")])


def _empty_guard(summary):
    if not summary.rows:
        raise PlotError(f"{summary.path}: no jobs in the summary")


def prc(plan, marker=None, figsize=(6.4, 4.2), title=None):
    """Phase response curve: phase shift (h, advance positive) against the
    pulse's start in circadian time; one curve per other variation (pulse
    length, variant); failed jobs marked on the zero line."""
    s = plan if isinstance(plan, Summary) else read_summary(plan)
    _empty_guard(s)
    for need in ("pulse_phase", "phase_shift"):
        if not s.has(need):
            raise PlotError(f"{s.path}: a phase response curve needs the column '{need}'")
    x, y, ok = s.num("pulse_phase"), s.num("phase_shift"), _ok(s)
    pulsed = np.isfinite(x)  # a control job without a pulse has no place on the curve
    ok &= pulsed
    others, keys, order = _groups(s, ("pulse_phase",))
    order = [k for k in order if any(kk == k and p for kk, p in zip(keys, pulsed))]
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        ax.axhline(0, color="0.4", linewidth=0.8)
        for g, key in enumerate(order):
            sel = np.array([k == key for k in keys]) & ok & np.isfinite(y)
            idx = np.nonzero(sel)[0]
            idx = idx[np.argsort(x[idx])]
            line, = ax.plot(x[idx], y[idx], "o-", color=f"C{g % 10}", markersize=4,
                            label=_group_label(others, key) or "phase shift")
            line.set_gid(f"prc-{g}")
        bad = pulsed & (~ok | ~np.isfinite(y))
        if bad.any():
            ax.plot(x[bad], np.zeros(int(bad.sum())), "x", color="#cb181d", markersize=7,
                    label=f"no shift read ({int(bad.sum())})")
        ax.set_xlabel(_column_label("pulse_phase"))
        ax.set_ylabel(_column_label("phase_shift"))
        xmax = max(24.0, float(np.nanmax(x)) if np.isfinite(x).any() else 24.0)
        ax.set_xlim(0, xmax)
        ax.set_xticks(np.arange(0, xmax + 1e-9, 3))
        ax.legend(frameon=False)
        ax.set_title(title or "Phase response curve")
    return fig


def param_curve(plan, x=None, marker=None, figsize=None, title=None):
    """Period, phase and amplitude of the marker output against a variation
    (the manifest's x, else the first variation column), one panel each, and
    the phase of entrainment where the plan has it. Hollow markers: readouts
    whose verdict is not "rhythmic"; crosses: failed jobs."""
    s = plan if isinstance(plan, Summary) else read_summary(plan)
    _empty_guard(s)
    xcol = x or s.manifest.get("x") or (s.variations()[0] if s.variations() else None)
    if xcol is None or not s.has(xcol):
        raise PlotError(f"{s.path}: no variation column '{xcol}' to put on the x axis "
                        f"(columns: {s.variations()})")
    code = marker if marker is not None else _marker_code(s)
    panels = []
    if code is not None:
        for what in ("period", "phase", "amplitude"):
            col = f"out{code}.{what}"
            if s.has(col) and np.isfinite(s.num(col)).any():
                panels.append(col)
    if s.has("phase_of_entrainment"):
        panels.append("phase_of_entrainment")
    if not panels:
        raise PlotError(f"{s.path}: no readout columns (out<c>.period ...) to draw")
    xtext = s.text(xcol)
    xnum = s.num(xcol)
    categorical = not np.isfinite(xnum[[v.strip() != "" for v in xtext]]).all()
    if categorical:
        cats = []
        for v in xtext:
            if v not in cats:
                cats.append(v)
        xnum = np.array([cats.index(v) for v in xtext], dtype=float)
    ok = _ok(s)
    verdict = s.text(f"out{code}.verdict") if code is not None and s.has(f"out{code}.verdict") \
        else [""] * len(s.rows)
    rhythmic = np.array([v.strip() in ("", "rhythmic") for v in verdict])
    others, keys, order = _groups(s, (xcol,))
    if figsize is None:
        figsize = (6.4, 1.0 + 2.0 * len(panels))
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        axes = fig.subplots(len(panels), 1, sharex=True, squeeze=False)[:, 0]
        for n, (ax, col) in enumerate(zip(axes, panels)):
            yv = s.num(col)
            for g, key in enumerate(order):
                grp = np.array([k == key for k in keys])
                sel = grp & ok & np.isfinite(yv)
                idx = np.nonzero(sel)[0]
                idx = idx[np.argsort(xnum[idx], kind="stable")]
                color = f"C{g % 10}"
                line, = ax.plot(xnum[idx], yv[idx], "-" if not categorical else "none",
                                color=color, linewidth=1.2,
                                label=_group_label(others, key))
                line.set_gid(f"param-{col}-{g}")
                good = idx[rhythmic[idx]]
                weak = idx[~rhythmic[idx]]
                ax.plot(xnum[good], yv[good], "o", color=color, markersize=5)
                if weak.size:
                    ax.plot(xnum[weak], yv[weak], "o", markerfacecolor="white",
                            markeredgecolor=color, markersize=6, label="not rhythmic"
                            if g == 0 else None)
            bad = ~ok
            if bad.any():
                ax.plot(xnum[bad], np.full(int(bad.sum()), np.nanmin(yv) if np.isfinite(yv).any()
                                           else 0.0), "x", color="#cb181d", markersize=7,
                        label=f"failed ({int(bad.sum())})")
            ax.set_ylabel(_column_label(col))
            h, lab = ax.get_legend_handles_labels()
            if any(lab) and n == 0:  # one key for all panels
                ax.legend(frameon=False, fontsize=8)
        if categorical:
            axes[-1].set_xticks(range(len(cats)))
            axes[-1].set_xticklabels(cats)
        axes[-1].set_xlabel(_column_label(xcol))
        name = _outputs.info(code).name if code is not None else ""
        fig.suptitle(title or f"Readouts of {name} against {_column_label(xcol, short=True)}")
    return fig


def entrainment_map(plan, figsize=(6.6, 4.8), title=None):
    """Entrainment map: T (x) against light amount (y), each cell coloured by
    the phase of entrainment (h after lights-on; written in the cell on maps
    of up to 160 cells); cells that did not lock are hatched grey, failed
    jobs white with '!'."""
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
    grid = np.full((Ls.size, Ts.size), np.nan)
    state = np.zeros((Ls.size, Ts.size), dtype=int)  # 0 none, 1 locked, 2 unlocked, 3 failed
    for i in range(len(s.rows)):
        if not (np.isfinite(T[i]) and np.isfinite(L[i])):
            continue
        a, b = np.searchsorted(Ls, L[i]), np.searchsorted(Ts, T[i])
        if not ok[i]:
            state[a, b] = 3
        elif locked[i] == 1 and np.isfinite(phase[i]):
            state[a, b] = 1
            grid[a, b] = phase[i]
        else:
            state[a, b] = 2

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
    vmax = max(24.0, float(np.nanmax(Ts)))
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        mesh = ax.pcolormesh(xe, ye, np.ma.masked_invalid(grid), cmap="viridis", vmin=0,
                             vmax=vmax, shading="flat")
        if grid.size <= 160:  # small maps: each cell's phase written in it
            for a in range(Ls.size):
                for b in range(Ts.size):
                    if state[a, b] == 1:
                        v = grid[a, b]
                        ax.text(0.5 * (xe[b] + xe[b + 1]), 0.5 * (ye[a] + ye[a + 1]),
                                f"{v:.1f}", ha="center", va="center", fontsize=7,
                                color="white" if v < 0.6 * vmax else "black")
        mesh.set_gid("entrainment-cells")
        cb = fig.colorbar(mesh, ax=ax)
        cb.set_label(_column_label("phase_of_entrainment"))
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
                                color="#cb181d", fontsize=12, fontweight="bold")
        if xpos is not Ts:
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
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0, -0.14), ncol=2,
                  frameon=False)
        ax.set_title(title or "Entrainment map")
    return fig


def sweep_figure(plan, kind=None, **kw):
    """The figure of a sweep plan: kind "prc", "param" or "entrainment", or
    the one the manifest's protocol calls for."""
    s = plan if isinstance(plan, Summary) else read_summary(plan)
    kind = kind or sweep_kind(s)
    from . import protocol_figures  # the other protocols' figures
    if kind in protocol_figures.KINDS:
        return protocol_figures.figure(s, kind, **kw)
    if kind == "prc":
        return prc(s, **kw)
    if kind == "entrainment":
        return entrainment_map(s, **kw)
    if kind == "param":
        return param_curve(s, **kw)
    raise PlotError(f"unknown sweep figure {kind!r}: prc, param or entrainment")


# --------------------------------------------------------------------------


FORMATS = (".png", ".svg", ".pdf")


def save(fig, path, dpi=150):
    """Writes a figure; the format follows the suffix (.png, .svg, .pdf)."""
    path = pathlib.Path(path)
    if path.suffix.lower() not in FORMATS:
        raise PlotError(f"{path}: the file name must end in .png, .svg or .pdf")
    with matplotlib.rc_context(STYLE):
        fig.savefig(path, dpi=dpi, metadata={"Date": None} if path.suffix.lower() == ".svg"
                    else None)
    return path
