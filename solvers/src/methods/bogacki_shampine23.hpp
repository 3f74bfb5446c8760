// The Bogacki-Shampine 3(2) stepper, for the driver and for tests that step it
// directly.
#pragma once

#include "methods/explicit_fsal.hpp"

namespace solvers::methods {

class BogackiShampine23 : public ExplicitFsalPair<4, 3, kBogackiShampine23> {
 public:
  BogackiShampine23();
};

}  // namespace solvers::methods
