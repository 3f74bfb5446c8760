/*
 * Turns input files and the text they hold into values for the readers. A path is first classified
 * by lookup, then read whole by readWholeFile, and failures leave as Failure with the file's name
 * in nearly every message. scanNumber converts one number at the start of a text; NumberScanner
 * repeats it through a whole text, and LineSplitter cuts a text into lines. Both keep a byte
 * offset that only moves forward, and lineOf turns such an offset into a line number when a
 * message needs one.
 */
#include "inputs/text_scan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "common/failure.hpp"

namespace tavix::inputs::detail {

namespace {

std::string reason(int err) { return std::generic_category().message(err); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Needs i <= s.size(), since the unsigned subtraction would wrap otherwise, and a word in lower
// case, since only the bytes of s are folded.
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

Entry lookup(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return Entry::Missing;
  if (S_ISREG(st.st_mode)) return Entry::Regular;
  if (S_ISDIR(st.st_mode)) return Entry::Directory;
  return Entry::Other;
}

std::string readWholeFile(const std::string& path, const std::string& name) {
  // pipes and devices are refused before opening: opening a pipe blocks, and
  // a device may never end
  if (lookup(path) == Entry::Other) {
    throw Failure(name + ": not a regular file, cannot be read.");
  }
  // Cleared so that a read error which sets no errno is reported as EIO below, not with a stale
  // reason.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw Failure(name + ": cannot be read (" + reason(errno) + ").");
  std::string content;
  struct stat st {};
  // The size only saves reallocations. The loop below reads to the real end, so a file that grows
  // or shrinks meanwhile is still taken as it is read.
  if (::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(buf, 1, sizeof buf, f.get());
    content.append(buf, got);
    // fread gives a short count only at the end of the file or on an error, and ferror tells the
    // two apart.
    if (got < sizeof buf) {
      if (std::ferror(f.get())) {
        throw Failure(name + ": cannot be read (" + reason(errno ? errno : EIO) + ").");
      }
      break;
    }
  }
  return content;
}

std::string readForTextread(const std::string& path, const std::string& name) {
  const Entry e = lookup(path);
  // A directory is turned away here because readWholeFile refuses only Entry::Other before
  // opening.
  if (e == Entry::Missing || e == Entry::Directory) throw Failure("File not found.");
  return readWholeFile(path, name);
}

std::string readRequired(const std::string& path, const std::string& name) {
  const Entry e = lookup(path);
  if (e == Entry::Missing || e == Entry::Directory) throw Failure(name + ": file not found.");
  return readWholeFile(path, name);
}

void refuseNonFile(const std::string& path, const std::string& name, const std::string& what) {
  struct stat st {};
  // Nothing to refuse when the path is absent; regular files and directories also pass, by way of
  // the null kind.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  const char* kind = S_ISFIFO(st.st_mode)                         ? "a named pipe"
                     : S_ISSOCK(st.st_mode)                       ? "a socket"
                     : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                  : nullptr;
  if (!kind) return;
  throw Failure(name + " is " + kind + ", not a file: it cannot be read as " + what +
                ". Remove it, or put the file in its place.");
}

void removeFile(const std::string& path) { std::remove(path.c_str()); }

std::size_t scanNumber(std::string_view s, double& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const double sign = negative ? -1.0 : 1.0;
  if (startsWithNoCase(s, i, "inf")) {
    value = sign * std::numeric_limits<double>::infinity();
    // The longer word is tried first: "infinity" takes 8 bytes, while "infinit" takes 3 and leaves
    // "init" behind.
    return i + (startsWithNoCase(s, i, "infinity") ? 8 : 3);
  }
  if (startsWithNoCase(s, i, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return i + 3;
  }

  // The digits start after the sign because from_chars accepts no leading '+'; the sign is put
  // back at the end, which also yields -0.
  const std::size_t start = i;
  // decimal magnitude of the leading nonzero digit, to tell an overflow from
  // an underflow when the conversion reports the value out of range
  long long lead = 0;
  bool nonzero = false;
  std::size_t digits = 0;
  // Each digit after the first nonzero one raises lead, so "0123" ends with lead 2, for 1.23e2.
  while (i < s.size() && isDigit(s[i])) {
    if (nonzero) {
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
    // pos counts places after the point: in "0.005" the 5 sits at -3, so lead becomes -3. A lead
    // found before the point stays.
    while (i < s.size() && isDigit(s[i])) {
      --pos;
      if (!nonzero && s[i] != '0') {
        nonzero = true;
        lead = pos;
      }
      ++digits;
      ++i;
    }
  }
  // A lone sign or point is no number, but "5." and ".5" both are.
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    bool expNegative = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
      expNegative = s[k] == '-';
      ++k;
    }
    // Without a digit here i stays before the "e", so "1e+" is read as 1 and "e+" is left over.
    if (k < s.size() && isDigit(s[k])) {
      // saturate: any exponent beyond this limit is out of range either way
      constexpr long long kExpLimit = 1'000'000'000;
      long long e = 0;
      while (k < s.size() && isDigit(s[k])) {
        if (e < kExpLimit) e = e * 10 + (s[k] - '0');
        ++k;
      }
      lead += expNegative ? -e : e;
      i = k;
    }
  }

  double v = 0.0;
  const auto r = std::from_chars(s.data() + start, s.data() + i, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports both ends of the range alike and leaves v unset, so lead decides:
    // "0.001e400" has -3 + 400 = 397 and gives infinity, "1e-400" has -400 and gives 0.
    v = (nonzero && lead >= 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + i) {
    return 0;  // not reached for the text checked above; refuse rather than guess
  }
  value = negative ? -v : v;
  return i;
}

// Counts the line feeds before pos, so a line feed at pos belongs to the line it ends. An offset
// past the end counts as the end.
std::size_t lineOf(std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  const std::size_t end = pos < text.size() ? pos : text.size();
  for (std::size_t k = 0; k < end; ++k) line += text[k] == '\n';
  return line;
}

namespace {
// The limit counts bytes of the text, not of the result: a tab takes one of the 40 but is shown as
// the four characters \x09.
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

NumberScanner::Got NumberScanner::next(double& value) {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  at_ = pos_;
  if (pos_ >= text_.size()) return Got::End;
  const std::size_t used = scanNumber(text_.substr(pos_), value);
  if (used == 0) return Got::Text;
  pos_ += used;
  double next = 0.0;
  // For "1.2.3" the first scan takes "1.2" and ".3" scans as a number too, so it is refused.
  // "12abc" passes as 12, and the next call returns Text at the "a".
  if (pos_ < text_.size() && !isSpace(text_[pos_]) && scanNumber(text_.substr(pos_), next) > 0) {
    throw Failure(where(std::string(file_), first_line_ - 1 + lineOf(text_, at_)) +
                  quoted(text_, at_) +
                  " holds more than one number: numbers are separated by blanks, tabs or line "
                  "ends.");
  }
  return Got::Number;
}

// "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a". A carriage return stays in the line.
// Both views point into the text, which must outlive them.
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
