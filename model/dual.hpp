// Forward-mode automatic differentiation: a number with N directional
// derivatives carried through +, -, *, / and pow by the chain rule. The
// value part is computed with the very operations of plain double, so a
// rate evaluated in duals has the value the double evaluation gives.
#pragma once

#include <array>
#include <cmath>

namespace tavix::model {

template <int N>
struct Dual {
  double v = 0;
  std::array<double, N> d{};

  Dual() = default;
  Dual(double value) : v(value) {}  // NOLINT: a constant, derivatives zero
  // a variable: the seed of direction k
  static Dual variable(double value, int k) {
    Dual x(value);
    x.d[static_cast<std::size_t>(k)] = 1;
    return x;
  }
};

template <int N>
Dual<N> operator-(const Dual<N>& a) {
  Dual<N> r(-a.v);
  for (int i = 0; i < N; ++i) r.d[i] = -a.d[i];
  return r;
}
template <int N>
Dual<N> operator+(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v + b.v);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] + b.d[i];
  return r;
}
template <int N>
Dual<N> operator+(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.v = a.v + b;
  return r;
}
template <int N>
Dual<N> operator+(double a, const Dual<N>& b) {
  Dual<N> r = b;
  r.v = a + b.v;
  return r;
}
template <int N>
Dual<N> operator-(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v - b.v);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] - b.d[i];
  return r;
}
template <int N>
Dual<N> operator-(const Dual<N>& a, double b) {
  Dual<N> r = a;
  r.v = a.v - b;
  return r;
}
template <int N>
Dual<N> operator-(double a, const Dual<N>& b) {
  Dual<N> r(a - b.v);
  for (int i = 0; i < N; ++i) r.d[i] = -b.d[i];
  return r;
}
template <int N>
Dual<N> operator*(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v * b.v);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] * b.v + a.v * b.d[i];
  return r;
}
template <int N>
Dual<N> operator*(const Dual<N>& a, double b) {
  Dual<N> r(a.v * b);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] * b;
  return r;
}
template <int N>
Dual<N> operator*(double a, const Dual<N>& b) {
  Dual<N> r(a * b.v);
  for (int i = 0; i < N; ++i) r.d[i] = a * b.d[i];
  return r;
}
template <int N>
Dual<N> operator/(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(a.v / b.v);
  for (int i = 0; i < N; ++i) r.d[i] = (a.d[i] - r.v * b.d[i]) / b.v;
  return r;
}
template <int N>
Dual<N> operator/(const Dual<N>& a, double b) {
  Dual<N> r(a.v / b);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] / b;
  return r;
}
template <int N>
Dual<N> operator/(double a, const Dual<N>& b) {
  Dual<N> r(a / b.v);
  const double s = -r.v / b.v;
  for (int i = 0; i < N; ++i) r.d[i] = s * b.d[i];
  return r;
}
template <int N>
bool operator<(const Dual<N>& a, double b) {
  return a.v < b;
}

// d(a^b) = b a^(b-1) da + a^b ln(a) db; at a = 0 the terms that vanish in the
// limit are left out (0 * inf would make them NaN).
template <int N>
Dual<N> pow(const Dual<N>& a, const Dual<N>& b) {
  Dual<N> r(std::pow(a.v, b.v));
  const double ca = a.v != 0 ? b.v * r.v / a.v : (b.v == 1 ? 1.0 : b.v > 1 ? 0.0 : INFINITY);
  bool exponent_moves = false;  // the logarithm only where an exponent's derivative needs it
  for (int i = 0; i < N; ++i) exponent_moves = exponent_moves || b.d[i] != 0;
  const double cb = exponent_moves && a.v > 0 ? r.v * std::log(a.v) : 0.0;
  for (int i = 0; i < N; ++i) {
    double x = 0;
    if (a.d[i] != 0) x += ca * a.d[i];
    if (b.d[i] != 0) x += cb * b.d[i];
    r.d[i] = x;
  }
  return r;
}
// a constant exponent: no logarithm needed
template <int N>
Dual<N> pow(const Dual<N>& a, double b) {
  Dual<N> r(std::pow(a.v, b));
  const double ca = a.v != 0 ? b * r.v / a.v : (b == 1 ? 1.0 : b > 1 ? 0.0 : INFINITY);
  for (int i = 0; i < N; ++i) r.d[i] = a.d[i] != 0 ? ca * a.d[i] : 0.0;
  return r;
}
template <int N>
Dual<N> pow(double a, const Dual<N>& b) {
  return pow(Dual<N>(a), b);
}

}  // namespace tavix::model
