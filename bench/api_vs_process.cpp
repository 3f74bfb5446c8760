// A run in-process through the public API against the program as a whole
// process, on the shared scenarios (each with its own Settings.txt and tmax).
//
//   bench_api_vs_process [--shared DIR] [--program PATH] [--reps N] [SCENARIO...]
//
// Per scenario, best and median wall time of
//   process:        a fresh copy of the scenario's inputs (not timed), then
//                   posix_spawn of tavix_05b, wait: start-up, reading the
//                   inputs, simulating, writing the result files;
//   process+read:   the same, then reading Time.txt and Data.txt back into
//                   numbers (strtod), as a caller of the program must;
//   readWorkdir+simulate: the API reading the same directory (changing
//                   nothing) and simulating;
//   simulate:       the API from inputs already in memory (what a fitting
//                   loop or a parameter sweep pays per run);
// and the CPU time (user + system) of the process and of the simulating
// thread, which the load of a shared machine disturbs less.
// The speed-up columns divide the process figures by the API figures. Every
// API result is checked against the program's Data.txt ("%f") first.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/scenario_dir.hpp"
#include "tavix/tavix.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU time (user + system) of the last program run, ms: less disturbed by
// the load of a shared machine than wall time.
double g_lastChildCpuMs = 0;

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double runProgram(const std::string& program, const fs::path& dir, const std::string& tmax) {
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir);
  const char* argv[] = {program.c_str(), "clock", tmax.c_str(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  g_lastChildCpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                     (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  fs::current_path(cwd);
  return ms;
}

// Every number of a result file, as a caller reads it back.
std::vector<double> numbers(const fs::path& p) {
  const std::string text = bench::readText(p);
  std::vector<double> out;
  const char* s = text.c_str();
  char* end = nullptr;
  for (;;) {
    const double v = std::strtod(s, &end);
    if (end == s) break;
    out.push_back(v);
    s = end;
  }
  return out;
}

struct Figures {
  double best = 0, median = 0;
};
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

std::string dataText(const tavix::Grid& g) {
  std::string s;
  char buf[400];
  for (std::size_t r = 0; r < g.rows; ++r) {
    for (std::size_t c = 0; c < g.cols; ++c) {
      std::snprintf(buf, sizeof buf, "%f\t", g(r, c));
      s += buf;
    }
    s += '\n';
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path shared = fs::path(__FILE__).parent_path() / "../tests/data";
  std::string program = (fs::path(argv[0]).parent_path() / "../app/tavix_05b").string();
  int reps = 21;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--shared" && i + 1 < argc) {
      shared = argv[++i];
    } else if (a == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(3, std::atoi(argv[++i]));
    } else if (a == "--help" || a == "-h" || a.starts_with("--")) {
      std::printf("usage: bench_api_vs_process [--shared DIR] [--program PATH] [--reps N] "
                  "[SCENARIO...]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) names = {"ld1212_10d", "ll_free_10d", "ld_multi", "stiff_fast", "bvp_seed"};
  for (const std::string& name : names) {
    if (!fs::is_directory(shared / "scenarios" / name)) {
      std::fprintf(stderr, "bench_api_vs_process: no scenario %s in %s (--shared DIR)\n",
                   name.c_str(), (shared / "scenarios").string().c_str());
      return 2;
    }
  }
  program = fs::absolute(program).string();
  const fs::path work = fs::temp_directory_path() / ("tavix_api_bench_" + std::to_string(getpid()));

  std::printf("%-12s %-7s %6s | %9s %9s | %9s %9s | %9s %9s | %9s %9s | %7s %7s | %8s %8s %7s\n",
              "scenario", "solver", "rows", "process", "(median)", "proc+read", "(median)",
              "read+sim", "(median)", "simulate", "(median)", "x proc", "x p+r", "cpu proc",
              "cpu sim", "x cpu");
  for (const std::string& name : names) {
    const fs::path scenario = shared / "scenarios" / name;
    std::string tmax = bench::readText(scenario / "tmax");
    while (!tmax.empty() && std::isspace(static_cast<unsigned char>(tmax.back()))) tmax.pop_back();
    const fs::path dir = work / name;

    // the API's result must be the program's, before anything is timed
    bench::copyScenarioInputs(scenario, dir);
    const tavix::Inputs in = tavix::readWorkdir(dir.string(), "clock");
    const double tmaxValue = tavix::textToNumber(tmax);
    const bool search = in.settings.solver == "bvp4c";
    const auto once = [&](const tavix::Inputs& inputs) {
      if (!search) return tavix::simulate(inputs, tmaxValue);
      const tavix::Seed seed = tavix::readSeed(dir.string(), inputs.outputs.size());
      return tavix::limitCycle(inputs, seed.time, seed.data, tmaxValue);
    };
    const tavix::RunResult r = once(in);
    runProgram(program, dir, tmax);
    if (dataText(r.data) != bench::readText(dir / "Data.txt")) {
      std::fprintf(stderr, "%s: the API's rows differ from the program's Data.txt\n", name.c_str());
      return 1;
    }

    std::vector<double> proc, procRead, readSim, sim, procCpu, simCpu;
    std::size_t sink = 0;
    for (int k = 0; k < reps; ++k) {
      bench::copyScenarioInputs(scenario, dir);
      proc.push_back(runProgram(program, dir, tmax));
      procCpu.push_back(g_lastChildCpuMs);
      bench::copyScenarioInputs(scenario, dir);
      const auto t0 = Clock::now();
      runProgram(program, dir, tmax);
      sink += numbers(dir / "Time.txt").size() + numbers(dir / "Data.txt").size();
      procRead.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

      bench::copyScenarioInputs(scenario, dir);
      const auto t1 = Clock::now();
      sink += once(tavix::readWorkdir(dir.string(), "clock")).time.size();
      readSim.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
      const auto t2 = Clock::now();
      const double c2 = threadCpuMs();
      sink += once(in).time.size();
      simCpu.push_back(threadCpuMs() - c2);
      sim.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t2).count());
    }
    const Figures p = figures(proc), pr = figures(procRead), rs = figures(readSim), s = figures(sim);
    const Figures pc = figures(procCpu), sc = figures(simCpu);
    std::printf("%-12s %-7s %6zu | %9.2f %9.2f | %9.2f %9.2f | %9.2f %9.2f | %9.2f %9.2f | %7.2f %7.2f | %8.2f %8.2f %7.2f\n",
                name.c_str(), in.settings.solver.value_or("?").c_str(), r.time.size(), p.best,
                p.median, pr.best, pr.median, rs.best, rs.median, s.best, s.median,
                p.median / s.median, pr.median / s.median, pc.median, sc.median,
                pc.median / sc.median);
    if (sink == 0) std::printf("(nothing read)\n");
  }
  fs::remove_all(work);
  std::printf("\nms per run, best and median of %d; x proc, x p+r: median process (and process with "
              "reading the results back) over median simulate; cpu: median CPU time (user + "
              "system) of the process and of the simulating thread.\n", reps);
  return 0;
}
