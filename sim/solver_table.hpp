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

// Whether the solver of this name forms finite-difference Jacobians (its
// evaluations then repeat most states of the one before); true for a name
// it does not know.
bool formsDifferenceJacobians(std::string_view name);

}  // namespace tavix::sim
