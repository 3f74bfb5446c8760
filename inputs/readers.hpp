// Readers of a working directory's input files: text in, values out.
//
// Names resolve in the given directory (the current one by default);
// messages name the file as the program knows it ("Params.txt", "m.ops"),
// never the directory. Every failure throws tavix::Failure with a message
// that names the file, the line and the text at fault.
//
// A reader asked to consume deletes the files the program deletes (every
// input but the model's own files), each right after it has been read (or,
// with Consume::Later, notes them for deletion when the run's outcome is
// final): a file whose reading fails stays, the files read before it are
// consumed. Asked not to consume, the readers change nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavix/tavix.hpp"

namespace tavix::inputs {

// Yes: each consumed file is deleted right after it is read. Later: it is
// only noted in the directory's ConsumedFiles, and deleted when the run's
// outcome is final (the results in place, or the failure's message written),
// so a run that is killed leaves every input where it was. No: nothing.
enum class Consume { No, Yes, Later };

// What a file was when it was read: its permission bits (a copy written
// back gets no wider ones) and its identity (device, inode, size, time of
// last change), by which a later start tells the same file from a new one.
struct FileStamp {
  unsigned mode = 0666;
  unsigned long long dev = 0, ino = 0;
  long long size = -1, mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The inputs a run has consumed, in the order it consumed them, with their
// stamps.
class ConsumedFiles {
 public:
  void add(const std::string& name, const FileStamp& stamp = {}) {
    names_.push_back(name);
    stamps_.push_back(stamp);
  }
  // The stamp of a consumed input; nullptr when it was not consumed.
  const FileStamp* stamp(const std::string& name) const;
  bool has(const std::string& name) const;
  // The permission bits of a consumed input; 0666 when it was not consumed.
  unsigned mode(const std::string& name) const;
  // A name the run's results took over (an input "LD.txt" replaced by the
  // result "LD.txt"): it is not deleted.
  void replaced(const std::vector<std::string>& names);
  // The consumed files that no result replaced, in order.
  std::vector<std::string> remaining() const;
  // Deletes every consumed file that no result replaced, in order; a file
  // that cannot be deleted is left (it has been read completely).
  void removeAll(const std::string& dir = {});
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_, replaced_;
  std::vector<FileStamp> stamps_;
};

// A directory the names resolve in; empty: the current directory. With
// Consume::Later the readers note what they consume in `later`.
class WorkDir {
 public:
  WorkDir() = default;
  explicit WorkDir(std::string dir, ConsumedFiles* later = nullptr)
      : dir_(std::move(dir)), later_(later) {}
  std::string path(const std::string& name) const;
  // The input `name` has been read: deleted, noted (with its permission
  // bits) or left, as `consume` says.
  void consume(const std::string& name, Consume consume, const FileStamp& stamp = {}) const;
  // True when `name` was consumed already though still there (Consume::Later).
  bool consumedLater(const std::string& name, Consume consume) const;
  // Vern.txt read as one piece (one item holding the whole text) instead of
  // one item a line: the same bytes when written back, without the cost of a
  // string per line (a 100 MB file of short lines took 2.1 GB as lines).
  WorkDir& passThroughWhole() {
    pass_through_whole_ = true;
    return *this;
  }
  bool passThroughIsWhole() const { return pass_through_whole_; }

 private:
  std::string dir_;
  ConsumedFiles* later_ = nullptr;
  bool pass_through_whole_ = false;
};

// Decimal text to number: optional blanks, sign, digits, point, exponent,
// and the spellings inf/infinity/nan (any case). Anything else gives NaN.
double textToNumber(std::string_view text);

// The model name forms the names of the model's own files (name + ".ops",
// ".pmpt", ".stpt"), so it must be a plain file name in the working
// directory: not empty, no "/", no NUL, not "." or "..". Throws Failure
// saying why otherwise.
void checkModelName(const std::string& modelname);

// ---- the formatted reader: one function per format the program uses -------
struct KeyValueLines {
  std::vector<std::string> keys, values;
  FileStamp stamp;  // the file as it was read
};
KeyValueLines textreadKeyValues(const std::string& file, const WorkDir& dir = {});  // "%[^=]%*c%[^\n]"
std::vector<int> textreadInts(const std::string& file, const WorkDir& dir = {});     // "%d"
struct ParamPetColumns {
  std::vector<int> param;
  std::vector<double> on, off, size;
  std::vector<char> type;
};
ParamPetColumns textreadParamPet(const std::string& file, const WorkDir& dir = {});  // "%d %f %f %f %c"
struct StatePetColumns {
  std::vector<int> state;
  std::vector<double> time, size;
  std::vector<char> type;
};
StatePetColumns textreadStatePet(const std::string& file, const WorkDir& dir = {});  // "%d %f %f %c"

// ---- Settings.txt -------------------------------------------------------
// Reads Settings.txt (then deleted when consuming).
Settings readSettings(const WorkDir& dir = {}, Consume consume = Consume::Yes);

// ---- model input files --------------------------------------------------
// Reads modelname.ops (kept), Params.txt, States.txt and, when they exist,
// LD.txt, Temp.txt, Vern.txt into `into` (outputs, params, states, light,
// temperature, vern), in that order.
void readModelInputs(const std::string& modelname, Inputs& into, const WorkDir& dir = {},
                     Consume consume = Consume::Yes);

// ---- perturbation files (kept) -------------------------------------------
// Reads modelname.pmpt and modelname.stpt, when they exist, into
// into.param_changes and into.state_changes.
void readPerturbations(const std::string& modelname, Inputs& into, const WorkDir& dir = {});

// ---- everything a run reads, in the program's order ----------------------
// The model name is checked first; then Settings.txt, the model input files
// and the perturbation files.
Inputs readInputs(const std::string& modelname, const WorkDir& dir = {},
                  Consume consume = Consume::Yes);

// ---- seed files of the limit-cycle search (consumed) ------------------------
// A file is consumed once its content has been read whole: a missing file, or
// one whose content fails (text that is not a number, a short last group),
// stays. With Consume::Later a file consumed by an earlier search of the run
// counts as missing.
// Every number of the file, in file order.
std::vector<double> readSeedTimes(const std::string& file, const WorkDir& dir = {},
                                  Consume consume = Consume::Yes);
// Rows of n values; a last group shorter than n (but not empty) fails.
// White space of any kind separates the values; line breaks carry no meaning.
std::vector<std::vector<double>> readSeedData(const std::string& file, std::size_t n,
                                              const WorkDir& dir = {},
                                              Consume consume = Consume::Yes);

// True when a regular file of that name exists in the directory.
bool fileExists(const std::string& name, const WorkDir& dir = {});

}  // namespace tavix::inputs
