// The run state: the process-wide record that the model callbacks, the
// recording callback and the readers share. The integrators call the model
// with (t, y) only, so everything else the model needs, and everything it
// leaves for the recording, travels through here.
//
// Contract for the parts that touch it:
//  1. Inputs (set by the readers, before solving): ENVFILE .. STATE_PET.
//  2. Latest evaluation (set by every call of `equations`): P, LD_VAL,
//     TEMP_VAL, and the evaluation context from which OUTPUT is computed.
//     OUTPUT is refreshed lazily: `equations` marks it stale, and whoever
//     reads it calls model::refreshOutputs() first. The values are the same
//     as if every evaluation had computed them.
//  3. Result tables (RESULTS, TIME_POINTS, LD_CYCLE, TEMP_CYCLE, PARAMETERS):
//     sized by the run sequence, written row by row by WriteData, replaced
//     whole by the limit-cycle search, cut and written by the run sequence.
//  4. Values kept between calls (the schedule cursors, the recording cursor)
//     live in `kept`; only their own operation touches them.
//
// Numbering in comments is 1-based as users see it; the C++ containers are
// 0-based (P[k-1] is parameter k).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavix {

// A failure of the run: carries the message that ends up in ReturnMsg.txt.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A numeric table of rows x cols doubles. `rows` is the logical height; rows
// beyond the stored data read as zeros (a preallocated table of zeros costs
// nothing until it is written). Rows are stored in blocks of
// contiguous rows (at most kBlockValues values a block, a power of two of
// rows), so growth is O(1) per row and never copies the rows already stored:
// peak memory stays at the table's size plus one block.
class Table {
 public:
  Table() = default;
  Table(const Table& other);
  Table& operator=(const Table& other);
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  bool empty() const { return rows_ == 0 || cols_ == 0; }

  // Replace by rows x cols zeros.
  void assignZeros(std::size_t rows, std::size_t cols);
  // Empty (0 x 0).
  void clear();
  // Element access, 0-based; throws Failure outside the logical size.
  double at(std::size_t r, std::size_t c) const;
  // Pointer to stored row r (0-based), extending the logical height and the
  // stored data as needed so that the row can be written. Columns stay.
  double* writableRow(std::size_t r);
  // Stored row r for reading, or nullptr when the row is a preallocated zero
  // row that was never written.
  const double* storedRow(std::size_t r) const;
  // Append a row of exactly cols() values (the first append of an empty
  // table sets the column count). Throws Failure on a size mismatch.
  void appendRow(std::span<const double> values);
  // Keep rows 0..n-1 when there are more; never extends.
  void cutRows(std::size_t n);
  // Number of stored (written or appended) rows.
  std::size_t storedRows() const { return stored_; }

  static constexpr std::size_t kBlockValues = std::size_t{1} << 15;  // 256 KiB

 private:
  struct FreeBlock {
    void operator()(double* p) const { std::free(p); }
  };
  using Block = std::unique_ptr<double[], FreeBlock>;
  void setCols(std::size_t cols);

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::size_t stored_ = 0;                   // rows 0..stored_-1 have storage
  unsigned shift_ = 0;                       // rows per block = 1 << shift_
  // (1 << shift_) * cols_ values each, zeros until written: from calloc,
  // which hands out the fresh zero pages of a large block as they are
  Block newBlock() const;
  std::vector<Block> blocks_;
};

struct ParamPet {
  int param = 0;  // 1-based parameter number
  double on = 0, off = 0, size = 0;
  char type = 0;  // 'a' set, 'f' multiply, other add
};

struct StatePet {
  int state = 0;  // 1-based state number
  double time = 0, size = 0;
  char type = 0;
};

struct RunState {
  // ---- inputs -------------------------------------------------------------
  std::optional<std::string> ENVFILE;  // the envFile setting; only presence matters
  std::vector<int> OPREQUIRED;         // output codes, .ops file order
  std::vector<double> PARAM_VALS;      // base parameters from Params.txt
  Table LD_DEF;                        // time, then HAS_LD light channels
  int HAS_LD = 0;                      // columns of LD_DEF - 1; 0 without LD.txt
  Table TEMP_DEF;                      // time, temperature
  int HAS_TEMP = 0;
  std::vector<std::string> VERN_VALS;  // lines of Vern.txt with their line ends
  int HAS_VERN = 0;
  std::vector<ParamPet> PARAM_PET;     // .pmpt records, file order
  std::vector<int> PETURBED_PARAMS;    // distinct parameter numbers, ascending
  std::vector<StatePet> STATE_PET;     // .stpt records, file order

  // ---- latest evaluation (views into data owned by the model) --------------
  std::span<const double> P;       // parameter vector in force
  std::span<const double> LD_VAL;  // light values in force; empty without schedule
  std::optional<double> TEMP_VAL;  // temperature in force; empty without schedule
  std::vector<double> OUTPUT;      // requested outputs, 1 x numOps

  // ---- result tables ------------------------------------------------------
  Table RESULTS;      // rows x numOps
  Table TIME_POINTS;  // rows x 1
  Table LD_CYCLE;     // rows x HAS_LD
  Table TEMP_CYCLE;   // rows x 1
  Table PARAMETERS;   // rows x PETURBED_PARAMS.size()

  // ---- values kept between calls -------------------------------------------
  struct Kept {
    bool ld_cursor_set = false;
    std::size_t ld_idx = 0;  // 0-based row of LD_DEF
    bool temp_cursor_set = false;
    std::size_t temp_idx = 0;
    bool write_data_init = false;  // WriteData's `i`
    std::size_t next_row = 0;      // WriteData's NextRow (1-based; 0 = none yet)
  } kept;
};

// The one process-wide run state. Tests reset it with `runState() = {}`
// (and the model's caches with model::resetCaches()).
RunState& runState();

}  // namespace tavix
