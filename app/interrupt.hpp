// Ending a run on request: SIGTERM (a scheduler's time limit, kill), SIGINT
// (Ctrl-C) and SIGHUP (a closed terminal) ask the run to stop at its next
// step and keep what it has; a second such signal ends the process at once.
// SIGXFSZ (a file-size limit) is ignored, so that a write past the limit
// fails with EFBIG and its message instead of killing the process with a
// result file cut short.
#pragma once

#include <string>

namespace tavix {

// Installs the handlers for the lifetime of the object and restores the
// previous dispositions afterwards. One at a time per process.
class InterruptHandlers {
 public:
  InterruptHandlers();
  ~InterruptHandlers();
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// The number of the first stop signal received, 0 when none.
int interruptSignal();

// The signal's name as users know it: "SIGTERM", "SIGINT", "SIGHUP", or
// "signal N".
std::string signalName(int sig);

// Sets or clears the request as a signal would (for tests).
void requestInterrupt(int sig);

}  // namespace tavix
