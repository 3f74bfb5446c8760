// Pieces of the Model that its translation units share; not part of the
// model's interface.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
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
// vector and powers, by index into the cache's stores (whose elements never
// move once built).
struct Interval {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t vector = kNone;  // into ParamCache::vectors
  std::size_t powers = kNone;  // into ParamCache::power_sets; kNone below kParams values
  std::string error;           // set when a change in force here names a bad entry
};

// The parameter windows of a run: their edges and, per edge, the records that
// start and end there (built on first use, O(n log n) in the records); the
// vector of an elementary interval is built only when a lookup reaches it, by
// moving a running state (the records in force, per entry the folds of its
// records in file order) from the interval it is at. Only the records that
// start before `horizon` are in it: no other record is in force at a time
// before it, and every edge before it is the edge of one of them. A lookup at
// or past the horizon builds the cache again with a horizon beyond it, so
// windows past the times a run reaches cost nothing beyond their records.
struct ParamCache {
  bool built = false;
  double horizon = 0;  // the cache answers lookups at t < horizon
  std::vector<double> edges;  // sorted distinct window edges e_0 < e_1 < ...
  // interval k: t < e_0 (k = 0), [e_{k-1}, e_k), t >= e_last (k = edges.size());
  // the records starting / ending at edge k-1 are at [off[k], off[k+1]) of
  // rec (in file order)
  std::vector<std::uint32_t> start_off, start_rec, end_off, end_rec;
  std::vector<std::int32_t> slot;  // per interval: index into built, -1 before it is built
  std::deque<Interval> built_intervals;
  // kept across rebuilds: an evaluation may hold a pointer into them
  std::deque<std::vector<double>> vectors;
  std::deque<std::array<double, kParamPowers>> power_sets;
  // the running state: the records in force at interval `at`
  std::size_t at = 0;
  std::set<std::uint32_t> active;                // all records in force, file order
  std::size_t out_of_range = 0;                  // of them, records naming no base entry
  std::vector<std::vector<std::uint32_t>> act;   // per base entry: its records in force
  std::vector<std::vector<double>> fold;         // per base entry: fold after each of them
  std::vector<double> cur;                       // the base with the in-range records applied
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

// The values in force over a span of times in which no schedule cursor would
// move: the light row, the temperature row and the parameter interval are
// those of the latest lookup for every t in [lo, hi). An evaluation inside
// the span reads them (and the rate terms that depend on nothing else) from
// here instead of looking them up; the steps of the integrators end at the
// switches, so the lookup runs about once per span between two of them.
struct Regime {
  bool valid = false;
  double lo = 0, hi = 0;
  const double* powers = nullptr;  // kParamPowers values of the vector in force
  double ld1 = 0, dark = 0;
  // rate terms of the light and the parameters only, each with the operations
  // and order of the formula it belongs to (so each is the same double)
  double ld1_p1 = 0;         // LD1 * P(1)
  double dark_p24_p25 = 0;   // Dark * P(24) + P(25)
  double dark_p27_p28 = 0;   // Dark * P(27) + P(28)
  double ld1_p42 = 0;        // LD1 * P(42)
  double ld1_p43_p44_k = 0;  // (LD1 * P(43) + P(44)) * P(45)^P(48)
  double p70_dark_p58 = 0;   // P(70) + Dark * P(58)
  double p60_ld1 = 0;        // P(60) * LD1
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
    if (e != exponent_ || !used_) {
      // a new exponent (a new parameter regime, or the first call): both
      // entries start as this pair
      const double v = std::pow(base, exponent);
      exponent_ = e;
      used_ = true;
      base_[0] = base_[1] = b;
      value_[0] = value_[1] = v;
      victim_ = 0;
      return v;
    }
    if (base_[0] == b) {
      victim_ = 1;  // the other entry is the older one now
      return value_[0];
    }
    if (base_[1] == b) {
      victim_ = 0;
      return value_[1];
    }
    const double v = std::pow(base, exponent);
    base_[victim_] = b;
    value_[victim_] = v;
    victim_ = 1 - victim_;
    return v;
  }

 private:
  std::uint64_t exponent_ = 0;
  std::uint64_t base_[2] = {};
  double value_[2] = {};
  int victim_ = 0;
  bool used_ = false;
};

}  // namespace tavix::model::detail
