"""python3 -m tavix report: one self-contained interactive HTML page of a run.

The page holds zoomable time courses (uPlot, inlined from the npm package
`uplot`, so the file needs no network when it is opened) with the dark
intervals shaded and a light chart above them, the readout table, and the
run's settings and outcome. Every recorded row is in the page; beyond
`max_points` points in the visible range a chart draws the minimum and
maximum of each of max_points / 2 buckets (min/max decimation keeps every
peak and trough), and zooming in re-slices the full data, so a zoom to fewer
than max_points rows shows each recorded row.

uPlot is found in $TAVIX_UPLOT_DIR (a folder holding uPlot.iife.min.js and
uPlot.min.css, or the package folder with dist/ inside; when it is set, only
there), else in
node_modules/uplot/dist at the repository root (scripts/npm_deps.sh puts it
there).

    build_report(result, outputs=None, max_points=4000, title=None) -> str
    write_report(result, path, ...) -> path
"""

import datetime
import html
import json
import math
import os
import pathlib
import re
import sys

import numpy as np

from . import _flags
from . import light as _light
from . import outputs as _outputs
from . import run_view as _view
from . import summary as _summary

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_MAX_POINTS = 4000  # points drawn per chart before min/max decimation
# opaque colour of the dark shading (drawn under grid and lines): the page's
# browser test looks for exactly this colour in its screenshot
DARK_RGB = (203, 210, 228)
DIM_RGB = (232, 236, 245)   # dim light (0 < level < the run's brightest)


class ReportError(ValueError):
    """A report that cannot be written; says why."""


def find_uplot():
    """(js_path, css_path) of uPlot's browser build."""
    tried = []
    env = os.environ.get("TAVIX_UPLOT_DIR")
    cands = []
    if env:  # an explicit place is the only place
        cands += [pathlib.Path(env), pathlib.Path(env) / "dist"]
    else:
        # a copy inside the package (the build tree's and an installed one),
        # else node_modules of the checkout the package lives in or under
        here = pathlib.Path(__file__).resolve().parent
        cands.append(here / "_vendor" / "uplot")
        cands += [p / "node_modules" / "uplot" / "dist" for p in here.parents]
    for d in cands:
        js, css = d / "uPlot.iife.min.js", d / "uPlot.min.css"
        tried.append(str(d))
        if js.is_file() and css.is_file():
            return js, css
    raise ReportError("uPlot not found (looked in " + ", ".join(tried) + "): run "
                      "scripts/npm_deps.sh at the repository root, or set TAVIX_UPLOT_DIR to a "
                      "folder holding uPlot.iife.min.js and uPlot.min.css")


def _stamp():
    """The page's time: now, or SOURCE_DATE_EPOCH's (reproducible pages)."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    try:
        when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch \
            else datetime.datetime.now(datetime.timezone.utc)
    except (ValueError, OverflowError, OSError):
        when = datetime.datetime.now(datetime.timezone.utc)
    return when.strftime("%Y-%m-%d %H:%M UTC")


def _floats(a):
    """A list for JSON: finite floats, None for NaN/inf (uPlot draws gaps)."""
    a = np.asarray(a, dtype=float)
    out = a.tolist()
    if not np.isfinite(a).all():
        bad = ~np.isfinite(a)
        for i in np.nonzero(bad)[0]:
            out[int(i)] = None
    return out


# the program's settings keys, and the tavix.Inputs field of each
SETTING_KEYS = (("solver", "solver"), ("relt", "relt"), ("abst", "abst"),
                ("maxStep", "max_step"), ("refine", "refine"), ("NMax", "nmax"),
                ("envFile", "env_file"))


def read_settings_file(path):
    """key=value lines of a settings file, as (key, value) pairs in order."""
    path = pathlib.Path(path)
    try:
        text = path.read_text(errors="replace")
    except OSError as e:
        raise ReportError(f"{path}: cannot read the settings file ({e.strerror or e})") from None
    pairs = []
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            pairs.append((k.strip(), v.strip()))
    if not pairs:
        raise ReportError(f"{path}: no key=value line; a settings file holds lines such as "
                          f"solver=ode45")
    return pairs


def run_settings(result, inputs=None, settings_file=None):
    """What the report can say about the settings of a run: (pairs, note).

    From the named settings file, the run's tavix.Inputs (an in-process
    run), a settings dict the result carries, or a Settings.txt still in the
    folder. A finished program directory no longer holds them (the program
    deletes Settings.txt once the outcome is final): each key is then listed
    as unknown, with the reason, and the solver where the run's message
    names it."""
    if settings_file is not None:
        return read_settings_file(settings_file), f"from {settings_file} (named with --settings)"
    s = getattr(result, "settings", None)
    note = getattr(result, "settings_note", None) or "carried by the result"
    if isinstance(s, dict) and s:
        return sorted((str(k), v) for k, v in s.items()), note
    if isinstance(s, list) and s:
        return list(s), note
    inputs = inputs if inputs is not None else getattr(result, "inputs", None)
    if inputs is not None:
        got = [(key, getattr(inputs, field, None)) for key, field in SETTING_KEYS]
        got = [(k, v) for k, v in got if v is not None]
        tmax = getattr(inputs, "tmax", None)
        if tmax is not None:
            got.append(("tmax", tmax))
        if got:
            return got, "the inputs of the in-process run"
    path = getattr(result, "path", None)
    if path is not None and (pathlib.Path(path) / "Settings.txt").is_file():
        return (read_settings_file(pathlib.Path(path) / "Settings.txt"),
                "Settings.txt is still in the folder: the run has not finished (the program "
                "deletes it once the outcome is final)")
    message = (getattr(result, "message", None) or "")
    from . import SOLVERS
    solver = next((w for w in re.findall(r"[A-Za-z0-9]+", message) if w in SOLVERS), None)
    pairs = [(k, f"{solver} (named in the run's message)" if k == "solver" and solver
              else "unknown") for k, _ in SETTING_KEYS]
    return pairs, ("Unknown: the program deletes Settings.txt once the outcome of a run is "
                   "final, and this folder keeps no copy. Name the file the run was started "
                   "with: tavix report DIR --settings FILE (a sweep's plan keeps every job's "
                   "settings: tavix report PLAN).")


def rounded(v, digits=4):
    """A number as a table shows it: `digits` significant digits, no
    exponent between 1e-4 and 1e6, and 0 for a value below 1e-12 (the
    round-off of a flat output, not a figure)."""
    if v is None or v == "":
        return ""
    if isinstance(v, (bool, np.bool_)):
        return "yes" if v else "no"
    if not isinstance(v, (int, float, np.integer, np.floating)):
        return str(v)
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    f = float(v)
    if not math.isfinite(f):
        return "-" if math.isnan(f) else str(f)
    if abs(f) < 1e-12:
        return "0"
    if 1e-4 <= abs(f) < 1e6:
        decimals = max(0, digits - 1 - int(math.floor(math.log10(abs(f)))))
        return f"{f:.{decimals}f}"
    return f"{f:.{digits - 1}e}"


def _readout_rows(result, codes):
    """Rows of the readout table: (columns, rows of cell texts, note)."""
    from .readouts import readout
    try:
        items = readout(result, outputs=list(codes))
    except Exception as why:  # noqa: BLE001 - the table says why, the page still opens
        note = f"readouts failed: {why}"
    else:
        if items:
            return _readout_table(items)
        note = "readouts gave no rows"
    cols = ["output", "name", "min", "mean", "max", "final"]
    rows = []
    t = np.asarray(result.time, dtype=float)
    for code in codes:
        y = _view._column(result, code)
        fin = y[np.isfinite(y)]
        rows.append([str(code), _outputs.info(code).name] +
                    ([rounded(float(fin.min()), 6), rounded(float(fin.mean()), 6),
                      rounded(float(fin.max()), 6), rounded(float(y[-1]), 6)]
                     if fin.size and t.size else ["", "", "", ""]))
    return cols, rows, note


def _readout_table(items):
    def get(it, k, default=None):
        if isinstance(it, dict):
            return it.get(k, default)
        return getattr(it, k, default)

    units = {get(it, "phase_unit") for it in items} - {None, ""}
    unit = units.pop() if len(units) == 1 else "ZT or CT"
    has_settled = any(get(it, "settled") is not None for it in items)
    cols = ["output", "name", "verdict"] + (["settled"] if has_settled else []) + \
        ["period (h)", f"peak phase (h, {unit})", "amplitude", "mean", "cycles", "window (h)",
         "reason", "note"]
    rows = []
    for it in items:
        code = int(get(it, "output"))
        o = _outputs.info(code)
        win = get(it, "window")
        try:
            window = "" if win is None else \
                f"{rounded(float(win[0]), 5)} .. {rounded(float(win[1]), 5)}" \
                if all(math.isfinite(float(w)) for w in win) else "-"
        except (TypeError, ValueError, IndexError):
            window = "-"
        note = get(it, "note")
        if note is None:
            note = "; ".join(get(it, "notes", []) or [])
        amp = rounded(get(it, "amplitude"))
        row = [str(code), o.name, str(get(it, "verdict") or "").replace("_", " ")]
        if has_settled:
            sv = get(it, "settled")
            row.append("unknown" if sv is None else ("yes" if sv else "no"))
        row += [rounded(get(it, "period"), 6), rounded(get(it, "phase"), 3),
                amp + (f" {o.unit}" if o.unit and amp not in ("", "-") else ""),
                rounded(get(it, "mean")), rounded(get(it, "cycles")), window,
                str(get(it, "reason") or ""), str(note or "")]
        rows.append(row)
    return cols, rows, ("readouts (tavix.readout) over each output's window: period and "
                        "phase in hours, amplitude peak to trough")


def _fmt(v):
    if isinstance(v, (float, np.floating)):
        return rounded(float(v), 6)
    return str(v)


def _table(cols, rows, table_id, wide=("reason", "note", "message"),
           text=("name", "verdict", "variant", "outcome")):
    """A table whose text columns wrap (reason, note and message with room
    to read them) and whose number columns keep to their width; columns
    empty in every row are left out."""
    keep = [i for i, c in enumerate(cols) if any(str(r[i]).strip() for r in rows
                                                 if i < len(r))] if rows else \
        list(range(len(cols)))
    cols = [cols[i] for i in keep]
    rows = [[r[i] if i < len(r) else "" for i in keep] for r in rows]
    cls = ["wide" if str(c).split(" (")[0] in wide else
           "text" if str(c).split(" (")[0] in text else "num" for c in cols]
    # a long column name may break after its dots (out4.amplitude)
    head = "".join(f'<th class="{k}">{html.escape(str(c)).replace(".", ".<wbr>")}</th>'
                   for c, k in zip(cols, cls))
    body = "".join("<tr>" + "".join(f'<td class="{k}">{html.escape(_fmt(v))}</td>'
                                    for v, k in zip(r, cls)) + "</tr>" for r in rows)
    return (f'<div class="tablebox"><table id="{table_id}"><thead><tr>{head}</tr></thead>'
            f'<tbody>{body}</tbody></table></div>')


def _kv(pairs, table_id, plain=False):
    """A table of (key, value) rows; `plain`: values as they are written
    (settings), not rounded."""
    def text(v):
        if plain and isinstance(v, (float, np.floating)):
            return f"{float(v):g}"
        return str(v) if plain else _fmt(v)

    body = "".join(f"<tr><th>{html.escape(str(k))}</th><td>{html.escape(text(v))}</td></tr>"
                   for k, v in pairs)
    return f'<table id="{table_id}" class="kv">{body}</table>'


def build_report(result, outputs=None, max_points=DEFAULT_MAX_POINTS, title=None, inputs=None,
                 settings_file=None, readouts=None, nav=None):
    """The report page of one run, as text. `inputs`: the tavix.Inputs of an
    in-process run, for its settings and parameter and state changes;
    `settings_file`: the settings file the run was started with (a finished
    folder no longer holds its own). Without `outputs` every recorded output
    that moves is charted; the flat ones are named with their value."""

    if int(max_points) < 10:
        raise ReportError(f"max_points = {max_points}: must be a whole number >= 10")
    js_path, css_path = find_uplot()
    t = np.asarray(result.time, dtype=float)
    codes = _view._codes(result, outputs) if len(getattr(result, "outputs", [])) else []
    for c in codes:
        _view._column(result, c)  # fails early, naming an output not recorded
    flat = []
    if not outputs and t.size:
        ros = _view._readouts(result, codes)
        for c in codes:
            y = _view._column(result, c)
            fin = y[np.isfinite(y)]
            if fin.size == 0 or np.ptp(fin) == 0 or _view.readout_is_flat(ros.get(c)):
                flat.append((c, float(np.median(fin)) if fin.size else math.nan))
    charted = [c for c in codes if c not in {f for f, _ in flat}]
    light = _light.recorded_light(result)
    nch = 0
    if light is not None:
        la = np.asarray(light, dtype=float)
        nch = 1 if la.ndim == 1 else la.shape[1]
        la = la.reshape(la.shape[0], -1)
    segs = _light.light_segments(t, light, 0) if nch else []
    if nch:
        light_t, light_v = _light.light_steps(t, la[: t.size])
    # dark: no light on channel 1; dim: below 1, where the model's Dark term
    # (1 - light) is still above 0
    shade = [[lo, hi, 1 if lev <= 0 else 0] for lo, hi, lev in segs if lev < 1]
    n_dark = sum(1 for s in shade if s[2] == 1)

    folder = getattr(result, "path", None)
    title = title or ("tavix run " + pathlib.Path(folder).name if folder else "tavix run")
    outcome = getattr(result, "outcome", "complete")
    message = getattr(result, "message", None)
    payload = {
        "rows": int(t.size),
        "maxPoints": int(max_points),
        "time": _floats(t),
        "series": [{"code": int(c), "name": _outputs.info(c).name,
                    "unit": _outputs.info(c).unit,
                    "values": _floats(_view._column(result, c))} for c in charted],
        "lightTime": _floats(light_t) if nch else [],
        "light": [_floats(light_v[:, ch]) for ch in range(nch)] if nch else [],
        "shade": shade,
        "darkIntervals": n_dark,
        "lightTop": float(np.nanmax(la)) if nch and la.size and np.isfinite(la).any() else 1.0,
        "darkRGB": list(DARK_RGB),
        "dimRGB": list(DIM_RGB),
    }

    settings, settings_note = run_settings(result, inputs, settings_file)
    about = [("folder", str(getattr(result, "path", "") or "") or "(in-process result)"),
             ("outcome", outcome),
             ("message", message.strip() if message else "(none)"),
             ("rows", t.size),
             ("time range (h)", f"{t[0]:g} .. {t[-1]:g}" if t.size else "(no rows)"),
             ("outputs", " ".join(str(c) for c in getattr(result, "outputs", []))),
             ("light channels", nch),
             ("dark intervals", n_dark),
             ("light cycle (h)", f"{_light.light_period(t, light):.4g}"
              if _light.light_period(t, light) else "constant or none")]
    if getattr(result, "truncated", False):
        about.append(("note", "the result files disagree in length; read up to the common rows"))
    if getattr(result, "param_numbers", None):
        about.append(("perturbed parameters", " ".join(f"P{n}" for n in result.param_numbers)))
    stats = getattr(result, "stats", None)
    if isinstance(stats, dict):
        about += [(f"stats: {k}", v) for k, v in stats.items()]
    changes = []
    for pc in _view.param_changes(result, inputs):
        try:
            on, off = float(pc["on"]), float(pc["off"])
            what = _view._change_text(pc.get("type"), _view._num(pc.get("size")))
            changes.append((f"P{int(pc['param'])}", f"{what} from {on:g} h to "
                            + ("the end" if off < on else f"{off:g} h")))
        except (TypeError, ValueError, KeyError):
            continue  # a line the program would not read either
    for sc in _view.state_changes(result, inputs):
        try:
            what = _view._change_text(sc.get("type"), _view._num(sc.get("size")))
            changes.append((f"y{int(sc['state'])}", f"{what} at {float(sc['time']):g} h"))
        except (TypeError, ValueError, KeyError):
            continue

    settings_html = (f'<p class="note" id="settings-note">{html.escape(settings_note)}</p>'
                     + _kv(settings, "settings", plain=True))
    flat_html = ""
    if flat:
        flat_html = ('<p class="note" id="flat">Flat, not charted: ' + ", ".join(
            f"{html.escape(_outputs.info(c).name)} (code {c}) = {html.escape(rounded(v))}"
            for c, v in flat) + ".</p>")
    if readouts is not None:   # a sweep job's record: its readouts over its window
        rcols, rrows, rnote = _readout_table(readouts)
        rnote = "the job's record: " + rnote.split(": ", 1)[-1]
    else:
        rcols, rrows, rnote = (_readout_rows(result, codes) if t.size and codes
                               else (["output"], [], "no rows"))
    css = css_path.read_text()
    js = js_path.read_text()
    data_json = json.dumps(payload, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")
    stamp = _stamp()
    status_class = {"complete": "ok"}.get(outcome, "warn")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>{css}</style>
<style>{PAGE_CSS}</style>
</head><body>
<h1>{html.escape(title)}</h1>{_nav(nav, "run")}
<p class="sub">Made by <code>python3 -m tavix report</code> on {stamp}.
<span class="badge {status_class}" id="outcome">{html.escape(str(outcome))}</span>
<span id="rowcount">{t.size}</span> rows.
Drag across a chart to zoom in time, double-click to zoom out.</p>
<section><h2>Run</h2>{_kv(about, "about")}
{_kv(changes, "changes") if changes else ""}</section>
<section><h2>Settings</h2>{settings_html}</section>
<section><h2>Time courses</h2>
<p class="note"><span class="swatch dark"></span> dark (first light channel 0)
<span class="swatch dim"></span> dim light (between 0 and 1). <span id="shown"></span></p>
{flat_html}<div id="charts"></div></section>
<section><h2>Readouts</h2><p class="note">{html.escape(rnote)}</p>
{_table(rcols, rrows, "readouts")}</section>
<script>{js}</script>
<script id="tavix-data" type="application/json">{data_json}</script>
<script>{PAGE_JS}</script>
</body></html>
"""


PAGE_CSS = """
*, *::before, *::after { box-sizing: border-box; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.2em 2em; color: #222; max-width: 1200px; }
h1 { font-size: 1.4em; margin: 0 0 .2em; overflow-wrap: anywhere; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em; }
.sub, .note { color: #555; font-size: 0.92em; }
.tablebox { max-width: 100%; overflow-x: auto; }
table { border-collapse: collapse; font-size: 0.9em; }
td, th { border: 1px solid #ddd; padding: 2px 8px; text-align: left; vertical-align: top; }
td { overflow-wrap: anywhere; }
th.num, td.num { white-space: nowrap; }
td.num { font-variant-numeric: tabular-nums; }
th.wide, td.wide { min-width: 16em; max-width: 40em; white-space: normal; }
th.text, td.text { min-width: 5em; white-space: normal; }
table.kv th { background: #f4f4f4; font-weight: 600; white-space: nowrap; }
table.kv td { max-width: 60em; }
.badge { padding: 1px 8px; border-radius: 8px; color: white; }
.badge.ok { background: #2a7a2a; } .badge.warn { background: #b34a00; }
.swatch { display: inline-block; width: 14px; height: 10px; border: 1px solid #999; }
.swatch.dark { background: rgb(203,210,228); } .swatch.dim { background: rgb(232,236,245); }
.chart { margin-bottom: 6px; width: 100%; }
.figure svg { width: 100%; max-width: 900px; height: auto; }
#summary { font-size: 0.82em; } #summary td, #summary th { padding: 2px 5px; }
#summary th { white-space: normal; }
nav#pages { margin: .2em 0 .6em; }
nav#pages a, nav#pages span { margin-right: 1.2em; }
nav#pages span { font-weight: 600; }
.figure img { max-width: 100%; height: auto; }
"""

PAGE_JS = r"""
(function () {
  "use strict";
  const D = JSON.parse(document.getElementById("tavix-data").textContent);
  const T = D.time, N = T.length, MAXP = D.maxPoints;
  const charts = [];
  const shown = {};

  function lowerBound(X, x) {         // first index with X[i] >= x
    let lo = 0, hi = X.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (X[m] < x) lo = m + 1; else hi = m; }
    return lo;
  }
  // rows of [i0, i1) to draw: all of them, or per bucket the minimum and the
  // maximum of `ref` in time order (peaks and troughs kept)
  function pick(ref, i0, i1) {
    const n = i1 - i0;
    if (n <= MAXP) { const a = new Array(n); for (let k = 0; k < n; k++) a[k] = i0 + k; return a; }
    const buckets = Math.max(1, Math.floor(MAXP / 2));
    const out = [];
    for (let b = 0; b < buckets; b++) {
      const s = i0 + Math.floor(b * n / buckets), e = i0 + Math.floor((b + 1) * n / buckets);
      if (e <= s) continue;
      let mn = s, mx = s;
      for (let i = s + 1; i < e; i++) {
        const v = ref[i];
        if (v === null) continue;
        if (ref[mn] === null || v < ref[mn]) mn = i;
        if (ref[mx] === null || v > ref[mx]) mx = i;
      }
      const a = Math.min(mn, mx), c = Math.max(mn, mx);
      out.push(a); if (c !== a) out.push(c);
    }
    if (out[out.length - 1] !== i1 - 1) out.push(i1 - 1);
    return out;
  }
  // what a chart draws of x in [lo, hi]: its rows there and one on each side
  function slice(X, cols, lo, hi) {
    const n = X.length;
    let i0 = Math.max(0, lowerBound(X, lo) - 1), i1 = Math.min(n, lowerBound(X, hi) + 1);
    if (i1 <= i0) { i0 = 0; i1 = n; }
    const idx = pick(cols[0], i0, i1);
    const out = [idx.map(i => X[i])];
    for (const c of cols) out.push(idx.map(i => c[i]));
    return out;
  }

  function shadePlugin() {
    const dark = "rgb(" + D.darkRGB.join(",") + ")", dim = "rgb(" + D.dimRGB.join(",") + ")";
    return { hooks: { drawClear: [u => {
      const ctx = u.ctx, top = u.bbox.top, h = u.bbox.height;
      ctx.save();
      for (const [lo, hi, isDark] of D.shade) {
        const x0 = Math.max(u.bbox.left, u.valToPos(lo, "x", true));
        const x1 = Math.min(u.bbox.left + u.bbox.width, u.valToPos(hi, "x", true));
        if (x1 <= x0) continue;
        ctx.fillStyle = isDark ? dark : dim;
        ctx.fillRect(x0, top, x1 - x0, h);
      }
      ctx.restore();
    }]}};
  }

  const sync = uPlot.sync("tavix");
  let syncing = false;
  function rescale(src) {
    if (syncing) return;
    syncing = true;
    const { min, max } = src.scales.x;
    for (const c of charts) {
      c.u.setData(slice(c.xs, c.cols, min, max), false);
      if (c.u !== src) c.u.setScale("x", { min, max });
      shown[c.key] = c.u.data[0].length;
    }
    syncing = false;
    document.getElementById("shown").textContent =
      "Points drawn per chart: " + Math.max(...Object.values(shown)) + " of " + N + " rows.";
  }

  // hours on the axis, whole days under the multiples of 24
  const INCRS = [1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 3, 6,
                 12, 24, 48, 72, 96, 120, 168, 240, 480, 720, 1440, 2880, 7200];
  function hourTicks(u, vals) {
    return vals.map(v => {
      const h = +v.toFixed(6);
      return (Math.abs(h % 24) < 1e-9 && h !== 0) ? h + "\n" + (h / 24) + " d" : String(h);
    });
  }

  // the y range: the values with 5% to spare on each side; a flat series
  // around its value
  function yRange(u, min, max) {
    if (min == null || max == null) return [0, 1];
    let span = max - min;
    if (!(span > 1e-12 * Math.max(Math.abs(min), Math.abs(max), 1))) {
      const d = Math.max(Math.abs(min) * 0.05, 1e-3);
      return [min - d, max + d];
    }
    return [min - 0.05 * span, max + 0.05 * span];
  }
  // at least three ticks at round values on every y axis
  function niceStep(span, n) {
    const raw = span / n, mag = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * mag >= raw) return m * mag;
    return 10 * mag;
  }
  function ySplits(u, axisIdx, min, max) {
    const span = max - min;
    let step = niceStep(span, 4);
    const out = [];
    for (let v = Math.ceil(min / step) * step; v <= max + step * 1e-9; v += step)
      out.push(+v.toPrecision(12));
    if (out.length < 3) {
      step = niceStep(span, 6); out.length = 0;
      for (let v = Math.ceil(min / step) * step; v <= max + step * 1e-9; v += step)
        out.push(+v.toPrecision(12));
    }
    return out;
  }
  function yValues(u, splits) {
    if (splits.length < 2) return splits.map(String);
    const step = Math.abs(splits[1] - splits[0]);
    const dec = Math.max(0, Math.min(12, -Math.floor(Math.log10(step) + 1e-9)));
    return splits.map(v => v.toFixed(dec));
  }
  const Y_AXIS_SIZE = 70;

  function chart(key, label, xs, cols, seriesOpts, height, yLabel, fixedRange) {
    const el = document.createElement("div");
    el.className = "chart"; el.id = "chart-" + key;
    document.getElementById("charts").appendChild(el);
    const width = Math.max(320, el.clientWidth);
    const opts = {
      title: label, width: width, height: height,
      scales: { x: { time: false }, y: { range: fixedRange || yRange } },
      axes: [{ label: "time (h)", incrs: INCRS, values: hourTicks, size: 50 },
             { label: yLabel, size: Y_AXIS_SIZE, splits: ySplits, values: yValues }],
      series: [{ label: "t (h)", value: (u, v) => v == null ? "-" : v.toFixed(4) }].concat(seriesOpts),
      cursor: { sync: { key: sync.key }, drag: { x: true, y: false } },
      plugins: [shadePlugin()],
      hooks: { setScale: [(u, k) => { if (k === "x") rescale(u); }] },
    };
    const u = new uPlot(opts, slice(xs, cols, -Infinity, Infinity), el);
    const c = { key, u, xs, cols };
    charts.push(c);
    shown[key] = u.data[0].length;
    return c;
  }

  const palette = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
                   "#7f7f7f", "#bcbd22", "#17becf"];
  if (D.light.length) {   // the light's steps: exact at every zoom, never decimated
    chart("light", "light", D.lightTime, D.light,
          D.light.map((c, i) => ({ label: "light " + (i + 1), stroke: i ? "#b58900" : "#444",
                                   width: 1.5, paths: uPlot.paths.stepped({ align: 1 }) })),
          130, "light", [0, Math.max(1, D.lightTop) * 1.08]);
  }
  D.series.forEach((s, i) => {
    chart("out" + s.code, s.name + " \u00b7 code " + s.code, T, [s.values],
          [{ label: s.name, stroke: palette[i % palette.length], width: 1.5,
             value: (u, v) => v == null ? "-" : v.toPrecision(6) }],
          200, s.unit || "value");
  });
  if (charts.length) rescale(charts[0].u);

  // what a reader sees of each chart's labels: every one inside its chart
  function labelProblems() {
    const out = [];
    const ctx = document.createElement("canvas").getContext("2d");
    const px = window.devicePixelRatio || 1;
    for (const c of charts) {
      const u = c.u, plotH = u.bbox.height / px, plotW = u.bbox.width / px;
      u.axes.forEach((a, i) => {
        if (!a.show) return;
        const along = i === 0 ? plotW : plotH;      // the y label is turned along the plot
        if (a.label) {
          ctx.font = a.labelFont[0];
          const w = ctx.measureText(a.label).width;
          if (w > along) out.push(c.key + ": axis label '" + a.label + "' (" + w.toFixed(0)
                                  + " px) longer than its chart (" + along.toFixed(0) + " px)");
        }
        ctx.font = a.font[0];
        const vals = (a._values || []).filter(v => v != null);
        if (i > 0) {
          if ((a._splits || []).length < 3)
            out.push(c.key + ": " + (a._splits || []).length + " y ticks");
          const room = a._size - (a.ticks && a.ticks.show ? a.ticks.size : 0) - a.gap;
          for (const v of vals) {
            const w = ctx.measureText(String(v)).width;
            if (w > room) out.push(c.key + ": tick label '" + v + "' (" + w.toFixed(0)
                                   + " px) wider than its axis (" + room.toFixed(0) + " px)");
          }
        }
      });
      const t = u.root.querySelector(".u-title");
      if (t && t.scrollWidth > t.clientWidth + 1) out.push(c.key + ": title cut");
      const r = u.root.getBoundingClientRect();
      if (r.right > document.documentElement.clientWidth + 0.5)
        out.push(c.key + ": chart reaches past the page (" + r.right.toFixed(0) + " px)");
    }
    return out;
  }

  window.tavixReport = {
    labelProblems: labelProblems,
    rows: N,
    outputs: D.series.map(s => s.code),
    darkIntervals: D.darkIntervals,
    maxPoints: MAXP,
    charts: charts.map(c => c.u),
    shownPoints: () => Object.assign({}, shown),
    zoom: (lo, hi) => { if (charts.length) charts[0].u.setScale("x", { min: lo, max: hi }); },
    range: N ? [T[0], T[N - 1]] : [0, 0],
    readyMs: performance.now(),   // ms from navigation start to the charts drawn
    ready: true,
  };
  document.documentElement.dataset.rows = String(N);
})();
"""


def _nav(nav, current):
    """The links between the pages of one report: [(key, label, file name)];
    the page's own entry is shown, not linked."""
    if not nav or len(nav) < 2:
        return ""
    items = [f'<span aria-current="page">{html.escape(label)}</span>' if key == current else
             f'<a href="{html.escape(href, quote=True)}">{html.escape(label)}</a>'
             for key, label, href in nav]
    return '<nav id="pages">' + "".join(items) + "</nav>"


def write_report(result, path, **kw):
    path = pathlib.Path(path)
    text = build_report(result, **kw)
    path.write_text(text, encoding="utf-8")
    return path


# --------------------------------------------------------------------------
# The report of a sweep plan


def is_plan(folder):
    """True for a sweep plan folder (plan.json, summary.tsv or manifest.json)."""
    folder = pathlib.Path(folder)
    return any((folder / n).is_file() for n in ("plan.json", "summary.tsv", "manifest.json"))


def _plan_settings(folder):
    """(pairs, note): the settings every job of a plan starts from (the
    base's Settings.txt with the plan's [set] over it), and the settings its
    jobs vary."""
    folder = pathlib.Path(folder)
    pairs = []
    base = folder / "base" / "Settings.txt"
    if base.is_file():
        pairs = read_settings_file(base)
    try:
        d = json.loads((folder / "plan.json").read_text())
    except (OSError, ValueError):
        d = {}
    fixed = d.get("set") or {}
    keys = {k for k, _ in pairs}
    pairs = [(k, fixed.get(k, v)) for k, v in pairs] + [(k, v) for k, v in fixed.items()
                                                        if k not in keys]
    varied = [k for k in d.get("keys", []) if k in {key for key, _ in SETTING_KEYS}]
    note = ("Every job's settings: the plan's base Settings.txt"
            + (" with the sweep file's [set] over it" if fixed else "") + ".")
    if varied:
        note += " Varied per job (a column of the table): " + ", ".join(varied) + "."
    if not pairs:
        note = "The plan holds no base Settings.txt."
    return pairs, note


def _figure_svg(summary):
    """(inline SVG of the plan's figure or "", note or "", drawn)."""
    import io
    from . import plot as _plot
    try:
        fig = _plot.sweep_figure(summary)
    except _plot.PlotError as why:
        return "", f"No figure: {why}", False
    buf = io.StringIO()
    _plot.save_to(fig, buf, "svg")
    svg = buf.getvalue()
    svg = svg[svg.index("<svg"):]
    empty = _plot.nothing_drawn(fig)
    return svg, (f"Nothing drawn: {empty}" if empty else ""), not empty


def build_plan_report(folder, title=None, max_rows=2000, nav=None):
    """The report page of a collected sweep plan, as text: what was swept,
    the jobs' outcomes, their settings, the protocol's figure and the
    summary table. Returns (text, drawn): drawn is False when the page has
    no figure with data (the command then exits non-zero)."""

    folder = pathlib.Path(folder)
    summary = _summary.read_summary(folder)
    m = summary.manifest
    counts = {}
    for v in summary.text("outcome") if summary.has("outcome") else []:
        v = v.strip() or "not run"
        counts[v] = counts.get(v, 0) + 1
    prog = m.get("program") or {}
    sweep_file = (m.get("sweep_file") or {}).get("path")
    about = [("plan folder", str(folder)), ("protocol", m.get("protocol") or "(none)"),
             ("marker output", m.get("marker_output", "")),
             ("main variation", m.get("x") or ""),
             ("variations", ", ".join(summary.variations())),
             ("jobs", len(summary.rows)),
             ("outcomes", ", ".join(f"{n} {k.replace('_', ' ')}" for k, n in counts.items())),
             ("sweep file", sweep_file or "(not recorded)"),
             ("program", prog.get("version") or "(not recorded)"),
             ("collected", " .. ".join(str(x) for x in (m.get("start"), m.get("end")) if x)
              or "(not recorded)")]
    settings, note = _plan_settings(folder)
    svg, fig_note, drawn = _figure_svg(summary)
    cols = summary.columns
    varied = set(summary.variations())
    rows = []
    for r in summary.rows[:max_rows]:
        cells = []
        for c, v in zip(cols, list(r) + [""] * (len(cols) - len(r))):
            try:
                f = float(v)
            except ValueError:
                cells.append(v)
                continue
            # a variation as it was asked for, a figure to 4 digits
            whole = v.strip().lstrip("-").isdigit()   # a count or a flag (locked) as written
            cells.append(v if c == "job" or whole else f"{f:.6g}" if c in varied
                         else rounded(f, 4))
        rows.append(cells)
    more = (f'<p class="note">The first {max_rows} of {len(summary.rows)} jobs; '
            f'summary.tsv holds them all.</p>' if len(summary.rows) > max_rows else "")
    title = title or f"tavix sweep {folder.resolve().name}"
    stamp = _stamp()
    note_html = f'<p class="note" id="figure-note">{html.escape(fig_note)}</p>' if fig_note \
        else ""
    text = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>{PAGE_CSS}</style>
</head><body>
<h1>{html.escape(title)}</h1>{_nav(nav, "run")}
<p class="sub">Made by <code>python3 -m tavix report</code> on {stamp} from the plan's
summary.tsv and manifest.json.</p>
<section><h2>Sweep</h2>{_kv(about, "about")}</section>
<section><h2>Settings</h2><p class="note" id="settings-note">{html.escape(note)}</p>
{_kv(settings, "settings", plain=True)}</section>
<section><h2>Figure</h2>{note_html}<div class="figure" id="figure">{svg}</div></section>
<section><h2>Jobs</h2>{more}{_table(cols, rows, "summary")}</section>
<script>window.tavixReport = {{ ready: true, jobs: {len(summary.rows)} }};</script>
</body></html>
"""
    return text, drawn


def _job_result(folder, job):
    """A sweep job as a result the run page draws, from the plan: its input
    files as the job ran (the base's with the job's changes), its record
    (outcome, message, readouts) and, when the plan kept them, its time
    course (raw/job-NNNNNN.npz or the chunk's HDF5 file). Returns (result,
    inputs-like changes, record readouts or None)."""
    import types
    from .sweep import plan as _plan
    from .sweep import records as _records

    p = _plan.Plan(folder)
    if not 0 <= job < len(p.jobs):
        raise ReportError(f"{folder}: no job {job} (the plan has jobs 0 .. {len(p.jobs) - 1})")
    files, tmax = p.job_files(job)
    model = p.model
    rec = _records.read_all(p.dir, p.n_chunks).get(job)
    res = types.SimpleNamespace(time=np.zeros(0), data=np.zeros((0, 0)), outputs=[],
                                light=None, temperature=None, parameters=None,
                                param_numbers=[], path=None, modelname=model,
                                outcome=rec["outcome"] if rec else "not run",
                                message=(rec.get("message") or None) if rec else
                                "the job has not run yet (tavix sweep run PLAN runs it)")
    settings = read_settings_text(files.get("Settings.txt", b"").decode("utf-8", "replace"))
    settings.append(("tmax", tmax))
    res.settings = settings
    changed = [k for k in p.definition.get("keys", []) if p.jobs[job].get(k) is not None]
    res.settings_note = (f"Job {job} of the plan {folder}: the base's Settings.txt with the "
                         f"sweep file's [set] and the job's own values"
                         + (f" ({', '.join(f'{k} = {p.jobs[job][k]}' for k in changed)})"
                            if changed else "") + ".")
    raw = _job_raw(p, job)
    if raw is not None:
        res.time, res.data, res.outputs = raw
        ld = files.get("LD.txt")
        if ld:
            sched = np.loadtxt(ld.decode("utf-8", "replace").splitlines(), ndmin=2)
            if sched.size:
                # the light in force at each row: the last schedule row at or before it
                k = np.searchsorted(sched[:, 0], res.time, side="right") - 1
                res.light = sched[np.clip(k, 0, None), 1:]
                res.light[k < 0] = 0.0
    pcs, scs = _view.read_changes(files, model)
    changes = types.SimpleNamespace(param_changes=pcs, state_changes=scs)
    readouts = None
    if rec and rec.get("readouts"):
        readouts = [dict(r, output=int(c)) for c, r in rec["readouts"].items()]
    return res, changes, readouts


def _job_raw(p, job):
    """(time, data, outputs) of a job's kept time course, or None."""
    d = p.dir / "raw"
    f = d / f"job-{job:06d}.npz"
    if f.is_file():
        with np.load(f) as z:
            return z["time"], z["data"], [int(c) for c in z["outputs"]]
    for h in sorted(d.glob("chunk-*.h5")):
        try:
            import h5py
        except ImportError:
            return None
        with h5py.File(h, "r") as hf:
            g = hf.get(f"job-{job:06d}")
            if g is not None:
                return g["time"][()], g["data"][()], [int(c) for c in g["outputs"][()]]
    return None


def read_settings_text(text):
    return [(k.strip(), v.strip()) for k, v in (line.split("=", 1) for line in
                                                text.splitlines() if "=" in line)]


def build_job_report(folder, job, max_points=DEFAULT_MAX_POINTS, title=None, outputs=None,
                     nav=None):
    """The run page of one job of a sweep plan: (text, drawn)."""
    res, changes, readouts = _job_result(folder, job)
    title = title or f"tavix sweep {pathlib.Path(folder).resolve().name}, job {job}"
    text = build_report(res, outputs=outputs, max_points=max_points, title=title,
                        inputs=changes, readouts=readouts, nav=nav)
    return text, res.time.size > 0


# --------------------------------------------------------------------------
# The fit page of a fit folder (tavix fit -o FITDIR)


def is_fit(folder):
    """True for a fit folder (FITDIR/fit.json)."""
    return (pathlib.Path(folder) / "fit.json").is_file()


def build_fit_report(fitdir, problem=None, title=None, nav=None):
    """The fit page of a fit folder, as text: what was fitted and how well,
    the parameter table with the profile intervals, fitted against measured,
    the profiles, the correlation matrix, the posterior's corner plot, the
    starts. The figures and tables are tavix.fit.report's (matplotlib,
    inlined as PNG). `problem`: its PROBLEM.toml when the folder's stamp no
    longer finds it."""
    import base64
    from .fit import records as _fit_records
    from .fit import report as _fit_report
    from .fit import tables as _fit_tables

    fitdir = pathlib.Path(fitdir)
    try:
        fit = _fit_records.read_json(fitdir / "fit.json")
        prob = _fit_report.load_problem(fitdir, problem)
    except (OSError, ValueError, _fit_tables.ProblemError) as why:
        raise ReportError(str(why)) from None
    figs = _fit_report.figures(prob, fitdir)
    pcols, prows = _fit_report.parameter_rows(fitdir)
    scols, srows = _fit_report.start_rows(fit)
    glob = fit.get("global")
    post = fitdir / "posterior.npz"
    if post.is_file():
        with np.load(post) as z:
            steps, walkers = z["chain"].shape[:2]
        sample = f"{steps} steps of {walkers} walkers (posterior.npz)"
    else:
        sample = "none (tavix fit --posterior STEPS)"
    about = [("fit folder", str(fitdir)), ("problem", str(prob.path)),
             ("measurements", len(prob.measurements)),
             ("estimated parameters", ", ".join(fit["estimated"])),
             ("cost", f"{fit['cost']:.6g} (half the sum of squared weighted residuals)"),
             ("best", f"start {fit['best_start']}" if fit["best_start"] != "global"
              else "the global search"),
             ("starts", len(fit["starts"])),
             ("global search", f"{glob['searches'] if 'searches' in glob else 1} x "
              f"{glob['algorithm']} of {glob['max_evals']} evaluations, best polished cost "
              f"{glob['cost']:.6g}" if glob else "none (tavix fit --global crs2)"),
             ("profiles", "profiles.json" if (fitdir / "profiles.json").is_file()
              else "none (tavix fit --profiles)"),
             ("posterior", sample)]
    title = title or f"tavix fit {prob.path.name}"
    sections = "".join(
        f'<section id="figure-{key}"><h2>{html.escape(t)}</h2><div class="figure">'
        f'<img alt="{html.escape(t, quote=True)}" '
        f'src="data:image/png;base64,{base64.b64encode(b).decode()}"></div></section>'
        for key, t, b in figs)
    info = json.dumps({"ready": True, "page": "fit", "figures": [k for k, _, _ in figs],
                       "parameters": fit["parameters"], "cost": fit["cost"]},
                      allow_nan=False).replace("</", "<\\/")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>{PAGE_CSS}</style>
</head><body>
<h1>{html.escape(title)}</h1>{_nav(nav, "fit")}
<p class="sub">Made by <code>python3 -m tavix report</code> on {_stamp()} from the fit folder's
fit.json, profiles.json and posterior.npz.</p>
<section><h2>Fit</h2>{_kv(about, "about")}</section>
<section><h2>Parameters</h2>{_table(pcols, prows, "parameters", text=("parameter", "scale"))}
</section>
{sections}
<section><h2>Starts</h2>{_table(scols, srows, "starts")}</section>
<script>window.tavixReport = {info};</script>
</body></html>
"""


def fit_page_name(page):
    """Where the fit page goes beside a run's or a plan's page: NAME_fit.html."""
    page = pathlib.Path(page)
    return page.with_name(page.stem + "_fit" + (page.suffix or ".html"))


EXAMPLES = """\
examples:
  python3 -m tavix report run/example -o report.html
  python3 -m tavix report run/example --outputs y1 y4 13 --max-points 2000 -o report.html
  python3 -m tavix report run/example --settings run/Settings.used.txt -o report.html
  python3 -m tavix report PLAN -o sweep.html        (a collected sweep plan)
  python3 -m tavix report PLAN --job 7 -o job7.html  (one job of it)
  python3 -m tavix report FITDIR -o fit.html         (a fit folder: its fit page)
  python3 -m tavix report run/example --fit FITDIR -o report.html
                    (the run's page and report_fit.html beside it, linked both ways)

The page needs no network: uPlot is inlined. Nothing is written into the run's
folder unless -o names a file there. A finished folder no longer holds the
settings of its run (the program deletes Settings.txt): --settings names the
file it was started with. Exit status 0; 1 when the page could show no data
(a failed run, a sweep figure with nothing to draw: the page says why); 2
when no page was written.
"""


def add_arguments(p):
    p.epilog = EXAMPLES
    p.add_argument("path", metavar="DIR", help="finished working directory, a collected "
                                               "sweep plan folder, or a fit folder (fit.json)")
    _flags.add_out(p, metavar="FILE.html", help="the page to write (default "
                                               "./<folder>_report.html)")
    _flags.add_outputs(p, "outputs to chart, codes or names (default: all recorded that move)")
    p.add_argument("--max-points", type=int, default=DEFAULT_MAX_POINTS, metavar="N",
                   help=f"points drawn per chart before min/max decimation "
                        f"(default {DEFAULT_MAX_POINTS}); zooming in shows every row")
    p.add_argument("--job", type=int, metavar="N",
                   help="sweep plan: the run page of job N (its settings, record and, when the "
                        "plan keeps time courses, its charts)")
    p.add_argument("--settings", metavar="FILE",
                   help="the settings file the run was started with (key=value lines)")
    p.add_argument("--model", metavar="NAME", help="model name, when the folder holds several .ops")
    p.add_argument("--title", help="page title")
    p.add_argument("--fit", metavar="FITDIR",
                   help="a fit folder (tavix fit -o FITDIR): its fit page beside the page "
                        "(NAME_fit.html), the two linked")
    p.add_argument("--problem", metavar="PROBLEM.toml",
                   help="the fit's problem, when FITDIR/problem.json no longer finds it")


def _holds_a_run(folder):
    return any((folder / n).exists() for n in ("Time.txt", "Data.txt", "ReturnMsg.txt",
                                                "Settings.txt"))


def run(args):
    from .results import read_results

    fit_page = None
    try:
        folder = pathlib.Path(args.path)
        if not folder.is_dir():
            raise ReportError(f"{folder}: no such directory")
        if args.out:
            out = pathlib.Path(args.out)
        else:
            out = pathlib.Path.cwd() / f"{folder.resolve().name}_report.html"
            if _flags.inside(out, folder):
                raise ReportError(f"the default page {out} would go into the "
                                  f"{'plan' if is_plan(folder) else 'run'}'s folder "
                                  f"{folder}: name the file with -o")
        fitdir = pathlib.Path(args.fit) if getattr(args, "fit", None) else None
        if fitdir is not None and not is_fit(fitdir):
            raise ReportError(f"{fitdir}: no fit.json (a fit folder is what tavix fit -o "
                              f"FITDIR writes)")
        if is_fit(folder) and not _holds_a_run(folder) and not is_plan(folder):
            if fitdir is not None or args.job is not None or args.outputs or args.settings:
                raise ReportError(f"{folder} is a fit folder: --fit, --job, --outputs and "
                                  f"--settings are for a run's folder or a plan")
            out.write_text(build_fit_report(folder, problem=args.problem, title=args.title),
                           encoding="utf-8")
            print(out)
            return 0
        nav = None
        if fitdir is not None:
            nav = [("run", "Job" if args.job is not None else
                    "Sweep" if is_plan(folder) else "Run", out.name),
                   ("fit", "Fit", fit_page_name(out).name)]
            fit_page = fit_page_name(out)
            fit_page.write_text(build_fit_report(fitdir, problem=args.problem, nav=nav),
                                encoding="utf-8")
            print(fit_page)
        if is_plan(folder) and args.job is not None:
            if args.settings:
                raise ReportError("--settings is for a run's folder: a job's settings are in "
                                  "its plan")
            text, drawn = build_job_report(folder, args.job, max_points=args.max_points,
                                           title=args.title,
                                           outputs=_flags.output_codes(args.outputs), nav=nav)
            out.write_text(text, encoding="utf-8")
            print(out)
            if not drawn:
                print(f"tavix report: job {args.job} has no time course to chart (the plan "
                      f"keeps them with raw = \"npz\" or \"hdf5\"); {out} shows its settings "
                      f"and record", file=sys.stderr)
                return 1
            return 0
        if args.job is not None:
            raise ReportError(f"{folder} is no sweep plan: --job N picks a job of a plan")
        if is_plan(folder):
            if args.outputs or args.settings:
                raise ReportError(f"{folder} is a sweep plan: --outputs and --settings are for "
                                  f"a run's folder")
            text, drawn = build_plan_report(folder, title=args.title, nav=nav)
            out.write_text(text, encoding="utf-8")
            print(out)
            if not drawn:
                print(f"tavix report: the sweep's figure shows no data ({out} says why)",
                      file=sys.stderr)
                return 1
            return 0
        if not _holds_a_run(folder):
            raise ReportError(f"{folder}: holds no run (no Time.txt, Data.txt or ReturnMsg.txt), "
                              f"no sweep plan (no plan.json or summary.tsv) and no fit "
                              f"(no fit.json)")
        res = read_results(folder, args.model)
        write_report(res, out, outputs=_flags.output_codes(args.outputs), max_points=args.max_points,
                     title=args.title, settings_file=args.settings, nav=nav)
    except (ReportError, _view.PlotError, KeyError, FileNotFoundError, OSError) as why:
        text = why.args[0] if isinstance(why, KeyError) and why.args else str(why)
        print(f"tavix report: {text}", file=sys.stderr)
        if fit_page is not None:   # no page of the pair without the other
            fit_page.unlink(missing_ok=True)
        return 2
    print(out)
    if res.rows == 0:
        msg = (res.message or "").strip()
        print(f"tavix report: the run recorded no rows ({res.outcome}"
              + (f": {msg}" if msg else "") + f"); {out} says so", file=sys.stderr)
        return 1
    return 0
