#include "app/commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/failure.hpp"

namespace tavix {

namespace {

constexpr std::string_view kHeader = "tavix commit\n";
constexpr std::string_view kEnd = "end\n";
constexpr const char* kSettings = "Settings.txt";

// The inputs a commit may delete: those a run consumes, and the reserve.
constexpr const char* kRemovable[] = {"Settings.txt", "Params.txt", "States.txt", "LD.txt",
                                      "Temp.txt",     "Vern.txt",   "Time.txt",   "Data.txt",
                                      kStatusReserveName};

bool removable(std::string_view name) {
  for (const char* n : kRemovable) {
    if (name == n) return true;
  }
  return false;
}

// One step of a marker: "rename <from> <to>", "remove <name>" or, for
// Settings.txt, "remove Settings.txt <dev> <ino> <size> <mtime ns>".
struct Step {
  bool rename = false;
  std::string from, to;
  bool stamped = false;
  inputs::FileStamp stamp;
};

std::string stampText(const inputs::FileStamp& s) {
  return std::to_string(s.dev) + " " + std::to_string(s.ino) + " " + std::to_string(s.size) +
         " " + std::to_string(s.mtime_ns);
}

bool parseStamp(const std::string& text, inputs::FileStamp& s) {
  char tail = 0;
  return std::sscanf(text.c_str(), "%llu %llu %lld %lld%c", &s.dev, &s.ino, &s.size,
                     &s.mtime_ns, &tail) == 4;
}

// The stamp of the file a name now leads to; false when there is none.
bool currentStamp(const char* name, inputs::FileStamp& s) {
  struct stat st {};
  if (::stat(name, &st) != 0) return false;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return true;
}

bool sameFile(const inputs::FileStamp& a, const inputs::FileStamp& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// The steps of a marker's text; false when it is cut short or holds a line
// that no commit writes (a marker planted by hand renames or deletes nothing
// outside the run's own names).
bool parseMarker(std::string_view text, std::vector<Step>& steps) {
  if (text.substr(0, kHeader.size()) != kHeader) return false;
  text.remove_prefix(kHeader.size());
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line == "end") return text.empty();
    Step s;
    if (line.substr(0, 7) == "rename ") {
      const std::string_view rest = line.substr(7);
      const std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) return false;
      s.rename = true;
      s.from = rest.substr(0, sp);
      s.to = rest.substr(sp + 1);
      const bool fromOk = s.from == temporaryName(s.to) ||
                          (s.from == kStatusReserveName && s.to == kStatusName);
      if (!fromOk || !isWrittenName(s.to)) return false;
    } else if (line.substr(0, 7) == "remove ") {
      s.from = line.substr(7);
      const std::string settings = std::string(kSettings) + " ";
      if (s.from.rfind(settings, 0) == 0) {
        if (!parseStamp(s.from.substr(settings.size()), s.stamp)) return false;
        s.from = kSettings;
        s.stamped = true;
      }
      if (!removable(s.from)) return false;
    } else {
      return false;
    }
    steps.push_back(std::move(s));
  }
  return false;
}

std::string readMarker() {
  std::string text;
  const int fd = ::open(kCommitMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0 || text.size() > (1u << 16)) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// Carries out the steps again: a rename whose temporary is gone was done, a
// file already deleted was deleted.
void finish(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    if (s.rename) {
      ::rename(s.from.c_str(), s.to.c_str());
    } else {
      ::unlink(s.from.c_str());
    }
  }
}

// The hidden entries of the open directory: names starting ".tavix-".
std::vector<std::string> hiddenEntries(int dirFd) {
  std::vector<std::string> names;
  alignas(8) char buf[1 << 15];
  for (;;) {
    const ssize_t got = ::getdents64(dirFd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t off = 0; off < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      if (std::strncmp(d->d_name, kHiddenPrefix, std::strlen(kHiddenPrefix)) == 0) {
        names.emplace_back(d->d_name);
      }
      off += d->d_reclen;
    }
  }
  return names;
}

bool isTemporary(const std::string& name) {
  for (const char* n : {"Time.txt", "Data.txt", "LD.txt", "Temp.txt", "Vern.txt",
                        "ParamVals.txt", "ReturnMsg.txt"}) {
    if (name == temporaryName(n)) return true;
  }
  return false;
}

}  // namespace

void Commit::remove(std::string name, const inputs::FileStamp* stamp) {
  Removal r;
  r.name = std::move(name);
  r.input = r.name != kStatusReserveName;
  if (stamp) r.stamp = *stamp;
  removals_.push_back(std::move(r));
}

void Commit::addRename(std::string from, std::string to) {
  renames_.push_back({std::move(from), std::move(to)});
}

void Commit::dropFiles() {
  files_.clear();
  renames_.clear();
}

void Commit::execute() {
  const std::size_t renames = files_.size() + renames_.size();
  bool inputs = false;
  for (const Removal& r : removals_) inputs = inputs || r.input;
  // Settings.txt last of all: its absence tells a committed directory
  std::stable_partition(removals_.begin(), removals_.end(),
                        [](const Removal& r) { return r.name != kSettings; });
  const bool marked = inputs || renames > 1;
  if (!marked) {
    // the reserve, then at most one rename: no state in between needs one
    for (const Removal& r : removals_) ::unlink(r.name.c_str());
    removals_.clear();
  }
  if (marked) {
    std::string text(kHeader);
    for (const ReplacingFile& f : files_) {
      text += "rename " + temporaryName(f.name()) + " " + f.name() + "\n";
    }
    for (const Rename& r : renames_) text += "rename " + r.from + " " + r.to + "\n";
    for (const Removal& r : removals_) {
      text += "remove " + r.name;
      if (r.name == kSettings) text += " " + stampText(r.stamp);
      text += "\n";
    }
    text += kEnd;
    const int fd =
        ::open(kCommitMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw Failure(std::string("The run's commit marker \"") + kCommitMarker +
                    "\" cannot be created: " + std::strerror(errno) + ".");
    }
    const bool ok = writeAll(fd, text.data(), text.size());
    const int err = errno;
    if (::close(fd) != 0 || !ok) {
      ::unlink(kCommitMarker);
      throw Failure(std::string("The run's commit marker \"") + kCommitMarker +
                    "\" cannot be written: " + std::strerror(ok ? EIO : err) + ".");
    }
  }
  try {
    for (ReplacingFile& f : files_) f.commit();
    for (const Rename& r : renames_) {
      if (::rename(r.from.c_str(), r.to.c_str()) != 0) {
        throw Failure(r.to + " cannot be written: " + std::strerror(errno) + ".");
      }
    }
  } catch (...) {
    if (marked) ::unlink(kCommitMarker);
    throw;
  }
  for (const Removal& r : removals_) ::unlink(r.name.c_str());
  if (marked) ::unlink(kCommitMarker);
  files_.clear();
  renames_.clear();
  removals_.clear();
}

bool tidyDirectory(int dirFd) {
  std::vector<std::string> hidden;
  if (dirFd >= 0) {
    hidden = hiddenEntries(dirFd);
  } else {
    // no listing: every name a run may leave is tried
    hidden = {kCommitMarker, kStatusReserveName};
    for (const char* n : {"Time.txt", "Data.txt", "LD.txt", "Temp.txt", "Vern.txt",
                          "ParamVals.txt", "ReturnMsg.txt"}) {
      hidden.push_back(temporaryName(n));
    }
  }
  bool finished = false;
  for (const std::string& name : hidden) {
    if (name != kCommitMarker) continue;
    std::vector<Step> steps;
    if (parseMarker(readMarker(), steps)) {
      // the run's own Settings.txt still there: the commit was cut short;
      // none (it goes last) or another one: the marker is all that is left
      bool cutShort = true;
      for (const Step& s : steps) {
        if (!s.stamped) continue;
        inputs::FileStamp now;
        cutShort = currentStamp(kSettings, now) && sameFile(now, s.stamp);
      }
      if (cutShort) {
        finish(steps);
        finished = true;
      }
    }
    ::unlink(kCommitMarker);
  }
  // what is left of a killed run: its temporaries and reserve (after a
  // finished commit only those it did not list)
  for (const std::string& name : hidden) {
    if (isTemporary(name) || name == kStatusReserveName) ::unlink(name.c_str());
  }
  return finished;
}

}  // namespace tavix
