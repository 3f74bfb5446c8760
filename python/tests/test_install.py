"""Installed as users install it: `pip install .` into a fresh venv (reusing
the build under test) and `cmake --install` give a `tavix` command that names
the build's version and commit, finds its own program, runs a sweep and makes
a report, from a folder outside the checkout and with nothing on PYTHONPATH."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import tavix
from core_support import build_dir_of, build_info
from sweep_helpers import EXAMPLE_BASE

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "ld1212_10d"
SWEEP = """base = "base"
model = "clock"
tmax = 96
settle = 48
readouts = [1]
[light]
constant = 1.0
[vary]
"factor.5" = [0.8, 1.25]
"""


def _clean_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "TAVIX_BINARY", "TAVIX_UPLOT_DIR")}
    env["PATH"] = "/usr/bin:/bin"
    return env


def _build():
    build = build_dir_of(tavix._core)
    if not (build / "CMakeCache.txt").is_file():
        pytest.skip("not a CMake build tree")
    return build


def _run(cmd, cwd, env):
    p = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True,
                       text=True, timeout=600)
    assert p.returncode == 0, f"{cmd} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}"
    return p.stdout


def _check_commands(tavix_cmd, program, work, env):
    """--version, a sweep with the program found on its own, a report."""
    info = build_info(build_dir_of(tavix._core))
    version = _run([tavix_cmd, "--version"], work, env).splitlines()
    assert version[0] == f"tavix {info['VERSION']}"
    assert version[1] == f"commit: {info['COMMIT'] or 'unknown'}"
    assert version[3] == f"program: {program.resolve()}"
    (work / "sweep").mkdir()
    shutil.copytree(EXAMPLE_BASE, work / "sweep" / "base")
    (work / "sweep" / "sweep.toml").write_text(SWEEP)
    _run([tavix_cmd, "sweep", "plan", "sweep/sweep.toml", "-o", "plan"], work, env)
    _run([tavix_cmd, "sweep", "run", "plan", "--engine", "program", "-q"], work, env)
    _run([tavix_cmd, "sweep", "collect", "plan"], work, env)
    m = json.loads((work / "plan" / "manifest.json").read_text())
    assert m["program"]["version"] == info["VERSION"]
    assert m["program"]["git_commit"] == info["COMMIT"]
    assert m["program"]["binary"] == str(program.resolve())
    assert m["counts"]["complete"] == 2
    run = work / "run"
    run.mkdir()
    for name in ("LD.txt", "Params.txt", "Settings.txt", "States.txt", "clock.ops"):
        shutil.copyfile(EXAMPLE / name, run / name)
    _run([program, "clock", "48"], run, env)
    _run([tavix_cmd, "report", "run", "-o", "report.html"], work, env)
    page = (work / "report.html").read_text()
    assert "uPlot" in page and len(page) > 10_000


def test_program_and_package_of_a_build_name_the_same_version_and_commit(tmp_path):
    """Both written by the build from git describe: the project version, the
    commit's first digits as the local part, the full commit."""
    from test_program_usage import _run_at_terminal
    from tavix.sweep import execute
    if tavix.__commit__ is not None:
        commit = tavix.__commit__.removesuffix("-dirty")
        assert len(commit) == 40 and int(commit, 16) >= 0
        assert f"+g{commit[:7]}" in tavix.__version__ or "+" not in tavix.__version__
        assert tavix.__version__.endswith(".dirty") == tavix.__commit__.endswith("-dirty")
    assert tavix.__version__.startswith("0.") and "unknown" not in tavix.__version__
    rc, shown = _run_at_terminal(execute.find_binary(), [], tmp_path)
    commit_text = f", commit {tavix.__commit__}" if tavix.__commit__ else ""
    assert f"tavix_05b {tavix.__version__}{commit_text}" in shown


def test_pip_install_into_a_fresh_venv(tmp_path):
    build = _build()
    venv = tmp_path / "venv"
    # Debian's interpreter with its numpy, matplotlib, pip: nothing is downloaded
    _run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv],
         tmp_path, _clean_env())
    env = _clean_env()
    env["TAVIX_BUILD_DIR"] = str(build)
    _run([venv / "bin" / "python", "-m", "pip", "install", "--no-cache-dir",
          "--disable-pip-version-check", "--no-index", str(ROOT)], tmp_path, env)
    work = tmp_path / "work"
    work.mkdir()
    site = subprocess.run([venv / "bin" / "python", "-c", "import tavix; print(tavix.__file__)"],
                          cwd=work, env=_clean_env(), capture_output=True, text=True)
    assert site.stdout.startswith(str(venv)), site.stdout + site.stderr
    program = pathlib.Path(site.stdout.strip()).parent / "_bin" / "tavix_05b"
    assert (venv / "bin" / "tavix_05b").is_file()
    _check_commands(venv / "bin" / "tavix", program, work, _clean_env())


def test_cmake_install_holds_the_program_and_uplot(tmp_path):
    build = _build()
    prefix = tmp_path / "prefix"
    for component in ("python", "program"):
        _run(["cmake", "--install", build, "--prefix", prefix, "--component", component],
             tmp_path, _clean_env())
    program = prefix / "bin" / "tavix_05b"
    assert program.is_file() and os.access(program, os.X_OK)
    cores = list(prefix.rglob("tavix/_core*.so"))
    assert len(cores) == 1
    site = cores[0].parent.parent
    assert list(site.rglob("tavix/_vendor/uplot/uPlot.iife.min.js"))
    # the installed package's command, through the interpreter of the build
    cmd = tmp_path / "tavix"
    cmd.write_text(f"#!{sys.executable}\nimport sys\nsys.path.insert(0, {str(site)!r})\n"
                   "from tavix.__main__ import main\nsys.exit(main())\n")
    cmd.chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    _check_commands(cmd, program, work, _clean_env())


def test_build_tree_command_finds_its_own_program_before_path(tmp_path):
    """build/bin/tavix: the build's package and program, not another
    tavix_05b that comes first on PATH, and not the current folder's."""
    build = _build()
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    (decoy / "tavix_05b").write_text("#!/bin/sh\necho decoy >&2\nexit 1\n")
    (decoy / "tavix_05b").chmod(0o755)
    env = _clean_env()
    env["PATH"] = f"{decoy}:{env['PATH']}"
    work = tmp_path / "work"
    work.mkdir()
    _check_commands(build / "bin" / "tavix", build / "app" / "tavix_05b", work, env)
