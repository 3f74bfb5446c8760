// Program entry, mode dispatch and the status file.
#pragma once

#include <string>
#include <vector>

#include "app/status_file.hpp"

namespace tavix {

// The main function: up to three words (modelname, tmax, mode). Returns the
// process exit status.
int tavix_05b(const std::vector<std::string>& words);

// The run sequence of mode "run".
void run(const std::string& modelname, const std::string& tmax);

}  // namespace tavix
