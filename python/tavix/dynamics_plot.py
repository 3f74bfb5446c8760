"""Figures of the dynamics: the bifurcation diagram of branches found by
tavix.continuation, the ranked bar chart of tavix.sensitivities, the
infinitesimal phase response curve, the curves of tavix.continuation2 in a
parameter plane and the entrainment region of tavix.entrainment_region. Each returns a matplotlib Figure (no
pyplot); tavix.plot.save(fig, path) writes it.

    fig = bifurcation_diagram([steady, cycles], y="amplitude", state=1)
    fig = sensitivity_chart(sens, what="period", top=20)
    fig = prc_curve(sens)
    fig = parameter_plane([hopf_curve, fold_curve])
    fig = entrainment_plane(region)
"""

import numpy as np
from matplotlib.figure import Figure

LABELS = {"fold": "LP", "hopf": "HB", "period_doubling": "PD", "torus": "TR"}
COLOURS = {"steady": "#1f4e79", "cycle": "#b5451b"}


def _runs(mask):
    """(start, stop) index ranges over which mask stays the same."""
    edges = np.flatnonzero(np.diff(mask.astype(int))) + 1
    starts = np.concatenate(([0], edges))
    stops = np.concatenate((edges, [mask.size]))
    return list(zip(starts, stops))


def bifurcation_diagram(branches, y="period", state=1, title=None):
    """The branches against the parameter (their values): y "period" (cycles
    only), "amplitude" (peak - trough of `state`; 0 for steady states) or
    "state" (the steady states' `state`; cycles are left out).
    Stable parts solid, unstable dashed; special points marked and labelled
    (LP fold, HB Hopf, PD period doubling, TR torus) with their value."""
    if not isinstance(branches, (list, tuple)):
        branches = [branches]
    if y not in ("period", "amplitude", "state"):
        raise ValueError(f"y = {y!r}: must be 'period', 'amplitude' or 'state'")
    fig = Figure(figsize=(7.5, 4.6))
    ax = fig.add_subplot(1, 1, 1)
    s = int(state) - 1
    factor = any(b.factor for b in branches)
    labelled = set()
    for b in branches:
        if (y == "period" and b.kind != "cycle") or (y == "state" and b.kind != "steady"):
            continue
        x = b.values
        if y == "period":
            vals = [b.periods]
        elif y == "amplitude":
            vals = [b.amplitudes[:, s]]
        else:
            vals = [b.states[:, s]]
        colour = COLOURS.get(b.kind, "k")
        for v in vals:
            for i0, i1 in _runs(b.stable):
                seg = slice(max(0, i0 - 1) if i0 > 0 else 0, i1)
                ax.plot(x[seg], v[seg], color=colour, lw=1.8,
                        ls="-" if b.stable[i0] else "--", gid=f"{b.kind}-{i0}")
        for p in b.special:
            if y == "period":
                py = p.period
            elif y == "amplitude":
                py = p.amplitude[s] if b.kind == "cycle" else 0.0
            else:
                py = p.states[s]
            if not np.isfinite(py):
                continue
            key = (p.kind, round(p.value, 6))
            if key in labelled:  # the same point on two branches: one label
                continue
            labelled.add(key)
            ax.plot([p.value], [py], "o", color="k", ms=5, zorder=5)
            ax.annotate(f"{LABELS.get(p.kind, p.kind)} {p.value:.6g}", (p.value, py),
                        textcoords="offset points", xytext=(5, 6), fontsize=8)
    p = branches[0].param
    ax.set_xlabel(f"P({p}) factor" if factor else f"P({p})")
    ax.set_ylabel({"period": "period (h)", "amplitude": f"amplitude of state {state}",
                   "state": f"state {state}"}[y])
    from matplotlib.lines import Line2D
    handles = [Line2D([], [], color="0.3", ls="-", label="stable"),
               Line2D([], [], color="0.3", ls="--", label="unstable")]
    handles += [Line2D([], [], color=COLOURS[k], label={"steady": "steady states", "cycle": "cycles"}[k])
                for k in ("steady", "cycle") if any(b.kind == k for b in branches)]
    ax.legend(handles=handles, fontsize=8, frameon=False)
    ax.set_title(title or f"Bifurcation diagram in P({p})", fontsize=10)
    ax.grid(alpha=0.25)
    fig.tight_layout()
    return fig


def sensitivity_chart(sens, what="period", output=None, top=20, title=None):
    """Ranked bar chart of the relative sensitivities: what "period"
    (d ln T / d ln P), "phase" (h per ln P) or "amplitude" of output code
    `output`; the `top` largest by size, positive and negative coloured."""
    ks, vs = sens.ranked(what, output=output, top=top)
    fig = Figure(figsize=(7.5, 0.22 * len(ks) + 1.4))
    ax = fig.add_subplot(1, 1, 1)
    pos = np.arange(len(ks))[::-1]
    ax.barh(pos, vs, color=np.where(vs >= 0, "#b5451b", "#1f4e79"))
    ax.set_yticks(pos, [f"P({k})" for k in ks], fontsize=8)
    ax.axvline(0, color="k", lw=0.8)
    unit = {"period": "d ln period / d ln P", "phase": "d phase / d ln P (h)",
            "amplitude": "d ln amplitude / d ln P"}[what]
    ax.set_xlabel(unit)
    name = what if output is None else f"{what} of output {output}"
    ax.set_title(title or f"Sensitivity of the {name}: the {len(ks)} largest", fontsize=10)
    ax.grid(axis="x", alpha=0.25)
    fig.tight_layout()
    return fig


def prc_curve(sens, title=None):
    """The infinitesimal phase response to light along the free-running cycle
    (phase advance in h per unit light given for one hour), against
    circadian time (0..24 over the cycle from its first mesh point)."""
    t = sens.prc_time - sens.prc_time[0]
    ct = t * 24.0 / (t[-1] if t[-1] > 0 else 1)
    fig = Figure(figsize=(7.5, 3.6))
    ax = fig.add_subplot(1, 1, 1)
    ax.plot(ct, sens.light_prc, color="#b5451b", lw=1.8, gid="light-prc")
    ax.axhline(0, color="k", lw=0.8)
    ax.set_xlabel("circadian time (h, from the cycle's first point)")
    ax.set_ylabel("phase advance (h) per light x h")
    ax.set_xlim(0, 24)
    ax.set_title(title or "Infinitesimal phase response to light (adjoint)", fontsize=10)
    ax.grid(alpha=0.25)
    fig.tight_layout()
    return fig


def hopf_curves(curves, title=None):
    """Curves of Hopf points (tavix.continuation kind="hopf") in the plane of
    their two parameters: the edge of the region where the rest point is
    unstable and a rhythm is born."""
    if not isinstance(curves, (list, tuple)):
        curves = [curves]
    fig = Figure(figsize=(6.0, 4.6))
    ax = fig.add_subplot(1, 1, 1)
    for i, c in enumerate(curves):
        ax.plot(c.values, c.values2, color=COLOURS["cycle"], lw=1.8, gid=f"hopf-curve-{i}")
    c = curves[0]
    unit = " factor" if c.factor else ""
    ax.set_xlabel(f"P({c.param}){unit}")
    ax.set_ylabel(f"P({c.param2}){unit}")
    ax.set_title(title or f"Hopf points in the plane of P({c.param}) and P({c.param2})", fontsize=10)
    ax.grid(alpha=0.25)
    fig.tight_layout()
    return fig


PLANE_LABELS = {"cusp": "CP", "generalized_hopf": "GH", "fold_flip": "LPPD", "fold_torus": "LPNS",
                "infinite_period": "homoclinic?", "fold": "LP", "torus": "TR", "period_doubling": "PD"}
PLANE_COLOURS = {"hopf": "#1f4e79", "cycle_fold": "#b5451b", "entrainment_edge": "#b5451b"}
PLANE_NAMES = {"hopf": "Hopf points", "cycle_fold": "folds of cycles",
               "entrainment_edge": "folds of the entrained cycle"}


def _plane_points(ax, c, labelled):
    for p in c.special:
        key = (p.kind, round(p.value, 5), round(p.value2, 5))
        if key in labelled or not np.isfinite(p.value2):
            continue
        labelled.add(key)
        ax.plot([p.value], [p.value2], "o", color="k", ms=5, zorder=5)
        ax.annotate(f"{PLANE_LABELS.get(p.kind, p.kind)} ({p.value:.5g}, {p.value2:.5g})", (p.value, p.value2),
                    textcoords="offset points", xytext=(5, 6), fontsize=8)


def parameter_plane(curves, title=None):
    """Curves of tavix.continuation2 (kind "cycle_fold": folds of cycles;
    "hopf": Hopf points) in the plane of their two parameters, special points
    marked and labelled (CP cusp, GH generalized Hopf: where a fold curve
    meets the Hopf curve). The Hopf curve is where the rest point gains or
    loses its stability; beyond the fold curve the stable cycle is gone."""
    if not isinstance(curves, (list, tuple)):
        curves = [curves]
    fig = Figure(figsize=(6.6, 4.8))
    ax = fig.add_subplot(1, 1, 1)
    labelled = set()
    kinds = []
    for i, c in enumerate(curves):
        ax.plot(c.values, c.values2, color=PLANE_COLOURS.get(c.kind, "k"), lw=1.8,
                ls="-" if c.kind == "hopf" else "--", gid=f"{c.kind}-{i}")
        if c.kind not in kinds:
            kinds.append(c.kind)
        _plane_points(ax, c, labelled)
    from matplotlib.lines import Line2D
    ax.legend(handles=[Line2D([], [], color=PLANE_COLOURS.get(k, "k"), ls="-" if k == "hopf" else "--",
                              label=PLANE_NAMES.get(k, k)) for k in kinds], fontsize=8, frameon=False)
    c = curves[0]
    unit = " factor" if c.factor else ""
    ax.set_xlabel(f"P({c.param}){unit}")
    ax.set_ylabel(f"P({c.param2}){unit}")
    ax.set_title(title or f"The region of rhythm in the plane of P({c.param}) and P({c.param2})", fontsize=10)
    ax.grid(alpha=0.25)
    fig.tight_layout()
    return fig


def entrainment_plane(region, title=None):
    """The edges of the range of entrainment (tavix.entrainment_region) in
    the plane of the schedule's period T and the light amount, with the
    range of T at the first amount (the stable entrained cycles) and the
    special points labelled (LP the folds that start the edges, CP cusps)."""
    fig = Figure(figsize=(6.6, 4.8))
    ax = fig.add_subplot(1, 1, 1)
    labelled = set()
    for i, e in enumerate(region.edges):
        ax.plot(e.values, e.values2, color=PLANE_COLOURS["entrainment_edge"], lw=1.8, gid=f"edge-{i}")
        _plane_points(ax, e, labelled)
    b = region.periods
    stable = b.stable
    if stable.any():
        ax.plot(b.values[stable], b.values2[stable], color="#1f4e79", lw=3, alpha=0.6, gid="entrained-range")
    _plane_points(ax, b, labelled)
    from matplotlib.lines import Line2D
    ax.legend(handles=[Line2D([], [], color=PLANE_COLOURS["entrainment_edge"],
                              label="edges: folds of the entrained cycle"),
                       Line2D([], [], color="#1f4e79", lw=3, alpha=0.6,
                              label="stable entrained cycles (first amount)")], fontsize=8, frameon=False)
    dark = f"{region.light:g} - amount"
    ax.set_ylim(bottom=0)  # an edge's last step may cross the amount 0 at the tip
    ax.set_xlabel("period T of the schedule (h)")
    ax.set_ylabel(f"light amount (light {region.light:g}, then {dark})")
    ax.set_title(title or f"Range of entrainment, light part {region.light_fraction:g} of T", fontsize=10)
    ax.grid(alpha=0.25)
    fig.tight_layout()
    return fig
