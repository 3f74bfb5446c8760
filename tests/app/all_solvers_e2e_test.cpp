// Every integrator through the built program, on copies of the shared
// scenarios: a fresh working directory per run, the command line as the
// calling tool gives it, then the files the run leaves. Each run must
// complete (no status file), write result files of equal row counts and
// record states within 1e-3 of each column's largest value of the reference
// trajectory at every recorded time, at relt 1e-6, abst 1e-8, maxStep 1.
//
// One exception: the second-order methods (ode23s, ode23t, ode23tb) on
// ll_free_10d run at relt 1e-7, abst 1e-9. In constant light the clock
// free-runs, so nothing pulls the phase back: their local errors add up to a
// phase lag that grows with every one of the ten cycles (ode23t at 1e-6 is
// 1.1e-3 of state 7's largest value behind at t = 222), while under 12:12
// light the orbit is entrained and the same settings stay near 1e-4.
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

// Runs the program in `work` with `words` after the program name; its
// stderr goes to `errFile`. Returns the exit status, -1 when it did not exit
// by itself (a signal).
int runBinaryIn(const fs::path& work, const std::vector<std::string>& words,
                const fs::path& errFile) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    if (!std::freopen(errFile.c_str(), "w", stderr)) ::_exit(126);
    std::vector<char*> argv;
    static char name[] = "tavix_05b";
    argv.push_back(name);
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    ::execv(TAVIX_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Columns 1..17 of every scenario's Data.txt are the states in state order.
const std::vector<double> kStateCodes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52};

struct Case {
  const char* scenario;
  const char* solver;
  double relt = 1e-6, abst = 1e-8;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.scenario << " " << c.solver << " relt " << c.relt << " abst " << c.abst;
}

class EverySolver : public testing::InTempDir, public ::testing::WithParamInterface<Case> {};

TEST_P(EverySolver, RunCompletesWithEqualRowCountsAndAgreesWithTheReference) {
  const Case c = GetParam();
  const fs::path src = testing::scenarioDir(c.scenario);
  const auto ops = testing::readColumn(src / "clock.ops");
  ASSERT_GE(ops.size(), kStateCodes.size());
  ASSERT_TRUE(std::equal(kStateCodes.begin(), kStateCodes.end(), ops.begin()));

  const fs::path work = dir() / "work";
  fs::create_directory(work);
  testing::copyScenarioInputs(c.scenario, work);
  testing::writeFile(work / "Settings.txt", testing::settingsText(c.solver, c.relt, c.abst, 1, 1));
  const std::string tmax = testing::scenarioTmax(c.scenario);

  const fs::path errFile = dir() / "stderr.txt";
  EXPECT_EQ(runBinaryIn(work, {"clock", tmax}, errFile), 0);
  EXPECT_EQ(testing::readFile(errFile), "");
  ASSERT_FALSE(fs::exists(work / "ReturnMsg.txt")) << testing::readFile(work / "ReturnMsg.txt");

  // the inputs are consumed; the result files of the schedules present are there
  const bool hasTemp = fs::exists(src / "Temp.txt"), hasVern = fs::exists(src / "Vern.txt");
  std::set<std::string> expected{"clock.ops", "Time.txt", "Data.txt", "LD.txt"};
  if (hasTemp) expected.insert("Temp.txt");
  if (hasVern) expected.insert("Vern.txt");
  EXPECT_EQ(testing::listDir(work), expected);

  const auto timeLines = testing::lines(testing::readFile(work / "Time.txt"));
  ASSERT_GE(timeLines.size(), 2u);
  EXPECT_EQ(timeLines.front(), "0.000000");
  char last[64];
  std::snprintf(last, sizeof last, "%f", std::stod(tmax));
  EXPECT_EQ(timeLines.back(), last);
  const std::size_t n = timeLines.size();
  EXPECT_EQ(testing::lines(testing::readFile(work / "Data.txt")).size(), n);
  EXPECT_EQ(testing::lines(testing::readFile(work / "LD.txt")).size(), n);
  if (hasTemp) {
    EXPECT_EQ(testing::lines(testing::readFile(work / "Temp.txt")).size(), n);
  }
  if (hasVern) {
    EXPECT_EQ(testing::readFile(work / "Vern.txt"), testing::readFile(src / "Vern.txt"));
  }

  const auto times = testing::readColumn(work / "Time.txt");
  const auto rows = testing::readRows(work / "Data.txt");
  ASSERT_EQ(times.size(), n);
  ASSERT_EQ(rows.size(), n);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(rows[i].size(), ops.size()) << "row " << i + 1;
  }

  const auto ref = testing::RefTrajectory::load(src / "ref_states.txt");
  const testing::ScenarioModel model(src);
  // stiff_fast: the carrying RK4 needs steps below 2.8 / |lambda|, and the
  // run starts off its slow manifold with a layer of ~1e-3 h that the 0.1 h
  // grid cannot resolve
  const bool stiff = std::string(c.scenario) == "stiff_fast";
  const double hmax = stiff ? 5e-4 : 1e-3, from = stiff ? 0.1 : -1;
  const auto err = testing::compareToReference(ref, model, times, rows, hmax, from);
  std::cout << "ALL_E2E " << c.scenario << " " << c.solver << " relt " << c.relt << ": rows " << n
            << ", worst error / column max " << err.worstRelative() << " (col "
            << err.worstColumn() + 1 << " at t = " << err.worst_t[err.worstColumn()] << ")\n";
  for (std::size_t col = 0; col < kStateCodes.size(); ++col) {
    EXPECT_LT(err.relative(col), 1e-3) << "column " << col + 1 << "\n" << err.describe();
  }
}

constexpr const char* kScenarios[] = {"ld1212_10d", "ll_free_10d", "ld_multi", "stiff_fast"};
constexpr const char* kSolvers[] = {"ode45",  "ode23",   "ode113", "ode23s",
                                    "ode23t", "ode23tb", "ode15s"};

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const char* s : kScenarios) {
    for (const char* m : kSolvers) {
      const std::string name = m;
      const bool secondOrder = name == "ode23s" || name == "ode23t" || name == "ode23tb";
      if (secondOrder && std::string(s) == "ll_free_10d") {
        cases.push_back({s, m, 1e-7, 1e-9});
      } else {
        cases.push_back({s, m});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Program, EverySolver, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.scenario) + "_" + info.param.solver;
                         });

}  // namespace
}  // namespace tavix
