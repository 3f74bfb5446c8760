// Test fixture of the app tests: every case runs in a fresh empty directory
// under /tmp, the working directory while the case runs, removed afterwards.
// The run state and the model caches start empty in every case.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "common/table.hpp"
#include "tavix/tavix.hpp"

namespace tavix::testing {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary);
  f << bytes;
}

// Names of the entries of a directory, sorted.
inline std::set<std::string> listDir(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Lines of a text file (without their "\n"); an empty file has none.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Inputs with `codes` outputs, a light schedule of `channels` channels (none
// for 0, one without numbers for -1), a temperature schedule when `temp`, and
// one parameter change per number of `perturbed`.
inline Inputs featureInputs(std::vector<int> codes, int channels = 0, bool temp = false,
                     std::vector<int> perturbed = {}) {
  Inputs in;
  in.outputs = std::move(codes);
  if (channels > 0) in.light = Grid{1, static_cast<std::size_t>(channels) + 1,
                                    std::vector<double>(static_cast<std::size_t>(channels) + 1, 0.5)};
  if (channels < 0) in.light = Grid{};
  if (temp) in.temperature = Grid{1, 2, {0, 20}};
  for (int k : perturbed) in.param_changes.push_back({k, 0, 1, 2, 'f'});
  return in;
}

class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char pattern[] = "/tmp/tavix_app_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  static bool exists(const std::string& name) { return fs::exists(name); }
  static std::string read(const std::string& name) { return readFile(name); }
  static void write(const std::string& name, const std::string& bytes) { writeFile(name, bytes); }

  // The message of the Failure that f throws; fails the test if none.
  template <class F>
  static std::string failureOf(F&& f) {
    try {
      f();
    } catch (const Failure& e) {
      return e.what();
    }
    ADD_FAILURE() << "no Failure thrown";
    return {};
  }

 private:
  fs::path old_;
  fs::path dir_;
};

}  // namespace tavix::testing
