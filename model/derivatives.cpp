#include "model/derivatives.hpp"

#include <cmath>

#include "model/dual.hpp"
#include "model/internal.hpp"
#include "model/rates.hpp"

namespace tavix::model {
namespace {

template <class T>
struct OneBasedOf {
  const T* d;
  const T& operator()(int k) const { return d[k - 1]; }
};

// pow through argument-dependent lookup: std::pow for doubles, the dual pow
// otherwise
const auto kPow = [](const auto& base, const auto& exponent, int) {
  using std::pow;
  return pow(base, exponent);
};

}  // namespace

void rateJacobian(Model& model, double t, std::span<const double> y, double* f, double* J) {
  model.equations(t, y, std::span<double>(f, kStates));
  using D = Dual<kStates>;
  const OneBasedOf<double> P{model.paramsInForce().data()};
  D yd[kStates];
  for (int j = 0; j < kStates; ++j) yd[j] = D::variable(y[static_cast<std::size_t>(j)], j);
  const OneBasedOf<D> Y{yd};
  double pw[detail::kParamPowers];
  detail::paramPowers(P, pw);
  const detail::LightTerms<double> k = detail::lightTerms(P, model.lightInForce()[0], pw);
  D yp[detail::kStatePowers];
  detail::statePowers(P, Y, kPow, yp);
  D d[kStates];
  detail::rates(P, Y, pw, yp, k, d);
  for (int i = 0; i < kStates; ++i) {
    for (int j = 0; j < kStates; ++j) J[i * kStates + j] = d[i].d[static_cast<std::size_t>(j)];
  }
}

void rateParamJacobian(Model& model, double t, std::span<const double> y, double* f, double* Jp) {
  model.equations(t, y, std::span<double>(f, kStates));
  using D = Dual<kParams>;
  const std::span<const double> Pv = model.paramsInForce();
  D pd[kParams];
  for (int j = 0; j < kParams; ++j) pd[j] = D::variable(Pv[static_cast<std::size_t>(j)], j);
  const OneBasedOf<D> P{pd};
  const OneBasedOf<double> Y{y.data()};
  D pw[detail::kParamPowers];
  detail::paramPowers(P, pw);
  const detail::LightTerms<D> k = detail::lightTerms(P, D(model.lightInForce()[0]), pw);
  D yp[detail::kStatePowers];
  detail::statePowers(P, Y, kPow, yp);
  D d[kStates];
  detail::rates(P, Y, pw, yp, k, d);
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
  const OneBasedOf<D> P{pd};
  const OneBasedOf<double> Y{y.data()};
  D pw[detail::kParamPowers];
  detail::paramPowers(P, pw);
  const detail::LightTerms<D> lt = detail::lightTerms(P, D(model.lightInForce()[0]), pw);
  D yp[detail::kStatePowers];
  detail::statePowers(P, Y, kPow, yp);
  D d[kStates];
  detail::rates(P, Y, pw, yp, lt, d);
  for (int i = 0; i < kStates; ++i) dfdp[i] = d[i].d[0];
}

void rateLightDerivative(Model& model, double t, std::span<const double> y, double* f, double* dfdl) {
  model.equations(t, y, std::span<double>(f, kStates));
  using D = Dual<1>;
  const OneBasedOf<double> P{model.paramsInForce().data()};
  const OneBasedOf<double> Y{y.data()};
  double pw[detail::kParamPowers];
  detail::paramPowers(P, pw);
  const detail::LightTerms<D> k = detail::lightTerms(P, D::variable(model.lightInForce()[0], 0), pw);
  double yp[detail::kStatePowers];
  detail::statePowers(P, Y, kPow, yp);
  D d[kStates];
  detail::rates(P, Y, pw, yp, k, d);
  for (int i = 0; i < kStates; ++i) dfdl[i] = d[i].d[0];
}

}  // namespace tavix::model
