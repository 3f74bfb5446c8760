// The Dormand-Prince 5(4) stepper, for the driver and for tests that step it
// directly.
#pragma once

#include "methods/explicit_fsal.hpp"

namespace solvers::methods {

class DormandPrince45 : public ExplicitFsalPair<7, 4, kDormandPrince45> {
 public:
  DormandPrince45();
};

}  // namespace solvers::methods
