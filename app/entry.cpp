#include "app/entry.hpp"

#include <cstdio>
#include <exception>
#include <new>

#include "app/run.hpp"
#include "common/failure.hpp"

namespace tavix {

namespace {

constexpr const char* kTooManyWords =
    "Run-time Error: File: tavix_05b Line: 1 Column: 1 The function \"tavix_05b\" was called "
    "with more than the declared number of inputs (3).";

// Exit statuses: a mode's outcome is reported in ReturnMsg.txt only, so every
// run that gets past the word count ends with 0.
constexpr int kExitNormal = 0;
constexpr int kExitStatusFileFailed = 1;
constexpr int kExitTooManyWords = 2;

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

}  // namespace

int tavix_05b(const std::vector<std::string>& words) {
  if (words.size() > 3) {
    std::fprintf(stderr, "%s\n", kTooManyWords);
    return kExitTooManyWords;
  }
  const std::string mode = words.size() >= 3 ? words[2] : "run";

  std::string message;
  bool failed = false;
  if (mode == "run") {
    failed = guarded(
        [&] {
          if (words.size() < 1) missingArgument("modelname");
          if (words.size() < 2) missingArgument("tmax");
          run(words[0], words[1]);
        },
        message);
  } else if (mode == "final") {
    failed = guarded(
        [&] {
          if (words.size() < 1) missingArgument("modelname");
          final(words[0]);
        },
        message);
  }
  // any other mode: nothing at all

  if (failed) {
    // Not guarded by the mode's guard: when the status file itself cannot be
    // written, the only place left to say so is the terminal.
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
  }
  return kExitNormal;
}

}  // namespace tavix
