// The run sequence of mode "run" in the working directory: read the inputs
// (consuming them), simulate, write the result files and the status file.
#pragma once

#include <string>

#include "inputs/readers.hpp"
#include "sim/simulation.hpp"
#include "tavix/tavix.hpp"

namespace tavix {

// The hooks of a run in the working directory: each limit-cycle search reads
// and consumes "Time.txt" and "Data.txt" for its seed (as `dir` and `consume`
// say), and writes its outcome message to "ReturnMsg.txt" as soon as it has
// ended; a stop signal ends the run at the next recorded point.
RunHooks workdirHooks(const inputs::WorkDir& dir = {},
                      inputs::Consume consume = inputs::Consume::Yes);

// The post-run hook, called when the settings named an environment file. It
// does nothing.
void DoCalculations(const std::string& modelname);

// The operation of mode "final". It does nothing.
void final(const std::string& modelname);

}  // namespace tavix
