// What a run's status message says, read where the messages are made: the
// texts of the limit-cycle search's three outcomes, the phrases that mark an
// integration cut short or stopped by a signal, and one reading of a status
// message (with whether result rows are there and whether the settings were
// left behind) into the run's outcome. Every reader of a finished run, the
// program's working directories and in-process results alike, goes through
// readRunStatus, so no two readers can disagree.
#pragma once

#include <optional>
#include <string>

namespace tavix::sim {

inline constexpr const char* kLimitCycleFound = "Limit cycle found successfully!";
inline constexpr const char* kLimitCycleNotConverged = "BVS does not converge! Using seed instead.";
inline constexpr const char* kLimitCycleNotFound = "Limit cycle not found! Using seed instead.";
// "<solver> ended the span [a, b] early at t = ... h: <why>"
inline constexpr const char* kEarlyEndMark = " early at t = ";
// "<solver> was interrupted by SIGTERM at t = ..." (a stop signal)
inline constexpr const char* kInterruptedMark = " was interrupted by ";

enum class RunStatus {
  Complete,     // the run ended normally (a limit-cycle search: the cycle was found)
  CutShort,     // an integration ended early; the rows up to there are kept
  Interrupted,  // a stop signal ended the run; the rows up to there are kept
  SeedKept,     // a limit-cycle search gave its seed back as the result
  Failed,       // the run failed: no results
  Unfinished,   // the settings are still there: killed, still running or not started
};

enum class SearchStatus { None, Found, NotConverged, NotFound };

struct RunStatusReading {
  RunStatus status = RunStatus::Failed;
  SearchStatus search = SearchStatus::None;
  std::string reason;  // the message line that decided it; empty when complete
};

// message: the status text (none: no status file, or an in-process run that
// left none); have_rows: result rows are there; settings_left: Settings.txt
// is still in the directory (always false for an in-process run).
RunStatusReading readRunStatus(const std::optional<std::string>& message, bool have_rows,
                               bool settings_left);

// "complete", "cut_short", "interrupted", "seed", "failed", "unfinished"
const char* runStatusName(RunStatus status);

}  // namespace tavix::sim
