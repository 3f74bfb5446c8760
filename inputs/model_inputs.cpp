// Model input files: modelname.ops (output codes, kept), "Params.txt",
// "States.txt", and the optional schedules "LD.txt", "Temp.txt" and the
// pass-through text "Vern.txt". Every file but the .ops file is deleted once
// it has been read; a file whose reading fails stays where it is.

#include <string>
#include <vector>

#include "common/failure.hpp"
#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

using detail::NumberScanner;
using detail::where;

namespace {

// Every number up to the end of the file or the first text that is not a
// number; what follows such text is not read. Text that comes before the
// `needed` numbers the model reads fails naming its line (the run could not
// go on with the numbers before it).
std::vector<double> leadingNumbers(const std::string& file, const WorkDir& dir,
                                   std::size_t needed, const char* what) {
  const std::string content = detail::readRequired(dir.path(file), file);
  std::vector<double> out;
  NumberScanner scan(content, file);
  double v = 0.0;
  NumberScanner::Got got;
  while ((got = scan.next(v)) == NumberScanner::Got::Number) out.push_back(v);
  if (got == NumberScanner::Got::Text && out.size() < needed) {
    throw Failure(where(file, detail::lineOf(content, scan.at())) +
                  detail::quoted(content, scan.at()) + " is not a number; the model reads " +
                  std::to_string(needed) + " " + what + " and the file holds " +
                  std::to_string(out.size()) + " before it.");
  }
  return out;
}

// One row per line that holds numbers; the numbers of a line end at its end
// or at the first text that is not a number.
Grid readLightSchedule(const std::string& file, const std::string& content) {
  Grid def;
  std::vector<double> row;
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) {
    row.clear();
    NumberScanner scan(line, file, lines.lineNumber());
    double v = 0.0;
    while (scan.next(v) == NumberScanner::Got::Number) row.push_back(v);
    if (row.empty()) continue;
    if (def.rows > 0 && row.size() != def.cols) {
      throw Failure(where(file, lines.lineNumber()) + std::to_string(row.size()) +
                    " numbers, but the rows before hold " + std::to_string(def.cols) +
                    "; every line holds a time and one value per light channel.");
    }
    def.cols = row.size();
    def.values.insert(def.values.end(), row.begin(), row.end());
    ++def.rows;
  }
  return def;
}

// The numbers of the file taken two at a time (time, temperature), line
// breaks aside. A file of a single number gives one row of one column.
Grid readTemperatureSchedule(const std::string& file, const std::string& content) {
  std::vector<double> numbers;
  NumberScanner scan(content, file);
  double v = 0.0;
  std::size_t lastAt = 0;
  for (;;) {
    const NumberScanner::Got got = scan.next(v);
    if (got == NumberScanner::Got::End) break;
    if (got == NumberScanner::Got::Text) {
      throw Failure(where(file, detail::lineOf(content, scan.at())) +
                    detail::quoted(content, scan.at()) +
                    " is not a number; the file holds pairs of time and temperature.");
    }
    numbers.push_back(v);
    lastAt = scan.at();
  }
  Grid def;
  if (numbers.size() == 1) return {1, 1, numbers};
  if (numbers.size() % 2 != 0) {
    throw Failure(where(file, detail::lineOf(content, lastAt)) + "the time " +
                  detail::quoted(content, lastAt) + " has no temperature: the file holds " +
                  std::to_string(numbers.size()) +
                  " numbers, which do not make pairs of time and temperature.");
  }
  def.rows = numbers.size() / 2;
  def.cols = 2;
  def.values = std::move(numbers);
  return def;
}

// The lines of the file, each with its line end as read (a carriage return
// stays); a last line without a line end is kept as it is.
std::vector<std::string> readPassThrough(std::string content, const WorkDir& dir) {
  std::vector<std::string> out;
  if (dir.passThroughIsWhole()) {
    if (!content.empty()) out.push_back(std::move(content));
    return out;
  }
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) out.emplace_back(withEnd);
  return out;
}

}  // namespace

void readModelInputs(const std::string& modelname, Inputs& into, const WorkDir& dir,
                     Consume consume) {
  const auto consumed = [&](const char* file) { dir.consume(file, consume); };
  into.outputs = textreadInts(modelname + ".ops", dir);

  into.params = leadingNumbers("Params.txt", dir, kParams, "parameters");
  consumed("Params.txt");

  into.states = leadingNumbers("States.txt", dir, kStates, "states");
  consumed("States.txt");

  // each optional file: one look, refused when it is no file, read when it
  // is one
  const auto optional = [&](const char* file, const char* what, auto&& read) {
    const detail::Probe p = detail::probe(dir.path(file));
    detail::refuseNonFile(p, file, what);
    if (p.entry != detail::Entry::Regular) return;
    read(detail::readProbed(dir.path(file), file, p));
    dir.consume(file, consume, p.stamp);
  };
  into.light.reset();
  optional("LD.txt", "the light schedule",
           [&](const std::string& text) { into.light = readLightSchedule("LD.txt", text); });
  into.temperature.reset();
  optional("Temp.txt", "the temperature schedule", [&](const std::string& text) {
    into.temperature = readTemperatureSchedule("Temp.txt", text);
  });
  into.vern.reset();
  optional("Vern.txt", "the text passed through",
           [&](std::string text) { into.vern = readPassThrough(std::move(text), dir); });
}

void checkModelName(const std::string& modelname) {
  const bool plain = !modelname.empty() && modelname != "." && modelname != ".." &&
                     modelname.find('/') == std::string::npos &&
                     modelname.find('\0') == std::string::npos;
  if (!plain) {
    std::string q = "\"";
    for (char ch : modelname) {
      if (ch == '\0') {
        q += "\\0";
      } else {
        q += ch;
      }
    }
    throw Failure("The model name " + q + "\"" +
                  " is not a plain file name: it must not be empty, contain \"/\" or a NUL "
                  "character, or be \".\" or \"..\".");
  }
}

Inputs readInputs(const std::string& modelname, const WorkDir& dir, Consume consume) {
  // before anything is read or deleted: the name becomes part of file names
  checkModelName(modelname);
  Inputs in;
  in.settings = readSettings(dir, consume);
  readModelInputs(modelname, in, dir, consume);
  readPerturbations(modelname, in, dir);
  return in;
}

}  // namespace tavix::inputs
