// The solver layer inside sim/: the one table from solver names to the
// library's methods. Nothing outside sim/ includes this header.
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

}  // namespace tavix::sim
