#include "app/result_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "app/replace_file.hpp"
#include "common/failure.hpp"

namespace tavix {

char* TextBuffer::tail(std::size_t n) {
  if (capacity_ - size_ < n) {
    if (bound()) spill();
    if (capacity_ - size_ < n) reserve(std::max({size_ + n, 2 * capacity_, kSpillBytes}));
  }
  return data_.get() + size_;
}

// Capacity for `bytes`, keeping what is held; the new room is not cleared.
void TextBuffer::reserve(std::size_t bytes) {
  std::unique_ptr<char[]> bigger(new char[bytes]);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = bytes;
}

void TextBuffer::appendFixed(double v) { commit(formatFixed(tail(kMaxFixedChars), v)); }

void TextBuffer::append(char c) {
  char* p = tail(1);
  *p = c;
  commit(p + 1);
}

void TextBuffer::append(std::string_view s) {
  char* p = tail(s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  commit(p + s.size());
}

void TextBuffer::spill() {
  if (!bound() || size_ == 0) return;
  const bool ok = fd_ >= 0 ? writeAll(fd_, data_.get(), size_)
                           : std::fwrite(data_.get(), 1, size_, sink_) == size_;
  if (!ok) {
    throw Failure("The result file \"" + name_ + "\" cannot be written: " +
                  std::strerror(errno) + ".");
  }
  size_ = 0;
}

void TextBuffer::finish() { spill(); }

namespace {

// Value (r, c) of a table; preallocated rows that were never written are 0.
inline double element(const Table& t, std::size_t r, std::size_t c) {
  const double* row = t.storedRow(r);
  return row ? row[c] : 0.0;
}

// Preallocated zero rows all print alike: format one once and copy it.
std::string zeroRowText(std::size_t cols) {
  std::string s;
  for (std::size_t c = 0; c < cols; ++c) s += "0.000000\t";
  s += '\n';
  return s;
}

// Writes `name` to its temporary: fill() gives the text. The caller renames
// it into place once every result file is complete.
ReplacingFile writeFile(const std::string& name, const std::function<void(TextBuffer&)>& fill,
                        mode_t mode = 0666) {
  ReplacingFile file(name, "The result file \"" + name + "\"", mode);
  TextBuffer buf(file.fd(), name);
  fill(buf);
  buf.finish();
  file.close();
  return file;
}

}  // namespace

void appendRows(TextBuffer& buf, const Table& t) {
  const std::size_t cols = t.cols();
  const std::size_t rowMax = cols * (kMaxFixedChars + 1) + 1;
  std::string zeros;
  for (std::size_t r = 0; r < t.rows(); ++r) {
    const double* row = t.storedRow(r);
    if (!row) {
      if (zeros.empty()) zeros = zeroRowText(cols);
      buf.append(zeros);
      continue;
    }
    char* p = buf.tail(rowMax);
    for (std::size_t c = 0; c < cols; ++c) {
      p = formatFixed(p, row[c]);
      *p++ = '\t';
    }
    *p++ = '\n';
    buf.commit(p);
  }
}

void appendColumns(TextBuffer& buf, const Table& t) {
  for (std::size_t c = 0; c < t.cols(); ++c) {
    for (std::size_t r = 0; r < t.rows(); ++r) {
      char* p = formatFixed(buf.tail(kMaxFixedChars + 1), element(t, r, c));
      *p++ = '\n';
      buf.commit(p);
    }
  }
}

void appendParamVals(TextBuffer& buf, std::span<const int> numbers, const Table& values) {
  for (int k : numbers) {
    buf.appendFixed(static_cast<double>(k));
    buf.append('\t');
  }
  buf.append('\n');
  appendRows(buf, values);
}

std::vector<ReplacingFile> prepareResultFiles(const sim::RunTables& t,
                                              const std::optional<std::vector<std::string>>& vern,
                                              mode_t vernMode) {
  try {
    std::vector<std::string> names = {"Time.txt", "Data.txt"};
    if (t.has_light) names.push_back("LD.txt");
    if (t.has_temperature) names.push_back("Temp.txt");
    if (vern) names.push_back("Vern.txt");
    if (!t.perturbed_params.empty()) names.push_back("ParamVals.txt");
    // an entry that no file may replace fails before anything is written
    for (const std::string& name : names) {
      checkReplaceable(name, "The result file \"" + name + "\"");
    }

    // every file complete in its temporary before the first takes its name: a
    // failure (disk full, a file-size limit) leaves the names as they were and
    // removes the temporaries
    std::vector<ReplacingFile> files;
    files.reserve(names.size());
    files.push_back(writeFile("Time.txt", [&](TextBuffer& b) { appendColumns(b, t.time); }));
    files.push_back(writeFile("Data.txt", [&](TextBuffer& b) { appendRows(b, t.results); }));
    if (t.has_light) {
      files.push_back(writeFile("LD.txt", [&](TextBuffer& b) { appendRows(b, t.light); }));
    }
    if (t.has_temperature) {
      files.push_back(
          writeFile("Temp.txt", [&](TextBuffer& b) { appendColumns(b, t.temperature); }));
    }
    if (vern) {
      files.push_back(writeFile(
          "Vern.txt",
          [&](TextBuffer& b) {
            for (const std::string& line : *vern) b.append(line);
          },
          vernMode & 0666));
    }
    if (!t.perturbed_params.empty()) {
      files.push_back(writeFile("ParamVals.txt", [&](TextBuffer& b) {
        appendParamVals(b, t.perturbed_params, t.params);
      }));
    }
    return files;
  } catch (const ResultsNotWritten&) {
    throw;
  } catch (const Failure& e) {
    throw ResultsNotWritten(e.what());
  }
}

std::vector<std::string> writeResultFiles(const sim::RunTables& t,
                                          const std::optional<std::vector<std::string>>& vern) {
  std::vector<ReplacingFile> files = prepareResultFiles(t, vern);
  std::vector<std::string> names;
  for (ReplacingFile& f : files) {
    f.commit();
    names.push_back(f.name());
  }
  return names;
}

}  // namespace tavix
