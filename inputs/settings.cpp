// "Settings.txt": key=value lines choosing the solver and its settings.

#include <string>

#include "app/run_state.hpp"
#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

Settings readSettings() {
  constexpr const char* kFile = "Settings.txt";
  RunState& rs = runState();
  rs.ENVFILE.reset();

  const KeyValueLines kv = textreadKeyValues(kFile);
  Settings s;
  // keys compared whole and case-sensitive, first match wins per line; a key
  // given twice is stored twice, so its last line counts
  for (std::size_t i = 0; i < kv.keys.size(); ++i) {
    const std::string& key = kv.keys[i];
    const std::string& val = kv.values[i];
    if (key == "maxStep") {
      s.maxStep = textToNumber(val);
    } else if (key == "relt") {
      s.relt = textToNumber(val);
    } else if (key == "abst") {
      s.abst = textToNumber(val);
    } else if (key == "refine") {
      s.refine = textToNumber(val);
    } else if (key == "solver") {
      s.solver = val;
    } else if (key == "NMax") {
      s.NMax = val;
    } else if (key == "envFile") {
      rs.ENVFILE = val;  // present even with an empty value
    }
  }
  detail::removeFile(kFile);
  return s;
}

}  // namespace tavix::inputs
