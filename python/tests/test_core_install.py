"""The package installed by `cmake --install` imports and runs on its own,
and the build tree holds the whole package."""

import os
import pathlib
import subprocess
import sys

import pytest

import tavix
from core_support import build_dir_of

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_build_tree_holds_every_python_file():
    build = build_dir_of(tavix._core) / "python" / "tavix"
    src = ROOT / "python" / "tavix"
    missing = [str(p.relative_to(src)) for p in src.rglob("*.py")
               if "__pycache__" not in p.parts and not (build / p.relative_to(src)).is_file()]
    assert missing == []


def test_installed_package_runs(tmp_path, shared_dir):
    build = build_dir_of(tavix._core)
    if not (build / "cmake_install.cmake").is_file():
        pytest.skip("not a CMake build tree")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix),
                    "--component", "python"], check=True, capture_output=True, timeout=120)
    cores = list(prefix.rglob("tavix/_core*.so"))
    assert len(cores) == 1
    site = cores[0].parent.parent
    code = ("import tavix, sys; inp = tavix.read_workdir(sys.argv[1], 'clock'); "
            "r = tavix.simulate(inp, 24); print(tavix.__file__); print(r.rows, r.outcome)")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run([sys.executable, "-c", code,
                          str(shared_dir / "scenarios" / "ld1212_10d")],
                         check=True, capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=120).stdout.split("\n")
    assert out[0].startswith(str(site))
    rows, outcome = out[1].split()
    assert int(rows) > 100 and outcome == "complete"
