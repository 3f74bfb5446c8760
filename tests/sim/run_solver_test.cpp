// runSolver: the row count over spans, span starts, solver names, the checks
// of the settings, early ends, the work limits, and what the recorded rows
// hold for every integrator.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "sim/simulation.hpp"
#include "sim/solver_table.hpp"
#include "sim_fixture.hpp"

namespace {

using tavix::Failure;
using tavix::sim::OptionSet;
using tavix::sim::runSolver;
using tavix::sim::SolveOutcome;
using tavix::sim::TimeSpan;
namespace model = tavix::model;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The message of the Failure that f throws ("" when it throws none).
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "";
}

// ---- row count over spans ---------------------------------------------------

struct SpanCase {
  const char* name;
  const char* solver;
  std::vector<TimeSpan> spans;
};
void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class RunSolver : public ::testing::Test {
 protected:
  simtest::Run run;
};

class RunSolverSpans : public ::testing::TestWithParam<SpanCase> {
 protected:
  simtest::Run run;
};

TEST_P(RunSolverSpans, RunSolver_RowCountIsTheCursorAndOneRowPerStep) {
  const SpanCase& c = GetParam();
  const std::vector<double> y0 = run.loadScenario();
  run.sizeTables(24);
  const SolveOutcome out = run.runSolver(c.solver, simtest::odeOptions(), c.spans, y0);

  ASSERT_EQ(out.spans.size(), c.spans.size());
  long steps = 0;
  std::size_t returned = 0;
  for (const auto& s : out.spans) {
    steps += s.stats.steps;
    returned += s.rows;
  }
  EXPECT_EQ(out.stats.steps, steps);
  EXPECT_TRUE(out.early_end.empty()) << out.early_end;
  if (c.spans.empty()) {
    EXPECT_EQ(out.ubound, 0u);
    EXPECT_EQ(run.cursor(), 0u);
    EXPECT_EQ(run.tables.results.storedRows(), 0u);
    EXPECT_EQ(run.tables.time.storedRows(), 0u);
    return;
  }
  EXPECT_EQ(out.ubound, run.cursor());
  EXPECT_EQ(out.ubound, 1u + static_cast<std::size_t>(steps));
  EXPECT_EQ(out.ubound, returned - (c.spans.size() - 1));
  EXPECT_EQ(run.tables.results.storedRows(), out.ubound);
  EXPECT_EQ(run.tables.light.storedRows(), out.ubound);
  EXPECT_EQ(run.tables.time.at(0, 0), 0.0);
  // each span end is recorded once, by the span's last step
  for (const TimeSpan& s : c.spans) {
    if (s[1] == s[0]) continue;  // an empty span adds no row
    std::size_t seen = 0;
    for (std::size_t r = 1; r < out.ubound; ++r) seen += run.tables.time.at(r, 0) == s[1] ? 1 : 0;
    EXPECT_EQ(seen, 1u) << "end " << s[1];
  }
  EXPECT_EQ(run.tables.time.at(out.ubound - 1, 0), c.spans.back()[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunSolverSpans,
    ::testing::Values(SpanCase{"NoSpans", "ode45", {}},
                      SpanCase{"NoSpansUnknownName", "ODE45", {}},
                      SpanCase{"OneSpan", "ode45", {{0, 30}}},
                      SpanCase{"ThreeSpans", "ode45", {{0, 10}, {10, 15}, {15, 30}}},
                      SpanCase{"ThreeSpansOde23", "ode23", {{0, 10}, {10, 15}, {15, 30}}},
                      SpanCase{"BackwardSpan", "ode45", {{0, 20}, {20, 16}, {16, 30}}},
                      SpanCase{"EmptySpanInside", "ode45", {{0, 10}, {10, 10}, {10, 20}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunSolver, RunSolver_WorkedExampleTenFiveSevenStepsGive23Rows) {
  std::vector<double> y0 = run.loadScenario();
  // state 14 (output column 14) is 0 on the orbit; a perturbation sets it at t = 0.1
  run.in.state_changes.push_back({14, 0.1, 5.0, 'a'});
  run.sizeTables(1);
  // every step is the full maxStep of 0.01 h
  const SolveOutcome out = run.runSolver("ode45", simtest::odeOptions(0.01, 1e-2, 1e-4),
                                     {{0, 0.1}, {0.1, 0.15}, {0.15, 0.22}}, y0);
  ASSERT_TRUE(out.early_end.empty()) << out.early_end;
  ASSERT_EQ(out.spans.size(), 3u);
  ASSERT_EQ(out.spans[0].stats.steps, 10);
  ASSERT_EQ(out.spans[1].stats.steps, 5);
  ASSERT_EQ(out.spans[2].stats.steps, 7);
  EXPECT_EQ(out.spans[0].rows, 11u);
  EXPECT_EQ(out.spans[1].rows, 6u);
  EXPECT_EQ(out.spans[2].rows, 8u);
  EXPECT_EQ(out.ubound, 23u);
  EXPECT_EQ(run.cursor(), 23u);
  const tavix::Table& tp = run.tables.time;
  EXPECT_EQ(tp.rows(), 23u);  // grown past the 2 rows of the estimate
  EXPECT_EQ(tp.at(10, 0), 0.1);
  EXPECT_EQ(tp.at(15, 0), 0.15);
  EXPECT_EQ(tp.at(22, 0), 0.22);

  // the span boundary row is the end of span 1, before the change; the next
  // row starts from the changed state
  const tavix::Table& res = run.tables.results;
  EXPECT_EQ(res.at(10, 13), 0.0);
  EXPECT_GT(res.at(11, 13), 4.0);
  EXPECT_LE(res.at(11, 13), 5.0);
}

// ---- solver names -------------------------------------------------------------

TEST_F(RunSolver, RunSolver_UnknownNamesStopAtSpanOneWithoutARow) {
  for (const char* name : {"ODE45", "ode45 ", " ode45", "", "Ode23s", "bvp4C", "ode"}) {
    SCOPED_TRACE(name);
    const std::vector<double> y0 = run.loadScenario();
    run.sizeTables(24);
    const std::string why =
        failureOf([&] { run.runSolver(name, simtest::odeOptions(), {{0, 10}, {10, 24}}, y0); });
    EXPECT_EQ(why, "Unknown solver \"" + std::string(name) +
                       "\": use one of ode45, ode23, ode113, ode23s, ode23t, ode23tb, ode15s, bvp4c.");
    EXPECT_EQ(run.cursor(), 0u);
    EXPECT_EQ(run.tables.results.storedRows(), 0u);
    EXPECT_EQ(run.tables.time.storedRows(), 0u);
  }
}

TEST_F(RunSolver, RunSolver_SpanStartPerturbationsComeBeforeTheSolverName) {
  // a record for state 0 fails when it is applied; the name is looked at after
  const std::vector<double> y0 = run.loadScenario();
  run.in.state_changes.push_back({0, 0, 1.0, 'a'});
  run.sizeTables(24);
  const std::string why = failureOf([&] { run.runSolver("ODE45", simtest::odeOptions(), {{0, 24}}, y0); });
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.find("Unknown solver"), std::string::npos) << why;
  EXPECT_EQ(run.cursor(), 0u);
}

TEST_F(RunSolver, RunSolver_EveryIntegratorNameRuns) {
  for (const char* name : {"ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(tavix::sim::findIvpMethod(name), nullptr);
    const std::vector<double> y0 = run.loadScenario();
    run.sizeTables(6);
    const SolveOutcome out = run.runSolver(name, simtest::odeOptions(1, 1e-4, 1e-6), {{0, 6}}, y0);
    EXPECT_EQ(out.ubound, run.cursor());
    EXPECT_EQ(run.tables.time.at(out.ubound - 1, 0), 6.0);
    EXPECT_TRUE(out.early_end.empty()) << out.early_end;
  }
  EXPECT_EQ(tavix::sim::findIvpMethod("bvp4c"), nullptr);
}

TEST_F(RunSolver, RunSolver_LimitCycleSpanAddsItsRowsAndUsesNoRecording) {
  namespace fs = std::filesystem;
  const fs::path home = fs::current_path();
  char tmpl[] = "/tmp/tavix_sim_bvp_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::current_path(tmpl);
  const auto copySeed = [] {
    const std::string seed = std::string(TAVIX_DATA_DIR) + "/scenarios/bvp_seed/";
    fs::copy_file(seed + "Time.txt", "Time.txt", fs::copy_options::overwrite_existing);
    fs::copy_file(seed + "Data.txt", "Data.txt", fs::copy_options::overwrite_existing);
  };
  const auto prepare = [this] {
    std::vector<double> y0 = run.loadScenario();
    run.in.outputs.resize(simtest::kStateColumns);  // the 17 states, as the seed has them
    run.sizeTables(24);
    return y0;
  };
  OptionSet o;
  o.bvp = true;
  o.bvpset.NMax = "2000";

  copySeed();
  std::vector<double> y0 = prepare();
  const SolveOutcome out = run.runSolver("bvp4c", o, {{0, 24}}, y0);
  EXPECT_GT(out.ubound, 1u);
  EXPECT_EQ(out.ubound, run.tables.time.rows());
  EXPECT_EQ(out.ubound, run.tables.results.rows());
  EXPECT_EQ(run.cursor(), 0u);  // the search fills the tables itself
  EXPECT_FALSE(fs::exists("Time.txt"));
  EXPECT_FALSE(fs::exists("Data.txt"));

  // a second span finds the seed files deleted by the first
  copySeed();
  y0 = prepare();
  EXPECT_NE(failureOf([&] { run.runSolver("bvp4c", o, {{0, 12}, {12, 24}}, y0); }), "");

  fs::current_path(home);
  fs::remove_all(tmpl);
}

TEST_F(RunSolver, RunSolver_SpanWithoutFiniteEndNamed) {
  const std::vector<double> y0 = run.loadScenario();
  run.sizeTables(24);
  for (const TimeSpan& span : {TimeSpan{0, kNaN}, TimeSpan{0, kInf}, TimeSpan{kNaN, 24}}) {
    const std::string why = failureOf([&] { run.runSolver("ode23", simtest::odeOptions(), {span}, y0); });
    const std::string head = "ode23 cannot integrate the span [" + tavix::formatNumber(span[0]) +
                             ", " + tavix::formatNumber(span[1]) + "]: ";
    EXPECT_EQ(why.substr(0, head.size()), head) << why;
    EXPECT_EQ(run.cursor(), 0u);
  }
}

// ---- settings and state checks -------------------------------------------------

struct SettingCase {
  const char* name;
  double maxStep, relt, abst, refine;
  const char* message;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class RunSolverSettings : public ::testing::TestWithParam<SettingCase> {
 protected:
  simtest::Run run;
};

TEST_P(RunSolverSettings, RunSolver_BadSettingNamedBeforeAnyRow) {
  const SettingCase& c = GetParam();
  const std::vector<double> y0 = run.loadScenario();
  run.sizeTables(24);
  const std::string why = failureOf(
      [&] { run.runSolver("ode45", simtest::odeOptions(c.maxStep, c.relt, c.abst, c.refine), {{0, 24}}, y0); });
  EXPECT_EQ(why, c.message);
  EXPECT_EQ(run.cursor(), 0u);
  EXPECT_EQ(run.tables.results.storedRows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunSolverSettings,
    ::testing::Values(
        SettingCase{"RefineNaN", 1, 1e-6, 1e-8, kNaN, "Settings.txt: refine = nan: must be a whole number >= 1."},
        SettingCase{"RefineFraction", 1, 1e-6, 1e-8, 2.5,
                    "Settings.txt: refine = 2.5: must be a whole number >= 1."},
        SettingCase{"RefineZero", 1, 1e-6, 1e-8, 0, "Settings.txt: refine = 0: must be a whole number >= 1."},
        SettingCase{"RefineInf", 1, 1e-6, 1e-8, kInf, "Settings.txt: refine = inf: must be a whole number >= 1."},
        SettingCase{"RefineMillions", 1, 1e-6, 1e-8, 2e6,
                    "Settings.txt: refine = 2e+06: must be at most 100000 output points per step; lower refine."},
        SettingCase{"MaxStepNaN", kNaN, 1e-6, 1e-8, 1, "Settings.txt: maxStep = nan: must be a number > 0."},
        SettingCase{"MaxStepZero", 0, 1e-6, 1e-8, 1, "Settings.txt: maxStep = 0: must be a number > 0."},
        SettingCase{"MaxStepNegative", -2, 1e-6, 1e-8, 1, "Settings.txt: maxStep = -2: must be a number > 0."},
        SettingCase{"MaxStepInf", kInf, 1e-6, 1e-8, 1, "Settings.txt: maxStep = inf: must be a finite number > 0."},
        SettingCase{"ReltNaN", 1, kNaN, 1e-8, 1, "Settings.txt: relt = nan: must be a number > 0."},
        SettingCase{"AbstZero", 1, 1e-6, 0, 1, "Settings.txt: abst = 0: must be a number > 0."},
        SettingCase{"AbstNaN", 1, 1e-6, kNaN, 1, "Settings.txt: abst = nan: must be a number > 0."},
        // all unusable: refine is named first, then maxStep, relt, abst
        SettingCase{"AllNaN", kNaN, kNaN, kNaN, kNaN, "Settings.txt: refine = nan: must be a whole number >= 1."},
        SettingCase{"AllButRefineNaN", kNaN, kNaN, kNaN, 1, "Settings.txt: maxStep = nan: must be a number > 0."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunSolver, RunSolver_StateOfWrongLengthNamed) {
  {
    std::vector<double> y0 = run.loadScenario();
    y0.pop_back();
    run.sizeTables(24);
    EXPECT_EQ(failureOf([&] { run.runSolver("ode45", simtest::odeOptions(), {{0, 24}}, y0); }),
              "States.txt holds 16 values: the model has 17 states.");
    EXPECT_EQ(run.cursor(), 0u);
  }
  {
    const std::vector<double> y0 = run.loadScenario();
    run.in.state_changes.push_back({19, 12, 1.0, 'a'});
    run.sizeTables(24);
    EXPECT_EQ(failureOf([&] { run.runSolver("ode45", simtest::odeOptions(), {{0, 12}, {12, 24}}, y0); }),
              "The state perturbation of state 19 at t = 12 (start of span 2) makes the state 19 values "
              "long: the model has 17 states.");
    EXPECT_GT(run.cursor(), 1u);  // span 1 ran
  }
}

// ---- early ends and work limits -------------------------------------------------

TEST_F(RunSolver, RunSolver_EarlyEndRecordedAndTheRunGoesOn) {
  const std::vector<double> y0 = run.loadScenario();
  // non-finite rates on [5, 6): the integrator cannot pass t = 5
  run.in.param_changes.push_back({1, 5, 6, kNaN, 'a'});
  run.in.param_changes.push_back({1, 15, 16, kNaN, 'a'});  // span 2 ends early too
  run.sizeTables(24);
  const SolveOutcome out = run.runSolver("ode45", simtest::odeOptions(), {{0, 10}, {10, 24}, {24, 30}}, y0);

  const std::string head = "ode45 ended the span [0, 10] early at t = ";
  ASSERT_EQ(out.early_end.substr(0, head.size()), head) << out.early_end;
  EXPECT_NE(out.early_end.find(" h: At t = "), std::string::npos) << out.early_end;
  // the first early end is the one reported
  EXPECT_EQ(out.early_end.find("[10, 24]"), std::string::npos) << out.early_end;
  ASSERT_EQ(out.spans.size(), 3u);
  EXPECT_GT(out.spans[1].stats.steps, 0);
  EXPECT_EQ(out.ubound, run.cursor());
  EXPECT_EQ(out.ubound, out.spans[0].rows + out.spans[1].rows + out.spans[2].rows - 2);

  // span 2 started from the last state span 1 returned, near t = 5
  const tavix::Table& tp = run.tables.time;
  const std::size_t last1 = out.spans[0].rows - 1;
  EXPECT_LE(tp.at(last1, 0), 5.0);
  EXPECT_GT(tp.at(last1, 0), 4.0);
  EXPECT_GT(tp.at(last1 + 1, 0), 10.0);
  EXPECT_EQ(tp.at(out.ubound - 1, 0), 30.0);
}

TEST_F(RunSolver, RunSolver_RowLimitKnownBeforeTheSpanStopsAtOnce) {
  const std::vector<double> y0 = run.loadScenario();
  run.sizeTables(240);
  OptionSet o = simtest::odeOptions(1);
  o.ode.max_rows = 30;
  EXPECT_EQ(failureOf([&] { run.runSolver("ode45", o, {{0, 240}}, y0); }),
            "The run would record more than 30 rows (span [0, 240] takes at least 120 steps of at "
            "most maxStep = 1 h): raise maxStep or lower tmax.");
  EXPECT_EQ(run.cursor(), 0u);
}

TEST_F(RunSolver, RunSolver_RowLimitStopsTheIntegration) {
  struct Case {
    double maxStep, relt, refine;
    std::size_t max_rows;
    const char* advice;
  };
  // steps near maxStep: raise it; steps far below it (tolerances hold them
  // down): maxStep is not the setting to change. The limits pass the check
  // before the span, which counts half a maxStep per step.
  const Case cases[] = {
      {0.25, 0.1, 1, 60, "raise maxStep or lower tmax."},
      {0.25, 0.1, 2, 100, "raise maxStep, lower refine or lower tmax."},
      {100, 1e-6, 1, 30, "far below maxStep = 100 h; loosen relt/abst, use a solver for stiff problems "
                         "(ode15s, ode23s, ode23t, ode23tb) or shorten the span."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_rows);
    const std::vector<double> y0 = run.loadScenario();
    run.sizeTables(24);
    OptionSet o = simtest::odeOptions(c.maxStep, c.relt, c.relt * 1e-2, c.refine);
    o.ode.max_rows = c.max_rows;
    // the run ends there as a run cut short: the rows so far are kept
    const SolveOutcome out = run.runSolver("ode45", o, {{0, 0.1}, {0.1, 24}}, y0);
    const std::string& why = out.early_end;
    const std::string head = "ode45 stopped the span [0.1, 24] at t = ";
    const std::string middle = "the run has recorded the " + std::to_string(c.max_rows) +
                               " rows it may hold; the rows up to there are kept. To finish the span: ";
    const std::string tail = c.advice;
    ASSERT_GT(why.size(), head.size() + tail.size()) << why;
    EXPECT_EQ(why.substr(0, head.size()), head) << why;
    EXPECT_NE(why.find(middle), std::string::npos) << why;
    EXPECT_EQ(why.substr(why.size() - tail.size()), tail) << why;
    EXPECT_EQ(out.ubound, c.max_rows);
    EXPECT_EQ(run.cursor(), c.max_rows);
    EXPECT_EQ(run.tables.results.storedRows(), c.max_rows);
  }
}

// ---- what the recorded rows hold -------------------------------------------------

struct RowCase {
  const char* name;
  const char* solver;
  double refine;
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class RunSolverRows : public ::testing::TestWithParam<RowCase> {
 protected:
  simtest::Run run;
};

// Every recorded row holds the outputs and light of the model evaluated at
// that row's time and state, also inside refined steps and for implicit methods.
TEST_P(RunSolverRows, RunSolver_RowsHoldTheModelAtTheirOwnPoint) {
  const RowCase& c = GetParam();
  const std::vector<double> y0 = run.loadScenario();
  run.sizeTables(30);
  const SolveOutcome out =
      run.runSolver(c.solver, simtest::odeOptions(1, 1e-5, 1e-7, c.refine), {{0, 13}, {13, 30}}, y0);
  ASSERT_TRUE(out.early_end.empty()) << out.early_end;
  ASSERT_EQ(out.ubound, run.cursor());
  std::array<double, model::kStates> dydt{};
  std::size_t mismatches = 0;
  for (std::size_t r = 0; r < out.ubound; ++r) {
    const std::vector<double> recorded = simtest::row(run.tables.results, r);
    const std::vector<double> y(recorded.begin(), recorded.begin() + simtest::kStateColumns);
    const double t = run.tables.time.at(r, 0);
    run.m().equations(t, y, dydt);
    const auto o = run.m().outputs();
    if (std::vector<double>(o.begin(), o.end()) != recorded || run.m().lightInForce()[0] != run.tables.light.at(r, 0)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u) << "of " << out.ubound << " rows";
  // interior points of refined steps are never the latest evaluation
  if (c.refine > 1) {
    EXPECT_GE(out.recording_evals, static_cast<long>(out.ubound - 1) / 2);
  }
}

// With state and parameter codes only, the rows take the light and the
// parameters in force from the schedules: the recording evaluates nothing,
// and every row still holds the model's values at its own point (a window
// of parameter 66 over [5, 20) changes the parameters inside the span; the
// first span ends on the light switch at 12, where the rates were taken from
// the left).
TEST_P(RunSolverRows, RunSolver_StateAndParameterCodesAreRecordedWithoutEvaluating) {
  const RowCase& c = GetParam();
  const std::vector<double> y0 = run.loadScenario();
  run.in.outputs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 44, 48, 52, 41, 56};
  run.in.param_changes.push_back(tavix::ParamChange{66, 5.0, 20.0, 3.0, 'f'});
  run.sizeTables(30);
  const SolveOutcome out =
      run.runSolver(c.solver, simtest::odeOptions(1, 1e-5, 1e-7, c.refine), {{0, 12}, {12, 30}}, y0);
  ASSERT_TRUE(out.early_end.empty()) << out.early_end;
  ASSERT_EQ(out.ubound, run.cursor());
  EXPECT_EQ(out.recording_evals, 0);
  // the values at each row's point, from a Model of its own
  tavix::model::Model check(run.in);
  std::array<double, model::kStates> dydt{};
  std::size_t mismatches = 0;
  for (std::size_t r = 0; r < out.ubound; ++r) {
    const std::vector<double> recorded = simtest::row(run.tables.results, r);
    const std::vector<double> y(recorded.begin(), recorded.begin() + simtest::kStateColumns);
    const double t = run.tables.time.at(r, 0);
    check.equations(t, y, dydt);
    const auto o = check.outputs();
    if (std::vector<double>(o.begin(), o.end()) != recorded ||
        check.lightInForce()[0] != run.tables.light.at(r, 0) ||
        check.paramsInForce()[65] != run.tables.params.at(r, 0)) {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << out.ubound << " rows";
}

INSTANTIATE_TEST_SUITE_P(Table, RunSolverRows,
                         ::testing::Values(RowCase{"Ode45", "ode45", 1}, RowCase{"Ode45Refine3", "ode45", 3},
                                           RowCase{"Ode23", "ode23", 1}, RowCase{"Ode23Refine2", "ode23", 2},
                                           RowCase{"Ode113", "ode113", 1}, RowCase{"Ode23s", "ode23s", 1},
                                           RowCase{"Ode23t", "ode23t", 1}, RowCase{"Ode23tb", "ode23tb", 2},
                                           RowCase{"Ode15s", "ode15s", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunSolver, RunSolver_ExplicitPairsRecordWithoutEvaluatingAgain) {
  // both pairs end each step with f(t_new, y_new): what the model set in
  // force is the point's, except at the span's end, where the rates were
  // taken from the left and the row takes the values in force at the end
  for (const char* name : {"ode45", "ode23"}) {
    SCOPED_TRACE(name);
    const std::vector<double> y0 = run.loadScenario();
    run.sizeTables(30);
    const SolveOutcome out = run.runSolver(name, simtest::odeOptions(), {{0, 30}}, y0);
    EXPECT_EQ(out.recording_evals, 1);
    EXPECT_GT(out.stats.steps, 10);
  }
}

}  // namespace

// ---- a stop asked for through the hooks ----------------------------------------

// The integrator stops at the point in hand, which is recorded; the later
// spans are not run. A limit-cycle search stops before its next Newton
// iteration and leaves its seed as the result, with no outcome message.
TEST_F(RunSolver, StopHookEndsTheRunWhereItIsAsked) {
  namespace fs = std::filesystem;
  const std::vector<double> y0 = run.loadScenario();
  run.sizeTables(24);
  int calls = 0;
  run.hooks.stop = [&calls] { return ++calls >= 40 ? std::string("SIGTERM") : std::string(); };
  const SolveOutcome out = run.runSolver("ode45", simtest::odeOptions(), {{0, 10}, {10, 24}}, y0);
  const std::string head = "ode45 was interrupted by SIGTERM at t = ";
  EXPECT_EQ(out.early_end.substr(0, head.size()), head) << out.early_end;
  EXPECT_NE(out.early_end.find(" h in the span [0, 10]; the result files hold the rows recorded"),
            std::string::npos)
      << out.early_end;
  EXPECT_EQ(out.spans.size(), 1u);
  EXPECT_EQ(out.ubound, 40u);  // the init row and 39 steps, each asked once
  EXPECT_EQ(run.cursor(), 40u);

  const fs::path home = fs::current_path();
  char tmpl[] = "/tmp/tavix_sim_stop_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::current_path(tmpl);
  const std::string seed = std::string(TAVIX_DATA_DIR) + "/scenarios/bvp_seed/";
  fs::copy_file(seed + "Time.txt", "Time.txt");
  fs::copy_file(seed + "Data.txt", "Data.txt");
  std::vector<double> y1 = run.loadScenario();
  run.in.outputs.resize(simtest::kStateColumns);
  run.sizeTables(24);
  std::string status;
  run.hooks = simtest::seedFileHooks();
  run.hooks.status = [&status](const std::string& m) { status = m; };
  run.hooks.stop = [] { return std::string("SIGINT"); };
  OptionSet o;
  o.bvp = true;
  o.bvpset.NMax = "2000";
  const SolveOutcome lc = run.runSolver("bvp4c", o, {{0, 24}}, y1);
  EXPECT_EQ(lc.early_end,
            "bvp4c was interrupted by SIGINT during the limit-cycle search of the span [0, 24]; "
            "the result files hold its seed.");
  EXPECT_EQ(status, "");
  EXPECT_EQ(run.tables.time.rows(), 200u);  // the seed's times
  fs::current_path(home);
  fs::remove_all(tmpl);
}
