"""The README's snippets run as written after the set-up: from a checkout's
root whose build/ is the build under test (the set-up's one folder), with
nothing of the test's environment on PYTHONPATH or PATH."""

import os
import pathlib
import shutil
import subprocess

import pytest

import tavix
from core_support import build_dir_of, build_info

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "ld1212_10d"
PATH_LINE = "export PATH=$PWD/build/bin:$PATH"
PYTHON_LINE = "PYTHONPATH=build/python /usr/bin/python3"


def readme_blocks():
    """Every indented block of the README (after a blank line), without the indent."""
    blocks, block, prev_blank = [], None, True
    for line in (ROOT / "README.md").read_text().splitlines() + ["end"]:
        if block is not None:
            if line.startswith("    ") or not line.strip():
                block.append(line[4:])
                continue
            blocks.append("\n".join(block).rstrip("\n"))
            block = None
        if line.startswith("    ") and prev_blank:
            block = [line[4:]]
        prev_blank = not line.strip()
    return blocks


def readme_example(holding="tavix.simulate_many"):
    """The README's Python block that starts by importing tavix and calls `holding`."""
    for b in readme_blocks():
        lines = b.splitlines()
        if lines[0] == PYTHON_LINE:
            lines = lines[1:]
            while lines and not lines[0]:
                lines = lines[1:]
        if lines and lines[0] == "import numpy as np, tavix" and holding in b:
            return "\n".join(lines)
    raise AssertionError(f"no README example calls {holding}")


def shell_blocks():
    return [b for b in readme_blocks() if b.splitlines()[0].startswith(PATH_LINE)]


@pytest.fixture
def checkout(tmp_path):
    """A checkout's root after the set-up: build/ the build under test, the
    examples, and the example's run under run/ as scripts/setup.sh leaves it."""
    build = build_dir_of(tavix._core)
    if not (build / "bin" / "tavix").is_file():
        pytest.skip("not a CMake build tree with its tavix command")
    root = tmp_path / "checkout"
    root.mkdir()
    (root / "build").symlink_to(build)
    (root / "examples").symlink_to(ROOT / "examples")
    run = root / "run" / "example-000000"
    run.mkdir(parents=True)
    for name in ("LD.txt", "Params.txt", "Settings.txt", "States.txt", "clock.ops"):
        shutil.copyfile(EXAMPLE / name, run / name)
    subprocess.run([str(build / "app" / "tavix_05b"), "clock", (EXAMPLE / "tmax").read_text().strip()],
                   cwd=run, check=True, timeout=300)
    return root


def _env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "TAVIX_BINARY", "TAVIX_UPLOT_DIR")}
    env["PATH"] = "/usr/bin:/bin"
    return env


def _python(checkout, code):
    """The README's interpreter line, as written, with the block on its input."""
    out = subprocess.run(["bash", "-c", PYTHON_LINE], input=code, cwd=checkout, env=_env(),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def _shell(checkout, block):
    out = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=checkout, env=_env(),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, f"{block}\n{out.stdout}\n{out.stderr}"
    return out.stdout


def test_readme_python_example_runs(checkout):
    lines = _python(checkout, readme_example())
    assert lines[1] == "complete "
    assert lines[-1] == "complete Limit cycle found successfully!"


def test_readme_free_running_cycle_example_runs(checkout):
    lines = _python(checkout, readme_example("tavix.free_running_cycle"))
    # the bundled parameters in constant light: the known free-running period
    assert abs(float(lines[0].split()[0]) - 24.500002) < 2e-6
    assert any("Every value reached" in line for line in lines)


def test_readme_commands_run_as_written(checkout):
    blocks = shell_blocks()
    setup, pictures, sweeps = (
        next(b for b in blocks if key in b)
        for key in ("tavix --version", "tavix report", "tavix sweep collect"))
    out = _shell(checkout, setup)
    assert out.startswith(f"tavix {build_info(build_dir_of(tavix._core))['VERSION']}\n")
    assert f"program: {build_dir_of(tavix._core) / 'app' / 'tavix_05b'}" in out
    assert "\n1\trhythmic\t24.0000" in out and "\n4\trhythmic\t24.0000" in out
    _shell(checkout, pictures)
    for name in ("timecourse.png", "actogram.png", "portrait.svg", "report.html"):
        assert (checkout / name).stat().st_size > 1000, name
    assert "uPlot" in (checkout / "report.html").read_text()
    _shell(checkout, sweeps)
    summary = (checkout / "run" / "plan" / "summary.tsv").read_text().splitlines()
    assert len(summary) == 26 and summary[0].startswith("job\tfactor.5\tfactor.35\toutcome")


def test_readme_cpp_example_runs_as_written(checkout):
    block = next(b for b in readme_blocks() if b.startswith("build/examples/cpp/tavix_example"))
    if not (checkout / "build" / "examples" / "cpp" / "tavix_example").is_file():
        pytest.skip("the build under test has no examples (-DTAVIX_EXAMPLES=OFF)")
    assert _shell(checkout, block).strip()


def test_setup_commands_lead_the_readme():
    """A fresh machine's two commands come first, and every snippet names build/."""
    blocks = readme_blocks()
    assert blocks[0] == "bash scripts/setup.sh\nbash scripts/test.sh"
    text = (ROOT / "README.md").read_text()
    for other in ("build-rel/", "build-test/", "build/build"):
        assert other not in text
