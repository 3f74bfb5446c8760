// Program entry, mode dispatch and the status file.
#pragma once

#include <string>
#include <vector>

#include "app/replace_file.hpp"
#include "app/status_file.hpp"
#include "inputs/readers.hpp"

namespace tavix {

// The main function: up to three words (modelname, tmax, mode). Returns the
// process exit status.
int tavix_05b(const std::vector<std::string>& words);

// The run sequence of mode "run", committed at once: the results and the
// status message take their names, the consumed inputs go. Throws Failure.
void run(const std::string& modelname, const std::string& tmax);

// What a run leaves for its commit: the result files complete in their
// temporaries and the status message (empty: none).
struct PreparedRun {
  std::vector<ReplacingFile> results;
  std::string status;
};

// The run sequence up to its commit: reads the inputs (noting those it
// consumes in `consumed`, none deleted), simulates and writes the result
// files to their temporaries. Throws Failure (ResultsNotWritten when a
// result file cannot be written); a run killed before its commit leaves
// every input where it was.
void run(const std::string& modelname, const std::string& tmax,
         inputs::ConsumedFiles& consumed, PreparedRun& prepared);

}  // namespace tavix
