// Dormand-Prince 5(4) explicit Runge-Kutta pair, 7 stages, FSAL.
// Step taken with order 5; error estimate of order 4 (errorOrder() == 4).
// Dense output: quartic interpolant through both ends and Shampine's
// fourth-order midpoint value (kDormandPrince45Dense).
// Last RHS evaluation before each Step output: f(t_new, y_new) (FSAL stage).
// Coefficients: tableaus.hpp, kDormandPrince45 (source cited there).
#include "methods/dormand_prince45.hpp"

namespace solvers {

namespace methods {

// the estimate compares the order-5 and order-4 solutions: h^5 behaviour
constexpr int kDormandPrince45ErrorOrder = 4;

DormandPrince45::DormandPrince45()
    : ExplicitFsalPair(kDormandPrince45Dense, kDormandPrince45ErrorOrder, false) {}

}  // namespace methods

IvpResult dormandPrince45(const Rhs& f, double t0, double t1, const Vec& y0, const IvpOptions& opt) {
  methods::DormandPrince45 method;
  return core::integrate(method, f, t0, t1, y0, opt);
}

}  // namespace solvers
