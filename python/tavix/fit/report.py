"""The fit report: figures of a fit folder and one HTML page that shows them.

    write(problem, fitdir) -> FITDIR/report.html, with FITDIR/report/*.png:

fit.png          fitted against measured, one panel per observable: periods
                 per condition, phases on a circle (ZT/CT clock face), the PRC
                 (shift against the pulse's circadian time), time series
profiles.png     each parameter's profile (chi-square above the best) with
                 the 95 % threshold and the interval (FITDIR/profiles.json)
correlation.png  the parameters' correlation matrix (curvature at the best fit)
corner.png       the posterior's pairs and marginals (FITDIR/posterior.npz)

The page holds the parameter table (fitted value, profile interval, standard
error) and the figures inlined, so it can be moved or linked from elsewhere.
`tavix report FITDIR` draws its fit page from the same figures and tables
(figures, parameter_rows, start_rows).
"""

import base64
import html
import io
import json
import math
import pathlib

import numpy as np

from . import records as _records


def _plt():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _conditions_of(problem, oid):
    return [m for m in problem.measurements if m.observable == oid]


def fit_figure(problem, fit):
    plt = _plt()
    preds = fit["predictions"]
    by_obs = {}
    for p in preds:
        by_obs.setdefault(p["observableId"], []).append(p)
    n = len(by_obs)
    cols = min(3, n)
    rows = math.ceil(n / cols)
    fig = plt.figure(figsize=(5.2 * cols, 3.8 * rows))
    for k, (oid, ps) in enumerate(by_obs.items(), 1):
        obs = problem.observables[oid]
        polar = obs.kind in ("peak_phase", "trough_phase", "marker_phase")
        ax = fig.add_subplot(rows, cols, k, projection="polar" if polar else None)
        meas = np.array([p["measurement"] for p in ps], dtype=float)
        model = np.array([np.nan if p["model"] is None else p["model"] for p in ps],
                         dtype=float)
        sig = np.array([p["sigma"] for p in ps], dtype=float)
        if obs.kind == "series":
            groups = {}
            for p in ps:
                groups.setdefault(p["simulationConditionId"], []).append(p)
            for cid, g in groups.items():
                t = [p["time"] for p in g]
                ax.errorbar(t, [p["measurement"] for p in g], yerr=[p["sigma"] for p in g],
                            fmt="o", ms=3, label=f"{cid} measured")
                ax.plot(t, [p["model"] for p in g], "-", label=f"{cid} fitted")
            ax.set_xlabel("time (h)")
            ax.legend(fontsize=7)
        elif polar:
            ang = 2 * np.pi * meas / 24.0
            ax.set_theta_zero_location("N")
            ax.set_theta_direction(-1)
            ax.set_xticks(2 * np.pi * np.arange(0, 24, 3) / 24.0)
            ax.set_xticklabels([str(h) for h in range(0, 24, 3)])
            ax.plot(ang, np.ones_like(ang), "o", label="measured")
            ax.plot(2 * np.pi * model / 24.0, 0.8 * np.ones_like(ang), "x", label="fitted")
            for i, p in enumerate(ps):
                ax.annotate(p["simulationConditionId"], (ang[i], 1.0), fontsize=7)
            ax.set_yticks([])
            ax.set_ylim(0, 1.3)
            ax.legend(fontsize=7, loc="lower right")
        elif obs.kind == "phase_shift":
            ct = np.array([problem.conditions[p["simulationConditionId"]].pulse[0] for p in ps])
            order = np.argsort(ct)
            ax.errorbar(ct[order], meas[order], yerr=sig[order], fmt="o", label="measured")
            ax.plot(ct[order], model[order], "-x", label="fitted")
            ax.axhline(0, color="0.7", lw=0.8)
            ax.set_xlabel("pulse start (CT, h)")
            ax.set_ylabel("phase shift (h, advance > 0)")
            ax.legend(fontsize=7)
        else:
            x = np.arange(len(ps))
            ax.errorbar(x, meas, yerr=sig, fmt="o", label="measured")
            ax.plot(x, model, "x", ms=9, label="fitted")
            ax.set_xticks(x)
            ax.set_xticklabels([p["simulationConditionId"] for p in ps], rotation=45,
                               fontsize=7)
            ax.set_ylabel("h" if obs.kind == "period" else obs.kind)
            ax.legend(fontsize=7)
        ax.set_title(f"{oid}: {obs.kind}", fontsize=9)
    fig.tight_layout()
    return fig


def profile_figure(prof):
    plt = _plt()
    pars = prof["parameters"]
    n = len(pars)
    cols = min(4, n)
    rows = math.ceil(n / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(3.6 * cols, 2.9 * rows), squeeze=False)
    for ax, (pid, p) in zip(axes.flat, pars.items()):
        ax.plot(p["values"], p["chi2"], "o-", ms=3)
        ax.axhline(prof["threshold"], color="r", ls="--", lw=0.8)
        ax.axvline(p["best"], color="0.5", lw=0.8)
        ax.axvspan(p["lower"], p["upper"], color="C0", alpha=0.1)
        ax.tick_params(axis="x", labelsize=7, rotation=30)
        ax.set_title(f"{pid} ({p['scale']} scale fitted)", fontsize=9)
        ax.set_ylabel("chi-square above best")
    for ax in list(axes.flat)[n:]:
        ax.axis("off")
    fig.tight_layout()
    return fig


def correlation_figure(names, corr):
    plt = _plt()
    fig, ax = plt.subplots(figsize=(1 + 0.55 * len(names), 0.6 + 0.5 * len(names)))
    im = ax.imshow(np.asarray(corr, dtype=float), vmin=-1, vmax=1, cmap="RdBu_r")
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels(names, rotation=90)
    ax.set_yticks(range(len(names)))
    ax.set_yticklabels(names)
    fig.colorbar(im, ax=ax, label="correlation")
    fig.tight_layout()
    return fig


def corner_figure(chain, names, burn=0.25):
    plt = _plt()
    flat = chain[int(burn * chain.shape[0]):].reshape(-1, chain.shape[-1])
    d = flat.shape[1]
    fig, axes = plt.subplots(d, d, figsize=(1.6 * d, 1.6 * d), squeeze=False)
    for i in range(d):
        for j in range(d):
            ax = axes[i, j]
            if j > i:
                ax.axis("off")
                continue
            if i == j:
                ax.hist(flat[:, i], bins=30, color="C0")
            else:
                ax.hist2d(flat[:, j], flat[:, i], bins=30, cmap="Blues")
            if i == d - 1:
                ax.set_xlabel(names[j], fontsize=7)
            else:
                ax.set_xticklabels([])
            if j == 0 and i > 0:
                ax.set_ylabel(names[i], fontsize=7)
            # the chain is on the parameters' scales (log10 for log10 parameters)
            else:
                ax.set_yticklabels([])
            ax.tick_params(labelsize=6)
    fig.tight_layout()
    return fig


def load_problem(fitdir, problem=None):
    """The problem of a fit folder: `problem` (a path or a loaded one), else
    the PROBLEM.toml its stamp (FITDIR/problem.json) names."""
    from . import tables
    if problem is not None:
        return tables.load(problem) if isinstance(problem, (str, pathlib.Path)) else problem
    stamp = pathlib.Path(fitdir) / "problem.json"
    try:
        path = _records.read_json(stamp)["problem"]
    except (OSError, ValueError, KeyError) as e:
        raise FileNotFoundError(f"{stamp}: the fit folder's stamp cannot be read ({e}); "
                                f"name the problem (--problem PROBLEM.toml)") from None
    if not pathlib.Path(path).is_file():
        raise FileNotFoundError(f"{stamp} names the problem {path}, which is not there any "
                                f"more: name where it is now (--problem PROBLEM.toml)")
    return tables.load(path)


def figures(problem, fitdir, out=None):
    """The figures of a fit folder, as [(key, title, PNG bytes)]: fit, and
    profiles and correlation when it has profiles.json, corner when it has
    posterior.npz; each also written to out/<key>.png when `out` is given."""
    fitdir = pathlib.Path(fitdir)
    fit = _records.read_json(fitdir / "fit.json")
    made = [("fit", "Fitted against measured", lambda: fit_figure(problem, fit))]
    if (fitdir / "profiles.json").exists():
        prof = _records.read_json(fitdir / "profiles.json")
        c = prof["correlation"]
        made += [("profiles", "Profile likelihoods", lambda: profile_figure(prof)),
                 ("correlation", "Correlation matrix",
                  lambda: correlation_figure(c["parameters"], c["matrix"]))]
    if (fitdir / "posterior.npz").exists():
        with np.load(fitdir / "posterior.npz") as post:
            chain, names = post["chain"], [str(n) for n in post["names"]]
        made.append(("corner", "Posterior (emcee)", lambda: corner_figure(chain, names)))
    got = []
    for key, title, draw in made:
        data = _png_bytes(draw())
        if out is not None:
            pathlib.Path(out).mkdir(parents=True, exist_ok=True)
            (pathlib.Path(out) / f"{key}.png").write_bytes(data)
        got.append((key, title, data))
    return got


def interval_text(p):
    """A profile's 95 % interval as the tables show it ('' without one)."""
    if not p:
        return ""
    return (f"{'' if p['lower_closed'] else '<= '}{p['lower']:.6g} .. "
            f"{p['upper']:.6g}{'' if p['upper_closed'] else ' (open)'}")


def parameter_rows(fitdir):
    """(columns, rows) of the parameter table: fitted value, scale, profile
    interval and curvature standard error of each estimated parameter."""
    fitdir = pathlib.Path(fitdir)
    fit = _records.read_json(fitdir / "fit.json")
    prof = _records.read_json(fitdir / "profiles.json") \
        if (fitdir / "profiles.json").exists() else {}
    cols = ["parameter", "fitted", "scale", "95 % profile interval",
            "standard error (on its scale)"]
    rows = []
    for pid in fit["estimated"]:
        p = prof.get("parameters", {}).get(pid, {})
        se = p.get("standard_error_scaled")
        rows.append([pid, f"{fit['parameters'][pid]:.8g}", fit["scales"][pid], interval_text(p),
                     "" if se is None else f"{se:.3g}"])
    return cols, rows


def start_rows(fit):
    """(columns, rows) of the starts, best first."""
    cols = ["start", "cost", "evaluations", "runs", "s"]
    return cols, [[str(s["index"]), f"{s['cost']:.6g}", str(s["nfev"]), str(s["runs"]),
                   f"{s['seconds']:.1f}"] for s in fit["starts"]]


def _png_bytes(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=100)
    _plt().close(fig)
    return buf.getvalue()


def write(problem, fitdir):
    """Writes FITDIR/report/*.png and FITDIR/report.html; returns the page's path."""
    fitdir = pathlib.Path(fitdir)
    fit = _records.read_json(fitdir / "fit.json")
    figs = [(t, base64.b64encode(b).decode())
            for _, t, b in figures(problem, fitdir, out=fitdir / "report")]
    cols, prow = parameter_rows(fitdir)
    rows = ["<tr>" + "".join(f"<td>{html.escape(str(v))}</td>" for v in r) + "</tr>"
            for r in prow]
    _, srow = start_rows(fit)
    starts = "".join("<tr>" + "".join(f"<td>{html.escape(v)}</td>" for v in r) + "</tr>"
                     for r in srow)
    body = "".join(f"<h2>{html.escape(t)}</h2><img alt='{html.escape(t)}' "
                   f"src='data:image/png;base64,{b}'>" for t, b in figs)
    page = f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Fit: {html.escape(problem.path.name)}</title>
<style>body{{font-family:sans-serif;margin:2em}}table{{border-collapse:collapse}}
td,th{{border:1px solid #ccc;padding:2px 8px;text-align:right}}img{{max-width:100%}}</style>
</head><body>
<h1>Fit of {html.escape(str(problem.path))}</h1>
<p>cost {fit['cost']:.6g} (half the sum of squared weighted residuals), best of
{len(fit['starts'])} starts: {html.escape(str(fit['best_start']))};
{len(problem.measurements)} measurements.</p>
<h2>Parameters</h2>
<table><tr>{''.join(f"<th>{html.escape(c)}</th>" for c in cols)}</tr>
{''.join(rows)}</table>
{body}
<h2>Starts</h2>
<table><tr><th>start</th><th>cost</th><th>evaluations</th><th>runs</th><th>s</th></tr>
{starts}</table>
<script type="application/json" id="fit">{html.escape(json.dumps(fit["parameters"]))}</script>
</body></html>
"""
    path = fitdir / "report.html"
    path.write_text(page)
    return path
