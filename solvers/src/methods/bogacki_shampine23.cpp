// Bogacki-Shampine 3(2) explicit Runge-Kutta pair, 4 stages, FSAL.
// Step taken with order 3; error estimate of order 2 (errorOrder() == 2).
// Dense output: cubic Hermite interpolant from y and f at both ends of the
// step (kBogackiShampine23Dense), order 3.
// Last RHS evaluation before each Step output: f(t_new, y_new) (FSAL stage).
// Coefficients: tableaus.hpp, kBogackiShampine23 (source cited there).
#include "methods/bogacki_shampine23.hpp"

namespace solvers {

namespace methods {

// the estimate compares the order-3 and order-2 solutions: h^3 behaviour
constexpr int kBogackiShampine23ErrorOrder = 2;

BogackiShampine23::BogackiShampine23()
    : ExplicitFsalPair(kBogackiShampine23Dense, kBogackiShampine23ErrorOrder) {}

}  // namespace methods

IvpResult bogackiShampine23(const Rhs& f, double t0, double t1, const Vec& y0,
                            const IvpOptions& opt) {
  methods::BogackiShampine23 method;
  return core::integrate(method, f, t0, t1, y0, opt);
}

}  // namespace solvers
