// The one driver loop: every method steps through here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "core/initial_step.hpp"
#include "core/messages.hpp"
#include "core/step_controller.hpp"
#include "core/stepper.hpp"

namespace solvers {

IvpStats& IvpStats::operator+=(const IvpStats& o) {
  steps += o.steps;
  failed_steps += o.failed_steps;
  solver_failures += o.solver_failures;
  rhs_evals += o.rhs_evals;
  rhs_evals_fd += o.rhs_evals_fd;
  jac_evals += o.jac_evals;
  lu_decomps += o.lu_decomps;
  lu_solves += o.lu_solves;
  return *this;
}

std::string IvpOptions::validate(int n) const {
  if (!(rel_tol > 0) || !std::isfinite(rel_tol)) return msg::badOption("RelTol", rel_tol, "a number > 0");
  if (abs_tol.size() != 1 && abs_tol.size() != static_cast<std::size_t>(n)) {
    return "AbsTol has " + std::to_string(abs_tol.size()) + " values: give 1 or " + std::to_string(n) + ".";
  }
  for (double a : abs_tol) {
    if (!(a > 0) || !std::isfinite(a)) return msg::badOption("AbsTol", a, "a number > 0");
  }
  if (error_components < 0 || error_components > n) {
    return "ErrorComponents = " + std::to_string(error_components) + ": must be 0 (all) .. " +
           std::to_string(n) + ".";
  }
  if (std::isnan(max_step)) return msg::badOption("MaxStep", max_step, "a number > 0");
  if (max_step < 0) return msg::badOption("MaxStep", max_step, "a number > 0");
  if (refine < 1) return "Refine = " + std::to_string(refine) + ": must be a whole number >= 1.";
  if (std::isnan(initial_step)) return msg::badOption("InitialStep", initial_step, "a number");
  for (double s : stop_times) {
    if (!std::isfinite(s)) return msg::badOption("StopTimes", s, "finite");
  }
  return {};
}

namespace core {

double Stepper::initialStep(const StepContext& ctx, double t0, const Vec& y0, const Vec& f0,
                            double hmax) const {
  return initialStepFromDerivative(ctx, t0, y0, f0, hmax, errorOrder());
}

double Stepper::proposeAfterAccept(double absh, const Attempt& a, bool had_failures) {
  return growAfterAccept(absh, a.err, errorOrder(), had_failures);
}

double Stepper::proposeAfterFailure(double absh, const Attempt& a, int failures) {
  if (!a.solved || !a.finite) return 0.25 * absh;  // no usable estimate: cut hard
  return shrinkAfterReject(absh, a.err, errorOrder(), failures);
}

namespace {

bool allFinite(const Vec& v) { return v.allFinite(); }

void push(IvpResult& res, double t, const Vec& y, bool keep) {
  ++res.points;
  if (!keep && !res.t.empty()) {
    res.t.back() = t;
    std::copy(y.data(), y.data() + y.size(), res.y.begin());
    return;
  }
  res.t.push_back(t);
  res.y.insert(res.y.end(), y.data(), y.data() + y.size());
}

}  // namespace

IvpResult integrate(Stepper& m, const Rhs& f, double t0, double t1, const Vec& y0,
                    const IvpOptions& opt) {
  IvpResult res;
  const int n = static_cast<int>(y0.size());
  res.n = n;
  if (std::string why = opt.validate(n); !why.empty()) {
    res.status = IvpStatus::Failed;
    res.message = why;
    return res;
  }
  if (!std::isfinite(t0) || !std::isfinite(t1)) {
    res.status = IvpStatus::Failed;
    res.message = msg::badSpan(t0, t1);
    return res;
  }
  const double dir = t1 >= t0 ? 1.0 : -1.0;
  StepContext ctx(f, opt, n, dir, res.stats);

  Vec f0(n);
  ctx.rhs(t0, y0, f0);
  push(res, t0, y0, opt.keep_trajectory);
  auto emit = [&](OutputEvent e, double t, const Vec& y) {
    return opt.output ? opt.output(e, t, y) : 0;
  };
  // Done closes every integration that sent Init, a stop request included
  auto finish = [&](double t, const Vec& y) {
    emit(OutputEvent::Done, t, y);
    return res;
  };
  if (emit(OutputEvent::Init, t0, y0) != 0) {
    res.status = IvpStatus::Stopped;
    return finish(t0, y0);
  }
  if (!allFinite(y0) || !allFinite(f0)) {
    res.status = IvpStatus::Failed;
    res.message = msg::nonFiniteStart(t0);
    return finish(t0, y0);
  }
  if (t0 == t1) return finish(t0, y0);

  const double span = std::abs(t1 - t0);
  double hmax = opt.max_step > 0 ? opt.max_step : 0.1 * span;
  hmax = std::min(hmax, span);

  // the stop times inside the span, in the order the steps meet them; one
  // within the smallest step of t0 or t1 is no step away from it
  std::vector<double> stops;
  for (double s : opt.stop_times) {
    if ((s - t0) * dir > minStep(t0) && (t1 - s) * dir > minStep(t1)) stops.push_back(s);
  }
  std::sort(stops.begin(), stops.end(), [dir](double a, double b) { return a * dir < b * dir; });
  stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
  std::size_t next_stop = 0;

  m.start(ctx, t0, y0, f0);
  double absh = opt.initial_step > 0 ? std::min(opt.initial_step, hmax)
                                     : m.initialStep(ctx, t0, y0, f0, hmax);
  const int refine = opt.refine;
  Vec yout(n);
  bool done = false;
  while (!done) {
    const double t = m.t();
    const double hmin = minStep(t);
    // where this stretch of steps ends: the next stop time, or t1
    while (next_stop < stops.size() && (stops[next_stop] - t) * dir <= hmin) ++next_stop;
    const bool to_stop = next_stop < stops.size();
    const double tend = to_stop ? stops[next_stop] : t1;
    // the smallest step wins over MaxStep: a step below the spacing of the
    // doubles near t would not move t at all
    absh = std::max(hmin, std::min(hmax, absh));
    int failures = 0;
    Attempt a;
    double h = 0, tnew = 0;
    bool landed = false;
    for (;;) {
      // stretch the step to land on tend when it is nearly there (no sliver
      // of a last step); where stretching would exceed MaxStep, take half
      // of what is left instead, so the next step lands within MaxStep (an
      // excess below the smallest step at t is rounding of t, not a step)
      const double left = std::abs(tend - t);
      bool last = 1.1 * absh >= left;
      if (last && left - hmax > hmin && 0.5 * left >= hmin) {
        last = false;
        absh = 0.5 * left;
      }
      if (last) {
        h = tend - t;
        absh = std::abs(h);
        tnew = tend;
        ctx.setSidedEnd(tend);
      } else {
        h = dir * absh;
        tnew = t + h;
        ctx.clearSidedEnd();
      }
      landed = last;
      done = last && !to_stop;
      a = m.attempt(h, tnew);
      if (a.solved && a.finite && a.err <= 1.0) break;
      ++failures;
      ++res.stats.failed_steps;
      if (!a.solved) ++res.stats.solver_failures;
      m.reject(a);
      if (absh <= hmin) {
        res.status = IvpStatus::Failed;
        res.message = !a.finite  ? msg::nonFinite(t, absh)
                      : !a.solved ? msg::solveFailed(t, absh, a.why)
                                  : msg::stepTooSmall(t, absh);
        return finish(t, m.y());
      }
      absh = std::max(hmin, m.proposeAfterFailure(absh, a, failures));
    }
    const double tprev = t;
    m.accept();
    ++res.stats.steps;
    // interior output points from the method's interpolant, then the step's end
    for (int j = 1; j < refine; ++j) {
      const double tj = tprev + (m.t() - tprev) * (static_cast<double>(j) / refine);
      m.interpolate(tj, yout);
      push(res, tj, yout, opt.keep_trajectory);
      if (emit(OutputEvent::Step, tj, yout) != 0) {
        res.status = IvpStatus::Stopped;
        return finish(tj, yout);
      }
    }
    const bool at_switch = landed && !done;
    if (at_switch) {
      // on a stop time: the next step starts from f there from the right,
      // evaluated before the output so that a caller reading what the last
      // evaluation left behind finds the step's own time and state
      ctx.clearSidedEnd();
      ctx.rhs(m.t(), m.y(), f0);
      ++next_stop;
    }
    push(res, m.t(), m.y(), opt.keep_trajectory);
    if (emit(OutputEvent::Step, m.t(), m.y()) != 0) {
      res.status = IvpStatus::Stopped;
      return finish(m.t(), m.y());
    }
    if (done) break;
    absh = m.proposeAfterAccept(absh, a, failures > 0);
    if (at_switch) {
      if (!allFinite(f0)) {
        res.status = IvpStatus::Failed;
        res.message = msg::nonFinite(m.t(), absh);
        return finish(m.t(), m.y());
      }
      m.restartAtSwitch(ctx, f0);
      absh = m.stepAfterSwitch(ctx, f0, hmax, absh);
    }
  }
  return finish(m.t(), m.y());
}

}  // namespace core
}  // namespace solvers
