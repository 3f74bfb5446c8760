// Pieces of the Model that its translation units share; not part of the
// model's interface.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavix::model::detail {

inline constexpr int kStates = 17;
inline constexpr int kParams = 70;

// The parameter powers with a parameter base that the equations use; they
// depend on the parameter vector only, so they are computed once per vector.
enum ParamPower : int {
  kPow4_3 = 0,  // P(4)^P(3)
  kPow16_15,    // P(16)^P(15)
  kPow17_18,    // P(17)^P(18)
  kPow32_31,    // P(32)^P(31)
  kPow45_48,    // P(45)^P(48)
  kPow46_47,    // P(46)^P(47)
  kParamPowers
};

// Powers of states that the equations compute once per evaluation and the
// output step reuses.
enum StatePower : int {
  kY9_P3 = 0,  // y(9)^P(3)
  kY12_P15,    // y(12)^P(15)
  kY3_P18,     // y(3)^P(18)
  kY6_P31,     // y(6)^P(31)
  kY6_P48,     // y(6)^P(48)
  kY3_P47,     // y(3)^P(47)
  kStatePowers
};

// One elementary interval between parameter-window edges: its parameter
// vector and powers, in the cache's pools.
struct Interval {
  std::size_t offset = 0;  // into ParamCache::pool
  std::size_t length = 0;
  bool has_powers = false;
  std::size_t powers = 0;  // into ParamCache::powers
  std::string error;       // set when a change in force here names a bad entry
};

// The parameter vector of every elementary interval, built on first use.
struct ParamCache {
  bool built = false;
  std::vector<double> edges;        // sorted distinct window edges e_0 < e_1 < ...
  std::vector<Interval> intervals;  // edges.size() + 1: t < e_0, [e_0, e_1), ..., t >= e_last
  std::vector<double> pool;
  std::vector<double> powers;
  std::size_t cursor = 0;
};

// The parameter vector in force at t and its powers (nullptr when the vector
// is shorter than kParams).
struct ParamInForce {
  std::span<const double> P;
  const double* powers = nullptr;
};

// What the output step needs of the latest completed evaluation.
struct Evaluation {
  bool latest = false;  // an evaluation completed and no evaluation failed after it
  bool stale = false;   // the outputs do not yet hold its values
  double t = 0;
  double y[kStates] = {};
  double ld1 = 0, dark = 0;
  const double* P = nullptr;       // kParams values in the cache
  const double* powers = nullptr;  // kParamPowers values
  double ypow[kStatePowers] = {};
};

// pow(base, exponent) for a power of a state, remembered for the last two
// (base, exponent) pairs of the place in the formulas it belongs to. The
// finite-difference Jacobian moves a few states per evaluation and its df/dt
// quotient none, so most powers come back with the base they had one or two
// evaluations before. Inputs are compared bit for bit: a hit returns the
// value that std::pow gave for the very same inputs.
class PowMemo {
 public:
  double operator()(double base, double exponent) {
    const std::uint64_t b = std::bit_cast<std::uint64_t>(base);
    const std::uint64_t e = std::bit_cast<std::uint64_t>(exponent);
    for (int i = 0; i < 2; ++i) {
      const Entry& m = entry_[i];
      if (m.used && m.base == b && m.exponent == e) {
        victim_ = 1 - i;  // the other entry is the older one now
        return m.value;
      }
    }
    Entry& m = entry_[victim_];
    m = {b, e, std::pow(base, exponent), true};
    victim_ = 1 - victim_;
    return m.value;
  }

 private:
  struct Entry {
    std::uint64_t base = 0, exponent = 0;
    double value = 0;
    bool used = false;
  };
  Entry entry_[2];
  int victim_ = 0;
};

}  // namespace tavix::model::detail
