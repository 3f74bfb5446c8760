"""python3 -m tavix plot: figures of a finished run or a collected sweep."""

import pathlib
import sys

from . import _flags

KINDS = ("timecourse", "actogram", "portrait", "prc", "param", "entrainment")
RUN_KINDS = KINDS[:3]
SWEEP_KINDS = KINDS[3:]

EXAMPLES = """\
examples:
  python3 -m tavix plot run/example -o example.png
  python3 -m tavix plot run/example --outputs y1 y4 13 --from 48 --to 144 -o days3-6.svg
  python3 -m tavix plot run/wildtype run/mutant --labels "wild type" mutant --outputs 1 -o wt_mut.pdf
  python3 -m tavix plot run/example --kind actogram --outputs y1 -o actogram.png
  python3 -m tavix plot run/example --kind portrait --outputs y1 y4 -o portrait.png
  python3 -m tavix plot PLAN -o prc.png                 (the figure the sweep's protocol calls for)
  python3 -m tavix plot PLAN --kind param --x param.5 -o period.png

Outputs are codes (1-56) or names (y1 .. y17, removal_y5, exchange_y2_y3, ...);
without --outputs a time course draws the rhythmic outputs on one page and
names the others. Without -o the figure goes to ./<folder>_<kind>.png; nothing
is ever written into the run's folder unless -o names a file there. Exit
status 0; 1 when the figure shows no data, only the reason (a PRC whose
control is arrhythmic); 2 when no figure was written (the error says why).
"""


def add_arguments(p):
    p.epilog = EXAMPLES
    p.add_argument("paths", nargs="+", metavar="DIR",
                   help="finished working directory (several: overlaid, e.g. wild type and "
                        "mutant), or a sweep plan folder holding summary.tsv")
    _flags.add_out(p, help="figure file: .png, .svg or .pdf (default ./<folder>_<kind>.png)")
    p.add_argument("--kind", choices=KINDS,
                   help="figure: timecourse (default for a run), actogram, portrait; for a sweep "
                        "prc, param or entrainment (default: from manifest.json's protocol)")
    _flags.add_outputs(p, "outputs to draw, codes or names (default: the rhythmic ones, a "
                          "page of them; actogram: the first; portrait: two)")
    p.add_argument("--overlay", action="store_true", help="time courses: all outputs in one panel")
    p.add_argument("--no-readouts", action="store_true",
                   help="time courses: without the readout marks (period, peak, amplitude)")
    p.add_argument("--labels", nargs="+", metavar="NAME", help="legend names of the runs")
    p.add_argument("--from", dest="t_from", type=float, metavar="H", help="start of the time range (h)")
    p.add_argument("--to", dest="t_to", type=float, metavar="H", help="end of the time range (h)")
    p.add_argument("--period", type=float, metavar="H",
                   help="actogram row advance (default: the light cycle, 24 h in constant light)")
    p.add_argument("--x", metavar="COLUMN", help="sweep param figure: the variation on the x axis")
    p.add_argument("--marker", metavar="OUT",
                   help="sweep param figure: the output whose readouts are drawn (code or name)")
    p.add_argument("--model", metavar="NAME", help="model name, when the folder holds several .ops")
    p.add_argument("--title", help="figure title")
    p.add_argument("--dpi", type=int, default=150, help="PNG resolution (default 150)")


def build_figure(args):
    """The figure the arguments ask for, and the kind drawn."""
    from . import plot
    from .results import read_results

    paths = [pathlib.Path(p) for p in args.paths]
    for p in paths:
        if not p.is_dir():
            raise plot.PlotError(f"{p}: no such directory")
    is_plan = (paths[0] / "summary.tsv").is_file() or (paths[0] / "manifest.json").is_file()
    kind = args.kind
    outs = _flags.output_codes(args.outputs) or []
    if is_plan:
        if kind in RUN_KINDS:
            raise plot.PlotError(f"{paths[0]} is a sweep plan: --kind prc, param or entrainment")
        if len(paths) > 1:
            raise plot.PlotError("one sweep plan at a time")
        s = plot.read_summary(paths[0])
        kind = kind or plot.sweep_kind(s)
        kw = {"title": args.title}
        if kind == "param":
            kw.update(x=args.x, marker=None if args.marker is None else
                      _flags.output_codes([args.marker], "--marker")[0])
        return plot.sweep_figure(s, kind, **kw), kind
    if kind in SWEEP_KINDS:
        raise plot.PlotError(f"{paths[0]}: no summary.tsv, not a collected sweep plan "
                             f"(--kind {kind} draws sweeps)")
    kind = kind or "timecourse"
    runs = [read_results(p, args.model) for p in paths]
    t_range = None
    if args.t_from is not None or args.t_to is not None:
        import numpy as np
        t_all = np.concatenate([r.time for r in runs]) if any(r.rows for r in runs) else [0.0]
        t_range = (args.t_from if args.t_from is not None else float(np.min(t_all)),
                   args.t_to if args.t_to is not None else float(np.max(t_all)))
    if kind == "timecourse":
        fig = plot.time_course(runs, outputs=outs or None, overlay=args.overlay,
                               labels=args.labels, t_range=t_range, title=args.title,
                               readouts=not args.no_readouts)
    elif kind == "actogram":
        if len(runs) > 1 or len(outs) > 1:
            raise plot.PlotError("an actogram draws one output of one run")
        fig = plot.actogram(runs[0], outs[0] if outs else None, period=args.period,
                            t_range=t_range, title=args.title)
    else:
        if len(runs) > 1:
            raise plot.PlotError("a phase portrait draws one run")
        if outs and len(outs) != 2:
            raise plot.PlotError(f"a phase portrait needs two outputs, got {len(outs)}")
        fig = plot.phase_portrait(runs[0], *(outs or (None, None)), cycle=args.period,
                                  title=args.title)
    return fig, kind


def run(args):
    from . import plot

    try:
        fig, kind = build_figure(args)
        first = pathlib.Path(args.paths[0])
        if args.out:
            out = pathlib.Path(args.out)
        else:
            out = pathlib.Path.cwd() / f"{first.resolve().name}_{kind}.png"
            for p in args.paths:
                if _flags.inside(out, p):
                    raise plot.PlotError(
                        f"the default figure file {out} would go into the run's folder {p}: "
                        f"name the file with -o")
        plot.save(fig, out, dpi=args.dpi)
    except (plot.PlotError, KeyError, FileNotFoundError, OSError) as why:
        text = why.args[0] if isinstance(why, KeyError) and why.args else str(why)
        print(f"tavix plot: {text}", file=sys.stderr)
        return 2
    print(out)
    empty = plot.nothing_drawn(fig)
    if empty:
        # the figure says why it holds no data; the command did not draw what was asked
        print(f"tavix plot: nothing drawn: {empty} ({out} says so)", file=sys.stderr)
        return 1
    return 0
