// The built program on copies of the shared scenarios, as the calling tool
// runs it: a fresh working directory, the command line, then the files left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "ref_compare.hpp"
#include "run_inputs.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using testing::InTempDir;
using Names = std::set<std::string>;

struct Outcome {
  int exit = -1;
  std::string err;
};

// Runs the program in `work` with the given words; stderr is kept outside it.
Outcome runProgram(const fs::path& work, const std::vector<std::string>& words) {
  const fs::path errFile = work.parent_path() / (work.filename().string() + ".stderr");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    std::FILE* e = std::freopen(errFile.c_str(), "w", stderr);
    if (!e) ::_exit(126);
    std::vector<char*> argv;
    static char name[] = "tavix_05b";
    argv.push_back(name);
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execv(TAVIX_BINARY, argv.data());
    ::_exit(127);
  }
  Outcome o;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    o.exit = WEXITSTATUS(status);
  }
  o.err = testing::readFile(errFile);
  return o;
}

// The first 17 output codes of every scenario are the states in state order,
// so columns 1..17 of Data.txt are comparable with ref_states.txt.
const std::vector<int> kStateCodes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52};

struct RunFiles {
  std::vector<double> times;
  std::vector<std::vector<double>> data;
};

class Program : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    ASSERT_TRUE(fs::exists(TAVIX_BINARY)) << "build the program first: " << TAVIX_BINARY;
  }

  // A working directory with the scenario's inputs and Settings.txt for the
  // solver and tolerances; empty perturbation files, which must stay.
  fs::path prepare(const std::string& name, const std::string& scenario,
                   const std::string& settings) {
    const fs::path work = dir() / name;
    fs::create_directory(work);
    testing::copyScenarioInputs(scenario, work);
    testing::writeFile(work / "Settings.txt", settings);
    testing::writeFile(work / "clock.pmpt", "");
    testing::writeFile(work / "clock.stpt", "");
    return work;
  }

  // Runs a scenario that must complete and checks the files a complete run
  // leaves; returns the recorded times and rows.
  RunFiles runComplete(const std::string& scenario, const std::string& solver, double relt,
                       double abst) {
    const std::string tag = solver + "_" + std::to_string(relt);
    const fs::path work = prepare(tag, scenario, testing::settingsText(solver, relt, abst));
    const fs::path src = testing::scenarioDir(scenario);
    const std::string tmax = testing::scenarioTmax(scenario);
    const bool hasTemp = fs::exists(src / "Temp.txt"), hasVern = fs::exists(src / "Vern.txt");

    const Outcome o = runProgram(work, {"clock", tmax});
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(fs::exists(work / "ReturnMsg.txt"))
        << testing::readFile(work / "ReturnMsg.txt");

    Names expected{"clock.ops", "clock.pmpt", "clock.stpt", "Time.txt", "Data.txt", "LD.txt"};
    if (hasTemp) expected.insert("Temp.txt");
    if (hasVern) expected.insert("Vern.txt");
    EXPECT_EQ(testing::listDir(work), expected);

    RunFiles r;
    const auto timeLines = testing::lines(testing::readFile(work / "Time.txt"));
    EXPECT_FALSE(timeLines.empty());
    if (timeLines.empty()) return r;
    EXPECT_EQ(timeLines.front(), "0.000000");
    char last[64];
    std::snprintf(last, sizeof last, "%f", std::stod(tmax));
    EXPECT_EQ(timeLines.back(), last);

    r.times = testing::readColumn(work / "Time.txt");
    r.data = testing::readRows(work / "Data.txt");
    const std::size_t n = r.times.size();
    EXPECT_EQ(r.data.size(), n);
    EXPECT_EQ(testing::lines(testing::readFile(work / "Data.txt")).size(), n);
    EXPECT_EQ(testing::lines(testing::readFile(work / "LD.txt")).size(), n);
    if (hasTemp) {
      EXPECT_EQ(testing::lines(testing::readFile(work / "Temp.txt")).size(), n);
    }
    if (hasVern) {
      EXPECT_EQ(testing::readFile(work / "Vern.txt"), testing::readFile(src / "Vern.txt"));
    }
    EXPECT_TRUE(std::is_sorted(r.times.begin(), r.times.end()));
    return r;
  }
};

struct Case {
  const char* scenario;
  const char* solver;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.scenario << " " << c.solver; }

class Scenario : public Program, public ::testing::WithParamInterface<Case> {};

// A loose run must stay within 1e-3 of each column's largest value at every
// recorded time, and a run 100x tighter must be at least ten times closer,
// unless it is already at the floor of the six printed decimals.
TEST_P(Scenario, RecordedStatesAgreeWithTheReferenceAndConvergeWithTolerance) {
  const Case c = GetParam();
  const fs::path src = testing::scenarioDir(c.scenario);
  const auto ops = testing::readColumn(src / "clock.ops");
  for (std::size_t k = 0; k < kStateCodes.size(); ++k) ASSERT_EQ(ops.at(k), kStateCodes[k]);

  const auto ref = testing::RefTrajectory::load(src / "ref_states.txt");

  const RunFiles loose = runComplete(c.scenario, c.solver, 1e-6, 1e-8);
  const RunFiles tight = runComplete(c.scenario, c.solver, 1e-8, 1e-10);
  ASSERT_FALSE(loose.times.empty());
  ASSERT_FALSE(tight.times.empty());

  const testing::ScenarioModel model(src);
  // stiff_fast: RK4 needs steps below 2.8 / |lambda| (~2400 / h), and it
  // starts off its slow manifold, with a layer of ~1e-3 h that the 0.1 h
  // grid cannot resolve
  const bool stiff = std::string(c.scenario) == "stiff_fast";
  const double hmax = stiff ? 5e-4 : 1e-3, from = stiff ? 0.1 : -1;
  const auto el = testing::compareToReference(ref, model, loose.times, loose.data, hmax, from);
  const auto et = testing::compareToReference(ref, model, tight.times, tight.data, hmax, from);

  std::cout << "E2E " << c.scenario << " " << c.solver << ": rows " << loose.times.size() << " / "
            << tight.times.size() << ", worst error / column max " << el.worstRelative()
            << " (col " << el.worstColumn() + 1 << ") -> " << et.worstRelative() << " (col "
            << et.worstColumn() + 1 << ")\n";

  // 2e-6 absolute: the 5e-7 rounding of the printed values plus the
  // interpolation error of the reference grid where state 13 is fastest.
  constexpr double kFloor = 2e-6;
  for (std::size_t col = 0; col < kStateCodes.size(); ++col) {
    EXPECT_LT(el.relative(col), 1e-3) << "column " << col + 1 << "\n" << el.describe();
    EXPECT_LE(et.max_abs[col], std::max(el.max_abs[col] / 10, kFloor))
        << "column " << col + 1 << "\nloose:\n" << el.describe() << "tight:\n" << et.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Program, Scenario,
    ::testing::Values(Case{"ld1212_10d", "ode45"}, Case{"ld1212_10d", "ode23"},
                      Case{"ll_free_10d", "ode45"}, Case{"ll_free_10d", "ode23"},
                      Case{"ld_multi", "ode45"}, Case{"ld_multi", "ode23"},
                      Case{"stiff_fast", "ode45"}, Case{"stiff_fast", "ode23"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.scenario) + "_" + info.param.solver;
    });

// The tolerance a user asks for holds across light switches: on the
// light/dark scenarios the recorded states of ode45, ode23, ode113 and ode15s
// stay within 10 x relt of the reference (relative to each column's largest
// value). Before the steps ended on the switches with the rates there from
// the left, ode45 sat at 100-140 x relt and ode113 at 56 x (relt 1e-3) and
// 192 x (relt 1e-4, state 13 at t = 240, the span's end on a switch).
TEST_F(Program, ToleranceHoldsAcrossLightSwitches) {
  for (const char* scenario : {"ld1212_10d", "ld_multi"}) {
    const fs::path src = testing::scenarioDir(scenario);
    const auto ref = testing::RefTrajectory::load(src / "ref_states.txt");
    const testing::ScenarioModel model(src);
    for (const char* solver : {"ode45", "ode23", "ode113", "ode15s"}) {
      for (double relt : {1e-3, 1e-4}) {
        SCOPED_TRACE(std::string(scenario) + " " + solver + " relt " + std::to_string(relt));
        const RunFiles r = runComplete(scenario, solver, relt, relt / 100);
        ASSERT_FALSE(r.times.empty());
        const auto e = testing::compareToReference(ref, model, r.times, r.data, 1e-3, -1);
        EXPECT_LE(e.worstRelative(), 10 * relt) << e.describe();
        // one row at each light switch
        for (double t : {12.0, 24.0, 96.0}) {
          EXPECT_EQ(std::count(r.times.begin(), r.times.end(), t), 1) << "t = " << t;
        }
      }
    }
  }
}

// The comparison itself: carried from each grid point, the model reaches the
// next grid point of the reference, across light switches and the equal-time
// step pair of ld_multi; a time shift of the rows is seen.
TEST(ReferenceComparison, CarryingTheModelReproducesTheNextGridPoint) {
  for (const char* scenario : {"ld1212_10d", "ld_multi"}) {
    const fs::path src = testing::scenarioDir(scenario);
    const auto ref = testing::RefTrajectory::load(src / "ref_states.txt");
    const testing::ScenarioModel model(src);
    double worst = 0;
    for (std::size_t k = 0; k + 1 < ref.t.size(); ++k) {
      testing::ScenarioModel::State y{};
      std::copy(ref.y[k].begin(), ref.y[k].end(), y.begin());
      const auto next = model.carry(ref.t[k], y, ref.t[k + 1], 1e-3);
      for (std::size_t c = 0; c < next.size(); ++c) {
        worst = std::max(worst, std::abs(next[c] - ref.y[k + 1][c]));
      }
    }
    std::cout << "carry " << scenario << ": worst error at the next grid point " << worst << "\n";
    EXPECT_LT(worst, 1e-7) << scenario;

    // the grid itself is the reference; shifted by 0.01 h it is not
    std::vector<double> shifted;
    for (double t : ref.t) shifted.push_back(std::min(t + 0.01, ref.t.back()));
    const auto exact = testing::compareToReference(ref, model, ref.t, ref.y);
    const auto off = testing::compareToReference(ref, model, shifted, ref.y);
    EXPECT_EQ(exact.worstRelative(), 0) << exact.describe();
    EXPECT_GT(off.worstRelative(), 1e-2) << off.describe();
  }
}

TEST_F(Program, MoreThanThreeWordsExitWith2AndTouchNothing) {
  const fs::path work = prepare("w", "ld1212_10d", testing::settingsText("ode45"));
  const Names before = testing::listDir(work);
  const Outcome o = runProgram(work, {"clock", "24", "run", "extra"});
  EXPECT_EQ(o.exit, 2);
  EXPECT_EQ(o.err,
            "Run-time Error: File: tavix_05b Line: 1 Column: 1 The function \"tavix_05b\" was "
            "called with more than the declared number of inputs (3).\n");
  EXPECT_EQ(testing::listDir(work), before);
}

TEST_F(Program, RunCutShortKeepsItsResultFilesAndReportsWhere) {
  // from t = 5 on, parameter 1 is 1e308: a step ends on t = 5 (a window
  // edge), then states grow at rates near 1e308 until the rates overflow,
  // within about an hour
  const fs::path work = prepare("w", "ld1212_10d", testing::settingsText("ode45"));
  testing::writeFile(work / "clock.pmpt", "1 5 1000 1e308 a\n");
  const Outcome o = runProgram(work, {"clock", "24"});
  EXPECT_EQ(o.exit, 0);
  ASSERT_TRUE(fs::exists(work / "ReturnMsg.txt"));
  const std::string msg = testing::readFile(work / "ReturnMsg.txt");
  EXPECT_NE(msg.find("ode45"), std::string::npos) << msg;
  EXPECT_NE(msg.find("early at t = "), std::string::npos) << msg;
  EXPECT_NE(msg.find("not finite"), std::string::npos) << msg;

  const auto times = testing::readColumn(work / "Time.txt");
  ASSERT_GT(times.size(), 2u);
  EXPECT_EQ(times.front(), 0);
  EXPECT_EQ(std::count(times.begin(), times.end(), 5.0), 1);
  EXPECT_GT(times.back(), 5.0);
  EXPECT_LT(times.back(), 8.0);
  // the message names the last recorded time
  char last[32];
  std::snprintf(last, sizeof last, "t = %g", times.back());
  EXPECT_NE(msg.find(last), std::string::npos) << msg << " / " << last;
  EXPECT_EQ(testing::readRows(work / "Data.txt").size(), times.size());
  EXPECT_EQ(testing::lines(testing::readFile(work / "LD.txt")).size(), times.size());
  EXPECT_EQ(testing::lines(testing::readFile(work / "ParamVals.txt")).size(), times.size() + 1);
}

}  // namespace
}  // namespace tavix
