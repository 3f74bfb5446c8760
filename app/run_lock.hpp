// One run per working directory. A run holds an exclusive lock on the
// directory itself (flock on the open directory) for as long as its process
// lives; the kernel drops it when the process ends in any way, a kill
// included, so no lock is ever left stale. Where the file system refuses
// locks on a directory, the lock is taken on the file ".tavix.lock" in it
// (fcntl, which network file systems carry); that file is never trusted by
// its existence, only by the lock on it.
#pragma once

namespace tavix {

class DirectoryLock {
 public:
  // Tries to take the lock of the working directory, without waiting.
  DirectoryLock();
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // True when another process holds the lock: this run must touch nothing.
  bool busy() const { return busy_; }
  // The open working directory when the lock is held on it, else -1 (a
  // lock file, or no lock at all).
  int directoryFd() const { return on_directory_ ? fd_ : -1; }

 private:
  int fd_ = -1;
  bool busy_ = false;
  bool on_directory_ = false;
};

}  // namespace tavix
