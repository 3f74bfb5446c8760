// A scenario's files for the benches that run it: its text files read whole
// and its inputs copied into a fresh work dir.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// The whole file (empty when it cannot be read).
inline std::string readText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The file without its trailing white space (a tmax, a status line).
inline std::string readTrimmed(const std::filesystem::path& p) {
  std::string t = readText(p);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  return t;
}

// Every input of `scenario` (all but about.md, tmax and the ref_ tables),
// its own Settings.txt included, into `dir`, emptied first; each copy
// writable by its owner.
inline void copyScenarioInputs(const std::filesystem::path& scenario, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(scenario)) {
    const std::string name = e.path().filename().string();
    if (name == "about.md" || name == "tmax" || name.rfind("ref_", 0) == 0) continue;
    fs::copy_file(e.path(), dir / name);
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  }
}

}  // namespace bench
