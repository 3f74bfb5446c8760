"""The flags every command spells the same way.

    --outputs OUT ...   the outputs chosen: codes (1-56) or names (y1, removal_y5),
                        space- or comma-separated, the flag may be repeated
    -o, --out FILE      the file (or folder) the command writes

Old spellings keep working for one release and print a deprecation note on
standard error: `--output` for the written file (plot, report, sweep plan)
and `--output CODE` for the outputs (readout).
"""

import argparse
import pathlib
import sys

from . import outputs as _outputs


def words(groups):
    """The words of repeated, space- or comma-separated flag values."""
    out = []
    for g in groups or []:
        for w in ([g] if isinstance(g, str) else g):
            out.extend(v for v in str(w).replace(",", " ").split() if v)
    return out


def output_codes(groups, flag="--outputs"):
    """Output codes of the words of `groups` (codes or names), or None when
    none are given; KeyError names the word that is neither."""
    ws = words(groups)
    if not ws:
        return None
    codes = []
    for w in ws:
        try:
            codes.append(_outputs.lookup(w))
        except KeyError as why:
            raise KeyError(f"{flag} {w}: {why.args[0]}") from None
    return list(dict.fromkeys(codes))


def inside(path, folder):
    """True when `path` is `folder` or lies in it (links resolved)."""
    try:
        pathlib.Path(path).resolve().relative_to(pathlib.Path(folder).resolve())
        return True
    except ValueError:
        return False


class _Deprecated(argparse.Action):
    """An old spelling: stores like the new one and says so on stderr."""

    def __init__(self, option_strings, dest, new=None, append=False, **kw):
        self.new = new
        self.append = append
        super().__init__(option_strings, dest, **kw)

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{parser.prog}: {option_string} is deprecated and goes in the next release: "
              f"write {self.new}", file=sys.stderr)
        if self.append:
            got = list(getattr(namespace, self.dest, None) or [])
            got.append(values)
            values = got
        setattr(namespace, self.dest, values)


def add_out(parser, metavar="FILE", help=None, required=False):
    """-o/--out (dest "out"), and the old --output spelling."""
    holder = parser.add_mutually_exclusive_group(required=required) if required else parser
    holder.add_argument("-o", "--out", dest="out", metavar=metavar, help=help)
    holder.add_argument("--output", dest="out", metavar=metavar, action=_Deprecated,
                        new="-o/--out", help=argparse.SUPPRESS)


def add_outputs(parser, help, old_output=False):
    """--outputs (dest "outputs", a list of word groups; see output_codes);
    with old_output, the old --output spelling of it too."""
    parser.add_argument("--outputs", nargs="+", action="append", metavar="OUT", help=help)
    if old_output:
        parser.add_argument("--output", dest="outputs", metavar="CODE", action=_Deprecated,
                            new="--outputs", append=True, help=argparse.SUPPRESS)
