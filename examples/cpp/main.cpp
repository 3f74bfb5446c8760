// Example: the simulator as a library. Reads a working directory (changing
// none of its files), runs it, then runs it again in two threads with the
// light-driven rate P(1) doubled and halved.
//
//   tavix_example <dir> <modelname> <tmax>
//   tavix_example examples/ld1212_10d clock 240
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "tavix/tavix.hpp"

namespace {

void summary(const char* label, const tavix::RunResult& r) {
  std::printf("%-10s %s: %zu rows x %zu outputs, %ld steps, %ld evaluations", label,
              r.outcome == tavix::Outcome::Complete   ? "complete"
              : r.outcome == tavix::Outcome::CutShort ? "cut short"
                                                      : "failed",
              r.data.rows, r.data.cols, r.stats.steps, r.stats.rhs_evals);
  if (r.data.rows > 0 && r.data.cols > 0) {
    std::printf(", output 1 at t = %.2f h: %f", r.time.back(), r.data(r.data.rows - 1, 0));
  }
  std::printf("\n");
  if (!r.message.empty()) std::printf("           %s\n", r.message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dir> <modelname> <tmax>\n", argv[0]);
    return 2;
  }
  try {
    const tavix::Inputs inputs = tavix::readWorkdir(argv[1], argv[2]);
    const double tmax = tavix::textToNumber(argv[3]);
    for (const std::string& problem : tavix::validate(inputs)) {
      std::printf("note: %s\n", problem.c_str());
    }
    summary("as read", tavix::simulate(inputs, tmax));

    // two runs at once: each call owns its model and tables
    tavix::Inputs doubled = inputs, halved = inputs;
    if (doubled.params.empty()) throw std::runtime_error("Params.txt holds no numbers.");
    doubled.params[0] *= 2;
    halved.params[0] /= 2;
    tavix::RunResult a, b;
    std::thread ta([&] { a = tavix::simulate(doubled, tmax); });
    std::thread tb([&] { b = tavix::simulate(halved, tmax); });
    ta.join();
    tb.join();
    summary("P(1) x 2", a);
    summary("P(1) / 2", b);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
