// Files of the working directory written whole or not at all.
//
// A result or status file is written to a temporary in the working directory
// (created exclusively, never through a link) and renamed onto its name only
// when complete. A reader therefore sees the old file or the whole new one,
// never a partial one; a name that is a symbolic link or has other hard links
// is replaced, and whatever it pointed to is left alone. A process that is
// killed leaves at most its temporaries, which the next run in the directory
// removes (the directory lock makes them its own).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tavix {

// The temporary that stands for `name` while it is written.
std::string temporaryName(const std::string& name);

// Refuses a name held by a directory, pipe, device or socket: such an entry
// is no file of a run and is never replaced. `what` starts the message
// ("The result file \"Data.txt\"", "ReturnMsg.txt").
void checkReplaceable(const std::string& name, const std::string& what);

// One file being written. The constructor creates the temporary; stream()
// takes the text; close() flushes it; commit() renames it onto the name. The
// destructor removes a temporary that was not committed. Failures throw
// Failure with `what` and the system's reason.
class ReplacingFile {
 public:
  ReplacingFile(std::string name, std::string what);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;

  std::FILE* stream() { return stream_; }
  const std::string& name() const { return name_; }
  void close();
  void commit();

 private:
  std::string name_, what_, temp_;
  std::FILE* stream_ = nullptr;
  bool pending_ = false;  // the temporary exists and is ours to remove
};

// Room for the status message, taken before the results are written: a
// hidden file of kStatusReserveBytes blanks that the status writer fills and
// renames onto "ReturnMsg.txt" when the disk or a file-size limit refuses a
// new file. Removed at the end of the run.
inline constexpr std::size_t kStatusReserveBytes = 4096;
class StatusReserve {
 public:
  StatusReserve();
  ~StatusReserve();
  StatusReserve(const StatusReserve&) = delete;
  StatusReserve& operator=(const StatusReserve&) = delete;
};

// Writes the status file "ReturnMsg.txt" with exactly `text`: a new file
// renamed into place, or, when no new file can be written, the reserve (the
// text cut to its size). Throws Failure when neither works.
void writeStatusFile(const std::string& text);

// Removes the temporaries and the reserve that a killed run left behind.
void removeStaleTemporaries();

}  // namespace tavix
