#include "model/derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "model/dual.hpp"
#include "model/internal.hpp"
#include "model/rates.hpp"

namespace tavix::model {
namespace {

using detail::kPow;
using detail::OneBasedOf;

// The rates at (P, Y) and channel-1 light `light` through the one template
// of the equations, each intermediate in the type its inputs give: the
// parameter powers in P's, the light terms in the light's, the state powers
// in the dual of P or Y (at most one of P, Y and the light is a dual here).
template <class PT, class YT, class LT, class Out>
void ratesAt(const OneBasedOf<PT>& P, const OneBasedOf<YT>& Y, const LT& light, Out* d) {
  PT pw[detail::kParamPowers];
  detail::paramPowers(P, pw);
  const detail::LightTerms<LT> k = detail::lightTerms(P, light, pw);
  using YP = std::conditional_t<std::is_same_v<PT, double>, YT, PT>;
  YP yp[detail::kStatePowers];
  detail::statePowers(P, Y, kPow, yp);
  detail::rates(P, Y, pw, yp, k, d);
}

}  // namespace

// Columns of df/dy that no rate reads together share one direction of the
// dual numbers (Curtis, Powell and Reid's grouping, greedy in column order):
// each rate's derivative in a direction is then the one entry of its row in
// that group, so the compressed pass gives the exact Jacobian.
// The model's pattern needs 4 groups (a rate reads at most 4 states); the
// directions are fixed at compile time.
constexpr int kMaxGroups = 4;

struct Compression {
  int groups = 0;
  int group_of[kStates] = {};
  bool reads[kStates][kStates] = {};
  Compression() {
    const std::vector<std::vector<bool>> pattern = Model::jacobianPattern();
    bool used[kStates][kStates] = {};  // used[g][i]: row i reads a column of group g
    for (int j = 0; j < kStates; ++j) {
      int g = 0;
      for (;; ++g) {
        bool clash = false;
        for (int i = 0; i < kStates; ++i) clash = clash || (pattern[i][j] && used[g][i]);
        if (!clash) break;
      }
      if (g >= kMaxGroups) throw std::logic_error("the Jacobian pattern needs more than 4 column groups");
      group_of[j] = g;
      groups = std::max(groups, g + 1);
      for (int i = 0; i < kStates; ++i) {
        reads[i][j] = pattern[i][j];
        if (pattern[i][j]) used[g][i] = true;
      }
    }
  }
};

const Compression& compression() {
  static const Compression c;  // built once from the fixed pattern of the equations
  return c;
}

void rateJacobian(Model& model, double t, std::span<const double> y, double* f, double* J) {
  // the values in force at t (and the checks): from the latest evaluation
  // when it was this very point; the rates come out of the dual pass itself
  if (!model.lastEvaluationWas(t, y)) model.equations(t, y, std::span<double>(f, kStates));
  const Compression& cg = compression();
  using D = Dual<kMaxGroups>;
  const OneBasedOf<double> P{model.paramsInForce().data()};
  D yd[kStates];
  for (int j = 0; j < kStates; ++j) yd[j] = D::variable(y[static_cast<std::size_t>(j)], cg.group_of[j]);
  const OneBasedOf<D> Y{yd};
  D d[kStates];
  ratesAt(P, Y, model.lightInForce()[0], d);
  for (int i = 0; i < kStates; ++i) {
    f[i] = d[i].v;  // the very operations of the double evaluation: the same value
    for (int j = 0; j < kStates; ++j) {
      J[i * kStates + j] = cg.reads[i][j] ? d[i].d[static_cast<std::size_t>(cg.group_of[j])] : 0.0;
    }
  }
}

void rateParamJacobian(Model& model, double t, std::span<const double> y, double* f, double* Jp) {
  model.equations(t, y, std::span<double>(f, kStates));
  using D = Dual<kParams>;
  const std::span<const double> Pv = model.paramsInForce();
  D pd[kParams];
  for (int j = 0; j < kParams; ++j) pd[j] = D::variable(Pv[static_cast<std::size_t>(j)], j);
  D d[kStates];
  ratesAt(OneBasedOf<D>{pd}, OneBasedOf<double>{y.data()}, D(model.lightInForce()[0]), d);
  for (int i = 0; i < kStates; ++i) {
    for (int j = 0; j < kParams; ++j) Jp[i * kParams + j] = d[i].d[static_cast<std::size_t>(j)];
  }
}

void rateParamDerivative(Model& model, double t, std::span<const double> y, int k, double* f, double* dfdp) {
  model.equations(t, y, std::span<double>(f, kStates));
  using D = Dual<1>;
  const std::span<const double> Pv = model.paramsInForce();
  D pd[kParams];
  for (int j = 0; j < kParams; ++j) pd[j] = j == k ? D::variable(Pv[static_cast<std::size_t>(j)], 0) : D(Pv[static_cast<std::size_t>(j)]);
  D d[kStates];
  ratesAt(OneBasedOf<D>{pd}, OneBasedOf<double>{y.data()}, D(model.lightInForce()[0]), d);
  for (int i = 0; i < kStates; ++i) dfdp[i] = d[i].d[0];
}

void rateLightDerivative(Model& model, double t, std::span<const double> y, double* f, double* dfdl) {
  model.equations(t, y, std::span<double>(f, kStates));
  using D = Dual<1>;
  D d[kStates];
  ratesAt(OneBasedOf<double>{model.paramsInForce().data()}, OneBasedOf<double>{y.data()},
          D::variable(model.lightInForce()[0], 0), d);
  for (int i = 0; i < kStates; ++i) dfdl[i] = d[i].d[0];
}

}  // namespace tavix::model
