// The collocation solve behind both entry points of lobatto3aCollocation and
// behind periodicOrbit.
#pragma once

#include <vector>

#include "bvp/block_lu.hpp"
#include "bvp/collocation.hpp"
#include "solvers/bvp.hpp"

namespace solvers::bvp {

// Solves y' = f(t, y, p), bc(y(a), y(b), p) = 0 from the seed (x, y) and the
// parameter guess p0 (q = p0.size() may be 0). bcjac is used only when
// q == 0 (empty: finite differences). When final_jacobian is given and the
// solve converges, it receives the Jacobian blocks at the solution.
// param_jacobian, when given, supplies df/dp in place of differences, and
// state_jacobian df/dy.
BvpResult solve(const ParamRhs& f, const ParamBoundaryResidual& bc, const BoundaryJacobian& bcjac,
                const std::vector<double>& x, const Mat& y, const Vec& p0, const BvpOptions& opt,
                BlockJacobian* final_jacobian, const ParamJacobian& param_jacobian = {},
                const StateJacobian& state_jacobian = {});

}  // namespace solvers::bvp
