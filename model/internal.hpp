// Pieces shared by the model's translation units; not part of the model's
// interface.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "model/model.hpp"

namespace tavix::model::detail {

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

// The parameter vector in force at t and its powers (nullptr when the vector
// is shorter than kParams). Both stay valid until resetCaches().
struct ParamInForce {
  std::span<const double> P;
  const double* powers = nullptr;
};
ParamInForce paramInForce(double t);

// Sorted distinct times at which the set of parameter records in force changes.
const std::vector<double>& paramEdges();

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

// What the output step needs of the latest completed evaluation.
struct Evaluation {
  bool valid = false;  // an evaluation completed since the last reset
  bool latest = false; // ... and no evaluation failed after it
  bool stale = false;  // OUTPUT does not yet hold its outputs
  double t = 0;
  double y[kStates] = {};
  double ld1 = 0, dark = 0;
  const double* P = nullptr;       // kParams values, valid until resetCaches()
  const double* powers = nullptr;  // kParamPowers values
  double ypow[kStatePowers] = {};
};
Evaluation& lastEvaluation();

// Forget the latest evaluation (its views die with the caches).
void dropEvaluation();

}  // namespace tavix::model::detail
