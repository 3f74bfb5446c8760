#include "app/run.hpp"

#include "app/commit.hpp"
#include "app/entry.hpp"
#include "app/interrupt.hpp"
#include "app/result_files.hpp"
#include "common/failure.hpp"
#include "inputs/readers.hpp"

namespace tavix {

RunHooks workdirHooks(const inputs::WorkDir& dir, inputs::Consume consume) {
  RunHooks hooks;
  hooks.seed = [dir, consume](std::size_t n) {
    Seed seed;
    seed.time = inputs::readSeedTimes("Time.txt", dir, consume);
    const std::vector<std::vector<double>> rows = inputs::readSeedData("Data.txt", n, dir, consume);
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

void run(const std::string& modelname, const std::string& tmax, inputs::ConsumedFiles& consumed,
         PreparedRun& prepared) {
  // the inputs stay in place until the outcome is final: a run killed while
  // it reads, solves or writes can be started again as it was
  inputs::WorkDir dir({}, &consumed);
  dir.passThroughWhole();  // written back byte for byte, never looked at line by line
  // the model name is checked before anything is read or deleted
  const Inputs in = inputs::readInputs(modelname, dir, inputs::Consume::Later);
  const double tmaxValue = inputs::textToNumber(tmax);

  sim::RunOutput out;
  RunHooks hooks = workdirHooks(dir, inputs::Consume::Later);
  // the search's message becomes part of the commit: the status file never
  // says "found" for results that are not in place
  hooks.status = [&prepared](const std::string& message) { prepared.status = message; };
  sim::simulate(in, tmaxValue, tmax, hooks, out);

  prepared.results = prepareResultFiles(out.tables, in.vern, consumed.mode("Vern.txt"));
  if (in.settings.env_file) DoCalculations(modelname);

  // A span cut short still leaves its rows in the result files; the status
  // file says where and why the run ended early.
  if (!out.solve.early_end.empty()) prepared.status = out.solve.early_end;
}

void run(const std::string& modelname, const std::string& tmax) {
  inputs::ConsumedFiles consumed;
  PreparedRun prepared;
  run(modelname, tmax, consumed, prepared);
  Commit commit;
  if (!prepared.status.empty()) commit.add(prepareStatusFile(prepared.status));
  std::vector<std::string> names;
  for (ReplacingFile& f : prepared.results) {
    names.push_back(f.name());
    commit.add(std::move(f));
  }
  consumed.replaced(names);
  for (const std::string& n : consumed.remaining()) commit.remove(n, consumed.stamp(n));
  commit.execute();
}

}  // namespace tavix
