// Base of the methods that form Jacobians (rosenbrock23.cpp, trapezoidal.cpp,
// tr_bdf2.cpp).
#pragma once

#include "core/stepper.hpp"

namespace solvers::core {

// After a failure that no smaller step mends (hopeless_, set by the method:
// e.g. a singular matrix from a Jacobian that is not finite), the next step
// is the smallest one at once, and the driver ends the span there. Otherwise
// the default rule.
class JacobianStepper : public Stepper {
 public:
  double proposeAfterFailure(double absh, const Attempt& a, int failures) override {
    if (hopeless_) return 0.0;
    return Stepper::proposeAfterFailure(absh, a, failures);
  }

 protected:
  bool hopeless_ = false;
};

}  // namespace solvers::core
