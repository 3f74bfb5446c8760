"""The program called by hand: at a terminal, no words or one option-like word
show the usage line on stderr; the status file is what the protocol makes it,
and a calling tool reading stderr through a pipe sees nothing new."""

import os
import pty
import subprocess

import pytest

USAGE = "usage: tavix_05b <modelname> <tmax> [<mode>]"


def _run_at_terminal(binary, words, cwd):
    """Runs the program with stderr on a pseudo-terminal; (exit status, text shown)."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([str(binary)] + words, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        chunks = []
        while True:
            try:
                b = os.read(master, 4096)
            except OSError:  # EIO: the program closed its end
                break
            if not b:
                break
            chunks.append(b)
        rc = proc.wait(timeout=60)
    finally:
        os.close(master)
    return rc, b"".join(chunks).decode("utf-8", "replace")


@pytest.mark.parametrize("words, missing, usage", [
    ([], "modelname", True),
    (["--help"], "tmax", True),
    (["-h"], "tmax", True),
    (["--version"], "tmax", True),
    (["clock"], "tmax", False),       # a model name: a caller's mistake, the status file says it
])
def test_usage_at_a_terminal_and_the_status_file_as_without_one(tmp_path, tavix_binary,
                                                                 words, missing, usage):
    term, piped = tmp_path / "term", tmp_path / "piped"
    term.mkdir()
    piped.mkdir()
    rc, shown = _run_at_terminal(tavix_binary, words, term)
    assert rc == 0
    assert (USAGE in shown) == usage, shown
    if usage:
        assert "tavix_05b 0." in shown  # the build's version
    p = subprocess.run([str(tavix_binary)] + words, cwd=piped, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    assert p.returncode == 0 and p.stderr == b"" and p.stdout == b""
    msg = (term / "ReturnMsg.txt").read_text()
    assert msg == (piped / "ReturnMsg.txt").read_text()
    assert msg.startswith(f"Not enough input arguments: {missing} is not given")
    assert sorted(os.listdir(term)) == ["ReturnMsg.txt"]


def test_more_words_at_a_terminal_show_no_usage(tmp_path, tavix_binary):
    rc, shown = _run_at_terminal(tavix_binary, ["clock", "240", "final", "x"], tmp_path)
    assert rc == 2 and USAGE not in shown and "more than the declared number" in shown
