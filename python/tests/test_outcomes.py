"""One reading of how a run ended: the program's directory read back, the
in-process result and both sweep engines give the same outcome for the same
inputs, limit-cycle searches included."""

import shutil

import numpy as np
import pytest

import tavix
from tavix import outcomes
from tavix.sweep import execute

NAMES = ("Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops", "Time.txt", "Data.txt")


@pytest.mark.parametrize("message, rows, settings_left, outcome, search", [
    (None, True, False, "complete", "none"),
    (None, False, False, "failed", "none"),
    ("Limit cycle found successfully!", True, False, "complete", "found"),
    ("Limit cycle found successfully!", False, False, "failed", "found"),
    ("BVS does not converge! Using seed instead.", True, False, "seed", "not_converged"),
    ("Limit cycle not found! Using seed instead.\n", True, False, "seed", "not_found"),
    ("ode45 ended the span [0, 240] early at t = 31.250000 h: step size", True, False,
     "cut_short", "none"),
    ("ode45 was interrupted by SIGTERM at t = 12.000000 h in the span [0, 240]", True, False,
     "interrupted", "none"),
    ("ode45 was interrupted by SIGTERM at t = 12.000000 h", False, False, "failed", "none"),
    ("Params.txt holds 3 numbers", False, False, "failed", "none"),
    (None, True, True, "unfinished", "none"),
])
def test_status_table(message, rows, settings_left, outcome, search):
    st = outcomes.read_status(message, rows, settings_left)
    assert (st.outcome, st.search) == (outcome, search)
    assert (st.reason == "") == (outcome == "complete")


def _stage(src, dst, settings_extra=""):
    dst.mkdir()
    for n in NAMES:
        if (src / n).is_file():
            shutil.copyfile(src / n, dst / n)
    if settings_extra:
        with open(dst / "Settings.txt", "a") as f:
            f.write(settings_extra)
    return dst


@pytest.mark.parametrize("extra, expected", [
    ("", "complete"),              # the cycle is found
    ("NMax=5\n", "failed"),        # too few mesh points: the seed comes back, no cycle
])
def test_engines_and_reader_agree_on_limit_cycle_runs(tmp_path, shared_dir, tavix_binary, extra,
                                                      expected):
    src = shared_dir / "scenarios" / "bvp_seed"
    codes = [int(c) for c in (src / "clock.ops").read_text().split()]
    prog = execute.ProgramEngine(tavix_binary).run(_stage(src, tmp_path / "p", extra), "clock",
                                                   24, codes)
    core = execute.CoreEngine().run(_stage(src, tmp_path / "c", extra), "clock", 24, codes)
    assert prog.outcome == core.outcome == expected
    files = tavix.read_results(tmp_path / "p")
    assert files.outcome == ("complete" if expected == "complete" else "seed")
    if expected == "complete":
        # six-decimal files against the full-precision in-process rows
        assert prog.time.shape == core.time.shape
        assert np.max(np.abs(prog.data - core.data)) < 1e-5


@pytest.mark.parametrize("text, width, rows", [
    (b"0\t1 2\n1\t3 4\n", None, [[0, 1, 2], [1, 3, 4]]),
    (b"0 1 2\r\n\r\n1 3 4\r\n", None, [[0, 1, 2], [1, 3, 4]]),   # CRLF, a blank line
    (b"0 1 2\n1 3 4\n2 5", None, [[0, 1, 2], [1, 3, 4]]),        # a cut last row
    (b"0 nan -inf\n", 3, [[0, float("nan"), float("-inf")]]),
    (b"", None, []),
])
def test_the_one_result_table_reader(tmp_path, text, width, rows):
    from tavix.results import read_table
    f = tmp_path / "Data.txt"
    f.write_bytes(text)
    got = read_table(f, width)
    assert got.shape[0] == len(rows)
    np.testing.assert_array_equal(got, np.array(rows, dtype=float).reshape(got.shape))


def test_the_result_table_reader_names_no_file_and_refuses_text(tmp_path):
    from tavix.results import read_table
    assert read_table(tmp_path / "none.txt") is None
    (tmp_path / "bad.txt").write_text("0 1\n1 x\n")
    with pytest.raises(ValueError, match="x"):
        read_table(tmp_path / "bad.txt")
    # a short row inside the file, or rows of another width than asked for:
    # the file is not what a run writes, and the reader says where
    (tmp_path / "short.txt").write_text("0 1 2\n1 3\n2 5 6\n")
    with pytest.raises(ValueError, match="line 2 holds 2 values where line 1 holds 3"):
        read_table(tmp_path / "short.txt")
    with pytest.raises(ValueError, match="line 1 holds 3 values where 2 were expected"):
        read_table(tmp_path / "short.txt", 2)
