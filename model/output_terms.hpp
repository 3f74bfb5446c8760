// The output catalogue as one template over the number type: the 56
// quantities a run can record, from the states, the parameters in force, their
// powers and the light. Model::outputs instantiates it with double, the
// trajectory sensitivities with dual numbers. Each term has the grouping it
// has in the rate equations, so a code and the rate that contains it agree
// bitwise.
#pragma once

#include "model/internal.hpp"

namespace tavix::model::detail {

// Codes 1 .. kStateOutputCodes are the states of those numbers.
inline constexpr int kStateOutputCodes = 13;

// Value of output code c (1..56); P and Y are 1-based accessors, pw the
// parameter powers (ParamPower), yp the state powers (StatePower), LD1 the
// light of channel 1 and Dark its dark term. T is the type of the result.
template <class T, class PA, class YA, class PW, class YP>
T outputTerm(int c, const PA& P, const YA& Y, const PW* pw, const YP* yp, double LD1,
             double Dark) {
  switch (c) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7:
    case 8: case 9: case 10: case 11: case 12: case 13:
      static_assert(kStateOutputCodes == 13, "the cases above are the state codes");
      return Y(c);
    case 14: {
      const auto& y9p3 = yp[detail::kY9_P3];
      return LD1 * P(1) * Y(13) + P(2) * y9p3 / (pw[detail::kPow4_3] + y9p3);
    }
    case 15: return P(5) * Y(1) / (P(6) + Y(1));
    case 16: return P(7) * Y(1);
    case 17: return P(8) * Y(2) - P(9) * Y(3);
    case 18: return P(10) * Y(2) / (P(11) + Y(2));
    case 19: return P(12) * Y(3) / (P(13) + Y(3));
    case 20: {
      const auto& y12p15 = yp[detail::kY12_P15];
      const auto& p17p18 = pw[detail::kPow17_18];
      return P(14) * y12p15 / (pw[detail::kPow16_15] + y12p15) *
             (p17p18 / (p17p18 + yp[detail::kY3_P18]));
    }
    case 21: return P(19) * Y(4) / (P(20) + Y(4));
    case 22: return P(21) * Y(4);
    case 23: return P(22) * Y(5) - P(23) * Y(6);
    case 24: return (Dark * P(24) + P(25)) * (Y(5) / (P(26) + Y(5)));
    case 25: return (Dark * P(27) + P(28)) * (Y(6) / (P(29) + Y(6)));
    case 26: {
      const auto& y6p31 = yp[detail::kY6_P31];
      return P(30) * y6p31 / (pw[detail::kPow32_31] + y6p31);
    }
    case 27: return P(33) * Y(7) / (P(34) + Y(7));
    case 28: return P(35) * Y(7);
    case 29: return P(36) * Y(8) - P(37) * Y(9);
    case 30: return P(38) * Y(8) / (P(39) + Y(8));
    case 31: return P(40) * Y(9) / (P(41) + Y(9));
    case 32: {
      const auto& p45p48 = pw[detail::kPow45_48];
      const auto& p46p47 = pw[detail::kPow46_47];
      return (LD1 * P(42) * Y(13) +
              (LD1 * P(43) + P(44)) * p45p48 / (p45p48 + yp[detail::kY6_P48])) *
             (p46p47 / (p46p47 + yp[detail::kY3_P47]));
    }
    case 33: return P(49) * Y(10) / (P(50) + Y(10));
    case 34: return P(51) * Y(10);
    case 35: return P(52) * Y(11) - P(53) * Y(12);
    case 36: return P(54) * Y(11) / (P(55) + Y(11));
    case 37: return P(56) * Y(12) / (P(57) + Y(12));
    case 38: return Dark * P(58);
    case 39: return P(61) * Y(13) / (P(59) + Y(13)) + P(60) * LD1 * Y(13);
    case 40: return Y(14);
    case 41: return P(62);
    case 42: return P(5) * Y(14) / (P(6) + Y(14));
    case 43: return P(66) * Y(14);
    case 44: return Y(15);
    case 45: return P(63);
    case 46: return P(19) * Y(15) / (P(20) + Y(15));
    case 47: return P(67) * Y(15);
    case 48: return Y(16);
    case 49: return P(64);
    case 50: return P(33) * Y(16) / (P(34) + Y(16));
    case 51: return P(68) * Y(16);
    case 52: return Y(17);
    case 53: return P(65);
    case 54: return P(49) * Y(17) / (P(50) + Y(17));
    case 55: return P(69) * Y(17);
    case 56: return P(70);
    default: return T(0);  // not reached: codes outside 1..56 are skipped
  }
}

}  // namespace tavix::model::detail
