// The one place where the solver names of the settings meet the library.
#include "sim/solver_table.hpp"

#include <array>

namespace tavix::sim {

namespace {

struct SolverName {
  std::string_view name;
  IvpMethod method;  // nullptr: the limit-cycle search
};

// In the order users are told about them.
constexpr std::array<SolverName, 8> kSolverNames{{
    {"ode45", &solvers::dormandPrince45},
    {"ode23", &solvers::bogackiShampine23},
    {"ode113", &solvers::adamsBashforthMoulton},
    {"ode23s", &solvers::rosenbrock23},
    {"ode23t", &solvers::trapezoidal},
    {"ode23tb", &solvers::trBdf2},
    {"ode15s", &solvers::ndf},
    {kLimitCycleName, nullptr},
}};

}  // namespace

IvpMethod findIvpMethod(std::string_view name) {
  for (const SolverName& s : kSolverNames) {
    if (s.name == name) return s.method;
  }
  return nullptr;
}

std::vector<std::string> solverNames() {
  std::vector<std::string> names;
  for (const SolverName& s : kSolverNames) names.emplace_back(s.name);
  return names;
}

std::string unknownSolverMessage(std::string_view name) {
  std::string m = "Unknown solver \"";
  m += name;
  m += "\": use one of ";
  for (std::size_t k = 0; k < kSolverNames.size(); ++k) {
    if (k > 0) m += ", ";
    m += kSolverNames[k].name;
  }
  m += ".";
  return m;
}

}  // namespace tavix::sim
