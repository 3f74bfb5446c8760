// The 17 rate equations (model/rates.hpp) at the values in force at t. Powers
// of a parameter base come from the parameter cache, those of a state from
// the memo of the latest bases.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"
#include "model/rates.hpp"

namespace tavix::model {
namespace {

// 1-based reading, as the formulas are written.
struct OneBased {
  const double* d;
  double operator()(int k) const { return d[k - 1]; }
};

}  // namespace

std::string paramCountRule(std::size_t count) {
  if (count >= static_cast<std::size_t>(kParams)) return {};
  return "the model reads parameter " + std::to_string(count + 1) + " (it needs " +
         std::to_string(kParams) + ").";
}

void Model::noLight(double t) const {
  std::string why;
  if (light_channels_ == 0 && light_) {
    why = "LD.txt holds only times (one number a line), no light values";
  } else if (light_channels_ == 0) {
    why = "there is no light schedule (no LD.txt)";
  } else if (light_channels_ < 0) {
    why = "LD.txt holds no numbers";
  } else {
    why = "LD.txt has no light column";
  }
  throw Failure("No light value at t = " + formatNumber(t) + " h: " + why +
                "; the model needs LD.txt with a time and at least one light value per line.");
}

void Model::refreshRegime(double t) {
  light_in_force_ = LD(t);  // these lookups leave the regime invalid
  temp_in_force_ = TEMP(t);
  const detail::ParamInForce pf = paramInForce(t);
  p_in_force_ = pf.P;
  if (light_in_force_.empty() || pf.P.size() < static_cast<std::size_t>(kParams)) return;

  detail::Regime& rg = regime_;
  const OneBased P{pf.P.data()};
  const detail::LightTerms<double> k = detail::lightTerms(P, light_in_force_[0], pf.powers);
  rg.powers = pf.powers;
  rg.ld1 = k.ld1;
  rg.dark = k.dark;
  rg.ld1_p1 = k.ld1_p1;
  rg.dark_p24_p25 = k.dark_p24_p25;
  rg.dark_p27_p28 = k.dark_p27_p28;
  rg.ld1_p42 = k.ld1_p42;
  rg.ld1_p43_p44_k = k.ld1_p43_p44_k;
  rg.p70_dark_p58 = k.p70_dark_p58;
  rg.p60_ld1 = k.p60_ld1;
  rg.lo = -std::numeric_limits<double>::infinity();
  rg.hi = std::numeric_limits<double>::infinity();
  scheduleSpan(rg.lo, rg.hi);
  paramSpan(rg.lo, rg.hi);
  rg.valid = rg.lo <= t && t < rg.hi;  // false for NaN t
}

void Model::equations(double t, std::span<const double> y, std::span<double> dydt) {
  detail::Evaluation& ev = ev_;
  ev.latest = false;  // set again once this evaluation completes

  // the values in force at t: those of the regime while t stays in its span
  const detail::Regime& rg = regime_;
  if (!(rg.valid && rg.lo <= t && t < rg.hi)) refreshRegime(t);

  if (light_in_force_.empty()) noLight(t);
  if (y.size() < static_cast<std::size_t>(kStates)) {
    throw Failure("The state has " + std::to_string(y.size()) + " values; the model reads state " +
                  std::to_string(kStates) + " (States.txt must hold " + std::to_string(kStates) +
                  " numbers).");
  }
  const std::span<const double> Pv = p_in_force_;
  if (Pv.size() < static_cast<std::size_t>(kParams)) {
    const std::size_t base = params_.size();
    std::string holds = "Params.txt holds " + std::to_string(base) + " numbers";
    if (Pv.size() != base) {
      holds = "The parameter vector in force at t = " + formatNumber(t) + " h has " +
              std::to_string(Pv.size()) + " values (Params.txt holds " + std::to_string(base) +
              ")";
    }
    throw Failure(holds + "; " + paramCountRule(Pv.size()));
  }
  if (dydt.size() < static_cast<std::size_t>(kStates)) {
    throw Failure("The rate vector has room for " + std::to_string(dydt.size()) +
                  " values; the model writes " + std::to_string(kStates) + ".");
  }

  const OneBased P{Pv.data()};
  const OneBased Y{y.data()};
  const double* pw = rg.powers;
  const double LD1 = rg.ld1;
  const double Dark = rg.dark;

  // a remembered power is the value std::pow gave for the very same inputs
  double yp[detail::kStatePowers];
  if (remember_powers_) {
    detail::statePowers(P, Y, [this](double b, double e, int k) { return state_powers_[k](b, e); }, yp);
  } else {
    detail::statePowers(P, Y, [](double b, double e, int) { return std::pow(b, e); }, yp);
  }

  // rates go to a local first: a caller may hand the same storage for y and dydt
  double d[kStates];
  detail::rates(P, Y, pw, yp, rg, d);

  // the outputs belong to this evaluation from now on; they are computed when read
  ev.t = t;
  std::memcpy(ev.y, y.data(), sizeof ev.y);
  ev.ld1 = LD1;
  ev.dark = Dark;
  ev.P = Pv.data();
  ev.powers = pw;
  std::memcpy(ev.ypow, yp, sizeof ev.ypow);
  std::memcpy(dydt.data(), d, sizeof d);
  ev.latest = true;
  ev.stale = true;
}

namespace {

// Output codes whose value is a state or a parameter in force: 1..13 and
// 40, 44, 48, 52 are states; 41, 45, 49, 53, 56 parameters. Codes outside
// 1..56 are not recorded from the evaluation at all.
bool needsNoRate(int c) {
  if (c < 1 || c > kOutputCodes) return true;
  if (c <= 13) return true;
  switch (c) {
    case 40: case 41: case 44: case 45: case 48: case 49: case 52: case 53: case 56:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Model::outputsWithoutRates(double t, std::span<const double> y) {
  for (int c : outputs_) {
    if (!needsNoRate(c)) return false;
  }
  if (y.size() < static_cast<std::size_t>(kStates)) return false;
  const double* powers = nullptr;
  const detail::Regime& rg = regime_;
  if (rg.valid && rg.lo <= t && t < rg.hi) {
    // t lies in the span of the regime in force: its light, temperature and
    // parameters are the values in force at t (the schedule and parameter
    // cursors would not move), so they are taken as they are and the regime
    // stays for the next evaluation
    powers = rg.powers;
  } else {
    const std::span<const double> light = LD(t);
    const detail::ParamInForce pf = paramInForce(t);
    if (light.empty() || pf.P.size() < static_cast<std::size_t>(kParams)) return false;
    light_in_force_ = light;
    temp_in_force_ = TEMP(t);
    p_in_force_ = pf.P;
    powers = pf.powers;
  }
  detail::Evaluation& ev = ev_;
  ev.t = t;
  std::memcpy(ev.y, y.data(), sizeof ev.y);
  ev.ld1 = light_in_force_[0];
  ev.dark = 1 - ev.ld1 < 0 ? 0 : 1 - ev.ld1;
  ev.P = p_in_force_.data();
  ev.powers = powers;
  ev.latest = false;  // no rates: not an evaluation a later point may reuse
  ev.stale = true;
  return true;
}

bool Model::lastEvaluationWas(double t, std::span<const double> y) const {
  const detail::Evaluation& ev = ev_;
  if (!ev.latest || y.size() < static_cast<std::size_t>(kStates)) return false;
  return std::memcmp(&t, &ev.t, sizeof t) == 0 && std::memcmp(y.data(), ev.y, sizeof ev.y) == 0;
}

namespace {

// The states each rate reads, 1-based, from the formulas (0 ends a list).
constexpr int kReads[kStates][4] = {
    {13, 9, 1, 0},   {14, 1, 2, 3},   {2, 3, 0, 0},  {12, 3, 4, 0},  {15, 4, 5, 6},
    {5, 6, 0, 0},    {6, 7, 0, 0},    {16, 7, 8, 9}, {8, 9, 0, 0},   {13, 6, 3, 10},
    {17, 10, 11, 12}, {11, 12, 0, 0}, {13, 0, 0, 0}, {14, 0, 0, 0},  {15, 0, 0, 0},
    {16, 0, 0, 0},   {17, 0, 0, 0}};

}  // namespace

std::vector<std::vector<bool>> Model::jacobianPattern() {
  std::vector<std::vector<bool>> pattern(kStates, std::vector<bool>(kStates, false));
  for (int i = 0; i < kStates; ++i) {
    pattern[i][i] = true;
    for (int j : kReads[i]) {
      if (j > 0) pattern[i][j - 1] = true;
    }
  }
  return pattern;
}

}  // namespace tavix::model
