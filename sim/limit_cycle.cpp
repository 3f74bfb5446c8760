// The limit-cycle search (solver "bvp4c"): a periodic boundary-value problem
// over the seed's interval, solved by Lobatto IIIa collocation. The recorded
// outputs are taken as the state vector (column j of the seed is state j).
//
// Every light switch and parameter-window edge strictly inside the seed's
// interval is an interface of the solve: the rates jump there, and collocation
// across a jump cannot meet its residual tolerance (the mesh piles up at the
// switch until the Jacobian turns singular). With interfaces each evaluation
// belongs to one side of the switch.
#include "sim/limit_cycle.hpp"
#include "sim/run_status.hpp"
#include "sim/rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "inputs/readers.hpp"
#include "model/model.hpp"
#include "solvers/bvp.hpp"

namespace tavix::sim {

namespace {

// The three outcome messages of the search (sim/run_status.hpp).
constexpr const char* kFound = kLimitCycleFound;
constexpr const char* kNotConverged = kLimitCycleNotConverged;
constexpr const char* kNotFound = kLimitCycleNotFound;

// Identifier of the warning a solve that did not converge leaves.
constexpr const char* kNotConvergedId = "tavix:bvp4c:NotConverged";

// NMax arrives as the settings text; it must name a whole number of mesh
// points (sim/rules.hpp). Values beyond the library's cap are passed on as the
// cap plus one, so the cap decides and the message still names the number asked for.
long readNMax(const std::string& text) {
  const std::string broken = rules::nmax(text);
  if (!broken.empty()) throw Failure("NMax = \"" + text + "\": " + broken);
  const double v = inputs::textToNumber(text);
  constexpr double kLargest = 1e15;  // far above any mesh, well inside long
  return static_cast<long>(v < kLargest ? v : kLargest);
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void putTable(Table& table, const double* values, std::size_t rows, std::size_t cols) {
  table.assignZeros(rows, cols);
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = table.writableRow(r);
    for (std::size_t c = 0; c < cols; ++c) row[c] = values[r * cols + c];
  }
}

// The last-warning record of a solve: set when it ends with a warning, read
// through its identifier (empty: no warning).
struct LastWarning {
  std::string message;
  std::string identifier;
};

}  // namespace

// Why the schedules do not repeat with the seed's interval [a, b], or empty
// when they do. A periodic solution over [a, b] is a limit cycle of the
// schedule only where the forcing repeats with the period T = b - a: the
// light that drives the model and the parameters in force on [a, b) must be
// those on [a + T, b + T) and on [a - T, b - T), as far as the schedules
// reach there (beyond their first and last switch they say nothing: a
// constant light repeats with any T). Both are constant between the
// switches, so one time inside each piece between the switches of the
// three periods (shifted onto [a, b)) decides.
std::string scheduleRepeatFault(model::Model& model, double a, double b) {
  const double T = b - a;
  if (!(T > 0)) return {};
  const std::vector<double> all = model.discontinuities(-std::numeric_limits<double>::infinity(),
                                                        std::numeric_limits<double>::infinity());
  if (all.empty()) return {};
  const double first = all.front(), last = all.back();
  std::vector<double> cuts{a, b};
  for (double k : {-1.0, 0.0, 1.0}) {
    for (double x : model.discontinuities(a + k * T, b + k * T)) cuts.push_back(x - k * T);
  }
  std::sort(cuts.begin(), cuts.end());
  // pieces shorter than this are rounding of the shifted switch times
  const double tiny = 1e-9 * std::max({1.0, std::abs(a), std::abs(b)});
  const auto light = [&model](double t) {
    const std::span<const double> v = model.LD(t);
    return v.empty() ? 0.0 : v[0];
  };
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (!(cuts[i + 1] - cuts[i] > tiny) || cuts[i] < a || cuts[i + 1] > b) continue;
    const double m = cuts[i] + 0.5 * (cuts[i + 1] - cuts[i]);
    for (double k : {1.0, -1.0}) {
      const double o = m + k * T;
      if (o > last || o < first) continue;
      const double here = light(m), there = light(o);
      const std::string span = " with the seed's interval [" + num(a) + ", " + num(b) + "] (" +
                               num(T) + " h)";
      if (here != there) {
        return "The light schedule does not repeat" + span + ": the light at t = " + num(m) +
               " is " + num(here) + ", at t = " + num(o) + " it is " + num(there) + ".";
      }
      const std::vector<double> p(model.param_t(m).begin(), model.param_t(m).end());
      const std::span<const double> q = model.param_t(o);
      for (std::size_t j = 0; j < p.size() && j < q.size(); ++j) {
        if (p[j] != q[j]) {
          return "The parameter windows do not repeat" + span + ": parameter " +
                 std::to_string(j + 1) + " at t = " + num(m) + " is " + num(p[j]) + ", at t = " +
                 num(o) + " it is " + num(q[j]) + ".";
        }
      }
    }
  }
  return {};
}

void limitCycleSearch(model::Model& model, RunTables& tables, const BvpOptionSet& options,
                      const RunHooks& hooks, BvpReport& report) {
  const std::size_t N = model.outputCodes().size();

  // tolerances and seed: failures here are failures of the run, not of the search
  const LimitCycleTolerance& tol = hooks.limit_cycle_tolerance;
  for (const auto& [name, v] : {std::pair{"rel_tol", tol.rel_tol}, std::pair{"abs_tol", tol.abs_tol}}) {
    if (!(v > 0) || !std::isfinite(v)) {
      throw Failure(std::string("The limit-cycle search's ") + name + " = " + num(v) +
                    ": must be a finite number > 0.");
    }
  }
  if (!hooks.seed) throw Failure("Time.txt: file not found.");
  const Seed given = hooks.seed(N);
  const std::vector<double>& times = given.time;
  const Grid& data = given.data;
  if (data.cols != N || data.values.size() != data.rows * data.cols) {
    throw Failure("The seed has rows of " + std::to_string(data.cols) + " values (" +
                  std::to_string(data.values.size()) + " in all); the run records " +
                  std::to_string(N) + " outputs.");
  }
  const std::size_t M = times.size();
  solvers::Mat seed(static_cast<Eigen::Index>(N), static_cast<Eigen::Index>(data.rows));
  for (std::size_t j = 0; j < data.rows; ++j) {
    for (std::size_t c = 0; c < N; ++c) {
      seed(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(j)) = data(j, c);
    }
  }

  LastWarning lastWarning;

  const char* outcome = kNotFound;
  solvers::BvpResult lc;
  bool useSolution = false;
  // set when the schedules do not repeat with the seed's interval: the
  // search is refused, and the message says why
  std::string refused;
  try {
    const long nmax = readNMax(options.NMax);
    if (N != static_cast<std::size_t>(model::kStates)) {
      throw Failure("The seed has " + std::to_string(N) + " values per row; the model has " +
                    std::to_string(model::kStates) + " states.");
    }
    const solvers::Rhs rhs = [&model](double t, const solvers::Vec& y, solvers::Vec& dydt) {
      model.equations(t, std::span<const double>(y.data(), static_cast<std::size_t>(y.size())),
                      std::span<double>(dydt.data(), static_cast<std::size_t>(dydt.size())));
    };
    // bc: ya - yb; bcjac: the identity and minus the identity
    const solvers::BoundaryResidual bc = [](const solvers::Vec& ya, const solvers::Vec& yb,
                                            solvers::Vec& f) { f = ya - yb; };
    solvers::BvpOptions opt;
    opt.rel_tol = tol.rel_tol;
    opt.abs_tol = {tol.abs_tol};
    opt.max_mesh_points = nmax;
    opt.bc_jacobian = [](const solvers::Vec&, const solvers::Vec&, solvers::Mat& dBCdya,
                         solvers::Mat& dBCdyb) {
      dBCdya.setIdentity();
      dBCdyb = -solvers::Mat::Identity(dBCdya.rows(), dBCdya.cols());
    };
    opt.jac_pattern = model::Model::jacobianPattern();
    if (M >= 2) {
      opt.interfaces = model.discontinuities(times.front(), times.back());
      // a seed of the wrong shape is not found, as the solve says
      if (data.rows == M) refused = scheduleRepeatFault(model, times.front(), times.back());
    }
    if (hooks.stop) {
      opt.stop = [&hooks, &report] {
        report.stopped = hooks.stop();
        return !report.stopped.empty();
      };
    }

    if (!refused.empty()) throw Failure(refused);
    lc = solvers::lobatto3aCollocation(rhs, bc, times, seed, opt);
    switch (lc.status) {
      case solvers::BvpStatus::Converged:
        break;
      case solvers::BvpStatus::NotConverged:
        lastWarning = {lc.message, kNotConvergedId};
        break;
      case solvers::BvpStatus::Failed:
      case solvers::BvpStatus::Stopped:
        throw Failure(lc.message);
    }
    if (!lastWarning.identifier.empty()) {
      outcome = kNotConverged;
    } else {
      outcome = kFound;
      useSolution = true;
    }
  } catch (...) {
    // the error's own text is not kept: the message says the seed is used
    outcome = kNotFound;
    useSolution = false;
  }
  report.stats = lc.stats;
  report.message = refused.empty() ? std::string(outcome) : std::string(outcome) + " " + refused;
  report.outcome = outcome == kFound          ? SearchOutcome::Found
                   : outcome == kNotConverged ? SearchOutcome::NotConverged
                                              : SearchOutcome::NotFound;
  // a stopped search reports no outcome: the run says it was interrupted
  if (hooks.status && report.stopped.empty()) hooks.status(report.message);

  if (useSolution) {
    const std::size_t points = lc.x.size();
    // the mesh as a column: every mesh point is a row; y is n x points, so its
    // storage is already one row of results per point
    putTable(tables.time, lc.x.data(), points, 1);
    putTable(tables.results, lc.y.data(), points, N);
  } else {
    putTable(tables.time, times.data(), M, 1);
    putTable(tables.results, data.values.data(), data.rows, N);
  }
}

}  // namespace tavix::sim
