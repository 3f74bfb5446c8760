// The formatted reader: one function per scan format the program reads with,
// plus the decimal text conversion used for the settings.
//
// Records are lines; fields within a line are separated by white space. Each
// function reads the whole file and either returns every record or throws a
// Failure that names the file, the line and the text at fault.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

using detail::isSpace;
using detail::quoted;
using detail::quotedLine;
using detail::where;

namespace {

// Turns the text of an input file into typed values. A reader takes the whole content, walks it
// line by line, cuts the fields out and hands the numeric ones to checkWhole or checkDecimal,
// which throw at the first bad field. The perturbation readers push to their columns only after a
// whole record has passed, so the columns stay equally long and one index means one record. The
// WorkDir and ConsumedFiles methods resolve names and delete inputs or note them for later; the
// readers here leave that to their callers.
bool isBlank(std::string_view line) {
  for (const char c : line) {
    if (!isSpace(c)) return false;
  }
  return true;
}

// The white-space separated fields of one line, with their offsets in it;
// at most `limit` of them.
struct Field {
  std::string_view text;
  std::size_t offset;
};
// The views point into the text behind `line`, which must outlive the result. " 3 1.5" gives "3"
// at offset 1 and "1.5" at offset 3.
std::vector<Field> splitFields(std::string_view line, std::size_t limit) {
  std::vector<Field> fields;
  std::size_t k = 0;
  while (k < line.size() && fields.size() < limit) {
    while (k < line.size() && isSpace(line[k])) ++k;
    // White space at the end of the line leads here; without this exit "1 2 " would yield a third,
    // empty field.
    if (k >= line.size()) break;
    const std::size_t start = k;
    while (k < line.size() && !isSpace(line[k])) ++k;
    fields.push_back({line.substr(start, k - start), start});
  }
  return fields;
}

// A whole number: optional sign, then digits only.
enum class Whole { Ok, NotWhole, OutOfRange };
// The digits are checked before the conversion, so "12.5" is NotWhole, while "99999999999" has the
// right form and is OutOfRange for a 32-bit int.
Whole wholeNumber(std::string_view t, int& value) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Catches empty text and a sign alone, so t[0] exists below.
  if (i == t.size()) return Whole::NotWhole;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return Whole::NotWhole;
  }
  // from_chars takes a leading '-' but no '+'
  const std::size_t from = t[0] == '+' ? 1 : 0;
  const auto r = std::from_chars(t.data() + from, t.data() + t.size(), value);
  if (r.ec == std::errc::result_out_of_range) return Whole::OutOfRange;
  return r.ec == std::errc() && r.ptr == t.data() + t.size() ? Whole::Ok : Whole::NotWhole;
}

// A decimal number that takes the whole field.
bool decimalField(std::string_view t, double& value) {
  // Without the first test, a scan result of 0 for empty text would equal its size and pass.
  return !t.empty() && detail::scanNumber(t, value) == t.size();
}

void checkWhole(const std::string& file, std::size_t line, std::string_view t, int& value) {
  switch (wholeNumber(t, value)) {
    case Whole::Ok:
      return;
    case Whole::OutOfRange:
      throw Failure(where(file, line) + quoted(t) + " is outside the whole numbers from " +
                    std::to_string(std::numeric_limits<int>::min()) + " to " +
                    std::to_string(std::numeric_limits<int>::max()) + ".");
    case Whole::NotWhole:
      break;
  }
  throw Failure(where(file, line) + quoted(t) + " is not a whole number.");
}

void checkDecimal(const std::string& file, std::size_t line, std::string_view t, double& value) {
  if (!decimalField(t, value)) throw Failure(where(file, line) + quoted(t) + " is not a number.");
}

// Splits a record line of the perturbation formats into exactly `count`
// fields; the last one must be a single character.
std::vector<Field> recordFields(const std::string& file, std::size_t line,
                                std::string_view text, std::size_t count,
                                const char* format) {
  // Asking for one field more than needed shows an overlong line without splitting all of it: with
  // a count of 5, a line of nine fields stops at six and is reported as "more than 5".
  std::vector<Field> fields = splitFields(text, count + 1);
  if (fields.size() != count) {
    const std::string found =
        fields.size() > count ? "more than " + std::to_string(count) : std::to_string(fields.size());
    throw Failure(where(file, line) + found + " fields where the format \"" + format +
                  "\" needs " + std::to_string(count) + " in the line " + quotedLine(text) + ".");
  }
  // The callers keep text[0] alone, so a longer type would lose its other characters unnoticed.
  if (fields.back().text.size() != 1) {
    throw Failure(where(file, line) + "the type " + quoted(fields.back().text) +
                  " is not a single character.");
  }
  return fields;
}

}  // namespace

// White space is cut at both ends, then the scan must take all that is left. The spelling "nan"
// also gives NaN, so the result does not tell it from text that is no number.
double textToNumber(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  const std::string_view core = text.substr(b, e - b);
  double v = 0.0;
  if (core.empty() || detail::scanNumber(core, v) != core.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return v;
}

std::string WorkDir::path(const std::string& name) const {
  if (dir_.empty()) return name;
  // "in" and "in/" both give "in/LD.txt".
  return dir_.back() == '/' ? dir_ + name : dir_ + "/" + name;
}

void WorkDir::consume(const std::string& name, Consume consume, const FileStamp& stamp) const {
  if (consume == Consume::Later && later_) {
    later_->add(name, stamp);
  } else if (consume != Consume::No) {
    detail::removeFile(path(name));
  }
}

bool WorkDir::consumedLater(const std::string& name, Consume consume) const {
  return consume == Consume::Later && later_ && later_->has(name);
}

bool ConsumedFiles::has(const std::string& name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

const FileStamp* ConsumedFiles::stamp(const std::string& name) const {
  for (std::size_t k = 0; k < names_.size(); ++k) {
    if (names_[k] == name) return &stamps_[k];
  }
  return nullptr;
}

unsigned ConsumedFiles::mode(const std::string& name) const {
  const FileStamp* s = stamp(name);
  return s ? s->mode : 0666;
}

std::vector<std::string> ConsumedFiles::remaining() const {
  std::vector<std::string> out;
  for (const std::string& name : names_) {
    if (std::find(replaced_.begin(), replaced_.end(), name) == replaced_.end()) {
      out.push_back(name);
    }
  }
  return out;
}

void ConsumedFiles::replaced(const std::vector<std::string>& names) {
  replaced_.insert(replaced_.end(), names.begin(), names.end());
}

void ConsumedFiles::removeAll(const std::string& dir) {
  const WorkDir wd(dir);
  for (const std::string& name : names_) {
    if (std::find(replaced_.begin(), replaced_.end(), name) == replaced_.end()) {
      detail::removeFile(wd.path(name));
    }
  }
  names_.clear();
  stamps_.clear();
  replaced_.clear();
}

bool fileExists(const std::string& name, const WorkDir& dir) {
  // A directory of that name gives false just as a missing file does; callers that must tell them
  // apart check before this.
  return detail::lookup(dir.path(name)) == detail::Entry::Regular;
}

KeyValueLines textreadKeyValues(const std::string& file, const WorkDir& dir) {
  KeyValueLines out;
  const std::string content = detail::readForTextread(dir.path(file), file, &out.stamp);
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) {
    // a carriage return before the line end belongs to the line end
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw Failure(where(file, lines.lineNumber()) + "no \"=\" in the line " + detail::quotedLine(line) +
                    "; settings are written key=value.");
    }
    out.keys.emplace_back(line.substr(0, eq));
    out.values.emplace_back(line.substr(eq + 1));
  }
  return out;
}

// Line breaks matter only for the line number in messages: "1 2" followed by a line "3" gives 1,
// 2, 3.
std::vector<int> textreadInts(const std::string& file, const WorkDir& dir) {
  const std::string content = detail::readForTextread(dir.path(file), file);
  std::vector<int> out;
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) {
    std::size_t k = 0;
    while (k < line.size()) {
      while (k < line.size() && isSpace(line[k])) ++k;
      if (k >= line.size()) break;
      const std::size_t start = k;
      while (k < line.size() && !isSpace(line[k])) ++k;
      int v = 0;
      checkWhole(file, lines.lineNumber(), line.substr(start, k - start), v);
      out.push_back(v);
    }
  }
  return out;
}

// A line "3 0 12 1.5 x" becomes param 3, on 0, off 12, size 1.5 and type 'x'. The order of on and
// off and the meaning of the type are not checked here.
ParamPetColumns textreadParamPet(const std::string& file, const WorkDir& dir) {
  const std::string content = detail::readForTextread(dir.path(file), file);
  ParamPetColumns out;
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) {
    if (isBlank(line)) continue;
    const std::size_t n = lines.lineNumber();
    const auto f = recordFields(file, n, line, 5, "%d %f %f %f %c");
    int param = 0;
    double on = 0, off = 0, size = 0;
    checkWhole(file, n, f[0].text, param);
    checkDecimal(file, n, f[1].text, on);
    checkDecimal(file, n, f[2].text, off);
    checkDecimal(file, n, f[3].text, size);
    out.param.push_back(param);
    out.on.push_back(on);
    out.off.push_back(off);
    out.size.push_back(size);
    out.type.push_back(f[4].text[0]);
  }
  return out;
}

StatePetColumns textreadStatePet(const std::string& file, const WorkDir& dir) {
  const std::string content = detail::readForTextread(dir.path(file), file);
  StatePetColumns out;
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) {
    if (isBlank(line)) continue;
    const std::size_t n = lines.lineNumber();
    const auto f = recordFields(file, n, line, 4, "%d %f %f %c");
    int state = 0;
    double time = 0, size = 0;
    checkWhole(file, n, f[0].text, state);
    checkDecimal(file, n, f[1].text, time);
    // The number scan accepts spellings such as inf and nan, so passing checkDecimal does not make
    // the time finite.
    if (!std::isfinite(time)) {
      // a span cannot start or end there: the run would end with no rows
      throw Failure(detail::where(file, n) + "the time " + detail::quoted(f[1].text) +
                    " is not a finite number of hours.");
    }
    checkDecimal(file, n, f[2].text, size);
    out.state.push_back(state);
    out.time.push_back(time);
    out.size.push_back(size);
    out.type.push_back(f[3].text[0]);
  }
  return out;
}

}  // namespace tavix::inputs
