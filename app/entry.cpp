#include "app/entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "app/build_info.hpp"
#include "app/commit.hpp"
#include "app/interrupt.hpp"
#include "app/replace_file.hpp"
#include "app/result_files.hpp"
#include "app/run.hpp"
#include "app/run_lock.hpp"
#include "common/failure.hpp"

namespace tavix {

namespace {

constexpr const char* kTooManyWords =
    "Run-time Error: File: tavix_05b Line: 1 Column: 1 The function \"tavix_05b\" was called "
    "with more than the declared number of inputs (3).";

// Exit statuses: a mode's outcome is reported in ReturnMsg.txt only, so every
// run that gets past the word count ends with 0, unless its outcome cannot
// be recorded at all (1: the status file cannot be written, or the directory
// cannot be written to), another run holds the directory (3), or the results
// cannot be written (4: the message is in ReturnMsg.txt, the inputs are
// kept); these say why on stderr too.
constexpr int kExitNormal = 0;
constexpr int kExitStatusFileFailed = 1;
constexpr int kExitTooManyWords = 2;
constexpr int kExitDirectoryBusy = 3;
constexpr int kExitResultsNotWritten = 4;

constexpr const char* kInputsKept =
    " Nothing of this run was kept and every input is where it was: the directory can be run "
    "again as it is once the cause is removed.";

constexpr const char* kCommitFinished =
    "tavix_05b: a run in this directory was stopped while its results took their names; this "
    "start finished that (the results, the status file and the deletion of the consumed "
    "inputs are as the run would have left them) and did nothing else.";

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
// `resultsFailed` tells a failure to write the results.
template <class Mode>
bool guarded(Mode&& mode, std::string& message, bool* resultsFailed = nullptr) {
  try {
    mode();
    return false;
  } catch (const ResultsNotWritten& e) {
    message = e.what();
    if (resultsFailed) *resultsFailed = true;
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

// The outcome of a run that cannot be recorded with it: the message alone
// takes the name "ReturnMsg.txt" (from the reserve when no new file can be
// written), nothing else changes, every input stays. Says so on stderr too.
int recordWithoutResults(const std::string& message) {
  const std::string text = message + kInputsKept;
  std::fprintf(stderr, "tavix_05b: %s\n", text.c_str());
  try {
    writeStatusFile(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kExitStatusFileFailed;
  }
  return kExitResultsNotWritten;
}

// The commit of a finished run (app/commit.hpp): the status message, the
// result files, the deletion of the consumed inputs.
int commitRun(PreparedRun& prepared, inputs::ConsumedFiles& consumed, StatusReserve& reserve) {
  Commit commit;
  bool statusInReserve = false;
  if (!prepared.status.empty()) {
    struct stat st {};
    if (::lstat(kStatusName, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // a directory, pipe or socket of that name is never replaced
      std::fprintf(stderr,
                   "%s cannot be written: it is not a regular file.\nThe failure of the run "
                   "was: %s\nEvery input is kept.\n",
                   kStatusName, prepared.status.c_str());
      return kExitStatusFileFailed;
    }
    try {
      commit.add(prepareStatusFile(prepared.status));
    } catch (const Failure& e) {
      // no new file (a full disk, a file-size limit): the message alone,
      // from the reserve; results that it would report are not kept
      if (!prepared.results.empty()) {
        prepared.results.clear();
        return recordWithoutResults(std::string(e.what()) + " The run's outcome was: " +
                                    prepared.status);
      }
      if (!fillStatusReserve(prepared.status)) {
        std::fprintf(stderr, "%s\nThe outcome of the run was: %s\nEvery input is kept.\n",
                     e.what(), prepared.status.c_str());
        return kExitStatusFileFailed;
      }
      commit.addRename(kStatusReserveName, kStatusName);
      statusInReserve = true;
    }
  }
  std::vector<std::string> names;
  for (ReplacingFile& f : prepared.results) {
    names.push_back(f.name());
    commit.add(std::move(f));
  }
  prepared.results.clear();
  consumed.replaced(names);
  for (const std::string& n : consumed.remaining()) commit.remove(n, consumed.stamp(n));
  if (reserve.exists() && !statusInReserve) commit.remove(kStatusReserveName);
  try {
    commit.execute();
  } catch (const Failure& e) {
    // nothing changed a name: the run's own message goes with the reason
    commit.dropFiles();
    std::string text = e.what();
    if (!prepared.status.empty()) text += " The run's outcome was: " + prepared.status;
    return recordWithoutResults(text);
  }
  reserve.release();
  return kExitNormal;
}

int runMode(const std::vector<std::string>& words) {
  // before anything is read: a second run in the same directory would mix
  // its files with this one's
  const DirectoryLock lock;
  if (lock.busy()) {
    std::fprintf(stderr, "%s\n", kDirectoryBusy);
    return kExitDirectoryBusy;
  }
  // stop signals end the run at its next step; a file-size limit fails a
  // write instead of killing the process (before the first file is written)
  const InterruptHandlers handlers;
  if (tidyDirectory(lock.directoryFd())) {
    std::fprintf(stderr, "%s\n", kCommitFinished);
    return kExitNormal;
  }
  // room for the message before any result is written (a full disk still
  // gets its message); a directory that takes no new file at all is noticed
  // here, before anything is read or solved
  StatusReserve reserve;
  const int refused = reserve.error();
  if (refused == EACCES || refused == EROFS || refused == EPERM) {
    std::fprintf(stderr,
                 "tavix_05b: the working directory cannot be written (%s): a run could leave "
                 "neither results nor a message, so nothing was read, solved or changed.\n",
                 std::strerror(refused));
    return kExitStatusFileFailed;
  }
  inputs::ConsumedFiles consumed;
  PreparedRun prepared;
  std::string message;
  bool resultsFailed = false;
  const bool failed = guarded(
      [&] {
        if (words.size() < 1) missingArgument("modelname");
        if (words.size() < 2) missingArgument("tmax");
        run(words[0], words[1], consumed, prepared);
      },
      message, &resultsFailed);
  if (resultsFailed) {
    prepared.results.clear();
    return recordWithoutResults(message);
  }
  if (failed) {
    prepared.results.clear();
    prepared.status = message;
  }
  return commitRun(prepared, consumed, reserve);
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
    return runMode(words);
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
