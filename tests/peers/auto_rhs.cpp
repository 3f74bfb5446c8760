// The model's right-hand side for AUTO-07p, from the library's own
// equations and exact derivatives: a shared object the peer's equation file
// (tests/peers/auto/clk.c) opens at run time. The inputs come from the file
// named by TAVIX_AUTO_INPUTS: the parameter number k (1-based), then the 70
// parameters, then the light, then (for two parameters) the number k2;
// AUTO's PAR(1) is the factor on P(k), PAR(2) the factor on P(k2).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "model/derivatives.hpp"
#include "model/model.hpp"
#include "tavix/tavix.hpp"

namespace {

struct Peer {
  int k = 0, k2 = 0;
  tavix::Inputs inputs;
  bool ok = false;
  Peer() {
    const char* path = std::getenv("TAVIX_AUTO_INPUTS");
    std::FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return;
    double v;
    std::vector<double> all;
    while (std::fscanf(f, "%lf", &v) == 1) all.push_back(v);
    std::fclose(f);
    if (all.size() < 72) return;
    k = static_cast<int>(all[0]);
    inputs.params.assign(all.begin() + 1, all.begin() + 71);
    tavix::Grid light;
    light.rows = 1;
    light.cols = 2;
    light.values = {0.0, all[71]};
    inputs.light = light;
    if (all.size() >= 73) k2 = static_cast<int>(all[72]);
    ok = k >= 1 && k <= 70 && k2 >= 0 && k2 <= 70 && k2 != k;
  }
};

const Peer& peer() {
  static const Peer p;  // read once: the peer's process evaluates one model
  return p;
}

// f = f(u) with P(ks[i]) = factors[i] * (its base value) for the n given
// parameters; with dfdu (column-major 17 x 17) and dfdp (column-major 17 x n:
// d f / d factors[i]) when not null.
void evaluate(const Peer& p, const double* factors, const int* ks, int n, const double* u, double* f,
              double* dfdu, double* dfdp) {
  tavix::Inputs in = p.inputs;
  double base[2];
  for (int c = 0; c < n; ++c) {
    double& v = in.params[static_cast<std::size_t>(ks[c] - 1)];
    base[c] = v;
    v = factors[c] * base[c];
  }
  tavix::model::Model m(in);
  const std::span<const double> y(u, 17);
  if (dfdu) {
    double J[17 * 17];
    tavix::model::rateJacobian(m, 0.0, y, f, J);
    for (int i = 0; i < 17; ++i) {
      for (int j = 0; j < 17; ++j) dfdu[i + 17 * j] = J[i * 17 + j];
    }
  } else {
    m.equations(0.0, y, std::span<double>(f, 17));
  }
  if (dfdp) {
    double g[17];
    for (int c = 0; c < n; ++c) {
      tavix::model::rateParamDerivative(m, 0.0, y, ks[c] - 1, g, dfdp + 17 * c);
      for (int i = 0; i < 17; ++i) dfdp[17 * c + i] *= base[c];
    }
  }
}

}  // namespace

// f = f(u; P(k) = factor * base); with dfdu (column-major 17 x 17) and dfdp
// (d f / d factor) when not null. Returns 0, or 1 when the inputs are missing.
extern "C" int tavix_auto_rhs(double factor, const double* u, double* f, double* dfdu, double* dfdp) {
  const Peer& p = peer();
  if (!p.ok) return 1;
  const int ks[1] = {p.k};
  evaluate(p, &factor, ks, 1, u, f, dfdu, dfdp);
  return 0;
}

// The same in two parameters: P(k) = factor * base, P(k2) = factor2 * base2;
// dfdp (column-major 17 x 2) d f / d factor, d f / d factor2. Returns 0, or
// 1 when the inputs are missing or name no second parameter.
extern "C" int tavix_auto_rhs2(double factor, double factor2, const double* u, double* f, double* dfdu,
                               double* dfdp) {
  const Peer& p = peer();
  if (!p.ok || p.k2 < 1) return 1;
  const double factors[2] = {factor, factor2};
  const int ks[2] = {p.k, p.k2};
  evaluate(p, factors, ks, 2, u, f, dfdu, dfdp);
  return 0;
}
