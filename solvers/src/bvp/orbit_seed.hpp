// What the periodic-orbit solves share before and after their own method:
// the check of the seed and the period they start from, the failed result
// they return, and the number format of their messages.
#pragma once

#include <string>
#include <vector>

#include "solvers/bvp.hpp"

namespace solvers::bvp {

// A number in a message: "%.6g".
std::string num(double v);

// Why a seed (times seed_t, one column of seed_y per time) cannot start a
// periodic-orbit solve, naming the time at fault; empty when it can.
std::string orbitSeedFault(const std::vector<double>& seed_t, const Mat& seed_y);

// Why `period` is no period to start from (0: the seed's span); empty when
// it is one.
std::string orbitPeriodFault(double period);

// r failed with the reason `why`: no period, residual or multipliers.
PeriodicOrbitResult failedOrbit(PeriodicOrbitResult r, std::string why);

}  // namespace solvers::bvp
