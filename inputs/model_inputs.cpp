// Model input files: modelname.ops (output codes, kept), "Params.txt",
// "States.txt", and the optional schedules "LD.txt", "Temp.txt" and the
// pass-through text "Vern.txt". Every file but the .ops file is deleted once
// it has been read; a file whose reading fails stays where it is.

#include <string>
#include <vector>

#include "app/run_state.hpp"
#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

using detail::NumberScanner;
using detail::where;

namespace {

// Every number up to the end of the file or the first text that is not a
// number; what follows such text is not read.
std::vector<double> leadingNumbers(const std::string& file) {
  const std::string content = detail::readRequired(file);
  std::vector<double> out;
  NumberScanner scan(content);
  double v = 0.0;
  while (scan.next(v) == NumberScanner::Got::Number) out.push_back(v);
  return out;
}

// One row per line that holds numbers; the numbers of a line end at its end
// or at the first text that is not a number.
Table readLightSchedule(const std::string& file) {
  const std::string content = detail::readWholeFile(file);
  Table def;
  std::vector<double> row;
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) {
    row.clear();
    NumberScanner scan(line);
    double v = 0.0;
    while (scan.next(v) == NumberScanner::Got::Number) row.push_back(v);
    if (row.empty()) continue;
    if (def.rows() > 0 && row.size() != def.cols()) {
      throw Failure(where(file, lines.lineNumber()) + std::to_string(row.size()) +
                    " numbers, but the rows before hold " + std::to_string(def.cols()) +
                    "; every line holds a time and one value per light channel.");
    }
    def.appendRow(row);
  }
  return def;
}

// The numbers of the file taken two at a time (time, temperature), line
// breaks aside. A file of a single number gives one row of one column.
Table readTemperatureSchedule(const std::string& file) {
  const std::string content = detail::readWholeFile(file);
  std::vector<double> numbers;
  NumberScanner scan(content);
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
  Table def;
  if (numbers.size() == 1) {
    def.appendRow(numbers);
    return def;
  }
  if (numbers.size() % 2 != 0) {
    throw Failure(where(file, detail::lineOf(content, lastAt)) + "the time " +
                  detail::quoted(content, lastAt) + " has no temperature: the file holds " +
                  std::to_string(numbers.size()) +
                  " numbers, which do not make pairs of time and temperature.");
  }
  def.assignZeros(numbers.size() / 2, 2);
  for (std::size_t r = 0; r < numbers.size() / 2; ++r) {
    double* dst = def.writableRow(r);
    dst[0] = numbers[2 * r];
    dst[1] = numbers[2 * r + 1];
  }
  return def;
}

// The lines of the file, each with its line end as read (a carriage return
// stays); a last line without a line end is kept as it is.
std::vector<std::string> readPassThrough(const std::string& file) {
  const std::string content = detail::readWholeFile(file);
  std::vector<std::string> out;
  detail::LineSplitter lines(content);
  std::string_view line, withEnd;
  while (lines.next(line, withEnd)) out.emplace_back(withEnd);
  return out;
}

}  // namespace

std::vector<double> readModelInputs(const std::string& modelname) {
  RunState& rs = runState();

  rs.OPREQUIRED = textreadInts(modelname + ".ops");

  rs.PARAM_VALS = leadingNumbers("Params.txt");
  detail::removeFile("Params.txt");

  std::vector<double> State_Vals = leadingNumbers("States.txt");
  detail::removeFile("States.txt");

  rs.LD_DEF.clear();
  rs.HAS_LD = 0;
  if (fileExists("LD.txt")) {
    rs.LD_DEF = readLightSchedule("LD.txt");
    detail::removeFile("LD.txt");
    rs.HAS_LD = static_cast<int>(rs.LD_DEF.cols()) - 1;  // -1 for a file without numbers
  }

  rs.TEMP_DEF.clear();
  rs.HAS_TEMP = 0;
  if (fileExists("Temp.txt")) {
    rs.TEMP_DEF = readTemperatureSchedule("Temp.txt");
    detail::removeFile("Temp.txt");
    rs.HAS_TEMP = 1;
  }

  rs.VERN_VALS.clear();
  rs.HAS_VERN = 0;
  if (fileExists("Vern.txt")) {
    rs.VERN_VALS = readPassThrough("Vern.txt");
    detail::removeFile("Vern.txt");
    rs.HAS_VERN = 1;
  }
  return State_Vals;
}

}  // namespace tavix::inputs
