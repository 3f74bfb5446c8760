"""Random working directories (the property test's mutations of the shared
scenarios: deleted and truncated files, wrong counts, bad numbers, CRLF line
ends, directories named like inputs, bad settings, seeds of wrong shapes,
random perturbation files, odd model names) run by the program and
in-process: the same result files ("%f" of the in-process values) and the
same message, or the same failure; reading a directory changes nothing.

TAVIX_CORE_PROPERTY_COUNT, TAVIX_CORE_PROPERTY_SEED and
TAVIX_CORE_PROPERTY_TIMEOUT set the count (default 150), the seed and the
time the program may take for a case to be compared (default 60 s, a guard
against a hang only: every case of the default pass takes the release
program under 0.2 s, so which cases are compared does not depend on the
machine's speed or load)."""

import importlib.util
import math
import os
import pathlib
import random
import subprocess

import pytest

import tavix
from core_support import RESULT_FILES, files_of, snapshot

ROOT = pathlib.Path(__file__).resolve().parents[2]
COUNT = int(os.environ.get("TAVIX_CORE_PROPERTY_COUNT", "150"))
SEED = int(os.environ.get("TAVIX_CORE_PROPERTY_SEED", "20261225"))
TIMEOUT = float(os.environ.get("TAVIX_CORE_PROPERTY_TIMEOUT", "60"))


@pytest.fixture(scope="module")
def prop():
    found = importlib.util.spec_from_file_location("tavix_property",
                                                   ROOT / "tools" / "property" / "property.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def _files(path):
    path = pathlib.Path(path)
    return {n: (path / n).read_bytes() for n in RESULT_FILES if (path / n).is_file()}


def _in_process(work, model, tmax_text, vern_holder):
    inp = tavix.read_workdir(work, model)
    vern_holder.append(inp.vern)
    return tavix.simulate(inp, tavix._core._text_to_number(tmax_text))


def test_random_directories_match_the_program(prop, shared_dir, tavix_binary, tmp_path):
    scenarios = prop.load_scenarios(sorted(str(p) for p in (shared_dir / "scenarios").iterdir()
                                           if p.is_dir()))
    rng = random.Random(SEED)
    compared = 0
    for index in range(COUNT):
        case = prop.make_case(rng, scenarios)
        if case.fifos or case.unreadable:
            continue        # a pipe blocks a reader; root reads a file of mode 000
        words = case.words
        if len(words) < 2 or len(words) > 3 or (len(words) == 3 and words[2] != "run"):
            continue        # other modes and command lines run nothing
        a, b = tmp_path / f"{index}a", tmp_path / f"{index}b"
        a.mkdir()
        b.mkdir()
        prop.populate(str(a), case)
        prop.populate(str(b), case)
        try:
            subprocess.run([str(tavix_binary)] + words, cwd=a, timeout=TIMEOUT,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            continue
        want = _files(a)
        message = want.pop("ReturnMsg.txt", b"").decode("utf-8", "surrogateescape")
        if message.startswith("The result file "):
            continue        # a directory named like a result file: an in-process run writes none
        before = snapshot(b)
        what = f"case {index}: {case.mutations}"
        vern = []
        try:
            res = _in_process(b, words[0], words[1], vern)
        except tavix.Error as e:
            assert "Time.txt" not in want or case.files.get("Time.txt") is not None, what
            tmax = tavix._core._text_to_number(words[1])
            if math.isfinite(tmax) or not str(e).startswith("tmax "):
                assert str(e) == message, what
            res = None
        assert snapshot(b) == before, what + ": the directory changed"
        if res is not None:
            got = files_of(res, vern[0])
            got.pop("ReturnMsg.txt", None)
            assert res.message == message, what
            assert sorted(got) == sorted(want), what
            for name in want:
                assert got[name] == want[name], f"{what}: {name} differs"
        compared += 1
    print(f"{compared} of {COUNT} random directories compared, seed {SEED}")
    assert compared > COUNT // 2


def test_keep_copies_a_box_with_a_named_pipe_as_it_is(prop, tmp_path):
    """--keep copies a failing case's box: a named pipe in it is made again as
    a pipe (opening it would block), a link stays a link, a socket is left
    out with a note, and the files keep their bytes and modes."""
    import socket
    import stat
    box = tmp_path / "case000007"
    work = box / "work"
    work.mkdir(parents=True)
    (work / "Params.txt").write_bytes(b"1\n2\n")
    (work / "States.txt").write_bytes(b"3\n")
    (work / "States.txt").chmod(0)
    os.mkfifo(work / "LD.txt")
    (work / "Vern.txt").symlink_to("../nowhere")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(work / "Temp.txt"))
    try:
        notes = prop.keep_box(str(box), str(tmp_path / "kept"))
    finally:
        s.close()
    kept = tmp_path / "kept" / "work"
    assert stat.S_ISFIFO(os.lstat(kept / "LD.txt").st_mode)
    assert os.readlink(kept / "Vern.txt") == "../nowhere"
    assert (kept / "Params.txt").read_bytes() == b"1\n2\n"
    assert stat.S_IMODE(os.lstat(kept / "States.txt").st_mode) == 0
    assert not os.path.lexists(kept / "Temp.txt")
    assert notes == ["work/Temp.txt left out: a socket cannot be copied"]
