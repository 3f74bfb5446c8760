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
import sys

import numpy as np

from . import outputs as _outputs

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


def _floats(a):
    """A list for JSON: finite floats, None for NaN/inf (uPlot draws gaps)."""
    a = np.asarray(a, dtype=float)
    out = a.tolist()
    if not np.isfinite(a).all():
        bad = ~np.isfinite(a)
        for i in np.nonzero(bad)[0]:
            out[int(i)] = None
    return out


def _settings(result, inputs=None):
    """Settings of the run, where they can still be known: a dict or None."""
    s = getattr(result, "settings", None)
    if isinstance(s, dict):
        return dict(s)
    inputs = inputs if inputs is not None else getattr(result, "inputs", None)
    if inputs is not None:
        got = {}
        for k in ("solver", "relt", "abst", "max_step", "refine", "nmax", "env_file", "tmax"):
            v = getattr(inputs, k, None)
            if v is not None:
                got[k] = v
        inner = getattr(inputs, "settings", None)
        if isinstance(inner, dict):
            got.update(inner)
        if got:
            return got
    path = getattr(result, "path", None)
    if path is not None and (pathlib.Path(path) / "Settings.txt").is_file():
        got = {}
        for line in (pathlib.Path(path) / "Settings.txt").read_text(errors="replace").splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                got[k] = v
        return got
    return None


def _readout_rows(result, codes):
    """Rows of the readout table: (columns, rows, note)."""
    from . import plot as _plot
    try:
        from .readouts import readout as fn
    except ImportError:
        fn = None
    if fn is not None:
        try:
            try:
                got = fn(result, outputs=list(codes))
            except TypeError:
                got = fn(result)
            items = got if isinstance(got, (list, tuple)) else [got]
            rows = []
            cols = []
            for it in items:
                d = it if isinstance(it, dict) else (it.as_dict() if hasattr(it, "as_dict")
                                                      else dict(vars(it)))
                for k, v in d.items():
                    if k not in cols and not isinstance(v, (list, tuple, dict, np.ndarray)):
                        cols.append(k)
                rows.append(d)
            if rows:
                return cols, [[r.get(c, "") for c in cols] for r in rows], \
                    "readouts (tavix.readout): phases in hours, ZT after lights-on or CT"
        except Exception as why:  # the table says why, the page still opens
            note = f"readouts failed: {why}"
        else:
            note = "readouts gave no rows"
    else:
        note = "tavix.readouts is not installed here: plain summary of each output"
    cols = ["output", "name", "min", "mean", "max", "final"]
    rows = []
    t = np.asarray(result.time, dtype=float)
    for code in codes:
        y = _plot._column(result, code)
        fin = y[np.isfinite(y)]
        rows.append([code, _outputs.info(code).name] +
                    ([float(fin.min()), float(fin.mean()), float(fin.max()), float(y[-1])]
                     if fin.size and t.size else ["", "", "", ""]))
    return cols, rows, note


def _fmt(v):
    if isinstance(v, float):
        if not math.isfinite(v):
            return str(v)
        return f"{v:.6g}"
    return str(v)


def _table(cols, rows, table_id):
    head = "".join(f"<th>{html.escape(str(c))}</th>" for c in cols)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(_fmt(v))}</td>" for v in r) + "</tr>"
                   for r in rows)
    return f'<table id="{table_id}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def _kv(pairs, table_id):
    body = "".join(f"<tr><th>{html.escape(str(k))}</th><td>{html.escape(_fmt(v))}</td></tr>"
                   for k, v in pairs)
    return f'<table id="{table_id}" class="kv">{body}</table>'


def light_steps(t, light):
    """The recorded light as steps: (times, values) with a point at the first
    row, at each change (at the first row with the new values: the row the
    program records at the switch, where the figures put it too) and at the
    last row unless a change is there."""
    if t.size == 0:
        return t, light
    change = np.nonzero(np.any(light[1:] != light[:-1], axis=1))[0] + 1
    last = [] if change.size and change[-1] == t.size - 1 else [t.size - 1]
    times = np.concatenate(([t[0]], t[change], t[last]))
    values = np.concatenate((light[:1], light[change], light[last]))
    return times, values


def build_report(result, outputs=None, max_points=DEFAULT_MAX_POINTS, title=None, inputs=None):
    """The report page of one run, as text. `inputs`: the tavix.Inputs of an
    in-process run, for its settings and parameter and state changes."""
    from . import plot as _plot  # matplotlib loads only when a page is made

    if int(max_points) < 10:
        raise ReportError(f"max_points = {max_points}: must be a whole number >= 10")
    js_path, css_path = find_uplot()
    t = np.asarray(result.time, dtype=float)
    codes = _plot._codes(result, outputs) if len(getattr(result, "outputs", [])) else []
    for c in codes:
        _plot._column(result, c)  # fails early, naming an output not recorded
    light = _plot.recorded_light(result)
    nch = 0
    if light is not None:
        la = np.asarray(light, dtype=float)
        nch = 1 if la.ndim == 1 else la.shape[1]
        la = la.reshape(la.shape[0], -1)
    segs = _plot.light_segments(t, light, 0) if nch else []
    if nch:
        light_t, light_v = light_steps(t, la[: t.size])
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
                    "values": _floats(_plot._column(result, c))} for c in codes],
        "lightTime": _floats(light_t) if nch else [],
        "light": [_floats(light_v[:, ch]) for ch in range(nch)] if nch else [],
        "shade": shade,
        "darkIntervals": n_dark,
        "lightTop": float(np.nanmax(la)) if nch and la.size and np.isfinite(la).any() else 1.0,
        "darkRGB": list(DARK_RGB),
        "dimRGB": list(DIM_RGB),
    }

    settings = _settings(result, inputs)
    about = [("folder", getattr(result, "path", "") or "(in-process result)"),
             ("outcome", outcome),
             ("message", message.strip() if message else "(none)"),
             ("rows", t.size),
             ("time range (h)", f"{t[0]:g} .. {t[-1]:g}" if t.size else "(no rows)"),
             ("outputs", " ".join(str(c) for c in getattr(result, "outputs", []))),
             ("light channels", nch),
             ("dark intervals", n_dark),
             ("light cycle (h)", f"{_plot.light_period(t, light):.4g}"
              if _plot.light_period(t, light) else "constant or none")]
    if getattr(result, "truncated", False):
        about.append(("note", "the result files disagree in length; read up to the common rows"))
    if getattr(result, "param_numbers", None):
        about.append(("perturbed parameters", " ".join(f"P{n}" for n in result.param_numbers)))
    stats = getattr(result, "stats", None)
    if isinstance(stats, dict):
        about += [(f"stats: {k}", v) for k, v in stats.items()]
    changes = []
    for pc in _plot.param_changes(result, inputs):
        try:
            on, off = float(pc["on"]), float(pc["off"])
            what = _plot._change_text(pc.get("type"), _plot._num(pc.get("size")))
            changes.append((f"P{int(pc['param'])}", f"{what} from {on:g} h to "
                            + ("the end" if off < on else f"{off:g} h")))
        except (TypeError, ValueError, KeyError):
            continue  # a line the program would not read either
    for sc in _plot.state_changes(result, inputs):
        try:
            what = _plot._change_text(sc.get("type"), _plot._num(sc.get("size")))
            changes.append((f"y{int(sc['state'])}", f"{what} at {float(sc['time']):g} h"))
        except (TypeError, ValueError, KeyError):
            continue

    if settings:
        settings_html = _kv(sorted(settings.items()), "settings")
    else:
        settings_html = ('<p id="settings" class="note">Not kept: the program deletes Settings.txt '
                         'once the outcome of the run is final, and this result does not carry its '
                         'inputs.</p>')
    rcols, rrows, rnote = (_readout_rows(result, codes) if t.size and codes
                           else (["output"], [], "no rows"))
    css = css_path.read_text()
    js = js_path.read_text()
    data_json = json.dumps(payload, separators=(",", ":"), allow_nan=False).replace("</", "<\\/")
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    status_class = {"complete": "ok"}.get(outcome, "warn")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{html.escape(title)}</title>
<style>{css}</style>
<style>{PAGE_CSS}</style>
</head><body>
<h1>{html.escape(title)}</h1>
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
<div id="charts"></div></section>
<section><h2>Readouts</h2><p class="note">{html.escape(rnote)}</p>
{_table(rcols, rrows, "readouts")}</section>
<script>{js}</script>
<script id="tavix-data" type="application/json">{data_json}</script>
<script>{PAGE_JS}</script>
</body></html>
"""


PAGE_CSS = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.2em 2em; color: #222; max-width: 1200px; }
h1 { font-size: 1.4em; margin: 0 0 .2em; } h2 { font-size: 1.1em; margin: 1.2em 0 .4em; }
.sub, .note { color: #555; font-size: 0.92em; }
table { border-collapse: collapse; font-size: 0.9em; }
td, th { border: 1px solid #ddd; padding: 2px 8px; text-align: left; }
table.kv th { background: #f4f4f4; font-weight: 600; }
#readouts td { font-variant-numeric: tabular-nums; }
.badge { padding: 1px 8px; border-radius: 8px; color: white; }
.badge.ok { background: #2a7a2a; } .badge.warn { background: #b34a00; }
.swatch { display: inline-block; width: 14px; height: 10px; border: 1px solid #999; }
.swatch.dark { background: rgb(203,210,228); } .swatch.dim { background: rgb(232,236,245); }
.chart { margin-bottom: 6px; }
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

  function chart(key, label, xs, cols, seriesOpts, height, yLabel, yRange) {
    const el = document.createElement("div");
    el.className = "chart"; el.id = "chart-" + key;
    document.getElementById("charts").appendChild(el);
    const width = Math.min(1150, Math.max(500, document.body.clientWidth - 20));
    const opts = {
      title: label, width: width, height: height,
      scales: yRange ? { x: { time: false }, y: { range: yRange } } : { x: { time: false } },
      axes: [{ label: "time (h)", incrs: INCRS, values: hourTicks, size: 50 },
             { label: yLabel, size: 70 }],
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
    chart("out" + s.code, s.name + " (code " + s.code + ")", T, [s.values],
          [{ label: s.name, stroke: palette[i % palette.length], width: 1.5,
             value: (u, v) => v == null ? "-" : v.toPrecision(6) }],
          200, s.unit ? s.name + " [" + s.unit + "]" : s.name);
  });
  if (charts.length) rescale(charts[0].u);

  window.tavixReport = {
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


def write_report(result, path, **kw):
    path = pathlib.Path(path)
    text = build_report(result, **kw)
    path.write_text(text, encoding="utf-8")
    return path


EXAMPLES = """\
examples:
  python3 -m tavix report run/example -o report.html
  python3 -m tavix report run/example --outputs y1 y4 13 --max-points 2000 -o report.html

The page needs no network: uPlot is inlined. Nothing is written into the run's
folder unless -o names a file there.
"""


def add_arguments(p):
    p.epilog = EXAMPLES
    p.add_argument("path", metavar="DIR", help="finished working directory")
    p.add_argument("-o", "--output", metavar="FILE.html",
                   help="the page to write (default ./<folder>_report.html)")
    p.add_argument("--outputs", nargs="+", metavar="OUT",
                   help="outputs to chart, codes or names (default: all recorded)")
    p.add_argument("--max-points", type=int, default=DEFAULT_MAX_POINTS, metavar="N",
                   help=f"points drawn per chart before min/max decimation "
                        f"(default {DEFAULT_MAX_POINTS}); zooming in shows every row")
    p.add_argument("--model", metavar="NAME", help="model name, when the folder holds several .ops")
    p.add_argument("--title", help="page title")


def run(args):
    from . import plot as _plot
    from .results import read_results
    from .plot_cli import _inside, _split

    try:
        folder = pathlib.Path(args.path)
        res = read_results(folder, args.model)
        if args.output:
            out = pathlib.Path(args.output)
        else:
            out = pathlib.Path.cwd() / f"{folder.resolve().name}_report.html"
            if _inside(out, folder):
                raise ReportError(f"the default page {out} would go into the run's folder "
                                  f"{folder}: name the file with -o")
        write_report(res, out, outputs=_split(args.outputs) or None, max_points=args.max_points,
                     title=args.title)
    except (ReportError, _plot.PlotError, KeyError, FileNotFoundError, OSError) as why:
        text = why.args[0] if isinstance(why, KeyError) and why.args else str(why)
        print(f"tavix report: {text}", file=sys.stderr)
        return 2
    print(out)
    return 0
