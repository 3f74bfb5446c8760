/*
 * Looks at paths, reads whole files into strings and scans numbers, lines and quoted excerpts out
 * of text in memory. A reading starts with probe(), whose result decides which failure the caller
 * gets before readProbed() opens the path; readRequired() and readForTextread() differ only in the
 * wording for an absent file. Scanning rests on scanNumber(), which NumberScanner::next() calls
 * once for the number and once more to see whether another is glued to it. Scanners keep their
 * position between calls and view text owned by the caller, which must outlive them. Unusable
 * input is reported by throwing Failure.
 */
#include "inputs/text_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include "common/failure.hpp"

namespace tavix::inputs::detail {

namespace {

std::string reason(int err) { return std::generic_category().message(err); }

// The word must be given in lower case, as only the bytes of s are folded. i must not exceed
// s.size(), or the unsigned subtraction wraps and the length test passes wrongly.
bool startsWithNoCase(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each early return leaves entry at Missing, so an empty path, a failed lstat and a dangling link
// look alike to callers, save that the dangling link also has link set.
Probe probe(const std::string& path) {
  Probe p;
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return p;
  if (S_ISLNK(st.st_mode)) {
    p.link = true;
    // The second call overwrites st, so the stamp, size and kind below describe the target of the
    // link and not the link itself.
    if (::stat(path.c_str(), &st) != 0) return p;  // a dangling link: missing
  }
  // Keeps the permission, set-id and sticky bits and drops the file type, which entry carries
  // instead.
  p.stamp.mode = st.st_mode & 07777;
  p.stamp.dev = st.st_dev;
  p.stamp.ino = st.st_ino;
  p.stamp.size = st.st_size;
  // The seconds are widened before the multiplication so that it runs in 64 bits: 1.5 s gives
  // 1500000000.
  p.stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  p.size = st.st_size;
  if (S_ISREG(st.st_mode)) {
    p.entry = Entry::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    p.entry = Entry::Directory;
  } else {
    p.entry = Entry::Other;
    // A kind that none of these tests names stays null. refuseNonFile() lets such an entry pass,
    // while readProbed() still refuses it.
    p.kind = S_ISFIFO(st.st_mode)                         ? "a named pipe"
             : S_ISSOCK(st.st_mode)                       ? "a socket"
             : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                          : nullptr;
  }
  return p;
}

Entry lookup(const std::string& path) { return probe(path).entry; }

namespace {

// File systems whose files are views of the running system (its processes,
// devices, kernel settings), not data: /proc, /sys and their kin.
bool isPseudoFileSystem(int fd) {
  struct statfs fs {};
  // When the file system cannot be told, the answer is no and the file is treated as ordinary.
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr unsigned long kPseudo[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0xcafe4a11,  // bpf
      0x62656570,  // configfs
      0xde5e81e4,  // efivarfs
  };
  for (const unsigned long magic : kPseudo) {
    // f_type can be a signed type, so both sides are compared as unsigned; otherwise a value with
    // its top bit set might not match where the field is 32 bits wide.
    if (static_cast<unsigned long>(fs.f_type) == magic) return true;
  }
  return false;
}

// Closes the descriptor on each way out of readProbed(), its throws included. A copy would close
// the same descriptor twice, so keep it a plain local.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// Missing and Directory are not refused here: a missing path fails in open, a directory in read,
// and both end in the "cannot be read" failure with the system's reason.
std::string readProbed(const std::string& path, const std::string& name, const Probe& p) {
  // pipes and devices are refused before opening: opening a pipe blocks, and
  // a device may never end
  if (p.entry == Entry::Other) throw Failure(name + ": not a regular file, cannot be read.");
  errno = 0;
  // O_NONBLOCK: a pipe put in the file's place after the look still cannot
  // block the opening (it changes nothing for a regular file)
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Failure(name + ": cannot be read (" + reason(errno) + ").");
  const FdCloser closer{fd};
  // only a link can lead out of the working directory's file system
  if (p.link && isPseudoFileSystem(fd)) {
    throw Failure(name + " is a link to a file of the running system (/proc, /sys), not a "
                  "file of a run: it is not read. Put the file itself in its place.");
  }
  // one read takes the whole file when its size is as seen: a read that
  // stops short of the buffer at that size is the end of the file
  const std::size_t expected = p.size > 0 ? static_cast<std::size_t>(p.size) : 0;
  // The spare byte lets a read come back short at the end of the file. For 100 bytes the buffer is
  // 101; a read of 100 ends the loop without a second call, while 101 shows that the file has
  // grown and reading goes on.
  std::string content(expected + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    // Growing before the read keeps the requested length above zero, as a zero-length read returns
    // 0 and would pass for the end of the file. A file seen with size 0 starts with one byte and
    // jumps to 65536.
    if (have == content.size()) content.resize(std::max<std::size_t>(2 * have, 1 << 16));
    const ssize_t got = ::read(fd, content.data() + have, content.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Failure(name + ": cannot be read (" + reason(errno) + ").");
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    // With an expected size of 0 this cannot hold after a read that got bytes, so files that
    // report no size are read until read returns 0.
    if (have == expected && have < content.size()) break;
  }
  content.resize(have);
  return content;
}

std::string readWholeFile(const std::string& path, const std::string& name) {
  return readProbed(path, name, probe(path));
}

std::string readForTextread(const std::string& path, const std::string& name, FileStamp* stamp) {
  const Probe p = probe(path);
  if (p.entry == Entry::Missing || p.entry == Entry::Directory) throw Failure("File not found.");
  // The stamp comes from the same probe that guides the reading. It is written before the content
  // is read, so it is set even if readProbed() then throws.
  if (stamp) *stamp = p.stamp;
  return readProbed(path, name, p);
}

std::string readRequired(const std::string& path, const std::string& name, FileStamp* stamp) {
  const Probe p = probe(path);
  if (p.entry == Entry::Missing || p.entry == Entry::Directory) {
    throw Failure(name + ": file not found.");
  }
  if (stamp) *stamp = p.stamp;
  return readProbed(path, name, p);
}

void refuseNonFile(const Probe& p, const std::string& name, const std::string& what) {
  if (p.entry != Entry::Other || !p.kind) return;
  throw Failure(name + " is " + p.kind + ", not a file: it cannot be read as " + what +
                ". Remove it, or put the file in its place.");
}

void refuseNonFile(const std::string& path, const std::string& name, const std::string& what) {
  refuseNonFile(probe(path), name, what);
}

// For a symbolic link the link is deleted and its target stays.
void removeFile(const std::string& path) { std::remove(path.c_str()); }

// The value is written only when the result is above 0, so a caller's variable keeps its old
// content when no number is found.
std::size_t scanNumber(std::string_view s, double& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  const double sign = negative ? -1.0 : 1.0;
  if (startsWithNoCase(s, i, "inf")) {
    value = sign * std::numeric_limits<double>::infinity();
    // The longer word is tried after the short one has matched: "infinity" takes 8 bytes, "info"
    // takes 3 and leaves the "o".
    return i + (startsWithNoCase(s, i, "infinity") ? 8 : 3);
  }
  if (startsWithNoCase(s, i, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return i + 3;
  }

  const std::size_t start = i;
  // decimal magnitude of the leading nonzero digit, to tell an overflow from
  // an underflow when the conversion reports the value out of range
  long long lead = 0;
  bool nonzero = false;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) {
    if (nonzero) {
      // Each digit after the first nonzero one raises the magnitude: "0123" gives 2, as 123 is
      // 1.23e2.
      ++lead;
    } else if (s[i] != '0') {
      nonzero = true;
    }
    ++digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    long long pos = 0;
    while (i < s.size() && isDigit(s[i])) {
      --pos;
      if (!nonzero && s[i] != '0') {
        nonzero = true;
        // In "0.00012" the first nonzero digit is the fourth after the point, so lead becomes -4.
        lead = pos;
      }
      ++digits;
      ++i;
    }
  }
  // A lone sign or point is no number; "5." and ".5" each have a digit and pass.
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is scanned with its own index, and i moves only once a digit is found: "2e+" is
    // read as 2 and leaves "e+" behind.
    std::size_t k = i + 1;
    bool expNegative = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
      expNegative = s[k] == '-';
      ++k;
    }
    if (k < s.size() && isDigit(s[k])) {
      // saturate: any exponent beyond this limit is out of range either way
      constexpr long long kExpLimit = 1'000'000'000;
      long long e = 0;
      while (k < s.size() && isDigit(s[k])) {
        if (e < kExpLimit) e = e * 10 + (s[k] - '0');
        ++k;
      }
      // The exponent shifts the leading digit's magnitude: "0.001e400" gives -3 + 400 = 397, which
      // is an overflow.
      lead += expNegative ? -e : e;
      i = k;
    }
  }

  double v = 0.0;
  const auto r = std::from_chars(s.data() + start, s.data() + i, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v unchanged when out of range, so the result is chosen from lead: "1e400"
    // has lead 400 and gives infinity, "1e-400" has -400 and gives 0.
    v = (nonzero && lead >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + i) {
    return 0;  // not reached for the text checked above; refuse rather than guess
  }
  value = negative ? -v : v;
  return i;
}

std::size_t lineOf(std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  const std::size_t end = pos < text.size() ? pos : text.size();
  // A line feed at pos itself is not counted, so it belongs to the line it ends. A pos past the
  // end counts as the end.
  for (std::size_t k = 0; k < end; ++k) line += text[k] == '\n';
  return line;
}

namespace {
// The limit counts bytes of the source, not of the output: 40 unprintable bytes become 160
// characters, plus the quotes and dots.
std::string quoteUpTo(std::string_view text, std::size_t pos, bool stopAtSpace) {
  constexpr std::size_t kMaxShown = 40;  // bytes of the text shown in a message
  constexpr const char* kHex = "0123456789ABCDEF";
  const auto more = [&](std::size_t k) {
    return k < text.size() && !(stopAtSpace && isSpace(text[k]));
  };
  std::string out = "\"";
  std::size_t k = pos;
  for (; more(k) && k - pos < kMaxShown; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // The dots appear only if the limit cut the excerpt; stopping at white space or at the end of
  // the text adds none.
  if (more(k)) out += "...";
  out += '"';
  return out;
}
}  // namespace

std::string quoted(std::string_view text, std::size_t pos) { return quoteUpTo(text, pos, true); }

std::string quotedLine(std::string_view line) { return quoteUpTo(line, 0, false); }

std::string where(const std::string& file, std::size_t line) {
  return file + ", line " + std::to_string(line) + ": ";
}

// On End and Text the caller's value is untouched. After Text the position does not move, so
// calling again gives Text again.
NumberScanner::Got NumberScanner::next(double& value) {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  at_ = pos_;
  if (pos_ >= text_.size()) return Got::End;
  const std::size_t used = scanNumber(text_.substr(pos_), value);
  if (used == 0) return Got::Text;
  pos_ += used;
  double next = 0.0;
  // In "1.2.3" the first scan takes "1.2" and ".3" scans as a number, so the token is refused. In
  // "1.5abc" the rest is no number: 1.5 is returned, and the next call gives Text at "abc".
  if (pos_ < text_.size() && !isSpace(text_[pos_]) && scanNumber(text_.substr(pos_), next) > 0) {
    throw Failure(where(std::string(file_), first_line_ - 1 + lineOf(text_, at_)) +
                  quoted(text_, at_) +
                  " holds more than one number: numbers are separated by blanks, tabs or line "
                  "ends.");
  }
  return Got::Number;
}

// "a\n\nb" gives "a", an empty line and "b"; "a\n" gives one line. A carriage return before the
// line feed stays in line. The views point into the caller's text.
bool LineSplitter::next(std::string_view& line, std::string_view& withEnd) {
  if (pos_ >= text_.size()) return false;
  const std::size_t lf = text_.find('\n', pos_);
  const std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
  line = text_.substr(pos_, end - pos_);
  const std::size_t next = lf == std::string_view::npos ? text_.size() : lf + 1;
  withEnd = text_.substr(pos_, next - pos_);
  pos_ = next;
  ++number_;
  return true;
}

}  // namespace tavix::inputs::detail
