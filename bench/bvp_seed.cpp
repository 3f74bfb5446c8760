// The limit-cycle solve of the bvp_seed scenario: time, Newton iterations,
// mesh size, evaluations and the error against the true orbit; then the same
// solve from the seed refined 2x and 4x, to show that the Jacobian work per
// Newton iteration grows linearly with the mesh.
//
// Usage: bench_bvp_seed [scenario folder] [--only LABEL] [--reps N] [--dump PREFIX]
//   (default: the shared bvp_seed, every case, 10 timed solves per case; the
//   case without interfaces once; --dump writes each case's mesh and solution
//   with 17 digits to PREFIX<case>.txt, for comparing two builds)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <memory>

#include "tavix/tavix.hpp"
#include "model/model.hpp"
#include "solvers/bvp.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

// Numbers are read line by line. A line ends at its first token that isn't a number, and a line
// that yields none is dropped, so the rows can differ in length. A file that can't be opened ends
// the process with exit code 1.
Rows readRows(const fs::path& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  Rows rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    double v;
    while (ls >> v) row.push_back(v);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Joins the rows in file order, so one value per line and several per line give the same vector.
std::vector<double> column(const Rows& rows) {
  std::vector<double> c;
  for (const auto& r : rows) c.insert(c.end(), r.begin(), r.end());
  return c;
}

// A seed for the solver: column j of y holds the states at x[j], so y has as many columns as x has
// entries.
struct Problem {
  std::vector<double> x;
  solvers::Mat y;
};

// The seed with k - 1 points inserted evenly in every interval (linear values).
Problem refine(const std::vector<double>& t, const Rows& rows, int k) {
  Problem p;
  const std::size_t n = rows[0].size();
  std::vector<std::vector<double>> cols;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The last point has no interval to its right and yields only itself, so N points become (N -
    // 1) * k + 1: 3 points with k = 4 give 9.
    const int pieces = i + 1 < t.size() ? k : 1;
    for (int j = 0; j < pieces; ++j) {
      const double s = static_cast<double>(j) / k;
      // For j == 0 the seed point is copied unchanged, which also keeps the last point from
      // reading t[i + 1] and rows[i + 1] past the end.
      p.x.push_back(j == 0 ? t[i] : t[i] + s * (t[i + 1] - t[i]));
      std::vector<double> v(n);
      for (std::size_t c = 0; c < n; ++c) v[c] = j == 0 ? rows[i][c] : rows[i][c] + s * (rows[i + 1][c] - rows[i][c]);
      cols.push_back(v);
    }
  }
  p.y.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j)
    for (std::size_t c = 0; c < n; ++c) p.y(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(j)) = cols[j][c];
  return p;
}

// Largest error at the mesh points against the true orbit: the reference
// every 0.1 h, integrated from the point before by classic Runge-Kutta with
// 64 steps; relative to each state's largest magnitude, and absolute.
struct OrbitError {
  double relative = 0, absolute = 0, at = 0;
  int state = 0;
};
OrbitError orbitError(tavix::model::Model& m, const solvers::BvpResult& r, const Rows& ref) {
  // The floor of 1e-6 keeps the later division finite for a state that stays at zero. Column 0 of
  // a reference row is the time, so state c sits in column c + 1.
  std::vector<double> scale(17, 1e-6);
  for (const auto& row : ref)
    for (int c = 0; c < 17; ++c) scale[c] = std::max(scale[c], std::abs(row[c + 1]));
  std::vector<double> y(17), k1(17), k2(17), k3(17), k4(17), w(17);
  OrbitError e;
  for (std::size_t i = 0; i < r.x.size(); ++i) {
    // A mesh over two periods is folded back onto the one period the reference covers: with a
    // reference of 24 h, t = 30 is compared at 6, while t = 24 itself stays.
    const double period = ref.back()[0] - ref.front()[0];
    const double t = r.x[i] > period ? r.x[i] - period : r.x[i];
    // Ends at the last reference row not later than t, which relies on the rows being sorted by
    // time.
    std::size_t k = 0;
    while (k + 1 < ref.size() && ref[k + 1][0] <= t) ++k;
    for (int c = 0; c < 17; ++c) y[c] = ref[k][c + 1];
    constexpr int kSteps = 64;
    // When t falls on a reference row, h is 0 and the steps leave the reference state unchanged.
    const double h = (t - ref[k][0]) / kSteps;
    for (int s = 0; s < kSteps; ++s) {
      const double ts = ref[k][0] + s * h;
      m.equations(ts, y, k1);
      for (int c = 0; c < 17; ++c) w[c] = y[c] + h / 2 * k1[c];
      m.equations(ts + h / 2, w, k2);
      for (int c = 0; c < 17; ++c) w[c] = y[c] + h / 2 * k2[c];
      m.equations(ts + h / 2, w, k3);
      for (int c = 0; c < 17; ++c) w[c] = y[c] + h * k3[c];
      m.equations(ts + h, w, k4);
      for (int c = 0; c < 17; ++c) y[c] += h / 6 * (k1[c] + 2 * k2[c] + 2 * k3[c] + k4[c]);
    }
    for (int c = 0; c < 17; ++c) {
      const double err = std::abs(r.y(c, static_cast<Eigen::Index>(i)) - y[c]);
      e.absolute = std::max(e.absolute, err);
      // The largest relative and the largest absolute error are tracked separately and can come
      // from different states or points. The state is reported counting from 1, the time after
      // folding.
      if (err / scale[c] > e.relative) {
        e.relative = err / scale[c];
        e.at = t;
        e.state = c + 1;
      }
    }
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(__FILE__).parent_path() / "../tests/data/scenarios/bvp_seed";
  std::string only, dump;
  int repsWanted = 10;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--only" && a + 1 < argc) {
      only = argv[++a];
    } else if (arg == "--dump" && a + 1 < argc) {
      dump = argv[++a];
    } else if (arg == "--reps" && a + 1 < argc) {
      // atoi gives 0 for text that isn't a number. At least one repetition is needed, because the
      // minimum and median below read from ms.
      repsWanted = std::max(1, std::atoi(argv[++a]));
    } else {
      dir = arg;
    }
  }
  tavix::Inputs in;
  for (double c : column(readRows(dir / "clock.ops"))) in.outputs.push_back(static_cast<int>(c));
  in.params = column(readRows(dir / "Params.txt"));
  tavix::Grid light;
  // The grid is stored row after row in one flat vector, with cols taken from the last row read.
  for (const auto& r : readRows(dir / "LD.txt")) {
    light.cols = r.size();
    light.values.insert(light.values.end(), r.begin(), r.end());
    ++light.rows;
  }
  in.light = light;
  auto model = std::make_unique<tavix::model::Model>(in);
  const std::vector<double> times = column(readRows(dir / "Time.txt"));
  const Rows data = readRows(dir / "Data.txt");
  const Rows ref = readRows(dir / "ref_states.txt");

  // the options of the search
  const solvers::Rhs rhs = [&model](double t, const solvers::Vec& y, solvers::Vec& dydt) {
    // The spans view the solver's own vectors, so the rates are written straight into dydt, which
    // must already have its full size. The lambda holds the model pointer by reference, so
    // replacing the model later changes what this evaluates.
    model->equations(t, std::span<const double>(y.data(), static_cast<std::size_t>(y.size())),
                     std::span<double>(dydt.data(), static_cast<std::size_t>(dydt.size())));
  };
  const solvers::BoundaryResidual bc = [](const solvers::Vec& ya, const solvers::Vec& yb, solvers::Vec& f) {
    // The residual is zero when the state at the end equals the state at the start, which is the
    // condition for a periodic orbit.
    f = ya - yb;
  };
  solvers::BvpOptions opt;
  opt.max_mesh_points = 2000;
  opt.bc_jacobian = [](const solvers::Vec&, const solvers::Vec&, solvers::Mat& a, solvers::Mat& b) {
    // The derivatives of ya - yb: the identity with respect to ya, minus the identity with respect
    // to yb.
    a.setIdentity();
    b = -solvers::Mat::Identity(a.rows(), a.cols());
  };
  opt.jac_pattern = tavix::model::Model::jacobianPattern();
  // This list is only printed in the heading; each case replaces it in its own copy of the
  // options.
  opt.interfaces = model->discontinuities(times.front(), times.back());

  // The label is what --only must match exactly, and it also names the dump file. With interfaces
  // false the solver gets an empty list; twoPeriods extends the light grid before the model is
  // built.
  struct Case {
    std::string label;
    Problem seed;
    bool interfaces = true;
    bool twoPeriods = false;
  };
  std::vector<Case> cases;
  for (int k : {1, 2, 4}) cases.push_back({std::to_string(k) + "x", refine(times, data, k)});
  {
    // every value times 1 + 0.05 N(0, 1), fixed seed
    std::mt19937 gen(20261222);
    // Each value gets its own factor, so the first and last columns no longer agree even if the
    // data did. The sequence repeats from run to run with the same standard library.
    std::normal_distribution<double> noise(0.0, 1.0);
    Problem p = refine(times, data, 1);
    for (Eigen::Index k = 0; k < p.y.size(); ++k) p.y.data()[k] *= 1 + 0.05 * noise(gen);
    cases.push_back({"noise 5%", p});
  }
  {
    Rows rows = data;
    std::vector<double> t2 = times;
    // Starts at 1 because the first point of the second period would fall on the last of the first
    // when the times run from 0 to 24; a mesh needs increasing points. N points become 2N - 1.
    for (std::size_t i = 1; i < times.size(); ++i) {
      t2.push_back(24 + times[i]);
      rows.push_back(data[i]);
    }
    cases.push_back({"0..48 h", refine(t2, rows, 1), true, true});
  }
  cases.push_back({"1x no-if", refine(times, data, 1), false});

  std::printf("bvp_seed: %zu seed points over [%g, %g] h, interfaces:", times.size(), times.front(), times.back());
  for (double t : opt.interfaces) std::printf(" %g", t);
  std::printf("\n\n%-10s %7s %7s %6s %7s %9s %9s %8s %7s %10s %10s %9s %10s\n", "seed", "points", "status",
              "newton", "meshes", "rhs", "rhs_fd", "jacs", "lu", "min ms", "med ms", "max res", "rel err");
  for (const Case& c : cases) {
    if (!only.empty() && c.label != only) continue;
    tavix::Inputs caseInputs = in;
    if (c.twoPeriods) {
      // Adds two rows of two values, so the grid must have two columns. caseInputs is a copy, and
      // the cases after this one keep the original light.
      for (const double v : {36.0, 0.0, 48.0, 1.0}) caseInputs.light->values.push_back(v);
      caseInputs.light->rows += 2;
    }
    // Built before the timer starts. rhs now evaluates this model, and the interfaces below are
    // taken from it over the case's own mesh range.
    model = std::make_unique<tavix::model::Model>(caseInputs);
    solvers::BvpOptions o = opt;
    o.interfaces = c.interfaces ? model->discontinuities(c.seed.x.front(), c.seed.x.back())
                                : std::vector<double>{};
    solvers::BvpResult r;
    const int reps = c.interfaces ? repsWanted : 1;
    std::vector<double> ms;
    for (int rep = 0; rep < reps; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      // Every repetition starts from the same seed and options; the last result is the one dumped
      // and reported.
      r = solvers::lobatto3aCollocation(rhs, bc, c.seed.x, c.seed.y, o);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (!dump.empty()) {
      std::string name = dump + c.label + ".txt";
      // Turns "noise 5%" into "noise_5_". The replacement covers the whole name, so it changes
      // spaces and percent signs in the prefix too.
      for (char& ch : name) if (ch == ' ' || ch == '%') ch = '_';
      if (FILE* out = std::fopen(name.c_str(), "w")) {
        for (std::size_t i = 0; i < r.x.size(); ++i) {
          std::fprintf(out, "%.17g", r.x[i]);
          for (Eigen::Index k = 0; k < r.y.rows(); ++k) std::fprintf(out, " %.17g", r.y(k, static_cast<Eigen::Index>(i)));
          std::fprintf(out, "\n");
        }
        std::fclose(out);
      }
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this is the upper of the two middle times: index 5 of 10.
    const double med = ms[ms.size() / 2], best = ms.front();
    const char* status = r.status == solvers::BvpStatus::Converged      ? "conv"
                         : r.status == solvers::BvpStatus::NotConverged ? "notconv"
                                                                          : "failed";
    const bool conv = r.status == solvers::BvpStatus::Converged;
    // The error is computed only for a converged solve; otherwise the table shows NAN.
    const OrbitError e = conv ? orbitError(*model, r, ref) : OrbitError{};
    // At least 1, so that a solve that ends before its first Newton iteration doesn't divide by
    // zero.
    const double perNewton = static_cast<double>(std::max(1L, r.stats.newton_iterations));
    std::printf("%-10s %7zu %7s %6ld %7ld %9ld %9ld %8ld %7ld %10.2f %10.2f %9.2e %10.2e\n", c.label.c_str(),
                c.seed.x.size(), status, r.stats.newton_iterations, r.stats.meshes, r.stats.rhs_evals,
                r.stats.rhs_evals_fd, r.stats.jac_evals, r.stats.lu_decomps, best, med,
                r.stats.max_residual, conv ? e.relative : NAN);
    // The value per seed point is what to compare across 1x, 2x and 4x: it stays level when the
    // work grows linearly. For example, 3600 evaluations in 4 iterations from 50 points give 900
    // per step and 18 per point.
    std::printf("%-10s final mesh %ld points; %ld LU solves; fd evals per Newton step %.0f (%.2f per seed point)%s%s\n",
                "", r.stats.mesh_points, r.stats.lu_solves, static_cast<double>(r.stats.rhs_evals_fd) / perNewton,
                static_cast<double>(r.stats.rhs_evals_fd) / perNewton / static_cast<double>(c.seed.x.size()),
                r.message.empty() ? "" : "; ", r.message.c_str());
    if (conv) {
      std::printf("%-10s error vs the true orbit: %.2e relative to the state's largest value (state %d at t = %.4f), "
                  "%.2e absolute\n",
                  "", e.relative, e.state, e.at, e.absolute);
    }
  }
  return 0;
}
