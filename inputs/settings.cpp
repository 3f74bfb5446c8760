// "Settings.txt": key=value lines choosing the solver and its settings.

#include <string>

#include "inputs/readers.hpp"
#include "inputs/text_scan.hpp"

namespace tavix::inputs {

Settings readSettings(const WorkDir& dir, Consume consume) {
  constexpr const char* kFile = "Settings.txt";
  const KeyValueLines kv = textreadKeyValues(kFile, dir);
  Settings s;
  // keys compared whole and case-sensitive, first match wins per line; a key
  // given twice is stored twice, so its last line counts
  for (std::size_t i = 0; i < kv.keys.size(); ++i) {
    const std::string& key = kv.keys[i];
    const std::string& val = kv.values[i];
    if (key == "maxStep") {
      s.max_step = textToNumber(val);
    } else if (key == "relt") {
      s.relt = textToNumber(val);
    } else if (key == "abst") {
      s.abst = textToNumber(val);
    } else if (key == "refine") {
      s.refine = textToNumber(val);
    } else if (key == "solver") {
      s.solver = val;
    } else if (key == "NMax") {
      s.nmax = val;
    } else if (key == "envFile") {
      s.env_file = val;  // present even with an empty value
    }
  }
  dir.consume(kFile, consume);
  return s;
}

}  // namespace tavix::inputs
