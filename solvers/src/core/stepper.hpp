// The one interface between the driver loop (driver.cpp) and a method.
//
// Contract for implementers:
//  1. start() is called once, after the driver evaluated f0 = f(t0, y0) and
//     sent the Init output. The method sizes all its work vectors here: no
//     allocation inside attempt()/accept().
//  2. attempt(h, t_new) tries one step from the current point (t(), y()) to
//     t_new (t_new == t() + h, except that a step that lands on t1 or on a
//     stop time has t_new exactly that time). Evaluations at t_new then see
//     f from the left (StepContext::rhs). It may evaluate f through ctx.rhs() as often as it needs,
//     form Jacobians (ctx.jacobian()) and factor matrices (ctx.factor()). It
//     must not change the current point: the driver may reject the attempt and
//     call attempt() again with a smaller h.
//  3. accept() commits the last attempt: (t(), y()) become the step's end, and
//     interpolate() then covers the step just taken.
//  4. proposeAfterAccept / proposeAfterFailure return the magnitude of the
//     next step to try. The defaults implement the published rule for
//     one-step pairs (step_controller.hpp); variable-order methods override
//     them and may change their order there.
//  5. Evaluations are counted by ctx (rhs_evals, rhs_evals_fd, jac_evals,
//     lu_decomps, lu_solves); methods never touch the counters themselves.
#pragma once

#include <string>

#include "core/context.hpp"
#include "solvers/ivp.hpp"

namespace solvers::core {

struct Attempt {
  bool solved = true;   // false: the nonlinear solve failed or its matrix was singular
  bool finite = true;   // false: non-finite rates or a non-finite result
  double err = 0.0;     // error estimate, scaled so that err <= 1 passes
  std::string why;      // for solved == false: what went wrong (for the message)
};

class Stepper {
 public:
  virtual ~Stepper() = default;

  // Order of the error estimate: the local error behaves like h^(p+1).
  virtual int errorOrder() const = 0;

  virtual void start(StepContext& ctx, double t0, const Vec& y0, const Vec& f0) = 0;
  virtual Attempt attempt(double h, double t_new) = 0;
  virtual void accept() = 0;
  // Called after a failed attempt (error test, solve failure, non-finite).
  virtual void reject(const Attempt&) {}

  // Value of the solution at t inside the last accepted step.
  virtual void interpolate(double t, Vec& out) const = 0;

  virtual double t() const = 0;
  virtual const Vec& y() const = 0;

  // The current point lies on a stop time (a switch of f), and f_right is
  // f there from the right, where the next step starts. The last step's
  // slopes and history say nothing about the solution past the switch. The
  // default starts afresh (start()), as the multistep methods must; a
  // one-step method may keep what does not depend on f.
  virtual void restartAtSwitch(StepContext& ctx, const Vec& f_right) {
    const Vec y = this->y();
    start(ctx, t(), y, f_right);
  }
  // The first step after restartAtSwitch(): by default the step proposed
  // after the last one (absh); a method that starts afresh at order 1 takes
  // its starting step.
  virtual double stepAfterSwitch(const StepContext& ctx, const Vec& f_right, double hmax,
                                 double absh) const {
    (void)ctx, (void)f_right, (void)hmax;
    return absh;
  }

  // First step magnitude; the default is the published rule from the scaled
  // derivative at the start (initial_step.hpp). hmax already clipped to the span.
  virtual double initialStep(const StepContext& ctx, double t0, const Vec& y0, const Vec& f0,
                             double hmax) const;
  // Next step magnitude after an accepted step of magnitude absh with estimate
  // a; had_failures: the step needed more than one attempt.
  virtual double proposeAfterAccept(double absh, const Attempt& a, bool had_failures);
  // Next step magnitude after a failed attempt; failures: attempts failed so
  // far for this step, this one included (1 on the first failure).
  virtual double proposeAfterFailure(double absh, const Attempt& a, int failures);
};

// The driver loop shared by every method: clipping to t1 and MaxStep, the
// smallest step, the output protocol, refine, statistics and early ends.
IvpResult integrate(Stepper& method, const Rhs& f, double t0, double t1, const Vec& y0,
                    const IvpOptions& opt);

}  // namespace solvers::core
