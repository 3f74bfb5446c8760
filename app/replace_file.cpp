#include "app/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/failure.hpp"

namespace tavix {

namespace {

constexpr const char* kTempSuffix = ".tmp";

// The names a run writes; their temporaries are the only ones it leaves.
constexpr const char* kWrittenNames[] = {"Time.txt", "Data.txt",      "LD.txt",       "Temp.txt",
                                         "Vern.txt", "ParamVals.txt", "ReturnMsg.txt"};

std::string reason(int err) { return std::strerror(err); }

// A new file of that name, created by this call and not through a link. A
// name left by a killed run (ours by the directory lock) is removed first,
// only when it is there: one system call in the usual case.
int createExclusive(const std::string& path, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), kFlags, mode);
  }
  return fd;
}

}  // namespace

bool writeAll(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t got = ::write(fd, data + written, size - written);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(got);
  }
  return true;
}

std::string temporaryName(const std::string& name) { return kHiddenPrefix + name + kTempSuffix; }

bool isWrittenName(const std::string& name) {
  for (const char* n : kWrittenNames) {
    if (name == n) return true;
  }
  return false;
}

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

ReplacingFile::ReplacingFile(std::string name, std::string what, mode_t mode)
    : name_(std::move(name)), what_(std::move(what)), temp_(temporaryName(name_)) {
  fd_ = createExclusive(temp_, mode);
  if (fd_ < 0) {
    const int err = errno;
    // a directory in the temporary's place is no file of ours: name it, as
    // the message would otherwise blame the result's own name
    struct stat st {};
    if (err == EEXIST && ::lstat(temp_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      throw Failure(what_ + " cannot be created: its temporary \"" + temp_ +
                    "\" is a directory; remove it.");
    }
    throw Failure(what_ + " cannot be created: " + reason(err) + ".");
  }
  pending_ = true;
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : name_(std::move(other.name_)),
      what_(std::move(other.what_)),
      temp_(std::move(other.temp_)),
      fd_(std::exchange(other.fd_, -1)),
      pending_(std::exchange(other.pending_, false)) {}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (pending_) ::unlink(temp_.c_str());
}

void ReplacingFile::write(const char* data, std::size_t size) {
  if (!writeAll(fd_, data, size)) {
    throw Failure(what_ + " cannot be written: " + reason(errno) + ".");
  }
}

void ReplacingFile::close() {
  if (fd_ < 0) return;
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    throw Failure(what_ + " cannot be written: " + reason(errno) + ".");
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
  const int fd = createExclusive(kStatusReserveName, 0666);
  if (fd < 0) {  // no room even for this: the status writer says so on stderr
    error_ = errno;
    return;
  }
  exists_ = true;
  // under a file-size limit below the reserve's size the write stops short
  // (SIGXFSZ is ignored by then): what it took is room all the same
  const std::string blanks(kStatusReserveBytes, ' ');
  const ssize_t got = ::write(fd, blanks.data(), blanks.size());
  error_ = got <= 0 ? errno : 0;
  if (::close(fd) != 0 || got <= 0) {
    ::unlink(kStatusReserveName);
    exists_ = false;
  }
}

StatusReserve::~StatusReserve() {
  if (exists_) ::unlink(kStatusReserveName);
}

ReplacingFile prepareStatusFile(const std::string& text) {
  const std::string what = kStatusName;
  {
    // refused in the same words as ever: a pipe of that name would block
    struct stat st {};
    if (::lstat(kStatusName, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      throw Failure(what + " cannot be written: it is not a regular file.");
    }
  }
  ReplacingFile f(kStatusName, what);
  f.write(text.data(), text.size());
  f.close();
  return f;
}

bool fillStatusReserve(const std::string& text) {
  const int fd = ::open(kStatusReserveName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const std::size_t room = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
                               ? static_cast<std::size_t>(st.st_size)
                               : 0;
  const std::size_t size = text.size() < room ? text.size() : room;
  const bool ok = room > 0 && size > 0 && writeAll(fd, text.data(), size) &&
                  ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  const bool closed = ::close(fd) == 0;
  return ok && closed;
}

void writeStatusFile(const std::string& text) {
  int firstError = 0;
  try {
    ReplacingFile f = prepareStatusFile(text);
    f.commit();
    return;
  } catch (const Failure& e) {
    firstError = errno;
    struct stat st {};
    if (::lstat(kStatusName, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) throw;
  }
  // no new file could be written (disk full, quota, file-size limit): the
  // reserve's blocks are allocated already, and overwriting them needs none
  if (fillStatusReserve(text) && ::rename(kStatusReserveName, kStatusName) == 0) return;
  throw Failure(std::string(kStatusName) + " cannot be written: " +
                reason(firstError ? firstError : EIO) + ".");
}

}  // namespace tavix
