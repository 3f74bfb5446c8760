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

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tavix {

// The hidden names a run writes in the working directory besides its results.
inline constexpr const char* kStatusName = "ReturnMsg.txt";
inline constexpr const char* kStatusReserveName = ".tavix-ReturnMsg.reserve";
inline constexpr const char* kHiddenPrefix = ".tavix-";

// The temporary that stands for `name` while it is written.
std::string temporaryName(const std::string& name);

// True for the names a run writes (results and status file).
bool isWrittenName(const std::string& name);

// Refuses a name held by a directory, pipe, device or socket: such an entry
// is no file of a run and is never replaced. `what` starts the message
// ("The result file \"Data.txt\"", "ReturnMsg.txt").
void checkReplaceable(const std::string& name, const std::string& what);

// One file being written. The constructor creates the temporary with the
// permission bits `mode` (less the umask); write() takes the text; close()
// ends it; commit() renames it onto the name. The destructor removes a
// temporary that was not committed. Failures throw Failure with `what` and
// the system's reason.
class ReplacingFile {
 public:
  ReplacingFile(std::string name, std::string what, mode_t mode = 0666);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  const std::string& what() const { return what_; }
  void write(const char* data, std::size_t size);
  void close();
  void commit();

 private:
  std::string name_, what_, temp_;
  int fd_ = -1;
  bool pending_ = false;  // the temporary exists and is ours to remove
};

// Writes all of data to fd (a short write is retried; a write that takes
// nothing counts as a full disk). False with errno set when it fails.
bool writeAll(int fd, const char* data, std::size_t size);

// Room for the status message, taken before the results are written: a
// hidden file of kStatusReserveBytes blanks (or as many as a file-size limit
// lets through) that fillStatusReserve() fills when the disk or a file-size
// limit refuses a new file. Removed by the run's commit, or at the end of
// the run when it was not used.
inline constexpr std::size_t kStatusReserveBytes = 4096;
class StatusReserve {
 public:
  StatusReserve();
  ~StatusReserve();
  StatusReserve(const StatusReserve&) = delete;
  StatusReserve& operator=(const StatusReserve&) = delete;
  bool exists() const { return exists_; }
  // Why it could not be made (errno), 0 when it was.
  int error() const { return error_; }
  // The commit removed or renamed it: nothing left to remove.
  void release() { exists_ = false; }

 private:
  bool exists_ = false;
  int error_ = 0;
};

// The status file's temporary, holding exactly `text`. Throws Failure.
ReplacingFile prepareStatusFile(const std::string& text);

// Puts `text` (cut to the reserve's size) into the reserve, whose blocks are
// allocated already; the caller renames it onto "ReturnMsg.txt". False when
// there is no reserve or it cannot be written.
bool fillStatusReserve(const std::string& text);

// Writes the status file "ReturnMsg.txt" with exactly `text`: a new file
// renamed into place, or, when no new file can be written, the reserve (the
// text cut to its size). Throws Failure when neither works.
void writeStatusFile(const std::string& text);

}  // namespace tavix
