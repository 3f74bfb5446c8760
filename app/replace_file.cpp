/*
 * Replaces files of the working directory by writing a hidden temporary and renaming it onto the
 * final name. A ReplacingFile owns its temporary from construction until commit() renames it or
 * the destructor unlinks it. writeStatusFile() takes that route first and falls back on the blanks
 * a StatusReserve put on disk, so the reserve has to be made before the results use up the space.
 * The hidden names are fixed, so two runs in one directory would delete each other's temporaries;
 * the caller must hold the directory lock.
 */
#include "app/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/failure.hpp"

namespace tavix {

namespace {

constexpr const char* kStatusName = "ReturnMsg.txt";
constexpr const char* kReserveName = ".tavix-ReturnMsg.reserve";
constexpr const char* kTempPrefix = ".tavix-";
constexpr const char* kTempSuffix = ".tmp";

// The names a run writes; their temporaries are the only ones it leaves.
constexpr const char* kWrittenNames[] = {"Time.txt", "Data.txt",      "LD.txt",       "Temp.txt",
                                         "Vern.txt", "ParamVals.txt", "ReturnMsg.txt"};

std::string reason(int err) { return std::strerror(err); }

// A new file of that name, created by this call and not through a link.
int createExclusive(const std::string& path) {
  // a name left by a killed run: ours by the directory lock
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Repeats short writes until all is out; on false, errno holds the reason.
bool writeAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t got = ::write(fd, data + written, size - written);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno and would loop forever, so it is turned into an error.
    if (got == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::string temporaryName(const std::string& name) { return kTempPrefix + name + kTempSuffix; }

void checkReplaceable(const std::string& name, const std::string& what) {
  struct stat st {};
  // lstat looks at the link itself: a link to a directory passes here, and the rename replaces the
  // link.
  if (::lstat(name.c_str(), &st) != 0) return;  // absent: created
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    throw Failure(what + " cannot be created: " + reason(EISDIR) + ".");
  }
  throw Failure(what + " cannot be created: a pipe, device or socket of that name is in the way.");
}

ReplacingFile::ReplacingFile(std::string name, std::string what)
    : name_(std::move(name)), what_(std::move(what)), temp_(temporaryName(name_)) {
  // temp_ is built from the member name_, not the moved-from parameter, which relies on name_
  // being declared first.
  const int fd = createExclusive(temp_);
  if (fd < 0) throw Failure(what_ + " cannot be created: " + reason(errno) + ".");
  pending_ = true;
  stream_ = ::fdopen(fd, "w");
  if (!stream_) {
    // The destructor does not run when a constructor throws, so the cleanup is done here, with
    // errno saved before those calls can change it.
    const int err = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    pending_ = false;
    throw Failure(what_ + " cannot be created: " + reason(err) + ".");
  }
}

// The source is left with no stream and nothing pending, so its destructor neither closes the file
// nor unlinks the temporary.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : name_(std::move(other.name_)),
      what_(std::move(other.what_)),
      temp_(std::move(other.temp_)),
      stream_(std::exchange(other.stream_, nullptr)),
      pending_(std::exchange(other.pending_, false)) {}

ReplacingFile::~ReplacingFile() {
  if (stream_) std::fclose(stream_);
  if (pending_) ::unlink(temp_.c_str());
}

void ReplacingFile::close() {
  if (!stream_) return;
  // Cleared before fclose, so that a throw below cannot make the destructor close the stream
  // twice.
  std::FILE* f = std::exchange(stream_, nullptr);
  const bool failed = std::ferror(f) != 0;
  errno = 0;
  if (std::fclose(f) != 0 || failed) {
    throw Failure(what_ + " cannot be written: " + reason(errno ? errno : EIO) + ".");
  }
}

void ReplacingFile::commit() {
  close();
  // On failure pending_ stays true and the destructor removes the temporary.
  if (::rename(temp_.c_str(), name_.c_str()) != 0) {
    throw Failure(what_ + " cannot be created: " + reason(errno) + ".");
  }
  pending_ = false;
}

StatusReserve::StatusReserve() {
  const int fd = createExclusive(kReserveName);
  if (fd < 0) return;  // no room even for this: the status writer says so on stderr
  const std::string blanks(kStatusReserveBytes, ' ');
  std::size_t written = 0;
  const bool ok = writeAll(fd, blanks.data(), blanks.size(), written);
  if (::close(fd) != 0 || !ok) ::unlink(kReserveName);
}

StatusReserve::~StatusReserve() { ::unlink(kReserveName); }

void writeStatusFile(const std::string& text) {
  const std::string what = kStatusName;
  {
    // refused in the same words as ever: a pipe of that name would block
    struct stat st {};
    if (::lstat(kStatusName, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      throw Failure(what + " cannot be written: it is not a regular file.");
    }
  }
  int firstError = 0;
  try {
    ReplacingFile f(kStatusName, what);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f.stream()) == text.size();
    firstError = errno;
    if (!ok) throw Failure(what + " cannot be written: " + reason(firstError) + ".");
    f.commit();
    return;
  } catch (const Failure&) {
    if (firstError == 0) firstError = errno;
  }
  // no new file could be written (disk full, quota, file-size limit): the
  // reserve's blocks are allocated already, and overwriting them needs none
  const int fd = ::open(kReserveName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    // A reserve with a second hard link counts as no room, since overwriting it would change the
    // file under its other name.
    const std::size_t room = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
                                 ? static_cast<std::size_t>(st.st_size)
                                 : 0;
    // With 4096 bytes of room, a text of 5000 is cut to 4096; one of 100 is written whole and
    // ftruncate drops the 3996 blanks left.
    const std::size_t size = text.size() < room ? text.size() : room;
    std::size_t written = 0;
    const bool ok = room > 0 && writeAll(fd, text.data(), size, written) &&
                    ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    const bool closed = ::close(fd) == 0;
    if (ok && closed && size > 0 && ::rename(kReserveName, kStatusName) == 0) return;
  }
  throw Failure(what + " cannot be written: " + reason(firstError ? firstError : EIO) + ".");
}

void removeStaleTemporaries() {
  for (const char* name : kWrittenNames) ::unlink(temporaryName(name).c_str());
  ::unlink(kReserveName);
}

}  // namespace tavix
