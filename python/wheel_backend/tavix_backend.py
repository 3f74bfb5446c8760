"""The package's build back-end (PEP 517) for `pip install .`: builds the
program and the compiled core with CMake and packs a wheel of the package
tavix (with uPlot and the program inside), the `tavix` command and the
program tavix_05b on the interpreter's script folder.

It needs nothing that pip would have to download (pyproject.toml asks for no
build requirements): only CMake, the compiler and the Debian packages of the
normal build. The CMake build folder is, in order: the config setting
`build-dir` (`pip install --config-settings build-dir=DIR .`), $TAVIX_BUILD_DIR
(an existing build is reused as it is configured), else build-pip/ in the
checkout (configured Release, without tests and benchmarks, and kept, so that
a second install builds only what changed). Parallel jobs: $CMAKE_BUILD_PARALLEL_LEVEL,
else 4.
"""

import base64
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
UPLOT = ROOT / "node_modules" / "uplot" / "dist" / "uPlot.iife.min.js"
SUMMARY = "Simulate the light-driven clock model, read out, sweep, draw and report its runs"
REQUIRES = ["numpy", "matplotlib", "tqdm"]


def _log(text):
    print("tavix build: " + text, file=sys.stderr, flush=True)


def _run(cmd, **kw):
    _log(" ".join(map(str, cmd)))
    subprocess.run([str(c) for c in cmd], check=True, **kw)


def _build_dir(config_settings):
    given = (config_settings or {}).get("build-dir") or os.environ.get("TAVIX_BUILD_DIR")
    if given:
        return pathlib.Path(given).resolve(), pathlib.Path(given).joinpath(
            "CMakeCache.txt").is_file()
    return ROOT / "build-pip", False


def _uplot():
    """uPlot into the checkout's node_modules (npm), when it is not there."""
    if UPLOT.is_file():
        return
    npm = shutil.which("npm")
    if npm is None:
        raise RuntimeError("uPlot (npm package uplot) is not in node_modules/ and npm is "
                           "missing: install npm (Debian: apt-get install npm) or run "
                           "scripts/npm_deps.sh, then install again")
    _run([npm, "ci", "--omit=dev", "--no-audit", "--no-fund", "--loglevel=error"], cwd=ROOT)


def _cmake_build(build, reuse):
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or "4"
    if not reuse:
        _run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
              "-DTAVIX_TESTS=OFF", "-DTAVIX_BENCH=OFF", "-DTAVIX_EXAMPLES=OFF",
              "-DTAVIX_PYTHON=ON"], stdout=sys.stderr)
    _run(["cmake", "--build", build, "-j", jobs, "--target", "tavix_05b", "tavix_core"],
         stdout=sys.stderr)


def _tag():
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{plat}"


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    build, reuse = _build_dir(config_settings)
    _uplot()
    _cmake_build(build, reuse)
    with tempfile.TemporaryDirectory(prefix="tavix-wheel-") as tmp:
        stage = pathlib.Path(tmp)
        for component in ("python", "program"):
            _run(["cmake", "--install", build, "--prefix", stage, "--component", component],
                 stdout=sys.stderr)
        inits = [p for p in stage.rglob("tavix/__init__.py") if "sweep" not in p.parts]
        if len(inits) != 1:
            raise RuntimeError(f"the install of {build} holds {len(inits)} packages tavix")
        package = inits[0].parent
        program = stage / "bin" / "tavix_05b"
        info = {}
        exec((package / "_build_info.py").read_text(), info)
        version = info["VERSION"]
        if not (package / "_vendor" / "uplot" / "uPlot.iife.min.js").is_file():
            raise RuntimeError(f"{build} holds no uPlot: build it again once node_modules/uplot "
                               "is in place (scripts/npm_deps.sh)")

        name = f"tavix-{version.replace('-', '_')}"
        dist_info = f"{name}.dist-info"
        files = []  # (name in the wheel, bytes, executable)
        for p in sorted(package.rglob("*")):
            if p.is_file() and "__pycache__" not in p.parts and p.name != "_build_info.py":
                files.append(("tavix/" + p.relative_to(package).as_posix(), p.read_bytes(),
                              os.access(p, os.X_OK)))
        # the package finds its own copy of the program, whatever the install scheme
        files.append(("tavix/_bin/tavix_05b", program.read_bytes(), True))
        files.append(("tavix/_build_info.py", (
            f"# The version and commit of the build this wheel was made from.\n"
            f"VERSION = {info['VERSION']!r}\nCOMMIT = {info['COMMIT']!r}\n"
            f"PROGRAM = \"_bin/tavix_05b\"\n").encode(), False))
        # and the program on the interpreter's script folder (PATH in a venv)
        files.append((f"{name}.data/scripts/tavix_05b", program.read_bytes(), True))
        requires = "".join(f"Requires-Dist: {r}\n" for r in REQUIRES)
        files.append((f"{dist_info}/METADATA", (
            f"Metadata-Version: 2.1\nName: tavix\nVersion: {version}\nSummary: {SUMMARY}\n"
            f"Requires-Python: >=3.11\n{requires}").encode(), False))
        files.append((f"{dist_info}/WHEEL", (
            "Wheel-Version: 1.0\nGenerator: tavix_backend\nRoot-Is-Purelib: false\n"
            f"Tag: {_tag()}\n").encode(), False))
        files.append((f"{dist_info}/entry_points.txt",
                      b"[console_scripts]\ntavix = tavix.__main__:main\n", False))
        record = [_record_line(n, d) for n, d, _ in files] + [f"{dist_info}/RECORD,,"]
        files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode(), False))

        wheel_name = f"{name}-{_tag()}.whl"
        with zipfile.ZipFile(pathlib.Path(wheel_directory) / wheel_name, "w",
                             zipfile.ZIP_DEFLATED) as z:
            for n, data, executable in files:
                zi = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
                zi.external_attr = (0o100755 if executable else 0o100644) << 16
                zi.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(zi, data)
    _log(f"wheel {wheel_name}")
    return wheel_name
