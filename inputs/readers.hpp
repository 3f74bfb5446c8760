// Readers of the working directory's input files. Names are resolved in the
// working directory only. Every failure throws tavix::Failure with a message
// that names the file, the line and the text at fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::inputs {

// Decimal text to number: optional blanks, sign, digits, point, exponent,
// and the spellings inf/infinity/nan (any case). Anything else gives NaN.
double textToNumber(std::string_view text);

// ---- the formatted reader: one function per format the program uses -------
struct KeyValueLines {
  std::vector<std::string> keys, values;
};
KeyValueLines textreadKeyValues(const std::string& file);  // "%[^=]%*c%[^\n]"
std::vector<int> textreadInts(const std::string& file);     // "%d"
struct ParamPetColumns {
  std::vector<int> param;
  std::vector<double> on, off, size;
  std::vector<char> type;
};
ParamPetColumns textreadParamPet(const std::string& file);  // "%d %f %f %f %c"
struct StatePetColumns {
  std::vector<int> state;
  std::vector<double> time, size;
  std::vector<char> type;
};
StatePetColumns textreadStatePet(const std::string& file);  // "%d %f %f %c"

// ---- Settings.txt -------------------------------------------------------
struct Settings {
  std::optional<double> maxStep, relt, abst, refine;
  std::optional<std::string> solver, NMax;
};
// Empties ENVFILE, reads Settings.txt (setting ENVFILE when the key is there)
// and deletes the file.
Settings readSettings();

// ---- model input files --------------------------------------------------
// Reads modelname.ops (kept), Params.txt, States.txt and, when they exist,
// LD.txt, Temp.txt, Vern.txt (each deleted after reading) into the run state;
// returns the initial state State_Vals.
std::vector<double> readModelInputs(const std::string& modelname);

// ---- perturbation files (kept) -------------------------------------------
// Fills PARAM_PET, PETURBED_PARAMS and STATE_PET from modelname.pmpt/.stpt.
void readPerturbations(const std::string& modelname);

// ---- seed files of the limit-cycle search (deleted after reading) ----------
// A missing file fails before anything is deleted. A file that was read is
// deleted before its content is parsed, so it is gone also when the parse
// fails (text that is not a number, a short last group).
// Every number of the file, in file order.
std::vector<double> readSeedTimes(const std::string& file);
// Rows of n values; a last group shorter than n (but not empty) fails.
// White space of any kind separates the values; line breaks carry no meaning.
std::vector<std::vector<double>> readSeedData(const std::string& file, std::size_t n);

// True when a regular file of that name exists in the working directory.
bool fileExists(const std::string& name);

}  // namespace tavix::inputs
