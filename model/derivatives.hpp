// Exact derivatives of the rates: df/dy, df/dp and df/d(light) by forward-mode
// automatic differentiation of the one template of the equations
// (model/rates.hpp), at the values in force at t as Model::equations(t, y)
// takes them. Each first evaluates the rates through equations() (its checks
// and messages apply; the Model's latest evaluation is then (t, y)) and gives
// them in f. Matrices are row-major: J[i * 17 + j] = d f_i / d y_j,
// Jp[i * 70 + k] = d f_i / d P(k+1), the parameter vector in force at t.
// rateJacobian evaluates through equations() only when the Model's latest
// evaluation was not (t, y); its f is the rates bit for bit either way.
#pragma once

#include <span>

#include "model/model.hpp"

namespace tavix::model {

void rateJacobian(Model& model, double t, std::span<const double> y, double* f, double* J);
void rateParamJacobian(Model& model, double t, std::span<const double> y, double* f, double* Jp);
// d f / d P(k+1) alone (0-based k < 70), into dfdp (17 values).
void rateParamDerivative(Model& model, double t, std::span<const double> y, int k, double* f, double* dfdp);
// d f / d(light channel 1). The dark term 1 - light is cut at 0: above light 1
// it does not move (its derivative is 0); at light 1 exactly the derivative is
// the one from below (dimmer light brings the dark term in).
void rateLightDerivative(Model& model, double t, std::span<const double> y, double* f, double* dfdl);

}  // namespace tavix::model
