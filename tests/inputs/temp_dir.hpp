// Test fixture: every case runs in a fresh empty directory under /tmp, which
// is the working directory while the case runs and is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/failure.hpp"
#include "common/table.hpp"

namespace tavix::inputs::testing {

class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char pattern[] = "/tmp/tavix_inputs_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the bytes exactly as given.
  static void write(const std::string& name, const std::string& bytes) {
    std::ofstream f(name, std::ios::binary);
    f << bytes;
  }
  static bool exists(const std::string& name) { return std::filesystem::exists(name); }
  static std::string read(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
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
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

}  // namespace tavix::inputs::testing
