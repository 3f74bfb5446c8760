#include "app/interrupt.hpp"

#include <signal.h>

#include <cstring>

namespace tavix {

namespace {

// The one process-wide value of the program. A signal handler can reach
// nothing else: it runs between any two instructions of the run, has no
// argument through which a run could be passed to it, and may only store
// into an object of type volatile sig_atomic_t (C and POSIX allow nothing
// more from a handler). It holds a request, not run data: the run reads it
// at every step and decides there what to do.
volatile sig_atomic_t g_stop_signal = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onStopSignal(int sig) {
  if (g_stop_signal != 0) {
    // asked twice: the caller wants the process gone now; the default
    // action ends it with the signal (no result name holds a partial file:
    // results are renamed into place only when complete)
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  g_stop_signal = sig;
}

}  // namespace

struct InterruptHandlers::Saved {
  struct sigaction stop[3];
  struct sigaction xfsz;
};

InterruptHandlers::InterruptHandlers() : saved_(new Saved) {
  g_stop_signal = 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // system calls go on after the handler: the run looks at the request at
  // its next step, and a write in progress completes
  sa.sa_flags = SA_RESTART;
  for (int k = 0; k < 3; ++k) ::sigaction(kStopSignals[k], &sa, &saved_->stop[k]);
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, &saved_->xfsz);
}

InterruptHandlers::~InterruptHandlers() {
  for (int k = 0; k < 3; ++k) ::sigaction(kStopSignals[k], &saved_->stop[k], nullptr);
  ::sigaction(SIGXFSZ, &saved_->xfsz, nullptr);
  delete saved_;
  g_stop_signal = 0;
}

int interruptSignal() { return g_stop_signal; }

void requestInterrupt(int sig) { g_stop_signal = sig; }

std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace tavix
