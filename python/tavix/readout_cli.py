"""python3 -m tavix readout DIR: period, phase and amplitude of a finished run.

Reads the result files of DIR (changing nothing there) and writes one line
(TSV) or one object (JSON) per output column to standard output or to the
file named with -o, which must lie outside DIR.
"""

import argparse
import json
import math
import pathlib
import sys

from . import _flags
from . import readouts as ro
from . import results

EPILOG = """\
examples:
  python3 -m tavix readout run/ll_720
  python3 -m tavix readout run/ll_720 --outputs y1 y4 --json -o ll.json
  python3 -m tavix readout run/ld --window 96:240 --lab

defaults: the first max(72 h, half the run) skipped (a third when that leaves
less than 96 h), then the whole cycles between the first and last upward
crossing of the window's mean; phases in hours after lights-on when the run
has light/dark cycles, else circadian time from subjective dawn (the last
light/dark cycle's lights-on projected with the period, or t = 0 without one). The conventions are
printed with the figures ('#' lines of the TSV, "conventions" in JSON).
"""

TSV_COLUMNS = [
    ("output", "d"), ("verdict", "s"), ("period", "t"), ("period_sd", "g"),
    ("phase_unit", "s"), ("phase_peak", "t"), ("phase_peak_sd", "g"),
    ("phase_trough", "t"), ("phase_trough_sd", "g"), ("phase_marker", "t"),
    ("phase_marker_sd", "g"), ("amplitude", "g"), ("amplitude_sd", "g"),
    ("amplitude_change", "g"), ("mean", "g"), ("mean_sd", "g"), ("level", "g"), ("cycles", "d"),
    ("settled", "d"), ("settle_change", "g"), ("window_start", "t"), ("window_end", "t"),
    ("reason", "s"),
]
LAB_COLUMNS = [("lab_period", "t"), ("lab_phase", "t"), ("lab_amplitude", "g")]


class _UsageError(Exception):
    pass


def _window(text):
    if ":" not in text:
        raise argparse.ArgumentTypeError(
            f"--window {text!r}: must be START:END in hours (either may be left empty)")
    a, b = text.split(":", 1)
    try:
        lo = float(a) if a.strip() else None
        hi = float(b) if b.strip() else None
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"--window {text!r}: START and END must be numbers (hours)") from None
    for v in (lo, hi):
        if v is not None and not math.isfinite(v):
            raise argparse.ArgumentTypeError(f"--window {text!r}: must be finite")
    if lo is not None and hi is not None and not lo < hi:
        raise argparse.ArgumentTypeError(f"--window {text!r}: START must be before END")
    return (lo, hi)


def _word_or_number(option, words, rule):
    """An argument type: one of `words`, or a finite number."""
    def conv(text):
        if text in words:
            return text
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{option} {text!r}: must be {rule}") from None
        if not math.isfinite(v):
            raise argparse.ArgumentTypeError(f"{option} {text!r}: must be finite")
        return v
    return conv


_level = _word_or_number("--level", ("mean", "median"), "mean, median or a number")
_reference = _word_or_number("--reference", ("marker", "dawn"),
                             "a time in hours, 'dawn' or 'marker'")


def _nonneg(name):
    def conv(text):
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} {text!r}: must be a number") from None
        if not (math.isfinite(v) and v >= 0):
            raise argparse.ArgumentTypeError(f"{name} {text!r}: must be a number >= 0")
        return v
    return conv


def _positive_int(name):
    def conv(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{name} {text!r}: must be a whole number") from None
        if v < 1:
            raise argparse.ArgumentTypeError(f"{name} {text!r}: must be at least 1")
        return v
    return conv


def add_arguments(parser):
    parser.description = __doc__.splitlines()[0]
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.add_argument("dir", metavar="DIR", help="a finished working directory")
    _flags.add_outputs(parser, "outputs to read out, codes or names (y1, removal_y5; "
                               "default: every recorded output)", old_output=True)
    parser.add_argument("--window", metavar="START:END", type=_window,
                        help="span to search for whole cycles, hours "
                             "(default: after the transient)")
    parser.add_argument("--transient", metavar="H", type=_nonneg("--transient"),
                        help="hours to skip at the start (default: max(72, half the run), "
                             "or a third when that leaves less than 96 h)")
    parser.add_argument("--cycles", metavar="N", type=_positive_int("--cycles"),
                        help="use only the last N whole cycles")
    parser.add_argument("--level", type=_level, default="mean",
                        help="marker level: mean (default, over the whole cycles), "
                             "median or a number")
    parser.add_argument("--direction", choices=("up", "down"), default="up",
                        help="marker crossing direction (default up)")
    parser.add_argument("--hysteresis", type=_nonneg("--hysteresis"),
                        default=ro.DEFAULTS["hysteresis"],
                        help="fraction of the peak-to-trough range the signal must pass the "
                             "level by between crossings (default %(default)s)")
    parser.add_argument("--reference", type=_reference, default=ro.DEFAULTS["reference"],
                        help="free-running runs: CT 0, 'dawn' (the last light/dark cycle's "
                             "lights-on projected with the period; the run's start without "
                             "one), 'marker' or hours (default %(default)s)")
    parser.add_argument("--lights-on", type=float, metavar="T",
                        help="a lights-on time, hours (default: from the recorded light)")
    parser.add_argument("--light-period", type=float, metavar="T",
                        help="light/dark cycle length, hours (default: from the recorded light)")
    parser.add_argument("--damping", type=_nonneg("--damping"), default=ro.DEFAULTS["damping"],
                        help="amplitude loss per cycle above which a run is damped "
                             "(default %(default)s)")
    parser.add_argument("--min-cycles", type=_positive_int("--min-cycles"),
                        default=ro.DEFAULTS["min_cycles"],
                        help="whole cycles needed for a verdict (default %(default)s)")
    parser.add_argument("--irregular", type=_nonneg("--irregular"),
                        default=ro.DEFAULTS["irregular"],
                        help="cycle-length std/mean above which a run is arrhythmic "
                             "(default %(default)s)")
    parser.add_argument("--settle-tol", type=_nonneg("--settle-tol"),
                        default=ro.DEFAULTS["settle_tol"], metavar="H",
                        help="largest change of the period (and of the phase against a "
                             "light/dark cycle) per cycle of a settled rhythm, h (default "
                             "%(default)s); an unsettled one is 'settling'")
    parser.add_argument("--flat", type=_nonneg("--flat"), default=ro.DEFAULTS["flat"][0],
                        help="peak-to-trough at or below which an output is flat "
                             "(default %(default)s, or 1e-4 of the mean's size when larger)")
    parser.add_argument("--lab", action="store_true",
                        help="add a lab-style estimate (least-squares cosine fit)")
    parser.add_argument("--model", metavar="NAME",
                        help="model name, when DIR holds more than one .ops file")
    parser.add_argument("--json", action="store_true", help="a JSON list instead of TSV")
    parser.add_argument("-o", "--out", metavar="FILE",
                        help="write here instead of standard output (never inside DIR)")


def _fmt(v, kind):
    if v is None:
        return "nan"
    if kind == "d":
        return str(int(v))
    if kind == "s":
        return str(v).replace("\t", " ").replace("\n", " ")
    v = float(v)
    if not math.isfinite(v):
        return "nan"
    return f"{v:.6f}" if kind == "t" else f"{v:.6g}"


def _row(r, lab):
    sp = r.spread
    vals = {
        "output": r.output, "verdict": r.verdict, "period": r.period,
        "period_sd": sp.get("period"), "phase_unit": r.phase_unit,
        "phase_peak": r.phase_peak, "phase_peak_sd": sp.get("phase_peak"),
        "phase_trough": r.phase_trough, "phase_trough_sd": sp.get("phase_trough"),
        "phase_marker": r.phase_marker, "phase_marker_sd": sp.get("phase_marker"),
        "amplitude": r.amplitude, "amplitude_sd": sp.get("amplitude"),
        "amplitude_change": r.amplitude_change, "mean": r.mean, "mean_sd": sp.get("mean"),
        "level": r.level,
        "cycles": r.cycles, "settled": int(r.settled), "settle_change": r.settle_change,
        "window_start": r.window[0], "window_end": r.window[1],
        "reason": r.reason,
    }
    cols = TSV_COLUMNS + (LAB_COLUMNS if lab else [])
    if lab:
        d = r.lab or {}
        vals.update(lab_period=d.get("period"), lab_phase=d.get("phase"),
                    lab_amplitude=d.get("amplitude"))
    return "\t".join(_fmt(vals[name], kind) for name, kind in cols)


def format_tsv(readouts, lab=False, source=None):
    """TSV text: '#' lines with the conventions, a header line, one row each."""
    lines = []
    if source:
        lines.append(f"# readout of {source}")
    seen = {}
    for r in readouts:
        for k, v in r.conventions.items():
            seen.setdefault(k, [])
            if v not in seen[k]:
                seen[k].append(v)
    for k, vs in seen.items():
        lines.append(f"# {k}: " + " | ".join(str(v) for v in vs))
    lines.append("# phases: ZT = hours after lights-on, CT = circadian hours; "
                 "amplitude: peak-to-trough; *_sd: cycle-to-cycle standard deviation; "
                 "amplitude_change: fraction per cycle"
                 + ("; lab_*: " + (next((r.lab["method"] for r in readouts if r.lab), "")
                                   or "lab-style cosine fit") if lab else ""))
    cols = TSV_COLUMNS + (LAB_COLUMNS if lab else [])
    lines.append("\t".join(name for name, _ in cols))
    lines.extend(_row(r, lab) for r in readouts)
    return "\n".join(lines) + "\n"


def format_json(readouts):
    return json.dumps([r.as_dict() for r in readouts], indent=1, allow_nan=False) + "\n"


def run(args):
    d = pathlib.Path(args.dir)
    if not d.is_dir():
        print(f"readout: {d}: no such directory", file=sys.stderr)
        return 2
    if args.out is not None and _flags.inside(args.out, d):
        print(f"readout: -o {args.out}: lies inside the run directory {d}; the readout is "
              f"never written there (callers collect what the run leaves): name a file "
              f"outside it", file=sys.stderr)
        return 2
    try:
        res = results.read_results(d, args.model)
    except (OSError, ValueError) as why:
        print(f"readout: {d}: cannot read the result files: {why}", file=sys.stderr)
        return 1
    time_file = d / "Time.txt"
    if res.rows == 0 and time_file.is_file() and time_file.stat().st_size > 0 \
            and (d / "Data.txt").is_file() and not res.outputs:
        print(f"readout: {d}: the run recorded no output columns (its .ops file names no "
              f"output code)", file=sys.stderr)
        return 1
    if res.rows == 0:
        msg = (res.message or "").strip()
        print(f"readout: {d}: no result rows"
              + (f" (the run left the message: {msg})" if msg else
                 " (no Time.txt and Data.txt, or they are empty)"), file=sys.stderr)
        return 1
    try:
        codes = _flags.output_codes(args.outputs)
    except KeyError as why:
        print(f"readout: {why.args[0]}", file=sys.stderr)
        return 2
    if codes:
        missing = [c for c in codes if c not in res.outputs]
        if missing:
            print(f"readout: {d}: output code(s) {missing} not recorded; the run recorded "
                  f"{res.outputs}", file=sys.stderr)
            return 2
    opts = dict(hysteresis=args.hysteresis, level=args.level, direction=args.direction,
                reference=args.reference, damping=args.damping, min_cycles=args.min_cycles,
                irregular=args.irregular, flat=(args.flat, ro.DEFAULTS["flat"][1]),
                lab=args.lab, settle_tol=args.settle_tol)
    for name in ("window", "transient", "cycles", "lights_on", "light_period"):
        v = getattr(args, name)
        if v is not None:
            opts[name] = v
    try:
        readouts = ro.readout(res, codes, **opts)
    except (ValueError, KeyError, TypeError) as why:
        print(f"readout: {d}: {why}", file=sys.stderr)
        return 2
    notes = []
    for r in readouts:
        for n in r.notes:
            if n and n not in notes:
                notes.append(n)
    for n in notes:
        print(f"readout: {d}: {n}", file=sys.stderr)
    text = format_json(readouts) if args.json else format_tsv(readouts, args.lab, str(d))
    if args.out is None:
        sys.stdout.write(text)
    else:
        try:
            with open(args.out, "w") as f:
                f.write(text)
        except OSError as why:
            print(f"readout: -o {args.out}: {why.strerror or why}", file=sys.stderr)
            return 1
    return 0
