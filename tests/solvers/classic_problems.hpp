// Classic initial-value test problems with reference values at the end of
// their intervals (Van der Pol, Robertson, HIRES, Brusselator, Kepler). The
// reference values are the stored end values of the classic reference set
// (extended-precision or closed-form where feasible, a tight implicit run for
// the stiff Van der Pol and Robertson problems), typed in as 17 digits.
// Shared by the solver tests and bench/solvers_classic.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "solvers/ivp.hpp"

namespace classic {

using solvers::Vec;

// An integrator under test: its name and its entry.
struct Method {
  const char* name;
  solvers::IvpEntry entry;
};

struct Problem {
  std::string name;
  solvers::Rhs f;
  double t0 = 0.0, t1 = 0.0;
  Vec y0;
  Vec ref;                    // solution at t1
  std::vector<double> atol;   // suggested absolute tolerance(s)
  bool stiff = false;
  bool absolute_error = false;  // compare absolutely (components that pass through 0)
};

inline Vec vec(std::initializer_list<double> v) {
  Vec out(static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (double x : v) out[i++] = x;
  return out;
}

inline Problem vanDerPol(double mu) {
  Problem p;
  p.f = [mu](double, const Vec& y, Vec& d) {
    d[0] = y[1];
    d[1] = mu * (1.0 - y[0] * y[0]) * y[1] - y[0];
  };
  p.y0 = vec({2.0, 0.0});
  p.atol = {1e-8};
  if (mu == 1.0) {
    p.name = "VdP mu=1";
    p.t1 = 20.0;
    p.ref = vec({2.0081497621749484e+00, -4.2508875273202150e-02});
  } else {
    p.name = "VdP mu=1000";
    p.t1 = 3000.0;
    p.ref = vec({-1.5106069367442119e+00, 1.1783800007307194e-03});
    p.stiff = true;
  }
  return p;
}

inline Problem robertson() {
  Problem p;
  p.name = "Robertson";
  p.f = [](double, const Vec& y, Vec& d) {
    d[0] = -0.04 * y[0] + 1e4 * y[1] * y[2];
    d[1] = 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] * y[1];
    d[2] = 3e7 * y[1] * y[1];
  };
  p.y0 = vec({1.0, 0.0, 0.0});
  p.t1 = 1e11;
  p.ref = vec({2.0833401497005893e-08, 8.3333607703319565e-14, 9.9999997916651595e-01});
  p.atol = {1e-8, 1e-14, 1e-8};
  p.stiff = true;
  return p;
}

inline Problem hires() {
  Problem p;
  p.name = "HIRES";
  p.f = [](double, const Vec& y, Vec& d) {
    d[0] = -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007;
    d[1] = 1.71 * y[0] - 8.75 * y[1];
    d[2] = -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4];
    d[3] = 8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3];
    d[4] = -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6];
    d[5] = -280.0 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6];
    d[6] = 280.0 * y[5] * y[7] - 1.81 * y[6];
    d[7] = -280.0 * y[5] * y[7] + 1.81 * y[6];
  };
  p.y0 = vec({1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0057});
  p.t1 = 321.8122;
  p.ref = vec({7.3713125733256663e-04, 1.4424857263161842e-04, 5.8887297409675718e-05,
               1.1756513432831489e-03, 2.3863561988313256e-03, 6.2389682527427808e-03,
               2.8499983951857655e-03, 2.8500016048142347e-03});
  p.atol = {1e-8};
  p.stiff = true;
  return p;
}

inline Problem brusselator() {
  Problem p;
  p.name = "Brusselator";
  p.f = [](double, const Vec& y, Vec& d) {
    const double A = 1.0, B = 3.0;
    d[0] = A + y[0] * y[0] * y[1] - (B + 1.0) * y[0];
    d[1] = B * y[0] - y[0] * y[0] * y[1];
  };
  p.y0 = vec({1.5, 3.0});
  p.t1 = 20.0;
  p.ref = vec({4.9863707126834783e-01, 4.5967803494520112e+00});
  p.atol = {1e-8};
  return p;
}

inline Problem kepler() {
  Problem p;
  p.name = "Kepler e=0.5";
  p.f = [](double, const Vec& y, Vec& d) {
    const double r = std::sqrt(y[0] * y[0] + y[1] * y[1]);
    const double r3 = r * r * r;
    d[0] = y[2];
    d[1] = y[3];
    d[2] = -y[0] / r3;
    d[3] = -y[1] / r3;
  };
  p.y0 = vec({0.5, 0.0, 0.0, std::sqrt(3.0)});
  p.t1 = 6.2831853071795862e+00;
  p.ref = vec({5.0000000000000000e-01, -4.2423009548996277e-16, 9.7971743931788257e-16,
               1.7320508075688772e+00});
  p.atol = {1e-8};
  p.absolute_error = true;
  return p;
}

// max_i |y_i - ref_i| / max_i |ref_i|: the norm-wise relative error, which
// components passing through zero do not distort.
inline double normRelError(const Eigen::Ref<const Vec>& y, const Vec& ref) {
  return (y - ref).cwiseAbs().maxCoeff() / ref.cwiseAbs().maxCoeff();
}

// Switches of a rate: y0' = -rate (y0 - 10 u(t)) with u switching between 1
// and 0 at fixed times, beside a smooth oscillator y1' = -y2, y2' = y1 that
// keeps the order of a multistep method up between the switches. The exact
// solution is piecewise.
struct SwitchedRate {
  std::vector<double> switches{1.3, 2.7, 4.1, 5.9, 7.2};  // u = 1 before the first
  double t1 = 9.0;
  double rate = 1.0;  // of the switched mode

  double u(double t) const {
    int n = 0;
    for (double s : switches) n += t >= s ? 1 : 0;
    return n % 2 == 0 ? 1.0 : 0.0;
  }
  solvers::Rhs rhs() const {
    return [this](double t, const Vec& y, Vec& d) {
      d[0] = -rate * (y[0] - 10.0 * u(t));
      d[1] = -y[2];
      d[2] = y[1];
    };
  }
  Vec y0() const { return exact(0.0); }
  Vec exact(double t) const {
    double ts = 0.0, ys = 0.0, level = 10.0;
    for (double s : switches) {
      if (s > t) break;
      ys = level + (ys - level) * std::exp(-rate * (s - ts));
      ts = s;
      level = 10.0 - level;
    }
    Vec y(3);
    y << level + (ys - level) * std::exp(-rate * (t - ts)), std::cos(t), std::sin(t);
    return y;
  }
};

// Largest deviation of the returned points from the exact solution.
inline double worstError(const SwitchedRate& p, const solvers::IvpResult& r) {
  double worst = 0.0;
  for (std::size_t i = 0; i < r.t.size(); ++i) {
    worst = std::max(worst, (r.state(i) - p.exact(r.t[i])).cwiseAbs().maxCoeff());
  }
  return worst;
}

}  // namespace classic
