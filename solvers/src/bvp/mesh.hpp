// The collocation mesh: points, interfaces, the continuous solution on it and
// the redistribution that follows the residual.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

#include "solvers/ivp.hpp"

namespace solvers::bvp {

struct Mesh {
  std::vector<double> x;      // strictly increasing
  std::vector<char> fixed;    // 1 at interfaces: never removed, f taken from both sides

  int points() const { return static_cast<int>(x.size()); }
  int intervals() const { return points() - 1; }
  double h(int i) const { return x[i + 1] - x[i]; }
  // Time at which interval i evaluates f at its right end: from the left at an
  // interface and at the end b, so that the evaluation belongs to the interval.
  double rightTime(int i) const {
    const int p = i + 1;
    return (fixed[p] || p == intervals()) ? std::nextafter(x[p], -std::numeric_limits<double>::infinity())
                                          : x[p];
  }
  // True when the right end of interval i and the left end of interval i + 1
  // share one evaluation of f.
  bool shared(int p) const { return p > 0 && p < intervals() && !fixed[p]; }
};

// Builds the first mesh from the seed: every interface strictly inside
// (x.front(), x.back()) becomes a fixed point; where no seed time falls on it
// the value there is interpolated linearly from its neighbours.
void seedMesh(const std::vector<double>& x, const Mat& y, std::vector<double> interfaces, Mesh& mesh,
              Mat& Y);

// The C1 cubic of an interval of length h from the values and slopes at both
// ends, at the fraction s in [0, 1]. Either output may be null.
void hermite(double s, double h, const double* y0, const double* f0, const double* y1, const double* f1,
             int n, double* S, double* dS);

// A point of the redistributed mesh: an old point, or a new one at fraction s
// of old interval `interval`.
struct NewPoint {
  double x = 0;
  int old_index = -1;  // >= 0 for a kept old point
  int interval = -1;   // for a new point
  double s = 0;
  char fixed = 0;
};

// Next mesh from the interval residuals rho (relative, to be compared with
// tol): intervals above tol are split into 2 or 3 (the residual of the cubic
// falls like h^3); a point between two intervals far below tol is removed
// (never an interface, never two neighbouring points in one pass).
std::vector<NewPoint> redistribute(const Mesh& mesh, const std::vector<double>& rho, double tol);

// The indices of the points that redistribute keeps, increasing: its merging
// alone, nothing split.
std::vector<int> keptPoints(const Mesh& mesh, const std::vector<double>& rho, double tol);

}  // namespace solvers::bvp
