// A failure of a run: an exception carrying the message that the
// working-directory program leaves in ReturnMsg.txt and that the library
// returns as a failed result's message.
#pragma once

#include <stdexcept>

namespace tavix {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavix
