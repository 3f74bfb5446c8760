// Seed files of the limit-cycle search: "Time.txt" and "Data.txt" as an
// earlier run wrote them. The search consumes them: a file whose content was
// read whole is deleted; a missing file, or one whose content is unusable
// (text that is not a number, a short last row), fails and stays.

#include <string>
#include <vector>

#include "common/failure.hpp"
#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

using detail::NumberScanner;

namespace {

// The content of a seed file. A file that an earlier search of the run
// consumed counts as gone, as it is when consumed at once.
std::string readSeed(const std::string& file, const WorkDir& dir, Consume consume) {
  if (dir.consumedLater(file, consume)) throw Failure(file + ": file not found.");
  return detail::readRequired(dir.path(file), file);
}

[[noreturn]] void notANumber(const std::string& file, const std::string& content,
                             std::size_t at) {
  throw Failure(detail::where(file, detail::lineOf(content, at)) + detail::quoted(content, at) +
                " is not a number.");
}

}  // namespace

std::vector<double> readSeedTimes(const std::string& file, const WorkDir& dir, Consume consume) {
  const std::string content = readSeed(file, dir, consume);
  std::vector<double> times;
  NumberScanner scan(content, file);
  double v = 0.0;
  for (;;) {
    const NumberScanner::Got got = scan.next(v);
    if (got == NumberScanner::Got::End) break;
    if (got == NumberScanner::Got::Text) notANumber(file, content, scan.at());
    times.push_back(v);
  }
  dir.consume(file, consume);
  return times;
}

std::vector<std::vector<double>> readSeedData(const std::string& file, std::size_t n,
                                              const WorkDir& dir, Consume consume) {
  const std::string content = readSeed(file, dir, consume);
  std::vector<std::vector<double>> rows;
  if (n == 0) {
    // a row of no values: only a file without numbers fits
    NumberScanner scan(content, file);
    double v = 0.0;
    const NumberScanner::Got got = scan.next(v);
    if (got == NumberScanner::Got::Text) notANumber(file, content, scan.at());
    if (got == NumberScanner::Got::Number) {
      throw Failure(detail::where(file, detail::lineOf(content, scan.at())) +
                    "the run records no outputs, so the seed can hold no values.");
    }
    dir.consume(file, consume);
    return rows;
  }
  NumberScanner scan(content, file);
  std::vector<double> row;
  row.reserve(n);
  double v = 0.0;
  std::size_t lastAt = 0;
  for (;;) {
    const NumberScanner::Got got = scan.next(v);
    if (got == NumberScanner::Got::End) break;
    if (got == NumberScanner::Got::Text) notANumber(file, content, scan.at());
    row.push_back(v);
    lastAt = scan.at();
    if (row.size() == n) {
      rows.push_back(row);
      row.clear();
    }
  }
  if (!row.empty()) {
    throw Failure(detail::where(file, detail::lineOf(content, lastAt)) + "the last row holds " +
                  std::to_string(row.size()) + " of " + std::to_string(n) + " values.");
  }
  dir.consume(file, consume);
  return rows;
}

}  // namespace tavix::inputs
