/*
 * Checks that textToNumber converts a text only when the whole of it is a number, blanks around it
 * allowed, and otherwise returns NaN instead of throwing. The table at the end runs the
 * parameterised test once per entry, and a separate test covers very long digit strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "inputs/readers.hpp"

namespace tavix::inputs {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct NumberCase {
  std::string text;
  double expected;  // NaN: the text is not a number
};

class TextToNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(TextToNumber, ConvertsDecimalTextOrGivesNaN) {
  const NumberCase& c = GetParam();
  const double v = textToNumber(c.text);
  // NaN compares unequal to everything, so an expected NaN needs its own branch.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(v)) << '"' << c.text << "\" gave " << v;
  } else {
    EXPECT_EQ(v, c.expected) << '"' << c.text << '"';
    // -0.0 == 0.0 is true, so only the sign bit can tell whether "-0" and "-1e-999" kept their
    // sign.
    EXPECT_EQ(std::signbit(v), std::signbit(c.expected)) << '"' << c.text << '"';
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Overflow gives infinity and underflow a zero of the same sign. The exponent alone must not
// decide: 1e-30 times 1e330 is 1e300, which fits, and a zero stays zero under a huge exponent.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextToNumber,
    ::testing::Values(
        NumberCase{"0.1", 0.1}, NumberCase{"  2.5e-3\t", 2.5e-3}, NumberCase{"+7", 7.0},
        NumberCase{"-0", -0.0}, NumberCase{".5", 0.5}, NumberCase{"5.", 5.0},
        NumberCase{"1E3", 1000.0}, NumberCase{"1e+3", 1000.0},
        NumberCase{"1e999", kInf}, NumberCase{"-1e999", -kInf}, NumberCase{"1e-999", 0.0},
        NumberCase{"-1e-999", -0.0}, NumberCase{"4e-320", 4e-320},
        NumberCase{"1e99999999999999999999999", kInf},
        NumberCase{"0e99999999999999999999999", 0.0},
        NumberCase{"0.000000000000000000000000000001e330", 1e300},
        NumberCase{"inf", kInf}, NumberCase{"-Infinity", -kInf}, NumberCase{"INF", kInf},
        NumberCase{"NaN", kNaN}, NumberCase{"nan", kNaN},
        // not numbers
        NumberCase{"", kNaN}, NumberCase{"   ", kNaN}, NumberCase{".", kNaN},
        NumberCase{"e5", kNaN}, NumberCase{"1e", kNaN}, NumberCase{"1e+", kNaN},
        NumberCase{"0x10", kNaN}, NumberCase{"1.5abc", kNaN}, NumberCase{"1 2", kNaN},
        NumberCase{"+-1", kNaN}, NumberCase{"--1", kNaN}, NumberCase{"1,5", kNaN},
        NumberCase{"infx", kNaN}, NumberCase{"nan(1)", kNaN}, NumberCase{"inf inity", kNaN},
        NumberCase{std::string("1\0", 2), kNaN}, NumberCase{"ode45", kNaN}));

TEST(TextToNumberLong, ManyDigitsAreRoundedCorrectly) {
  // 0.1 written with 5000 digits of trailing zeros still rounds to 0.1
  EXPECT_EQ(textToNumber("0.1" + std::string(5000, '0')), 0.1);
  // 400 nines are about 1e400, past the largest double of about 1.8e308.
  EXPECT_EQ(textToNumber(std::string(400, '9')), kInf);
  EXPECT_EQ(textToNumber("1" + std::string(300, '0')), 1e300);
}

}  // namespace
}  // namespace tavix::inputs
