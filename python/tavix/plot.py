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

import math
import pathlib
import textwrap

import numpy as np
import matplotlib
# Figures are made as matplotlib.figure.Figure, without pyplot: no backend is
# chosen or changed here (a notebook keeps its own), and savefig needs none.
from matplotlib.figure import Figure
from matplotlib.patches import Patch, Rectangle
from matplotlib.lines import Line2D
import matplotlib.ticker as mticker
import matplotlib.transforms as mtransforms

from . import outcomes as _outcomes
from . import outputs as _outputs
from .run_view import (PARAM_FIELDS, STATE_FIELDS, PlotError, READOUT_FIELDS,  # noqa: F401
                       _change_text, _codes, _column, _num, _readouts, param_changes,
                       read_changes, readout_is_flat, readout_is_rhythmic, readout_text,
                       state_changes)
from .figure_base import (FORMATS, STYLE, mark_nothing_drawn, nothing_drawn,  # noqa: F401
                          plain_axis, save, save_to)
from .summary import Summary, read_summary, sweep_kind  # noqa: F401
# the sweep figures, under their names here too
from .plot_sweep import (circular_mean, entrainment_map, param_curve, phase_window,  # noqa: F401
                         prc, settled, sweep_figure, wrap_phase, wrapped_line)
from .light import (_rows, dark_intervals, dim_intervals, light_period,  # noqa: F401
                    light_segments, lights_on_times, recorded_light)

DAY = 24.0
DARK_COLOR = "#9a9a9a"     # dark interval shading in the panels
DARK_ALPHA = 0.35
DIM_ALPHA = 0.13            # dim light (0 < light < 1): a lighter shade
RUN_STYLES = ("-", "--", ":", "-.")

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


def _draw_bar(ax, result, t_range, pchanges, schanges, gid_prefix=""):
    """The light bar (one row per channel) with parameter windows and state
    changes below it; `gid_prefix` sets the ids of a second column's bar
    apart."""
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
            r.set_gid(gid_prefix + f"light-c{ch + 1}-{i}")
            ax.add_patch(r)
            if hi - lo > 0.06 * (t_range[1] - t_range[0]) and level > 0 and many_levels:
                ax.text(0.5 * (lo + hi), y, f"{level:g}", ha="center", va="center",
                        fontsize=7, color="0.1" if level / max(top, 1e-300) > 0.4 else "0.9",
                        clip_on=True)
        rows.append("light" if nch == 1 else f"light {ch + 1}")
        y += 1
    temp = getattr(result, "temperature", None)
    if temp is not None and np.asarray(temp).reshape(-1).shape[0] == _rows(result) and \
            _outcomes.search_of(result) == "none":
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
            r.set_gid(gid_prefix + f"temperature-{i}")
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
            r.set_gid(gid_prefix + f"param-window-{k}")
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
            m.set_gid(gid_prefix + f"state-change-{k}")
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


# the space above each panel's data, in points: per run a row holding the
# readout's window bar, with the peak marks (lifted above the trace, run k's
# a little higher than run k - 1's) under the bars
BAR_TOP = 4.0             # the first run's bar below the panel's top edge
BAR_ROW = 7.0             # each further run's bar below that
MARK_LIFT = 5.0           # a peak mark's centre above the trace
MARK_ROW = 6.0            # and for each further run


def _readout_space(runs):
    """Points kept free above the data for the bars and marks of `runs` runs."""
    n = max(1, runs)
    return BAR_TOP + BAR_ROW * (n - 1) + 4.0 + MARK_LIFT + MARK_ROW * (n - 1) + 4.0
READOUT_LINE = 9.5        # points between the lines of the readouts above a panel


def _mark_readout(ax, ro, t, y, panel, k=0, run_name=None, color="k", style="-", unit="",
                  compact=False):
    """Run k's readout in panel `panel`: the peaks of its window as marks
    just above the trace (in the run's colour), its window as a bar in the
    space above the data (one row per run), and its figures above the panel
    (one line per run, in the run's colour)."""
    suffix = f"-{k}" if k else ""
    peaks = ro.get("peaks")
    if peaks is not None and len(peaks) and t.size:
        pk = np.asarray(peaks, dtype=float)
        pk = pk[(pk >= t[0]) & (pk <= t[-1])]
        if pk.size:
            lift = mtransforms.offset_copy(ax.transData, fig=ax.figure, x=0,
                                           y=MARK_LIFT + MARK_ROW * k, units="points")
            m, = ax.plot(pk, np.interp(pk, t, y), "v", color=color, markeredgecolor="k",
                         markeredgewidth=0.5, markersize=5, linestyle="none", zorder=4,
                         transform=lift)
            m.set_gid(f"readout-peaks-p{panel}{suffix}")
    win = ro.get("window")
    w = None
    if win is not None and len(win) == 2 and np.isfinite(_num(win[0])) and np.isfinite(_num(win[1])):
        # at its height once the panel's size is known (time_course)
        trans = mtransforms.blended_transform_factory(ax.transData, ax.transAxes)
        w, = ax.plot([_num(win[0]), _num(win[1])], [0.97, 0.97], transform=trans, color=color,
                     linestyle=style, linewidth=2.0, solid_capstyle="butt", zorder=4)
        w.set_gid(f"readout-window-p{panel}{suffix}")
    text = readout_text(ro, unit, compact)
    if text:
        # above the panel, right: one line per run, the first run lowest
        text = f"{run_name}: {text}" if run_name else text
        # the panel's title is raised above these lines (see time_course), so
        # they are left out of the layout; a line wider than the panel is set smaller
        width = ax.get_position().width * ax.figure.get_figwidth() * 72
        size = 7.5
        while size > 5.5 and len(text) * size * 0.55 > width:
            size -= 0.5
        txt = ax.annotate(text, (1.0, 1.0), xycoords="axes fraction",
                          xytext=(0, 2 + READOUT_LINE * k), textcoords="offset points",
                          ha="right", va="bottom", fontsize=size,
                          color=color if k or run_name else "0.15", annotation_clip=False)
        txt.set_in_layout(False)
        txt.set_gid(f"readout-marks-p{panel}{suffix}")
    return w


PAGE = (8.27, 11.69)       # A4 portrait (in): the default time course fits it
PAGE_COLUMNS = 2
PAGE_ROWS = 7


def _output_title(code):
    o = _outputs.info(code)
    return f"{o.name} \u00b7 code {code}"


def _axis_label(code):
    """'y5 removal (dark-enhanced) [a.u./h] \u00b7 code 24'."""
    o = _outputs.info(code)
    return f"{o.name}" + (f" [{o.unit}]" if o.unit else "") + f" \u00b7 code {code}"


def _output_ylabel(code, width=18):
    """Name (wrapped to lines of `width` characters) and unit of an output."""
    o = _outputs.info(code)
    name = "\n".join(textwrap.wrap(o.name, width, break_on_hyphens=False)[:3])
    return f"{name}\n[{o.unit}]" if o.unit else name


def default_outputs(result, codes=None, ros=None):
    """The outputs a time course draws when none are asked for: (drawn,
    flat, rest). drawn: the rhythmic ones by their readouts (every output
    that is not flat when there are no readouts), at most a page of them;
    flat: (code, value) of the outputs that do not move; rest: the others
    (not rhythmic, or beyond a page), named in the figure. When no output is
    rhythmic, those that are not flat are drawn."""
    codes = [int(c) for c in result.outputs] if codes is None else list(codes)
    if ros is None:
        ros = _readouts(result, codes)
    drawn, flat, rest = [], [], []
    for c in codes:
        y = _column(result, c)
        fin = y[np.isfinite(y)]
        ro = ros.get(c)
        if fin.size == 0 or np.ptp(fin) == 0 or readout_is_flat(ro):
            flat.append((c, float(np.median(fin)) if fin.size else float("nan")))
        elif not ros or readout_is_rhythmic(ro):
            drawn.append(c)
        else:
            rest.append(c)
    if not drawn:  # none rhythmic: the outputs that move, with their verdicts
        drawn, rest = rest, []
    page = PAGE_COLUMNS * PAGE_ROWS
    if len(drawn) > page:
        rest = drawn[page:] + rest
        drawn = drawn[:page]
    return drawn, flat, rest


def _not_drawn_note(flat, rest, ros):
    parts = []
    if flat:
        parts.append("flat, not drawn: " + ", ".join(
            f"{_outputs.info(c).name} (= {v:.4g})" for c, v in flat))
    if rest:
        parts.append("not drawn (not rhythmic or beyond one page; --outputs draws them): " +
                     ", ".join(f"{_outputs.info(c).name}"
                               + (f" ({str(ros[c]['verdict']).replace('_', ' ')})"
                                  if c in ros and ros[c].get("verdict") else "")
                               for c in rest))
    return "\n".join(textwrap.fill(p, 115, break_on_hyphens=False) for p in parts)


def time_course(results, outputs=None, overlay=False, labels=None, t_range=None,
                readouts=True, figsize=None, title=None, inputs=None):
    """Time courses of chosen outputs under the light bar.

    results: one result or a list (wild type and mutant: overlaid in every
    panel, first run solid, then dashed, dotted; each run's readout in its
    own colour). outputs: codes or names; by default the rhythmic outputs of
    the first run (by their readouts) in a grid that fits a page, the flat
    and the other outputs named under it. overlay: all outputs in one panel
    instead of one panel each. t_range: (start, end) in hours; a range that
    holds no recorded row of any run is refused. Dark intervals (from the
    first run's light) are shaded in every panel; parameter windows and
    state changes (of the first run: from `inputs`, the tavix.Inputs of an
    in-process run, or from the folder's .pmpt and .stpt) are drawn under
    the light bar."""
    runs = _as_list(results)
    if not runs:
        raise PlotError("no run to draw")
    for r in runs:
        _check_rows(r)
    first = runs[0]
    names = labels or [_label_of(r, i) for i, r in enumerate(runs)]
    if len(names) != len(runs):
        raise PlotError(f"{len(names)} labels for {len(runs)} runs")
    t_all = np.concatenate([np.asarray(r.time, dtype=float) for r in runs])
    t_min, t_max = float(t_all.min()), float(t_all.max())
    lo, hi = (t_min, t_max) if t_range is None else map(float, t_range)
    if t_range is None and hi == lo:  # a single recorded time: an hour around it
        lo, hi = lo - 0.5, hi + 0.5
    if not hi > lo:
        raise PlotError(f"time range {lo:g} .. {hi:g} h is empty")
    if t_range is not None and not ((t_all >= lo) & (t_all <= hi)).any():
        which = "the run" if len(runs) == 1 else "the runs"
        raise PlotError(f"time range {lo:g} .. {hi:g} h holds no recorded row: {which} "
                        f"recorded {t_min:g} .. {t_max:g} h")
    t_range = (lo, hi)
    ros = [_readouts(r, _codes(first, outputs) if outputs else [int(c) for c in r.outputs])
           if readouts else {} for r in runs]
    flat, rest = [], []
    if outputs is None or len(outputs) == 0:
        all_codes = [int(c) for c in first.outputs]
        if overlay:
            codes = all_codes
        else:
            codes, flat, rest = default_outputs(first, all_codes,
                                                ros[0] if readouts else None)
            if not codes:
                raise PlotError(f"{_label_of(first, 0)}: every recorded output is flat ("
                                + ", ".join(f"{_outputs.info(c).name} = {v:.4g}"
                                            for c, v in flat) + ")")
    else:
        codes = _codes(first, outputs)
    if not codes:
        raise PlotError(f"{_label_of(first, 0)}: the run recorded no outputs")
    for r in runs[1:]:
        for c in codes:
            _column(r, c)  # names an output another run did not record

    pchanges = param_changes(first, inputs)
    schanges = state_changes(first, inputs)
    n_panels = 1 if overlay else len(codes)
    ncols = 1 if n_panels <= 5 else PAGE_COLUMNS
    nrows = math.ceil(n_panels / ncols)
    grid = ncols > 1
    light = recorded_light(first)
    nch = 0 if light is None else (1 if np.asarray(light).ndim == 1 else np.asarray(light).shape[1])
    bar_rows = max(1, nch + len({(pc.get('param'), pc.get('type'), pc.get('size'))
                                  for pc in pchanges}) + (1 if schanges else 0)
                   + (getattr(first, "temperature", None) is not None))
    note = _not_drawn_note(flat, rest, ros[0])
    note_h = 0.18 * (note.count("\n") + 1) if note else 0.0
    text_rows = len(runs) + (1 if grid else 0)   # per panel: title and readout lines
    panel_h = 1.9 if n_panels <= 3 else 1.45
    if figsize is None:
        width = 8.0 if not grid else PAGE[0]
        fixed = 1.1 + 0.28 * bar_rows + note_h
        panel_h = min(panel_h + 0.14 * (text_rows - 1),
                      (PAGE[1] - fixed) / nrows) if grid else panel_h + 0.14 * (text_rows - 1)
        figsize = (width, fixed + panel_h * nrows)
    dark = dark_intervals(first.time, light, t_range)
    dim = dim_intervals(first.time, light, t_range)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        if grid:
            # the key and the list of outputs not drawn go under the grid, in a
            # band of their own
            key_rows = 2 + (1 if dim else 0)
            band = (0.2 * key_rows + note_h + 0.1) / figsize[1]
            fig.get_layout_engine().set(rect=(0, band, 1, 1 - band))
        gs = fig.add_gridspec(nrows + 1, ncols,
                              height_ratios=[0.16 * bar_rows + 0.1] + [1.0] * nrows)
        bars = []
        for c in range(ncols):
            bar = fig.add_subplot(gs[0, c])
            bar.set_gid("light-bar" if c == 0 else f"light-bar-{c}")
            _draw_bar(bar, first, t_range, pchanges, schanges, gid_prefix="" if c == 0 else
                      f"col{c}-")
            if c:
                bar.tick_params(axis="y", labelleft=False)
            _days_axis(bar)
            bars.append(bar)
        axes = [fig.add_subplot(gs[1 + p // ncols, p % ncols], sharex=bars[p % ncols])
                for p in range(n_panels)]
        for p, ax in enumerate(axes):
            _shade_dark(ax, dark, p)
            _shade_dark(ax, dim, p, "dim", DIM_ALPHA)
            _state_change_lines(ax, schanges, t_range)
        handles = []
        marked = set()
        bars = {}
        for j, code in enumerate(codes):
            p = 0 if overlay else j
            ax = axes[p]
            o = _outputs.info(code)
            for k, r in enumerate(runs):
                t = np.asarray(r.time, dtype=float)
                y = _column(r, code)
                keep = (t >= lo) & (t <= hi)
                color = f"C{j % 10}" if overlay else f"C{k % 10}"
                style = RUN_STYLES[k % len(RUN_STYLES)]
                lab = o.name if overlay else names[k]
                if overlay and len(runs) > 1:
                    lab = f"{lab}, {names[k]}"
                line, = ax.plot(t[keep], y[keep], style, color=color, linewidth=1.3, label=lab)
                line.set_gid(f"trace-p{p}-{code}" + (f"-{k}" if k else ""))
                handles.append(line)
                if not overlay and code in ros[k]:
                    bars.setdefault(p, []).append((k, _mark_readout(ax, ros[k][code], t, y, p, k,
                                  names[k] if len(runs) > 1 else None, color=color,
                                  style=style, unit=o.unit, compact=grid)))
                    marked.add(p)
            if not overlay:
                ax.set_ylabel(_output_ylabel(code), fontsize=8.5 if grid else 9)
                lines = sum(1 for k in range(len(runs)) if code in ros[k])
                # above the readout lines of the runs
                ax.set_title(_output_title(code), loc="left", fontsize=9,
                             pad=2 + READOUT_LINE * lines)
        if overlay:
            units = {_outputs.info(c).unit for c in codes}
            axes[0].set_ylabel(f"value [{units.pop()}]" if len(units) == 1 else "value")
        series = []
        for p, ax in enumerate(axes):
            ax.set_xlim(lo, hi)
            series.append([(_column(r, codes[p] if not overlay else c), np.asarray(r.time, float))
                           for r in runs for c in (codes if overlay else [codes[p]])])
            _fit_y(ax, series[p], lo, hi, 0.2 if p in marked else 0.06)
            plain_axis(ax.yaxis)
            if p + ncols < n_panels:
                ax.tick_params(axis="x", labelbottom=False)
            else:
                _time_ticks(ax, lo, hi)
                ax.set_xlabel("time (h)")
        # one legend: the runs (and shading), or the outputs when overlaid
        extra = [Patch(facecolor=DARK_COLOR, alpha=DARK_ALPHA, label="dark")] if dark else []
        if dim:
            extra.append(Patch(facecolor=DARK_COLOR, alpha=DIM_ALPHA, label="dim (light < 1)"))
        if marked:
            if grid:
                extra.append(Patch(facecolor="none", edgecolor="none",
                                   label="above each panel: period \u00b7 peak phase \u00b7 "
                                         "amplitude \u00b7 verdict"))
            extra.append(Line2D([], [], color="0.2", linewidth=2.0, label="window read"))
            extra.append(Line2D([], [], marker="v", color="0.2", linestyle="none",
                                markersize=5, label="peaks read"))
        if overlay:
            axes[0].legend(handles=handles + extra, loc="upper left", bbox_to_anchor=(1.01, 1),
                           frameon=False)
        else:
            run_handles = [Line2D([], [], color=f"C{k % 10}", linestyle=RUN_STYLES[k % 4],
                                  label=names[k]) for k in range(len(runs))]
            if len(runs) == 1:
                run_handles = []
            if grid and (run_handles or extra):
                leg = fig.legend(handles=run_handles + extra, loc="upper left",
                                 bbox_to_anchor=(0.01, band), frameon=False,
                                 ncol=min(3, len(run_handles) + len(extra)), fontsize=8)
                leg.set_in_layout(False)
            elif run_handles or extra:
                # under the time axis: the space above the panels holds their titles
                axes[-1].legend(handles=run_handles + extra, loc="upper center",
                                bbox_to_anchor=(0.5, -0.32 if n_panels > 3 else -0.25),
                                frameon=False, ncol=len(run_handles) + len(extra))
        if note and grid:
            t = fig.text(0.01, 0.1 / figsize[1], note, fontsize=8, color="0.2", ha="left",
                         va="bottom")
            t.set_in_layout(False)
        elif note:
            fig.supxlabel(note, fontsize=8, color="0.2", ha="left", x=0.01)
        if title:
            fig.suptitle(title)
        if marked:
            _place_readout_marks(fig, axes, series, bars, lo, hi, len(runs))
    return fig


def _place_readout_marks(fig, axes, series, bars, lo, hi, nruns):
    """With the panels laid out: the space above each marked panel's data
    (in points, so that the marks never reach the bars whatever the panel's
    height) and its window bars in it."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    FigureCanvasAgg(fig)
    fig.get_layout_engine().execute(fig)
    for p, items in bars.items():
        ax = axes[p]
        h_pt = max(ax.get_position().height * fig.get_figheight() * 72, 1.0)
        _fit_y(ax, series[p], lo, hi, min(0.6, _readout_space(nruns) / h_pt))
        for k, line in items:
            if line is not None:
                yb = 1.0 - (BAR_TOP + BAR_ROW * k) / h_pt
                line.set_ydata([yb, yb])


def _fit_y(ax, series, lo, hi, top):
    """y limits holding the drawn values of every series in [lo, hi] with
    `top` (a fraction of the axes) free above them for the readout marks;
    a flat series is drawn flat around its value."""
    vals = []
    for y, t in series:
        keep = (t >= lo) & (t <= hi) & np.isfinite(y)
        vals.append(y[keep])
    v = np.concatenate(vals) if vals else np.zeros(0)
    if v.size == 0:
        return
    a, b = float(v.min()), float(v.max())
    span = b - a
    if span <= 1e-12 * max(abs(a), abs(b), 1.0):
        span = max(abs(a) * 0.1, 1e-3) if a else 1.0
        a, b = a - span / 2, b + span / 2
        span = b - a
    bottom = a - 0.06 * span
    ax.set_ylim(bottom, b + (b - bottom) * top / (1 - top))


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
    T = float(period) if period else (light_period(t, light) or DAY)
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
        fig.suptitle(title or f"{_output_title(code)}, double-plotted{regime}", fontsize=11)
        axes[0].legend(handles=[Patch(facecolor=DARK_COLOR, alpha=0.45, label="dark")] * bool(dark)
                       + [Patch(facecolor="#08306b",
                                      label=f"{o.name} above its mean, {ymean:.3g} .. {ymax:.3g} "
                                            f"{o.unit}")],
                       loc="lower center", bbox_to_anchor=(0.5, 1.05), ncol=2, frameon=False)
    return fig


def actogram_rows(t0, t1, period):
    """Rows of a double-plotted actogram of [t0, t1]: one per started cycle
    (a sliver below 1e-6 of a cycle past the last whole one adds none)."""
    return max(1, int(math.ceil((t1 - t0) / period - 1e-6)))


# --------------------------------------------------------------------------
# Phase portrait


def _readout_period(result, code):
    """The readout's period of an output, or None where it finds none."""
    period = _num(_readouts(result, [code]).get(code, {}).get("period"))
    return period if math.isfinite(period) and period > 0 else None


def _on_the_cycle(xs, ys, last, tol=0.01):
    """True when every point before the last cycle lies within `tol` (of
    the axes' ranges) of a point of the last cycle."""
    before = ~last
    if not before.any():
        return True
    sx = max(float(np.ptp(xs)), 1e-300)
    sy = max(float(np.ptp(ys)), 1e-300)
    cx, cy = xs[last] / sx, ys[last] / sy
    pts = np.column_stack((xs[before] / sx, ys[before] / sy))
    # the cycle as the drawn line: its segments, at 4000 points evenly along them
    arc = np.concatenate(([0.0], np.cumsum(np.hypot(np.diff(cx), np.diff(cy)))))
    if arc[-1] > 0:
        at = np.linspace(0.0, arc[-1], 4000)
        cx, cy = np.interp(at, arc, cx), np.interp(at, arc, cy)
    cyc = np.column_stack((cx, cy))
    step = max(1, pts.shape[0] // 4000)
    pts = pts[::step]
    for i in range(0, pts.shape[0], 500):
        d = np.min(np.hypot(pts[i:i + 500, None, 0] - cyc[None, :, 0],
                            pts[i:i + 500, None, 1] - cyc[None, :, 1]), axis=1)
        if d.max() > tol:
            return False
    return True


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
    P = cycle or light_period(t, light) or _readout_period(result, cx)
    with matplotlib.rc_context(STYLE):
        fig = Figure(figsize=figsize, layout="constrained")
        ax = fig.add_subplot()
        has_cycle = bool(P and t[-1] - t[0] >= P)
        last = t >= t[-1] - P if has_cycle else np.zeros(t.size, dtype=bool)
        on_cycle = has_cycle and _on_the_cycle(xs, ys, last)
        # a run that starts on its cycle has no trajectory apart from it: the
        # grey line lies under the cycle and is not named in the key
        whole, = ax.plot(xs, ys, color="0.65", linewidth=0.8,
                         label=None if on_cycle else "trajectory")
        whole.set_gid("trace-p0-portrait")
        st, = ax.plot(xs[:1], ys[:1], "o", color="k", markersize=5, zorder=6,
                      label=f"start (t = {t[0]:g} h)" + (", on the cycle" if on_cycle else ""))
        st.set_gid("portrait-start")
        if has_cycle:
            label = (f"the cycle ({P:.2f} h): the whole run lies on it" if on_cycle else
                     f"last cycle ({t[-1] - P:.0f}\u2013{t[-1]:.0f} h, {P:.2f} h)")
            lc, = ax.plot(xs[last], ys[last], color="C3", linewidth=2.0, zorder=3, label=label)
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
        ax.set_xlabel(_axis_label(cx))
        ax.set_ylabel(_axis_label(cy))
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=2, frameon=False)
        ax.set_title(title or f"{oy.name} against {ox.name}")
    return fig
