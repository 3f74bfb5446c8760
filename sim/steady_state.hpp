// Steady states: Newton's method with continuation from a start state, the
// eigenvalues and the verdict. See tavix/dynamics.hpp for the contract.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "tavix/dynamics.hpp"

namespace tavix::sim {

// The rest point from `start` with the values in force at t (no run).
SteadyState steadyStateFrom(const Inputs& inputs, const std::vector<double>& start, double t,
                            const SteadyStateOptions& options);

// Eigenvalues sorted by real part, largest first.
std::vector<std::complex<double>> sortedEigenvalues(const double* J17);

// The verdict of a rest point from its sorted eigenvalues.
std::string restPointVerdict(const std::vector<std::complex<double>>& ev, bool& stable);

// Newton's method on f(y) = 0 at the model's values in force at t from y
// (corrections kept inside y >= 0); true when it converged within `steps`.
bool newtonRestPoint(model::Model& model, double t, std::vector<double>& y, double tol, int steps,
                     int& used);

}  // namespace tavix::sim
