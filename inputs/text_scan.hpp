// Internal helpers of the readers: file access in the working directory and
// scanning of numbers and fields in text held in memory. Not part of the
// readers' interface; only inputs/*.cpp include this.
//
// Every file is read whole into memory before it is parsed, so parsing never
// touches the file system, never blocks and never uses more memory than a
// small multiple of the file's size. Scanning is single-pass and stops at
// every byte it cannot use: no input makes it loop or recurse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "inputs/readers.hpp"

namespace tavix::inputs::detail {

// ---- files in the working directory ---------------------------------------
// `path` is where a file is; messages name it by `name`, its name in the
// working directory, as the program's messages do.
enum class Entry { Missing, Directory, Regular, Other };
// What a path denotes: one lstat, and a stat more for a symbolic link.
struct Probe {
  Entry entry = Entry::Missing;
  bool link = false;            // the name is a symbolic link (followed)
  FileStamp stamp;              // permission bits and identity of the file
  long long size = -1;          // its size as seen
  const char* kind = nullptr;   // Other: "a named pipe", "a socket", "a device"
};
Probe probe(const std::string& path);
// What the path denotes (symbolic links followed). A path that cannot be
// examined at all counts as missing.
Entry lookup(const std::string& path);

// The whole content of an existing regular file. Throws Failure
// "<name>: cannot be read (<reason>)." when it cannot be opened or read, and
// "<name>: not a regular file, cannot be read." for a device, pipe or socket.
// A file reached through a link into /proc, /sys or their kin is refused:
// "<name> is a link to a file of the running system ...".
std::string readWholeFile(const std::string& path, const std::string& name);
// The same for a path already probed (no second look).
std::string readProbed(const std::string& path, const std::string& name, const Probe& p);

// Content of a file the formatted reader is asked for: "File not found." when
// there is no file of that name (a directory of that name included).
std::string readForTextread(const std::string& path, const std::string& name,
                            FileStamp* stamp = nullptr);

// Content of a file that must exist: "<name>: file not found." otherwise.
// `stamp`, when given, takes the file's stamp.
std::string readRequired(const std::string& path, const std::string& name,
                         FileStamp* stamp = nullptr);

// Refuses an optional input `name` that is a pipe, device or socket (symbolic
// links followed): taking it as absent would run without it, and reading it
// could block or never end. `what` says what the file holds ("the
// temperature schedule"). Throws Failure naming the file and its kind.
void refuseNonFile(const std::string& path, const std::string& name, const std::string& what);
void refuseNonFile(const Probe& p, const std::string& name, const std::string& what);

// Deletes a consumed input. A file that cannot be deleted is left; the run
// goes on, as the input has been read completely.
void removeFile(const std::string& path);

// ---- scanning ---------------------------------------------------------------
// White space between numbers and fields: blank, tab, line feed, carriage
// return, vertical tab, form feed. NUL and every other byte are text.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The longest decimal number at the start of s: optional sign, digits with an
// optional point, optional exponent (taken only when digits follow the "e"),
// or inf / infinity / nan in any case. Returns the count of bytes it takes
// (0 when s does not start with a number) and stores the value. A magnitude
// beyond the doubles gives +-inf; one below the smallest gives +-0.
std::size_t scanNumber(std::string_view s, double& value);

// The 1-based line of byte offset pos.
std::size_t lineOf(std::string_view text, std::size_t pos);

// For messages: the text from pos up to the next white space, at most a few
// dozen bytes, in double quotes, unprintable bytes written as \xHH.
std::string quoted(std::string_view text, std::size_t pos = 0);
// The same for a whole line (blanks shown, tabs and other control bytes as
// \xHH), at most a few dozen bytes.
std::string quotedLine(std::string_view line);

// "<file>, line <n>: " for messages.
std::string where(const std::string& file, std::size_t line);

// Reads numbers one after the other through a text, as a "%f" scan does.
//
// A number followed at once by another ("1.2.3", "0.5-0.1") is one token
// that a scan would split silently into two numbers, shifting every value
// after it: next() refuses it, throwing Failure "<file>, line <n>: "1.2.3"
// holds more than one number ..." (`file` names the text; `first_line` is
// the line the text starts on).
class NumberScanner {
 public:
  explicit NumberScanner(std::string_view text, std::string_view file = {},
                         std::size_t first_line = 1)
      : text_(text), file_(file), first_line_(first_line) {}
  enum class Got { Number, End, Text };
  // Skips white space, then reads one number. On Text the position stays at
  // the first byte that does not start a number.
  Got next(double& value);
  // Offset of the number last read, or of the text that stopped the scan.
  std::size_t at() const { return at_; }

 private:
  std::string_view text_;
  std::string_view file_;
  std::size_t first_line_ = 1;
  std::size_t pos_ = 0;
  std::size_t at_ = 0;
};

// Lines of a text, each without its line feed; the last line counts only
// when it holds at least one byte.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : text_(text) {}
  // Returns false after the last line. `line` excludes the line feed;
  // `withEnd` includes it when there is one.
  bool next(std::string_view& line, std::string_view& withEnd);
  std::size_t lineNumber() const { return number_; }  // of the line last returned

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

}  // namespace tavix::inputs::detail
