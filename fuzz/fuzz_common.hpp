// Shared pieces of the reader fuzz targets.
//
// The readers take file names in the working directory, so every target works
// in a private scratch directory (made once per process under /dev/shm when it
// exists, else the temporary directory) and writes the fuzzer's bytes to the
// file the reader is asked for. A target checks the reader's contract: either
// a value that satisfies the reader's promises, or a tavix::Failure with a
// non-empty message. Any other exception, a crash or a sanitizer report is a
// finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/table.hpp"

namespace tavix::fuzz {

[[noreturn]] inline void contractBroken(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "contract broken: %s %s\n", what, detail.c_str());
  std::abort();
}

inline void enterScratchDirectory() {
  static bool done = false;
  if (done) return;
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/tavix_fuzz_XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr || ::chdir(templ.c_str()) != 0) {
    contractBroken("cannot make the scratch directory", templ);
  }
  done = true;
}

inline void writeFile(const char* name, std::string_view bytes) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) contractBroken("cannot write", name);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    contractBroken("short write", name);
  }
  std::fclose(f);
}

inline bool exists(const char* name) { return ::access(name, F_OK) == 0; }

inline void removeAll(std::initializer_list<const char*> names) {
  for (const char* n : names) std::remove(n);
}

// Runs the reader; a Failure must carry a message. Returns true on a value.
template <class F>
bool valueOrFailure(F&& reader) {
  try {
    reader();
    return true;
  } catch (const Failure& f) {
    if (std::string_view(f.what()).empty()) contractBroken("a failure without a message");
    return false;
  } catch (const std::exception& e) {
    contractBroken("an exception other than Failure:", e.what());
  } catch (...) {
    contractBroken("an unknown exception");
  }
}

// Splits the input at the separator line "\n--\n" into at most n parts; the
// missing parts are absent (nullptr data) so a target can leave a file out.
struct Parts {
  std::string_view part[8];
  bool present[8] = {};
};
inline Parts split(const uint8_t* data, size_t size, int n) {
  Parts p;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kSep = "\n--\n";
  for (int i = 0; i < n; ++i) {
    if (i == n - 1) {
      p.part[i] = rest;
      p.present[i] = true;
      break;
    }
    const std::size_t at = rest.find(kSep);
    if (at == std::string_view::npos) {
      p.part[i] = rest;
      p.present[i] = true;
      break;
    }
    p.part[i] = rest.substr(0, at);
    p.present[i] = true;
    rest.remove_prefix(at + kSep.size());
  }
  return p;
}

}  // namespace tavix::fuzz
