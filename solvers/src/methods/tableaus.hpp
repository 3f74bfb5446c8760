// Butcher tableaus of the explicit Runge-Kutta pairs, as published.
//
// Layout: a[i][j] for j < i (explicit, lower triangular), c[i] nodes,
// b weights of the propagated solution, bhat weights of the embedded
// solution, e = b - bhat (the error-estimate weights, computed here from the
// published b and bhat rather than typed in).
//
// The coefficients are typed in as the published fractions; none is
// simplified or rounded by hand.
#pragma once

#include <array>

namespace solvers::methods {

template <int S>
struct ExplicitTableau {
  static constexpr int kStages = S;
  std::array<std::array<double, S>, S> a{};
  std::array<double, S> c{};
  std::array<double, S> b{};
  std::array<double, S> bhat{};

  constexpr double e(int i) const { return b[i] - bhat[i]; }
};

// Dormand, J. R. and Prince, P. J. (1980), "A family of embedded Runge-Kutta
// formulae", J. Comput. Appl. Math. 6(1), 19-26: the RK5(4)7M pair, table 2.
// Seven stages; the seventh is evaluated at (t + h, y_new) with the weights b,
// so it is the first stage of the next step (first same as last).
inline constexpr ExplicitTableau<7> kDormandPrince45 = [] {
  ExplicitTableau<7> t;
  t.c = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};
  t.a[1] = {1.0 / 5.0};
  t.a[2] = {3.0 / 40.0, 9.0 / 40.0};
  t.a[3] = {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0};
  t.a[4] = {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0};
  t.a[5] = {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0};
  t.a[6] = {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0};
  t.b = {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0, 0.0};
  t.bhat = {5179.0 / 57600.0,    0.0,           7571.0 / 16695.0, 393.0 / 640.0,
            -92097.0 / 339200.0, 187.0 / 2100.0, 1.0 / 40.0};
  return t;
}();

// Continuous extension of the Dormand-Prince pair: Shampine, L. F. (1986),
// "Some practical Runge-Kutta formulas", Math. Comp. 46(173), 135-150. The
// fourth-order value at the midpoint of the step,
//   y(t + h/2) = y + (h/2) * sum_i kDormandPrince45Mid[i] * k_i,
// together with y, f at both ends fixes the quartic interpolant.
inline constexpr std::array<double, 7> kDormandPrince45Mid = {
    6025192743.0 / 30085553152.0,      0.0,
    51252292925.0 / 65400821598.0,     -2691868925.0 / 45128329728.0,
    187940372067.0 / 1594534317056.0, -1776094331.0 / 19743644256.0,
    11237099.0 / 235043384.0};

// Bogacki, P. and Shampine, L. F. (1989), "A 3(2) pair of Runge-Kutta
// formulas", Appl. Math. Lett. 2(4), 321-325. Four stages; the fourth is
// evaluated at (t + h, y_new) with the weights b (first same as last). The
// interpolant is the cubic Hermite polynomial through y, f at both ends of
// the step, which the authors give as the pair's dense output (order 3).
inline constexpr ExplicitTableau<4> kBogackiShampine23 = [] {
  ExplicitTableau<4> t;
  t.c = {0.0, 1.0 / 2.0, 3.0 / 4.0, 1.0};
  t.a[1] = {1.0 / 2.0};
  t.a[2] = {0.0, 3.0 / 4.0};
  t.a[3] = {2.0 / 9.0, 1.0 / 3.0, 4.0 / 9.0};
  t.b = {2.0 / 9.0, 1.0 / 3.0, 4.0 / 9.0, 0.0};
  t.bhat = {7.0 / 24.0, 1.0 / 4.0, 1.0 / 3.0, 1.0 / 8.0};
  return t;
}();

// Dense-output weights w_i(theta) = sum_k p[i][k] * theta^(k+1), so that
//   y(t + theta h) = y + h * sum_i w_i(theta) * k_i.
// Built from the published data above by Hermite interpolation; the
// derivation is in the comments of the two builders.
template <int S, int D>
struct DenseWeights {
  std::array<std::array<double, D>, S> p{};  // p[i][k]: coefficient of theta^(k+1)

  constexpr double w(int i, double theta) const {
    double v = 0.0;
    for (int k = D - 1; k >= 0; --k) v = (v + p[i][k]) * theta;
    return v;
  }
};

// Quartic through y(0), y'(0), y(1), y'(1) and the midpoint value, written as
// p(theta) = y + theta h f0 + a theta^2 + b theta^3 + c theta^4 with
//   A = (y1 - y0) - h f0,  B = h f1 - h f0,  C = (y_mid - y0) - h f0 / 2:
//   a = -5A + B + 16C,  b = 14A - 3B - 32C,  c = -8A + 2B + 16C.
// Each of A, B, C is h times a combination of the stages, so are a, b, c.
inline constexpr DenseWeights<7, 4> kDormandPrince45Dense = [] {
  DenseWeights<7, 4> d;
  const auto& t = kDormandPrince45;
  for (int i = 0; i < 7; ++i) {
    const double first = i == 0 ? 1.0 : 0.0;  // f0 = k_1
    const double last = i == 6 ? 1.0 : 0.0;   // f1 = k_7 (first same as last)
    const double A = t.b[i] - first;
    const double B = last - first;
    const double C = 0.5 * kDormandPrince45Mid[i] - 0.5 * first;
    d.p[i] = {first, -5.0 * A + B + 16.0 * C, 14.0 * A - 3.0 * B - 32.0 * C,
              -8.0 * A + 2.0 * B + 16.0 * C};
  }
  return d;
}();

// Cubic Hermite through y(0), y'(0), y(1), y'(1):
// p(theta) = y + theta h f0 + a theta^2 + b theta^3 with
//   A = (y1 - y0) - h f0,  B = h f1 - h f0:  a = 3A - B,  b = B - 2A.
inline constexpr DenseWeights<4, 3> kBogackiShampine23Dense = [] {
  DenseWeights<4, 3> d;
  const auto& t = kBogackiShampine23;
  for (int i = 0; i < 4; ++i) {
    const double first = i == 0 ? 1.0 : 0.0;  // f0 = k_1
    const double last = i == 3 ? 1.0 : 0.0;   // f1 = k_4 (first same as last)
    const double A = t.b[i] - first;
    const double B = last - first;
    d.p[i] = {first, 3.0 * A - B, B - 2.0 * A};
  }
  return d;
}();

}  // namespace solvers::methods
