// Readers of a working directory's input files: text in, values out.
//
// Names resolve in the given directory (the current one by default);
// messages name the file as the program knows it ("Params.txt", "m.ops"),
// never the directory. Every failure throws tavix::Failure with a message
// that names the file, the line and the text at fault.
//
// A reader asked to consume deletes the files the program deletes (every
// input but the model's own files), each right after it has been read: a
// file whose reading fails stays, the files read before it are gone. Asked
// not to consume, the readers change nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavix/tavix.hpp"

namespace tavix::inputs {

enum class Consume { No, Yes };

// A directory the names resolve in; empty: the current directory.
class WorkDir {
 public:
  WorkDir() = default;
  explicit WorkDir(std::string dir) : dir_(std::move(dir)) {}
  std::string path(const std::string& name) const;

 private:
  std::string dir_;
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

// ---- seed files of the limit-cycle search (deleted when consuming) ---------
// A missing file fails before anything is deleted. A file that was read is
// deleted before its content is parsed, so it is gone also when the parse
// fails (text that is not a number, a short last group).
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
