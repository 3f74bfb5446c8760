// Program entry, mode dispatch and the status file.
#pragma once

#include <string>
#include <vector>

#include "app/status_file.hpp"
#include "inputs/readers.hpp"

namespace tavix {

// The main function: up to three words (modelname, tmax, mode). Returns the
// process exit status.
int tavix_05b(const std::vector<std::string>& words);

// The run sequence of mode "run". The inputs it consumes are deleted when
// it ends without failure, after the results are in place.
void run(const std::string& modelname, const std::string& tmax);

// The same, noting the consumed inputs in `consumed` instead: the caller
// deletes them (ConsumedFiles::removeAll) once the outcome is final, after
// the failure's message is written. A run killed before that leaves every
// input where it was.
void run(const std::string& modelname, const std::string& tmax,
         inputs::ConsumedFiles& consumed);

}  // namespace tavix
