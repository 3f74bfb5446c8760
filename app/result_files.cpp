#include "app/result_files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

namespace tavix {

char* formatFixed(char* out, double v) {
  if (std::isfinite(v)) {
    // to_chars with a precision rounds the exact binary value correctly, as
    // glibc's printf does, so the bytes equal those of "%f".
    return std::to_chars(out, out + kMaxFixedChars, v, std::chars_format::fixed, 6).ptr;
  }
  // printf spells non-finite values in lower case, with the sign of the value
  // (a NaN with its sign bit set prints as "-nan").
  if (std::signbit(v)) *out++ = '-';
  const char* word = std::isnan(v) ? "nan" : "inf";
  std::memcpy(out, word, 3);
  return out + 3;
}

char* TextBuffer::tail(std::size_t n) {
  if (sink_ && size_ > kSpillBytes) spill();
  if (data_.size() - size_ < n) {
    data_.resize(std::max({size_ + n, 2 * data_.size(), std::size_t{1} << 16}));
  }
  return data_.data() + size_;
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
  if (!sink_ || size_ == 0) return;
  if (std::fwrite(data_.data(), 1, size_, sink_) != size_) {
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

// Opens `name` with "wt", lets fill() write the text, closes the file.
void writeFile(const std::string& name, const std::function<void(TextBuffer&)>& fill) {
  std::FILE* f = std::fopen(name.c_str(), "wt");
  if (!f) {
    throw Failure("The result file \"" + name + "\" cannot be created: " +
                  std::strerror(errno) + ".");
  }
  try {
    TextBuffer buf(f, name);
    fill(buf);
    buf.finish();
  } catch (...) {
    std::fclose(f);
    throw;
  }
  if (std::fclose(f) != 0) {
    throw Failure("The result file \"" + name + "\" cannot be written: " +
                  std::strerror(errno) + ".");
  }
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

void writeResultFiles(const RunState& s) {
  writeFile("Time.txt", [&](TextBuffer& b) { appendColumns(b, s.TIME_POINTS); });
  writeFile("Data.txt", [&](TextBuffer& b) { appendRows(b, s.RESULTS); });
  if (s.HAS_LD > 0) writeFile("LD.txt", [&](TextBuffer& b) { appendRows(b, s.LD_CYCLE); });
  if (s.HAS_TEMP > 0) {
    writeFile("Temp.txt", [&](TextBuffer& b) { appendColumns(b, s.TEMP_CYCLE); });
  }
  if (s.HAS_VERN > 0) {
    writeFile("Vern.txt", [&](TextBuffer& b) {
      for (const std::string& line : s.VERN_VALS) b.append(line);
    });
  }
  if (!s.PETURBED_PARAMS.empty()) {
    writeFile("ParamVals.txt",
              [&](TextBuffer& b) { appendParamVals(b, s.PETURBED_PARAMS, s.PARAMETERS); });
  }
}

}  // namespace tavix
