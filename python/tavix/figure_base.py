"""What every figure shares: the style, the mark of a figure that shows no
data, plain tick labels, and writing a figure to a file or a stream."""

import pathlib

import matplotlib
import matplotlib.ticker as mticker

from .run_view import PlotError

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


def mark_nothing_drawn(fig, reason):
    """Marks a figure that shows no data, only the reason it has none (the
    command that writes it ends with a non-zero status)."""
    fig.tavix_nothing_drawn = str(reason)
    return fig


def nothing_drawn(fig):
    """The reason a figure shows no data, or None when it shows some."""
    return getattr(fig, "tavix_nothing_drawn", None)


def plain_axis(axis):
    """Tick labels without offset or scientific notation: the values as they
    are (a flat quantity reads as its value, not as noise on an offset)."""
    fmt = mticker.ScalarFormatter(useOffset=False)
    fmt.set_scientific(False)
    axis.set_major_formatter(fmt)


FORMATS = (".png", ".svg", ".pdf")


def save_to(fig, stream, fmt, dpi=150):
    """Writes a figure to an open file or buffer in format `fmt` ("svg", "png", "pdf")."""
    with matplotlib.rc_context(STYLE):
        fig.savefig(stream, format=fmt, dpi=dpi,
                    metadata={"Date": None} if fmt == "svg" else None)
    return stream


def save(fig, path, dpi=150):
    """Writes a figure; the format follows the suffix (.png, .svg, .pdf)."""
    path = pathlib.Path(path)
    if path.suffix.lower() not in FORMATS:
        raise PlotError(f"{path}: the file name must end in .png, .svg or .pdf")
    with matplotlib.rc_context(STYLE):
        fig.savefig(path, dpi=dpi, metadata={"Date": None} if path.suffix.lower() == ".svg"
                    else None)
    return path
