#include "app/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tavix {

namespace {

constexpr const char* kLockFile = ".tavix.lock";

bool heldElsewhere(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EACCES; }

}  // namespace

DirectoryLock::DirectoryLock() {
  fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      on_directory_ = true;
      return;
    }
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) {
      busy_ = true;
      return;
    }
  }
  // a directory that cannot be opened for reading, or a file system without
  // flock on directories: a lock file, locked with fcntl
  fd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) return;  // no lock possible: the run goes on unguarded
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_SETLK, &fl) == 0) return;
  const int err = errno;
  ::close(fd_);
  fd_ = -1;
  busy_ = heldElsewhere(err);
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavix
