// The solver layer inside sim/: the one table from solver names to the
// library's methods, the number format of messages, and the recording
// counter that the span loop reads. Nothing outside sim/ includes this header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sim/simulation.hpp"
#include "solvers/ivp.hpp"

namespace tavix::sim {

using IvpMethod = solvers::IvpResult (*)(const solvers::Rhs&, double, double, const solvers::Vec&,
                                         const solvers::IvpOptions&);

// The name of the limit-cycle search among the solver names.
inline constexpr std::string_view kLimitCycleName = "bvp4c";

// The integrator a solver name selects (exact, case-sensitive comparison), or
// nullptr when the name is no integrator name ("bvp4c" included).
IvpMethod findIvpMethod(std::string_view name);

// `Unknown solver "<name>": use one of ode45, ..., bvp4c.`
std::string unknownSolverMessage(std::string_view name);

// A number as messages show it: %.6g ("31.25", "1e+09", "nan").
std::string formatNumber(double v);

// Model evaluations that WriteData made itself because the latest evaluation
// was not at the point being recorded (interior points with refine > 1,
// implicit methods). Not part of the solver statistics; counts for the whole
// process.
long recordingEvaluations();

}  // namespace tavix::sim
