// Where the whole process's time goes, step by step, and what each system
// call of the file protocol costs.
//
//   bench_protocol_steps [SCENARIOS_DIR] [ROUNDS] [SCENARIO ...]
//   (default tests/data/scenarios, 21 rounds, ld1212_10d and stiff_fast)
//
// Steps: the run sequence of the program (app/entry.cpp, app/run.cpp) on a
// fresh copy of the scenario in every round, in-process, each step timed on
// its own: the directory lock, the signal handlers, the look for what a
// killed run left, the status reserve, the inputs read, the simulation, the
// result files formatted and written to their temporaries, the commit (the
// marker, the renames, the deletions), the handlers restored and the lock
// released. Min and median over the rounds, in us.
//
// Calls: the protocol's system calls one at a time on a fresh copy of the
// scenario (a plain sequence as the program makes it, timed around each
// call): creating a file, writing the 4 KiB reserve, stat of an input and
// of an absent name, reading an input, renaming onto a new name and onto an
// existing one (a result replacing an input: ext4 then starts writing the
// new file's data, its guard against an empty file after a power loss),
// deleting a file. Min and median over the rounds, in us.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/commit.hpp"
#include "app/entry.hpp"
#include "app/interrupt.hpp"
#include "app/replace_file.hpp"
#include "app/result_files.hpp"
#include "app/run_lock.hpp"
#include "bench/scenario_dir.hpp"
#include "inputs/readers.hpp"
#include "sim/simulation.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Named samples, printed in the order first seen.
struct Samples {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> v;
  void add(const std::string& k, double x) {
    if (!v.count(k)) order.push_back(k);
    v[k].push_back(x);
  }
  void print(const char* title) const {
    std::printf("%-58s %9s %9s\n", title, "min us", "median");
    double sum = 0;
    for (const std::string& k : order) {
      std::vector<double> s = v.at(k);
      std::sort(s.begin(), s.end());
      sum += s.front();
      std::printf("  %-56s %9.1f %9.1f\n", k.c_str(), s.front(), s[s.size() / 2]);
    }
    std::printf("  %-56s %9.1f\n", "(sum of the minima)", sum);
  }
};

// One run sequence in the current directory, its steps timed.
void steps(const std::string& tmax, Samples& out) {
  auto t = Clock::now();
  const auto lap = [&](const char* name) {
    const auto now = Clock::now();
    out.add(name, us(t, now));
    t = now;
  };
  {
    const tavix::DirectoryLock lock;
    lap("directory lock (open, flock)");
    {
      const tavix::InterruptHandlers handlers;
      lap("signal handlers (4 sigaction)");
      tavix::tidyDirectory(lock.directoryFd());
      lap("what a killed run left (getdents64)");
      tavix::StatusReserve reserve;
      lap("status reserve (create, 4 KiB write, close)");
      tavix::inputs::ConsumedFiles consumed;
      tavix::inputs::WorkDir dir({}, &consumed);
      dir.passThroughWhole();
      const tavix::Inputs in = tavix::inputs::readInputs("clock", dir, tavix::inputs::Consume::Later);
      lap("inputs read (stat, open, read, close each)");
      tavix::sim::RunOutput run;
      tavix::sim::simulate(in, tavix::inputs::textToNumber(tmax), tmax, {}, run);
      lap("simulation (the spans, the rows recorded)");
      std::vector<tavix::ReplacingFile> files =
          tavix::prepareResultFiles(run.tables, in.vern, consumed.mode("Vern.txt"));
      lap("result files formatted, written to temporaries");
      tavix::Commit commit;
      std::vector<std::string> names;
      for (tavix::ReplacingFile& f : files) {
        names.push_back(f.name());
        commit.add(std::move(f));
      }
      consumed.replaced(names);
      for (const std::string& n : consumed.remaining()) commit.remove(n, consumed.stamp(n));
      if (reserve.exists()) commit.remove(tavix::kStatusReserveName);
      commit.execute();
      reserve.release();
      lap("commit (marker, renames, deletions)");
    }
    lap("handlers restored");
  }
  lap("lock released");
}

// The protocol's calls one at a time, in the current directory (a fresh
// copy of the scenario, which has LD.txt and Params.txt).
void calls(Samples& out) {
  const auto timed = [&](const char* name, const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    out.add(name, us(t0, Clock::now()));
  };
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  timed("openat, a new file (O_CREAT | O_EXCL)", [&] { fd = ::open(".t-reserve", kFlags, 0666); });
  const std::string blanks(4096, ' ');
  timed("write, 4 KiB to the new file", [&] {
    if (::write(fd, blanks.data(), blanks.size()) < 0) std::abort();
  });
  timed("close, after the write", [&] { ::close(fd); });
  struct stat st {};
  timed("newfstatat, an input", [&] { ::lstat("Params.txt", &st); });
  timed("newfstatat, an absent name", [&] { ::lstat("Temp-none.txt", &st); });
  char buf[4096];
  timed("openat + read + close, an input", [&] {
    const int in = ::open("Params.txt", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (::read(in, buf, sizeof buf) < 0) std::abort();
    ::close(in);
  });
  const std::string rows(20000, '1');
  for (const char* name : {".t-new.tmp", ".t-ld.tmp"}) {
    const int f = ::open(name, kFlags, 0666);
    if (::write(f, rows.data(), rows.size()) < 0) std::abort();
    ::close(f);
  }
  timed("rename, onto a new name", [&] { ::rename(".t-new.tmp", "New.txt"); });
  timed("rename, onto an existing file (LD.txt)", [&] { ::rename(".t-ld.tmp", "LD.txt"); });
  timed("unlink, an input", [&] { ::unlink("Params.txt"); });
  timed("unlink, the 4 KiB reserve", [&] { ::unlink(".t-reserve"); });
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scenarios = argc > 1 ? fs::path(argv[1]) : fs::path("tests/data/scenarios");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
  std::vector<std::string> names;
  for (int i = 3; i < argc; ++i) names.emplace_back(argv[i]);
  if (names.empty()) names = {"ld1212_10d", "stiff_fast"};
  const fs::path work = fs::temp_directory_path() / ("tavix_protocol." + std::to_string(getpid()));
  const fs::path old = fs::current_path();
  for (const std::string& name : names) {
    const fs::path scenario = fs::absolute(scenarios / name);
    const std::string tmax = bench::readTrimmed(scenario / "tmax");
    Samples s, c;
    for (int r = 0; r < rounds; ++r) {
      bench::copyScenarioInputs(scenario, work);
      fs::current_path(work);
      steps(tmax, s);
      fs::current_path(old);
      bench::copyScenarioInputs(scenario, work);
      fs::current_path(work);
      calls(c);
      fs::current_path(old);
    }
    std::printf("%s (its own settings), %d rounds, in-process\n", name.c_str(), rounds);
    s.print("steps of the run sequence");
    c.print("system calls, one at a time");
    std::printf("\n");
  }
  fs::remove_all(work);
  return 0;
}
