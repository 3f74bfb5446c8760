"""How a run ended, read by the compiled core (the part that writes the
messages), so that every reader gives the same answer:

    complete     the run ended normally (a limit-cycle search: cycle found)
    cut_short    an integration ended early; the rows up to there are kept
    interrupted  a stop signal ended the run; the rows up to there are kept
    seed         a limit-cycle search gave its seed back as the result
    failed       no results
    unfinished   Settings.txt is still there: the run was killed, is still
                 running or has not been started

    tavix.outcomes.read_status(message, have_rows, settings_left)
        -> Status(outcome, search, reason)

message is the text of ReturnMsg.txt (None when there is none); search is
"none", "found", "not_converged" or "not_found"; reason the message line that
decided it.
"""

from collections import namedtuple

OUTCOMES = ("complete", "cut_short", "interrupted", "seed", "failed", "unfinished")
# outcomes whose result rows are the run's own (a seed is the search's input)
WITH_ROWS = ("complete", "cut_short", "interrupted", "seed")

Status = namedtuple("Status", "outcome search reason")


def read_status(message, have_rows, settings_left=False):
    """The Status of a run from its status message (None: no status file),
    whether result rows are there, and whether Settings.txt was left."""
    try:
        from . import _core
    except ImportError as why:
        raise ImportError("reading a run's outcome needs the compiled core tavix._core: build "
                          f"the project with CMake ({why})") from None
    d = _core._read_run_status(message, bool(have_rows), bool(settings_left))
    return Status(d["status"], d["search"], d["reason"])


def of_result(result):
    """The Status of an in-process result (tavix.simulate, limit_cycle)."""
    message = getattr(result, "message", "") or None
    rows = getattr(result, "time", ())
    return read_status(message, len(rows) > 0)


def search_of(result):
    """The limit-cycle search's end of a result ("none", "found",
    "not_converged", "not_found"): its own `search`, else read from its
    message (a result without a message is no search)."""
    search = getattr(result, "search", None)
    if search is not None:
        return search
    if not (getattr(result, "message", None) or "").strip():
        return "none"
    return of_result(result).search
