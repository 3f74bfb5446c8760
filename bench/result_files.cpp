// Writing a result table: the buffered std::to_chars writer of the result
// files against one fprintf("%f\t") per value, on a 100,000 x 22 table (a
// long run with 22 output codes). Both write the same bytes to a file under
// /tmp; the bytes are compared before any time is printed.
//
//   bench_result_files [rows] [reps]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/result_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeWithBuffer(const tavix::Table& t, const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "wt");
  if (!f) std::exit(1);
  {
    tavix::TextBuffer buf(f, name);
    tavix::appendRows(buf, t);
    buf.finish();
  }
  std::fclose(f);
}

void writeWithFprintf(const tavix::Table& t, const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "wt");
  if (!f) std::exit(1);
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t c = 0; c < t.cols(); ++c) std::fprintf(f, "%f\t", t.at(r, c));
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}

template <class F>
double bestSeconds(int reps, F&& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr std::size_t kCols = 22;

  // values shaped like a clock run: states of order 0.05..20, rates up to a
  // few hundred, some exact zeros (states 14..17 without their sources)
  tavix::Table t;
  t.assignZeros(rows, kCols);
  std::mt19937_64 rng(42);
  std::lognormal_distribution<double> magnitude(0.0, 1.5);
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = t.writableRow(r);
    for (std::size_t c = 0; c < kCols; ++c) row[c] = (c >= 13 && c < 17) ? 0.0 : magnitude(rng);
  }

  const std::string dir = "/tmp/tavix_bench_result_files_" + std::to_string(::getpid());
  const std::string fast = dir + "_buffer.txt", slow = dir + "_fprintf.txt";
  const double tFast = bestSeconds(reps, [&] { writeWithBuffer(t, fast); });
  const double tSlow = bestSeconds(reps, [&] { writeWithFprintf(t, slow); });

  const std::string a = slurp(fast), b = slurp(slow);
  std::remove(fast.c_str());
  std::remove(slow.c_str());
  if (a != b) {
    std::printf("MISMATCH: the two writers gave different bytes (%zu vs %zu)\n", a.size(),
                b.size());
    return 1;
  }
  std::printf("result table %zu x %zu, %.1f MB, best of %d, identical bytes\n", rows, kCols,
              static_cast<double>(a.size()) / 1e6, reps);
  std::printf("  to_chars buffer : %8.1f ms\n", tFast * 1e3);
  std::printf("  fprintf per value: %8.1f ms\n", tSlow * 1e3);
  std::printf("  ratio            : %8.2fx\n", tSlow / tFast);
  return 0;
}
