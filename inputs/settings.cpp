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
  // a number's text kept for the message when it is not one
  const auto number = [&s](const std::string& key, const std::string& val) {
    const double v = textToNumber(val);
    double probe = 0.0;
    std::size_t start = 0;
    while (start < val.size() && detail::isSpace(val[start])) ++start;
    std::size_t end = val.size();
    while (end > start && detail::isSpace(val[end - 1])) --end;
    const bool spelled = end > start &&
                         detail::scanNumber(std::string_view(val).substr(start, end - start),
                                            probe) == end - start;
    if (!spelled) s.not_numbers.emplace_back(key, detail::quotedLine(val));
    return v;
  };
  for (std::size_t i = 0; i < kv.keys.size(); ++i) {
    const std::string& key = kv.keys[i];
    const std::string& val = kv.values[i];
    if (key == "maxStep") {
      s.max_step = number(key, val);
    } else if (key == "relt") {
      s.relt = number(key, val);
    } else if (key == "abst") {
      s.abst = number(key, val);
    } else if (key == "refine") {
      s.refine = number(key, val);
    } else if (key == "solver") {
      s.solver = val;
    } else if (key == "NMax") {
      s.nmax = val;
    } else if (key == "envFile") {
      s.env_file = val;  // present even with an empty value
    } else {
      s.other_keys.push_back(key);
    }
  }
  dir.consume(kFile, consume, kv.stamp);
  return s;
}

}  // namespace tavix::inputs
