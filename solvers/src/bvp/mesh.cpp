#include "bvp/mesh.hpp"

#include <algorithm>

namespace solvers::bvp {

namespace {

// Splitting aims at half the tolerance so that the next pass passes.
constexpr double kSplitTarget = 0.5;
// At most this many pieces per interval and pass (two new points), as in the
// published method: the residual estimate is not trusted for more.
constexpr int kMaxPieces = 3;
// Two neighbouring intervals are merged when both residuals are below this
// fraction of the tolerance: the merged interval, up to twice as long, then
// has at most about 8 times the larger residual, still below half the tolerance.
constexpr double kMergeBelow = 1.0 / 16.0;

}  // namespace

void seedMesh(const std::vector<double>& x, const Mat& y, std::vector<double> interfaces, Mesh& mesh,
              Mat& Y) {
  const double a = x.front(), b = x.back();
  std::sort(interfaces.begin(), interfaces.end());
  interfaces.erase(std::unique(interfaces.begin(), interfaces.end()), interfaces.end());
  std::vector<double> inside;
  for (double t : interfaces)
    if (a < t && t < b) inside.push_back(t);

  const int n = static_cast<int>(y.rows());
  mesh.x.clear();
  mesh.fixed.clear();
  mesh.x.reserve(x.size() + inside.size());
  mesh.fixed.reserve(x.size() + inside.size());
  std::vector<double> cols;  // column-major values of the new mesh
  cols.reserve((x.size() + inside.size()) * n);
  std::size_t k = 0;  // next interface
  for (std::size_t i = 0; i < x.size(); ++i) {
    while (k < inside.size() && inside[k] < x[i]) {
      // strictly between x[i-1] and x[i] (i >= 1 because inside[k] > a)
      const double s = (inside[k] - x[i - 1]) / (x[i] - x[i - 1]);
      mesh.x.push_back(inside[k]);
      mesh.fixed.push_back(1);
      for (int c = 0; c < n; ++c) cols.push_back(y(c, i - 1) + s * (y(c, i) - y(c, i - 1)));
      ++k;
    }
    const bool onInterface = k < inside.size() && inside[k] == x[i];
    if (onInterface) ++k;
    mesh.x.push_back(x[i]);
    mesh.fixed.push_back(onInterface ? 1 : 0);
    for (int c = 0; c < n; ++c) cols.push_back(y(c, i));
  }
  Y = Eigen::Map<const Mat>(cols.data(), n, static_cast<Eigen::Index>(mesh.x.size()));
}

void hermite(double s, double h, const double* y0, const double* f0, const double* y1, const double* f1,
             int n, double* S, double* dS) {
  const double s2 = s * s, s3 = s2 * s;
  if (S) {
    const double h00 = 2 * s3 - 3 * s2 + 1, h10 = (s3 - 2 * s2 + s) * h;
    const double h01 = -2 * s3 + 3 * s2, h11 = (s3 - s2) * h;
    for (int c = 0; c < n; ++c) S[c] = h00 * y0[c] + h10 * f0[c] + h01 * y1[c] + h11 * f1[c];
  }
  if (dS) {
    const double d00 = (6 * s2 - 6 * s) / h, d10 = 3 * s2 - 4 * s + 1;
    const double d01 = (-6 * s2 + 6 * s) / h, d11 = 3 * s2 - 2 * s;
    for (int c = 0; c < n; ++c) dS[c] = d00 * y0[c] + d10 * f0[c] + d01 * y1[c] + d11 * f1[c];
  }
}

namespace {

// The points between two intervals far below tol (never an interface, never
// two neighbouring points).
std::vector<char> mergedPoints(const Mesh& mesh, const std::vector<double>& rho, double tol) {
  const int N = mesh.intervals();
  std::vector<char> removed(mesh.points(), 0);
  for (int p = 1; p < N; ++p) {
    if (mesh.fixed[p] || removed[p - 1]) continue;
    if (rho[p - 1] < kMergeBelow * tol && rho[p] < kMergeBelow * tol) removed[p] = 1;
  }
  return removed;
}

}  // namespace

std::vector<int> keptPoints(const Mesh& mesh, const std::vector<double>& rho, double tol) {
  const std::vector<char> removed = mergedPoints(mesh, rho, tol);
  std::vector<int> kept;
  kept.reserve(removed.size());
  for (int i = 0; i < mesh.points(); ++i)
    if (!removed[i]) kept.push_back(i);
  return kept;
}

std::vector<NewPoint> redistribute(const Mesh& mesh, const std::vector<double>& rho, double tol) {
  const int N = mesh.intervals();
  const std::vector<char> removed = mergedPoints(mesh, rho, tol);
  std::vector<NewPoint> out;
  out.reserve(static_cast<std::size_t>(mesh.points()) * 2);
  for (int i = 0; i <= N; ++i) {
    if (!removed[i]) {
      NewPoint q;
      q.x = mesh.x[i];
      q.old_index = i;
      q.fixed = mesh.fixed[i];
      out.push_back(q);
    }
    if (i == N || rho[i] <= tol) continue;  // (a NaN residual is split)
    // an infinite or NaN residual (rates not finite inside) takes the most pieces
    const double wanted = std::ceil(std::cbrt(rho[i] / (kSplitTarget * tol)));
    const int pieces = wanted < kMaxPieces ? std::max(2, static_cast<int>(wanted)) : kMaxPieces;
    for (int k = 1; k < pieces; ++k) {
      NewPoint q;
      q.s = static_cast<double>(k) / pieces;
      q.x = mesh.x[i] + q.s * mesh.h(i);
      q.interval = i;
      // an interval too short to hold another double stays as it is
      if (q.x <= out.back().x || q.x >= mesh.x[i + 1]) continue;
      out.push_back(q);
    }
  }
  return out;
}

}  // namespace solvers::bvp
