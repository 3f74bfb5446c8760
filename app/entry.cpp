#include "app/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>

#include "app/build_info.hpp"
#include "app/interrupt.hpp"
#include "app/replace_file.hpp"
#include "app/run.hpp"
#include "app/run_lock.hpp"
#include "common/failure.hpp"

namespace tavix {

namespace {

constexpr const char* kTooManyWords =
    "Run-time Error: File: tavix_05b Line: 1 Column: 1 The function \"tavix_05b\" was called "
    "with more than the declared number of inputs (3).";

// Exit statuses: a mode's outcome is reported in ReturnMsg.txt only, so every
// run that gets past the word count ends with 0, unless the status file
// itself cannot be written (1) or another run holds the directory (3); those
// two say why on stderr.
constexpr int kExitNormal = 0;
constexpr int kExitStatusFileFailed = 1;
constexpr int kExitTooManyWords = 2;
constexpr int kExitDirectoryBusy = 3;

constexpr const char* kDirectoryBusy =
    "tavix_05b: another run is working in this directory (it holds the directory's lock); this "
    "run read, deleted and wrote nothing. Wait for that run to end, or give this one a "
    "directory of its own.";

// A person at a terminal who types the program's name alone, or with one
// option-like word (--help, -h, --version), sees how to call it; the run
// goes on as the protocol says (it leaves its message in ReturnMsg.txt). A
// calling tool that reads stderr through a pipe or file sees nothing new.
void usageAtTerminal(const std::vector<std::string>& words) {
  const bool asked = words.empty() || (words.size() == 1 && !words[0].empty() && words[0][0] == '-');
  if (!asked || ::isatty(STDERR_FILENO) != 1) return;
  const std::string commit = buildCommit();
  std::fprintf(stderr,
               "usage: tavix_05b <modelname> <tmax> [<mode>]\n"
               "  simulates the model <modelname> (<modelname>.ops and the inputs in this\n"
               "  directory) from 0 to <tmax> hours; mode run (the default) or final; the\n"
               "  outcome of a run that did not complete is in ReturnMsg.txt.\n"
               "tavix_05b %s%s%s\n",
               buildVersion(), commit.empty() ? "" : ", commit ", commit.c_str());
}

[[noreturn]] void missingArgument(const char* name) {
  throw Failure(std::string("Not enough input arguments: ") + name +
                " is not given (usage: tavix_05b <modelname> <tmax> [<mode>]).");
}

// Runs one mode; returns the text of the failure that ended it, if any.
template <class Mode>
bool guarded(Mode&& mode, std::string& message) {
  try {
    mode();
    return false;
  } catch (const std::bad_alloc&) {
    message = "Out of memory: the run needed more memory than the machine could give.";
  } catch (const std::exception& e) {
    message = e.what();
    if (message.empty()) message = "The run ended with a failure that gave no message.";
  } catch (...) {
    message = "The run ended with a failure of unknown kind.";
  }
  return true;
}

// Leaves the message in the status file. Not guarded by the mode's guard:
// when the status file itself cannot be written, the only place left to say
// so is the terminal.
int reportFailure(const std::string& message) {
  try {
    ReturnMsg(message);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\nThe failure of the run was: %s\n", e.what(), message.c_str());
    return kExitStatusFileFailed;
  } catch (...) {
    std::fprintf(stderr, "ReturnMsg.txt cannot be written.\nThe failure of the run was: %s\n",
                 message.c_str());
    return kExitStatusFileFailed;
  }
  return kExitNormal;
}

}  // namespace

int tavix_05b(const std::vector<std::string>& words) {
  usageAtTerminal(words);
  if (words.size() > 3) {
    std::fprintf(stderr, "%s\n", kTooManyWords);
    return kExitTooManyWords;
  }
  const std::string mode = words.size() >= 3 ? words[2] : "run";

  std::string message;
  bool failed = false;
  if (mode == "run") {
    // before anything is read: a second run in the same directory would mix
    // its files with this one's
    const DirectoryLock lock;
    if (lock.busy()) {
      std::fprintf(stderr, "%s\n", kDirectoryBusy);
      return kExitDirectoryBusy;
    }
    removeStaleTemporaries();
    // room for the message before any result is written (a full disk still
    // gets its message), and stop signals that end the run at its next step
    const StatusReserve reserve;
    const InterruptHandlers handlers;
    inputs::ConsumedFiles consumed;
    failed = guarded(
        [&] {
          if (words.size() < 1) missingArgument("modelname");
          if (words.size() < 2) missingArgument("tmax");
          run(words[0], words[1], consumed);
        },
        message);
    // the outcome is final (the results in place, the message written): only
    // now are the consumed inputs deleted, those the results replaced aside
    const int status = failed ? reportFailure(message) : kExitNormal;
    consumed.removeAll();
    return status;
  } else if (mode == "final") {
    failed = guarded(
        [&] {
          if (words.size() < 1) missingArgument("modelname");
          final(words[0]);
        },
        message);
    if (failed) return reportFailure(message);
  }
  // any other mode: nothing at all
  return kExitNormal;
}

}  // namespace tavix
