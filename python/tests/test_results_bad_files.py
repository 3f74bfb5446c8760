"""Result files that hold text, rows of unequal length or a million columns:
read_results names the file and the line, and readout, plot and report say so
in one line (no traceback, non-zero exit)."""

import shutil
import subprocess
import sys

import pytest

from sweep_helpers import EXAMPLE_BASE

from tavix import results


@pytest.fixture(scope="module")
def finished(tmp_path_factory, tavix_binary):
    d = tmp_path_factory.mktemp("run") / "done"
    shutil.copytree(EXAMPLE_BASE, d)
    subprocess.run([str(tavix_binary), "clock", "48"], cwd=d, check=True)
    return d


def _replace_line(path, n, text):
    lines = path.read_text().splitlines()
    lines[n - 1] = text
    path.write_text("\n".join(lines) + "\n")


def _width(path):
    return len(path.read_text().splitlines()[0].split())


CASES = [
    # (file, line, its new text from the width, the words of the message)
    ("Data.txt", 3, lambda w: "\t".join(["abc"] + ["1.0"] * (w - 1)),
     ["Data.txt: line 3: 'abc' is not a number"]),
    ("Data.txt", 5, lambda w: "x y z", ["Data.txt: line 5 holds 3 values where line 1 holds"]),
    ("LD.txt", 2, lambda w: "\t".join(["light"] * w), ["LD.txt: line 2: 'light' is not a number"]),
    ("Time.txt", 4, lambda w: "four", ["Time.txt: line 4: 'four' is not a number"]),
    ("Data.txt", 1, lambda w: " ".join(["0.5"] * 1_000_000),
     ["Data.txt: line 1 holds 1000000 values, more than the 10000 columns"]),
]


@pytest.fixture(params=range(len(CASES)), ids=[f"{c[0]}-{c[1]}" for c in CASES])
def bad(request, finished, tmp_path):
    name, line, text, words = CASES[request.param]
    d = tmp_path / "bad"
    shutil.copytree(finished, d)
    _replace_line(d / name, line, text(_width(d / name)))
    return d, words


def test_read_results_names_the_file_and_the_line(bad):
    d, words = bad
    with pytest.raises(results.ResultFileError) as e:
        results.read_results(d)
    assert isinstance(e.value, ValueError) and isinstance(e.value, OSError)
    for w in words:
        assert w in str(e.value)
    assert str(d) in str(e.value)


@pytest.mark.parametrize("command", [["readout"], ["plot", "-o", "{tmp}/p.png"],
                                     ["report", "-o", "{tmp}/r.html"]])
def test_commands_give_a_message_not_a_traceback(bad, command, tmp_path):
    d, words = bad
    args = [a.format(tmp=tmp_path) for a in command]
    r = subprocess.run([sys.executable, "-m", "tavix", args[0], str(d)] + args[1:],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode != 0
    assert "Traceback" not in r.stderr
    for w in words:
        assert w in r.stderr


def test_a_last_row_written_in_part_is_left_out(finished, tmp_path):
    d = tmp_path / "cut"
    shutil.copytree(finished, d)
    text = (d / "Data.txt").read_text()
    (d / "Data.txt").write_text(text + "1.5\t2.5\n")
    r = results.read_results(d)
    assert r.rows == len(text.splitlines()) and r.data.shape[1] == _width(d / "Data.txt")
