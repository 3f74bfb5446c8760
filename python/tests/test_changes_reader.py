"""The changes a finished directory's run applied are read by the core's own
reader of <model>.pmpt and .stpt, as the program reads them."""

import pytest

import tavix
from tavix import run_view


def test_changes_of_a_directory_are_the_programs(tmp_path, shared_dir):
    src = shared_dir / "scenarios" / "ld1212_10d"
    for name in ("Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"):
        (tmp_path / name).write_bytes((src / name).read_bytes())
    # one record a line
    (tmp_path / "clock.pmpt").write_text("5 96 144 1.3 f\n12 10 20 0.5 a\n")
    (tmp_path / "clock.stpt").write_text("3 48 2 f\n")
    inp = tavix.read_workdir(tmp_path, "clock")
    pcs, scs = run_view.read_changes(tmp_path, "clock")
    assert pcs == [{"param": p.param, "on": p.on, "off": p.off, "size": p.size, "type": p.type}
                   for p in inp.param_changes]
    assert pcs[0] == {"param": 5, "on": 96.0, "off": 144.0, "size": 1.3, "type": "f"}
    assert scs == [{"state": 3, "time": 48.0, "size": 2.0, "type": "f"}]
    # the same from a job's files in memory
    files = {n: (tmp_path / n).read_bytes() for n in ("clock.pmpt", "clock.stpt")}
    assert run_view.read_changes(files, "clock") == (pcs, scs)


def test_no_files_no_changes(tmp_path):
    assert run_view.read_changes(tmp_path, "clock") == ([], [])
