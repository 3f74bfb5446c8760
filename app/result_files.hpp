// Result files of a run: "Time.txt", "Data.txt", "LD.txt", "Temp.txt",
// "Vern.txt" and "ParamVals.txt", in the calling tool's "%f" text layout.
//
// Numbers are written as printf's "%f" would write them (fixed point, six
// decimals, no exponent; "nan", "-nan", "inf", "-inf" for non-finite values),
// but formatted without printf (formatFixed, common/format.hpp). The text goes into one buffer per file, written
// with one fwrite (a file beyond kSpillBytes in a few): a 100,000-row table
// costs a handful of system calls instead of millions of fprintf calls.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "app/replace_file.hpp"
#include "common/failure.hpp"
#include "common/format.hpp"  // formatFixed, kMaxFixedChars
#include "common/table.hpp"
#include "sim/simulation.hpp"

namespace tavix {

// The text of one result file. In memory only, or bound to an open file, to
// which it spills whenever the next piece does not fit in kSpillBytes (small
// files go out in one write at finish()).
class TextBuffer {
 public:
  // Bound to a file, the buffer is allocated once at this size and reused:
  // a large table costs no copies and no more memory than one piece.
  static constexpr std::size_t kSpillBytes = std::size_t{1} << 16;

  TextBuffer() = default;
  TextBuffer(std::FILE* sink, std::string name) : sink_(sink), name_(std::move(name)) {}
  // Bound to an open file descriptor: written with write(2), no stdio layer.
  TextBuffer(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void appendFixed(double v);  // "%f"
  void append(char c);
  void append(std::string_view s);
  // Room for n more bytes at the tail; commit() what was written there.
  char* tail(std::size_t n);
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

  std::string_view view() const { return {data_.get(), size_}; }
  // Writes what is held to the bound file (no-op in memory). Throws Failure.
  void finish();

 private:
  void spill();
  void reserve(std::size_t bytes);
  std::unique_ptr<char[]> data_;  // capacity_ bytes, the first size_ in use
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  bool bound() const { return sink_ || fd_ >= 0; }
  std::FILE* sink_ = nullptr;
  int fd_ = -1;
  std::string name_;
};

// Layouts. Rows: every value followed by a tab, then "\n"; a table with no
// rows gives nothing, a row with no columns gives "\n". Columns: every
// element, column by column and top to bottom, each followed by "\n".
void appendRows(TextBuffer& buf, const Table& t);
void appendColumns(TextBuffer& buf, const Table& t);
// ParamVals.txt: the line of parameter numbers, then the rows of values.
void appendParamVals(TextBuffer& buf, std::span<const int> numbers, const Table& values);

// A result file that could not be written (a full disk, a file-size limit,
// a name held by a directory): the run keeps its inputs.
class ResultsNotWritten : public Failure {
 public:
  using Failure::Failure;
};

// Writes the result files of a run in their fixed order (Time.txt, Data.txt,
// then LD.txt, Temp.txt, Vern.txt, ParamVals.txt when the run has them), each
// complete in a temporary of the working directory, and returns them for the
// run's commit (app/commit.hpp) to rename. A file that cannot be created or
// written throws ResultsNotWritten naming it, and no name changes (the
// temporaries are removed). A directory, pipe, device or socket under a
// result name is refused before anything is written; a symbolic link or a
// hard-linked name is replaced, never written through. Vern.txt, a copy of
// an input, gets no wider permission bits than `vernMode`, its source's.
std::vector<ReplacingFile> prepareResultFiles(const sim::RunTables& t,
                                              const std::optional<std::vector<std::string>>& vern,
                                              mode_t vernMode = 0666);

// The same, renamed into place at once; returns the names.
std::vector<std::string> writeResultFiles(const sim::RunTables& t,
                                          const std::optional<std::vector<std::string>>& vern);

}  // namespace tavix
