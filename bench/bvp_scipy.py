#!/usr/bin/python3
"""The limit-cycle search of bvp_seed against scipy's solve_bvp on the same seed.

scipy's solve_bvp (also a C1 cubic collocation with residual control, on the
same tolerance 1e-3) is run twice: on the periodic problem as it is (one
interval 0..24 h, the light switch at 12 h inside it), and split by hand at the
switch: both halves mapped onto s in [0, 1] as one problem of 34 components
(dy1/ds = 12 f(12 s, y1) in the light, dy2/ds = 12 f(12 + 12 s, y2) in the
dark) with y1(1) = y2(0) and y2(1) = y1(0). The model's rates come from the
program's own model code, compiled here into a small Python module (pybind11)
that evaluates every mesh point of a call in C++. Each solve is timed (best
of --reps) and its orbit compared with ref_states.txt; then the program itself
(tavix_05b, whole process, and bench_bvp_seed's in-process solve) on the same
seed, for the ratio.

    bench/bvp_scipy.py BUILD_DIR [--reps N] [--shared DIR]

Needs python3-scipy, python3-numpy, python3-pybind11 and g++.
"""
import argparse
import importlib.util
import os
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.integrate import solve_bvp

MODULE = r"""
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <span>
#include <vector>

#include "model/model.hpp"
#include "tavix/tavix.hpp"

namespace py = pybind11;

// The model of one set of inputs, and its rates at many points per call.
class Rates {
 public:
  Rates(const std::vector<int>& ops, const std::vector<double>& params, const std::vector<std::vector<double>>& ld) {
    tavix::Inputs in;
    in.outputs = ops;
    in.params = params;
    tavix::Grid light;
    for (const auto& r : ld) {
      light.cols = r.size();
      light.values.insert(light.values.end(), r.begin(), r.end());
      ++light.rows;
    }
    in.light = light;
    model_ = std::make_unique<tavix::model::Model>(in);
  }

  // rates at times t (m) and states y (17 x m), scaled by `scale`
  py::array_t<double> rates(py::array_t<double, py::array::c_style | py::array::forcecast> t,
                            py::array_t<double, py::array::c_style | py::array::forcecast> y, double scale) {
    const auto m = static_cast<std::size_t>(t.size());
    const auto n = static_cast<std::size_t>(y.shape(0));
    py::array_t<double> out({n, m});
    auto Y = y.unchecked<2>();
    auto T = t.unchecked<1>();
    auto O = out.mutable_unchecked<2>();
    std::vector<double> yy(n), dd(n);
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t i = 0; i < n; ++i) yy[i] = Y(i, j);
      model_->equations(T(j), yy, dd);
      for (std::size_t i = 0; i < n; ++i) O(i, j) = scale * dd[i];
    }
    return out;
  }

 private:
  std::unique_ptr<tavix::model::Model> model_;
};

PYBIND11_MODULE(tavix_bench_model, m) {
  py::class_<Rates>(m, "Rates")
      .def(py::init<const std::vector<int>&, const std::vector<double>&, const std::vector<std::vector<double>>&>())
      .def("rates", &Rates::rates);
}
"""


def build_module(repo: Path, work: Path):
    src = work / "module.cpp"
    src.write_text(MODULE)
    includes = subprocess.run([sys.executable, "-m", "pybind11", "--includes"], capture_output=True, text=True,
                              check=True).stdout.split()
    target = work / ("tavix_bench_model" + sysconfig.get_config_var("EXT_SUFFIX"))
    sources = sorted(str(p) for p in (repo / "model").glob("*.cpp"))
    sources += sorted(str(p) for p in (repo / "common").glob("*.cpp"))
    cmd = ["g++", "-O2", "-std=c++20", "-shared", "-fPIC", "-ffp-contract=off", *includes, f"-I{repo}",
           f"-I{repo / 'include'}",
           str(src), *sources, "-o", str(target)]
    subprocess.run(cmd, check=True)
    found = importlib.util.spec_from_file_location("tavix_bench_model", target)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def numbers(path: Path):
    return [[float(v) for v in line.split()] for line in path.read_text().splitlines() if line.split()]


def best_of(reps, fn):
    best, out = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3, out


def orbit_error(states_at, ref):
    """Largest |y - ref| / max|ref| over the reference grid and the 17 states."""
    t = ref[:, 0]
    y = states_at(t)
    scale = np.maximum(np.abs(ref[:, 1:]).max(axis=0), 1e-6)
    return float((np.abs(y.T - ref[:, 1:]) / scale).max())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", type=Path)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--shared", type=Path, default=Path(__file__).resolve().parent.parent / "tests" / "data")
    args = ap.parse_args()
    repo = Path(__file__).resolve().parent.parent
    scen = args.shared / "scenarios" / "bvp_seed"

    with tempfile.TemporaryDirectory(prefix="tavix_bvp_scipy.") as tmp:
        module = build_module(repo, Path(tmp))
        ops = [int(v) for row in numbers(scen / "clock.ops") for v in row]
        params = [v for row in numbers(scen / "Params.txt") for v in row]
        model = module.Rates(ops, params, numbers(scen / "LD.txt"))
        t = np.array([v for row in numbers(scen / "Time.txt") for v in row])
        data = np.array(numbers(scen / "Data.txt")).T  # 17 x M
        ref = np.array(numbers(scen / "ref_states.txt"))
        switch, period = 12.0, float(t[-1] - t[0])

        # 1. the periodic problem as it is
        def fun_whole(x, y):
            return model.rates(x, y, 1.0)

        def bc_whole(ya, yb):
            return ya - yb

        ms, sol = best_of(args.reps, lambda: solve_bvp(fun_whole, bc_whole, t, data, tol=1e-3, max_nodes=100000))
        print(f"scipy solve_bvp, one interval 0..24 h: status {sol.status} ({sol.message}), "
              f"{sol.x.size} nodes, {sol.niter} iterations, best {ms:.1f} ms")

        # 2. split by hand at the switch
        first, second = t <= switch, t >= switch
        s = np.union1d(t[first] / switch, (t[second] - switch) / (period - switch))
        y1 = np.array([np.interp(s * switch, t, row) for row in data])
        y2 = np.array([np.interp(switch + s * (period - switch), t, row) for row in data])
        y0 = np.vstack([y1, y2])
        left = np.nextafter(switch, -np.inf)
        end = np.nextafter(period, -np.inf)

        def fun_split(x, y):
            ta = np.minimum(x * switch, left)  # the light of the first half up to the switch
            tb = np.minimum(switch + x * (period - switch), end)
            return np.vstack([model.rates(ta, y[:17], switch), model.rates(tb, y[17:], period - switch)])

        def bc_split(ya, yb):
            return np.concatenate([yb[:17] - ya[17:], yb[17:] - ya[:17]])

        ms_split, sol = best_of(args.reps,
                                lambda: solve_bvp(fun_split, bc_split, s, y0, tol=1e-3, max_nodes=100000))
        err = float("nan")
        if sol.status == 0:
            def states_at(tt):
                out = np.empty((17, tt.size))
                a = tt <= switch
                out[:, a] = sol.sol(tt[a] / switch)[:17]
                out[:, ~a] = sol.sol((tt[~a] - switch) / (period - switch))[17:]
                return out
            err = orbit_error(states_at, ref)
        print(f"scipy solve_bvp, split at {switch:g} h:      status {sol.status} ({sol.message}), "
              f"{sol.x.size} nodes x 2 halves, {sol.niter} iterations, best {ms_split:.1f} ms, "
              f"error vs the true orbit {err:.2e}")

    # 3. the program on the same seed
    bench = args.build / "bench" / "bench_bvp_seed"
    line = ""
    if os.access(bench, os.X_OK):
        out = subprocess.run([str(bench), str(scen), "--only", "1x", "--reps", "20"], capture_output=True,
                             text=True, check=True).stdout
        line = next((ln for ln in out.splitlines() if ln.startswith("1x")), "")
    if line:
        f = line.split()
        inproc = float(f[9])
        print(f"tavix collocation in-process (bench_bvp_seed, min of 20): {inproc:.2f} ms, "
              f"{f[1]} seed points -> final mesh in the table of bench_bvp_seed, error {f[12]}")
        print(f"ratio split scipy / tavix in-process: {ms_split / inproc:.1f}x")
    prog = (args.build / "app" / "tavix_05b").resolve()
    if os.access(prog, os.X_OK):
        with tempfile.TemporaryDirectory(prefix="tavix_bvp_scipy_run.") as tmp:
            best = float("inf")
            for _ in range(max(args.reps, 11)):
                run = Path(tmp) / "run"
                subprocess.run(["rm", "-rf", str(run)], check=True)
                run.mkdir()
                for p in scen.iterdir():
                    if p.name not in ("about.md", "tmax") and not p.name.startswith("ref_"):
                        (run / p.name).write_bytes(p.read_bytes())
                cwd = os.getcwd()
                os.chdir(run)
                try:
                    t0 = time.perf_counter_ns()
                    pid = os.posix_spawn(str(prog), [str(prog), "clock", "24"], os.environ)
                    os.waitpid(pid, 0)
                    t1 = time.perf_counter_ns()
                finally:
                    os.chdir(cwd)
                if not (run / "ReturnMsg.txt").read_text().startswith("Limit cycle found"):
                    sys.exit("tavix_05b did not find the cycle: " + (run / "ReturnMsg.txt").read_text())
                best = min(best, (t1 - t0) / 1e6)
        print(f"tavix_05b whole process on the seed (min of {max(args.reps, 11)}): {best:.2f} ms; "
              f"ratio split scipy / whole process: {ms_split / best:.1f}x")


if __name__ == "__main__":
    main()
