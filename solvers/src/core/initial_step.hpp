// Automatic first step from the scaled derivative at the start (the rule of
// the published explicit pairs): h = min(hmax, span) and, when
// h * |f0 / max(|y0|, atol/rtol)|_inf exceeds 0.8 * rtol^(1/(p+1)), shrink h
// so that the scaled first change is about that size.
#pragma once

#include "core/context.hpp"

namespace solvers::core {

double initialStepFromDerivative(const StepContext& ctx, double t0, const Vec& y0, const Vec& f0,
                                 double hmax, int p);

// Smallest step allowed at t: 16 units in the last place of t.
double minStep(double t);

constexpr double kInitialSafety = 0.8;

}  // namespace solvers::core
