#include "app/run.hpp"

#include "app/entry.hpp"
#include "app/interrupt.hpp"
#include "app/result_files.hpp"
#include "common/failure.hpp"
#include "inputs/readers.hpp"

namespace tavix {

RunHooks workdirHooks() {
  RunHooks hooks;
  hooks.seed = [](std::size_t n) {
    Seed seed;
    seed.time = inputs::readSeedTimes("Time.txt");
    const std::vector<std::vector<double>> rows = inputs::readSeedData("Data.txt", n);
    seed.data.rows = rows.size();
    seed.data.cols = n;
    seed.data.values.reserve(rows.size() * n);
    for (const auto& r : rows) seed.data.values.insert(seed.data.values.end(), r.begin(), r.end());
    return seed;
  };
  hooks.status = [](const std::string& message) { ReturnMsg(message); };
  // a stop signal ends the run at the next recorded point
  hooks.stop = [] {
    const int sig = interruptSignal();
    return sig != 0 ? signalName(sig) : std::string();
  };
  return hooks;
}

void DoCalculations(const std::string& /*modelname*/) {}

void final(const std::string& /*modelname*/) {}

void run(const std::string& modelname, const std::string& tmax) {
  // the model name is checked before anything is read or deleted
  const Inputs in = inputs::readInputs(modelname);
  const double tmaxValue = inputs::textToNumber(tmax);

  sim::RunOutput out;
  sim::simulate(in, tmaxValue, tmax, workdirHooks(), out);

  writeResultFiles(out.tables, in.vern);
  if (in.settings.env_file) DoCalculations(modelname);

  // A span cut short still leaves its rows in the result files; the status
  // file says where and why the run ended early.
  if (!out.solve.early_end.empty()) throw Failure(out.solve.early_end);
}

}  // namespace tavix
