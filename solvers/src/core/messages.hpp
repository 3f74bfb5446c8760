// Every message the library returns, in one place so tests can compare them.
#pragma once

#include <cstdio>
#include <string>

namespace solvers::msg {

// Six significant digits, so two nearby times can print alike; the longest finite form, such as
// -1.23457e-308, takes 13 characters and fits buf easily.
inline std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// rule completes the sentence after "must be": the value -1 with the rule "positive" ends in "=
// -1: must be positive."
inline std::string badOption(const char* name, double v, const char* rule) {
  return std::string(name) + " = " + num(v) + ": must be " + rule + ".";
}

inline std::string badSpan(double t0, double t1) {
  return "The interval [" + num(t0) + ", " + num(t1) + "] must have finite ends.";
}

inline std::string stepTooSmall(double t, double h) {
  return "At t = " + num(t) + " the step size " + num(h) +
         " fell below the smallest step allowed at this t; the tolerances cannot be met.";
}

inline std::string nonFinite(double t, double h) {
  return "At t = " + num(t) + " the rates are not finite (step size " + num(h) + ").";
}

inline std::string nonFiniteStart(double t) {
  return "At t = " + num(t) + " the initial state or its rates are not finite.";
}

// why is a clause without a final period, since one is appended here; an empty why falls back to
// the general wording.
inline std::string solveFailed(double t, double h, const std::string& why) {
  return "At t = " + num(t) + " the step size " + num(h) +
         " fell below the smallest step allowed at this t: " + (why.empty() ? "the nonlinear solve failed" : why) + ".";
}

}  // namespace solvers::msg
