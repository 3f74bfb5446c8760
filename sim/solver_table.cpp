// The one place where the solver names of the settings meet the library.
#include "sim/solver_table.hpp"

#include <array>

namespace tavix::sim {

namespace {

struct SolverName {
  std::string_view name;
  IvpMethod method;  // nullptr: the limit-cycle search
  bool differences;  // forms finite-difference Jacobians
};

// In the order users are told about them.
constexpr std::array<SolverName, 8> kSolverNames{{
    {"ode45", &solvers::dormandPrince45, false},
    {"ode23", &solvers::bogackiShampine23, false},
    {"ode113", &solvers::adamsBashforthMoulton, false},
    {"ode23s", &solvers::rosenbrock23, true},
    {"ode23t", &solvers::trapezoidal, true},
    {"ode23tb", &solvers::trBdf2, true},
    {"ode15s", &solvers::ndf, true},
    {kLimitCycleName, nullptr, true},
}};

}  // namespace

IvpMethod findIvpMethod(std::string_view name) {
  for (const SolverName& s : kSolverNames) {
    if (s.name == name) return s.method;
  }
  return nullptr;
}

bool formsDifferenceJacobians(std::string_view name) {
  for (const SolverName& s : kSolverNames) {
    if (s.name == name) return s.differences;
  }
  return true;
}

std::vector<std::string> solverNames() {
  std::vector<std::string> names;
  for (const SolverName& s : kSolverNames) names.emplace_back(s.name);
  return names;
}

}  // namespace tavix::sim
