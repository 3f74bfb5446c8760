// The rate equations as one template over the number type: Model::equations
// instantiates them with double, the derivatives (model/derivatives.cpp) with
// dual numbers. With double every formula is evaluated as written: power
// before multiplication and division, those before addition and subtraction,
// left to right within a level, parentheses as shown; a power that a formula
// reads twice is computed once.
//
// The accessors P(k) and Y(k) are 1-based, as the formulas are written.
#pragma once

#include <cmath>

#include "model/internal.hpp"

namespace tavix::model::detail {

// A 1-based view of an array, for the accessors P(k) and Y(k).
template <class T>
struct OneBasedOf {
  const T* d;
  const T& operator()(int k) const { return d[k - 1]; }
};

// The power for statePowers where none is remembered: pow through
// argument-dependent lookup, std::pow for doubles, the dual pow otherwise.
inline constexpr auto kPow = [](const auto& base, const auto& exponent, int) {
  using std::pow;
  return pow(base, exponent);
};

// Rate terms of the light and the parameters only (constant between two
// switches), each with the operations and order of the formula it belongs to.
template <class T>
struct LightTerms {
  T ld1, dark;
  T ld1_p1;         // LD1 * P(1)
  T dark_p24_p25;   // Dark * P(24) + P(25)
  T dark_p27_p28;   // Dark * P(27) + P(28)
  T ld1_p42;        // LD1 * P(42)
  T ld1_p43_p44_k;  // (LD1 * P(43) + P(44)) * P(45)^P(48)
  T p70_dark_p58;   // P(70) + Dark * P(58)
  T p60_ld1;        // P(60) * LD1
};

// The powers with a parameter base (indexed by ParamPower).
template <class T, class PA>
void paramPowers(const PA& P, T* pw) {
  using std::pow;
  pw[kPow4_3] = pow(P(4), P(3));
  pw[kPow16_15] = pow(P(16), P(15));
  pw[kPow17_18] = pow(P(17), P(18));
  pw[kPow32_31] = pow(P(32), P(31));
  pw[kPow45_48] = pow(P(45), P(48));
  pw[kPow46_47] = pow(P(46), P(47));
}

// Dark = 1 - LD1, not below 0.
template <class T>
T darkOf(const T& LD1) {
  T Dark = 1 - LD1;
  if (Dark < 0) Dark = 0;
  return Dark;
}

template <class T, class PA, class PW>
LightTerms<T> lightTerms(const PA& P, const T& LD1, const PW* pw) {
  LightTerms<T> k;
  k.ld1 = LD1;
  k.dark = darkOf(LD1);
  const T& Dark = k.dark;
  k.ld1_p1 = LD1 * P(1);
  k.dark_p24_p25 = Dark * P(24) + P(25);
  k.dark_p27_p28 = Dark * P(27) + P(28);
  k.ld1_p42 = LD1 * P(42);
  k.ld1_p43_p44_k = (LD1 * P(43) + P(44)) * pw[kPow45_48];
  k.p70_dark_p58 = P(70) + Dark * P(58);
  k.p60_ld1 = P(60) * LD1;
  return k;
}

// The powers with a state base (indexed by StatePower), through pow(base,
// exponent) of the caller's choice (a memo, std::pow, a dual pow).
template <class T, class PA, class YA, class Pow>
void statePowers(const PA& P, const YA& Y, Pow&& pow, T* yp) {
  yp[kY9_P3] = pow(Y(9), P(3), kY9_P3);
  yp[kY12_P15] = pow(Y(12), P(15), kY12_P15);
  yp[kY3_P18] = pow(Y(3), P(18), kY3_P18);
  yp[kY6_P31] = pow(Y(6), P(31), kY6_P31);
  yp[kY6_P48] = pow(Y(6), P(48), kY6_P48);
  yp[kY3_P47] = pow(Y(3), P(47), kY3_P47);
}

// The 17 rates into d[0..16]. The number types may differ between the
// arguments (a dual state with plain parameters gives df/dy); d takes the
// type of the result.
template <class PA, class YA, class PW, class YP, class Terms, class Out>
void rates(const PA& P, const YA& Y, const PW* pw, const YP* yp, const Terms& rg, Out* d) {
  const YP& y9p3 = yp[kY9_P3];
  const YP& y12p15 = yp[kY12_P15];
  const YP& y3p18 = yp[kY3_P18];
  const YP& y6p31 = yp[kY6_P31];
  const YP& y6p48 = yp[kY6_P48];
  const YP& y3p47 = yp[kY3_P47];
  const PW& p4p3 = pw[kPow4_3];
  const PW& p16p15 = pw[kPow16_15];
  const PW& p17p18 = pw[kPow17_18];
  const PW& p32p31 = pw[kPow32_31];
  const PW& p45p48 = pw[kPow45_48];
  const PW& p46p47 = pw[kPow46_47];

  d[0] = rg.ld1_p1 * Y(13) + P(2) * y9p3 / (p4p3 + y9p3) - P(5) * Y(1) / (P(6) + Y(1));
  d[1] = P(66) * Y(14) + P(7) * Y(1) - P(8) * Y(2) + P(9) * Y(3) - P(10) * Y(2) / (P(11) + Y(2));
  d[2] = P(8) * Y(2) - P(9) * Y(3) - P(12) * Y(3) / (P(13) + Y(3));
  d[3] = P(14) * y12p15 / (p16p15 + y12p15) * (p17p18 / (p17p18 + y3p18)) -
         P(19) * Y(4) / (P(20) + Y(4));
  d[4] = P(67) * Y(15) + P(21) * Y(4) - P(22) * Y(5) + P(23) * Y(6) -
         rg.dark_p24_p25 * (Y(5) / (P(26) + Y(5)));
  d[5] = P(22) * Y(5) - P(23) * Y(6) - rg.dark_p27_p28 * (Y(6) / (P(29) + Y(6)));
  d[6] = P(30) * y6p31 / (p32p31 + y6p31) - P(33) * Y(7) / (P(34) + Y(7));
  d[7] = P(68) * Y(16) + P(35) * Y(7) - P(36) * Y(8) + P(37) * Y(9) - P(38) * Y(8) / (P(39) + Y(8));
  d[8] = P(36) * Y(8) - P(37) * Y(9) - P(40) * Y(9) / (P(41) + Y(9));
  d[9] = (rg.ld1_p42 * Y(13) + rg.ld1_p43_p44_k / (p45p48 + y6p48)) *
             (p46p47 / (p46p47 + y3p47)) -
         P(49) * Y(10) / (P(50) + Y(10));
  d[10] = P(69) * Y(17) + P(51) * Y(10) - P(52) * Y(11) + P(53) * Y(12) -
          P(54) * Y(11) / (P(55) + Y(11));
  d[11] = P(52) * Y(11) - P(53) * Y(12) - P(56) * Y(12) / (P(57) + Y(12));
  d[12] = rg.p70_dark_p58 - P(61) * Y(13) / (P(59) + Y(13)) - rg.p60_ld1 * Y(13);
  d[13] = P(62) - P(5) * Y(14) / (P(6) + Y(14));
  d[14] = P(63) - P(19) * Y(15) / (P(20) + Y(15));
  d[15] = P(64) - P(33) * Y(16) / (Y(16) + P(34));
  d[16] = P(65) - P(49) * Y(17) / (Y(17) + P(50));
}

}  // namespace tavix::model::detail
