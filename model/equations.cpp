// The 17 rate equations. Every formula is evaluated as written: power before
// multiplication and division, those before addition and subtraction, left to
// right within a level, parentheses as shown. Powers of a parameter base come
// from the parameter cache; a power that a formula reads twice is computed
// once (the same call gives the same value).
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/format.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"

namespace tavix::model {
namespace {

// 1-based reading, as the formulas are written.
struct OneBased {
  const double* d;
  double operator()(int k) const { return d[k - 1]; }
};

}  // namespace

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

void Model::equations(double t, std::span<const double> y, std::span<double> dydt) {
  detail::Evaluation& ev = ev_;
  ev.latest = false;  // set again once this evaluation completes

  light_in_force_ = LD(t);
  temp_in_force_ = TEMP(t);
  const detail::ParamInForce pf = paramInForce(t);
  p_in_force_ = pf.P;

  if (light_in_force_.empty()) noLight(t);
  if (y.size() < static_cast<std::size_t>(kStates)) {
    throw Failure("The state has " + std::to_string(y.size()) + " values; the model reads state " +
                  std::to_string(kStates) + " (States.txt must hold " + std::to_string(kStates) +
                  " numbers).");
  }
  if (pf.P.size() < static_cast<std::size_t>(kParams)) {
    const std::size_t base = params_.size();
    std::string holds = "Params.txt holds " + std::to_string(base) + " numbers";
    if (pf.P.size() != base) {
      holds = "The parameter vector in force at t = " + formatNumber(t) + " h has " +
              std::to_string(pf.P.size()) + " values (Params.txt holds " + std::to_string(base) +
              ")";
    }
    throw Failure(holds + "; the model reads parameter " + std::to_string(pf.P.size() + 1) +
                  " (it needs " + std::to_string(kParams) + ").");
  }
  if (dydt.size() < static_cast<std::size_t>(kStates)) {
    throw Failure("The rate vector has room for " + std::to_string(dydt.size()) +
                  " values; the model writes " + std::to_string(kStates) + ".");
  }

  const OneBased P{pf.P.data()};
  const OneBased Y{y.data()};
  const double* pw = pf.powers;
  const double LD1 = light_in_force_[0];
  double Dark = 1 - LD1;
  if (Dark < 0) Dark = 0;

  const double y9p3 = state_powers_[detail::kY9_P3](Y(9), P(3));
  const double y12p15 = state_powers_[detail::kY12_P15](Y(12), P(15));
  const double y3p18 = state_powers_[detail::kY3_P18](Y(3), P(18));
  const double y6p31 = state_powers_[detail::kY6_P31](Y(6), P(31));
  const double y6p48 = state_powers_[detail::kY6_P48](Y(6), P(48));
  const double y3p47 = state_powers_[detail::kY3_P47](Y(3), P(47));
  const double p4p3 = pw[detail::kPow4_3];
  const double p16p15 = pw[detail::kPow16_15];
  const double p17p18 = pw[detail::kPow17_18];
  const double p32p31 = pw[detail::kPow32_31];
  const double p45p48 = pw[detail::kPow45_48];
  const double p46p47 = pw[detail::kPow46_47];

  // rates go to a local first: a caller may hand the same storage for y and dydt
  double d[kStates];
  d[0] = LD1 * P(1) * Y(13) + P(2) * y9p3 / (p4p3 + y9p3) - P(5) * Y(1) / (P(6) + Y(1));
  d[1] = P(66) * Y(14) + P(7) * Y(1) - P(8) * Y(2) + P(9) * Y(3) - P(10) * Y(2) / (P(11) + Y(2));
  d[2] = P(8) * Y(2) - P(9) * Y(3) - P(12) * Y(3) / (P(13) + Y(3));
  d[3] = P(14) * y12p15 / (p16p15 + y12p15) * (p17p18 / (p17p18 + y3p18)) -
         P(19) * Y(4) / (P(20) + Y(4));
  d[4] = P(67) * Y(15) + P(21) * Y(4) - P(22) * Y(5) + P(23) * Y(6) -
         (Dark * P(24) + P(25)) * (Y(5) / (P(26) + Y(5)));
  d[5] = P(22) * Y(5) - P(23) * Y(6) - (Dark * P(27) + P(28)) * (Y(6) / (P(29) + Y(6)));
  d[6] = P(30) * y6p31 / (p32p31 + y6p31) - P(33) * Y(7) / (P(34) + Y(7));
  d[7] = P(68) * Y(16) + P(35) * Y(7) - P(36) * Y(8) + P(37) * Y(9) - P(38) * Y(8) / (P(39) + Y(8));
  d[8] = P(36) * Y(8) - P(37) * Y(9) - P(40) * Y(9) / (P(41) + Y(9));
  d[9] = (LD1 * P(42) * Y(13) + (LD1 * P(43) + P(44)) * p45p48 / (p45p48 + y6p48)) *
             (p46p47 / (p46p47 + y3p47)) -
         P(49) * Y(10) / (P(50) + Y(10));
  d[10] = P(69) * Y(17) + P(51) * Y(10) - P(52) * Y(11) + P(53) * Y(12) -
          P(54) * Y(11) / (P(55) + Y(11));
  d[11] = P(52) * Y(11) - P(53) * Y(12) - P(56) * Y(12) / (P(57) + Y(12));
  d[12] = P(70) + Dark * P(58) - P(61) * Y(13) / (P(59) + Y(13)) - P(60) * LD1 * Y(13);
  d[13] = P(62) - P(5) * Y(14) / (P(6) + Y(14));
  d[14] = P(63) - P(19) * Y(15) / (P(20) + Y(15));
  d[15] = P(64) - P(33) * Y(16) / (Y(16) + P(34));
  d[16] = P(65) - P(49) * Y(17) / (Y(17) + P(50));

  // the outputs belong to this evaluation from now on; they are computed when read
  ev.t = t;
  std::memcpy(ev.y, y.data(), sizeof ev.y);
  ev.ld1 = LD1;
  ev.dark = Dark;
  ev.P = pf.P.data();
  ev.powers = pw;
  ev.ypow[detail::kY9_P3] = y9p3;
  ev.ypow[detail::kY12_P15] = y12p15;
  ev.ypow[detail::kY3_P18] = y3p18;
  ev.ypow[detail::kY6_P31] = y6p31;
  ev.ypow[detail::kY6_P48] = y6p48;
  ev.ypow[detail::kY3_P47] = y3p47;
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
  const std::span<const double> light = LD(t);
  const detail::ParamInForce pf = paramInForce(t);
  if (light.empty() || pf.P.size() < static_cast<std::size_t>(kParams)) return false;
  light_in_force_ = light;
  temp_in_force_ = TEMP(t);
  p_in_force_ = pf.P;
  detail::Evaluation& ev = ev_;
  ev.t = t;
  std::memcpy(ev.y, y.data(), sizeof ev.y);
  ev.ld1 = light[0];
  ev.dark = 1 - ev.ld1 < 0 ? 0 : 1 - ev.ld1;
  ev.P = pf.P.data();
  ev.powers = pf.powers;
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
