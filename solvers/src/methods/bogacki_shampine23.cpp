// Bogacki-Shampine 3(2) explicit Runge-Kutta pair, 4 stages, FSAL.
// Step taken with order 3; error estimate of order 2 (errorOrder() == 2).
// Dense output: cubic Hermite interpolant from y and f at both ends of the
// step (kBogackiShampine23Dense), order 3.
// Last RHS evaluation before each Step output: f(t_new, y_new) (FSAL stage).
// Coefficients: tableaus.hpp, kBogackiShampine23 (source cited there).
// After a switch of f the first step is at most the starting step from the
// rates there: the step kept from before the switch can be far too long for
// the new regime's transient, and the order-2 estimate of the first step
// does not always see it (on the model's light/dark schedules its errors at
// RelTol 1e-3 and 1e-4 fall by up to a quarter, for up to 4% more
// evaluations). Dormand-Prince keeps its step: its estimate catches the
// transient, and a fresh start would only cost steps.
#include "methods/bogacki_shampine23.hpp"

namespace solvers {

namespace methods {

// the estimate compares the order-3 and order-2 solutions: h^3 behaviour
constexpr int kBogackiShampine23ErrorOrder = 2;

BogackiShampine23::BogackiShampine23()
    : ExplicitFsalPair(kBogackiShampine23Dense, kBogackiShampine23ErrorOrder, true) {}

}  // namespace methods

IvpResult bogackiShampine23(const Rhs& f, double t0, double t1, const Vec& y0,
                            const IvpOptions& opt) {
  methods::BogackiShampine23 method;
  return core::integrate(method, f, t0, t1, y0, opt);
}

}  // namespace solvers
