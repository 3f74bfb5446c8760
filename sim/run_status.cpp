/*
 * Sorts a finished or abandoned run into one outcome by a chain of tests in which the first match
 * returns. Leftover settings outrank any message, a missing message is judged by the rows alone,
 * and the search's texts must equal the whole trimmed message. The two marks are looked for inside
 * the text, and what matches nothing counts as failed with the full text as its reason.
 */
#include "sim/run_status.hpp"

#include <string_view>

namespace tavix::sim {
namespace {

// The first line of text that holds mark (the message may hold several).
std::string lineWith(const std::string& text, std::string_view mark) {
  const std::size_t at = text.find(mark);
  if (at == std::string::npos) return {};
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t end = text.find('\n', at);
  // In "a\nb early at t = 2\nc" the mark starts at 3 and the newlines are at 1 and 18, so b is 2
  // and 16 characters come back: "b early at t = 2".
  const std::size_t b = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(b, end == std::string::npos ? std::string::npos : end - b);
}

std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

RunStatusReading readRunStatus(const std::optional<std::string>& message, bool have_rows,
                               bool settings_left) {
  RunStatusReading r;
  if (settings_left) {
    r.status = RunStatus::Unfinished;
    r.reason = "Settings.txt is still there: the run was killed, is still running or has not "
               "been started; result files there are not its results";
    return r;
  }
  if (!message) {
    r.status = have_rows ? RunStatus::Complete : RunStatus::Failed;
    if (!have_rows) r.reason = "no status message and no result rows";
    return r;
  }
  const std::string text = trimmed(*message);
  if (text == kLimitCycleFound) {
    r.search = SearchStatus::Found;
    r.status = have_rows ? RunStatus::Complete : RunStatus::Failed;
    if (!have_rows) r.reason = "the search says it found the cycle, but there are no result rows";
    return r;
  }
  if (text == kLimitCycleNotConverged || text == kLimitCycleNotFound) {
    r.search = text == kLimitCycleNotConverged ? SearchStatus::NotConverged : SearchStatus::NotFound;
    r.status = have_rows ? RunStatus::SeedKept : RunStatus::Failed;
    r.reason = text;
    return r;
  }
  // The marks count only when rows exist; an interrupted run without rows falls through to Failed.
  // Interruption is tested first, so a message holding both marks reads as Interrupted.
  if (have_rows) {
    if (std::string line = lineWith(text, kInterruptedMark); !line.empty()) {
      r.status = RunStatus::Interrupted;
      r.reason = line;
      return r;
    }
    if (std::string line = lineWith(text, kEarlyEndMark); !line.empty()) {
      r.status = RunStatus::CutShort;
      r.reason = line;
      return r;
    }
  }
  r.status = RunStatus::Failed;
  r.reason = text;
  return r;
}

const char* runStatusName(RunStatus status) {
  switch (status) {
    case RunStatus::Complete: return "complete";
    case RunStatus::CutShort: return "cut_short";
    case RunStatus::Interrupted: return "interrupted";
    case RunStatus::SeedKept: return "seed";
    case RunStatus::Failed: return "failed";
    case RunStatus::Unfinished: return "unfinished";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

}  // namespace tavix::sim
