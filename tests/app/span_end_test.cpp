// Spans that cannot finish: a span run backward in time (state-change times
// out of order, a negative tmax) meets the model's blow-up, and a span far too
// long for its steps would pass the row limit. Each must end as a run cut
// short: the rows recorded up to there (the earlier spans' too) in the result
// files, and a message naming the span, its direction, the time and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app_fixture.hpp"
#include "run_inputs.hpp"

namespace tavix {
namespace {

class SpanEnd : public testing::InTempDir {};

std::vector<double> times(const std::string& text) {
  std::vector<double> out;
  for (const std::string& l : testing::lines(text)) out.push_back(std::stod(l));
  return out;
}

TEST_F(SpanEnd, SpansThatCannotFinishKeepTheirRowsAndSayWhy) {
  struct Case {
    const char* name;
    const char* solver;
    const char* stpt;  // nullptr: none
    const char* tmax;
    double maxStep;
    std::vector<std::string> says;  // every text in the message
    double first_kept;              // a time whose row must be kept (the earlier span's end)
    // the last kept time lies in [lo, hi] (a span its solver cut short lets
    // the later spans run; a stop at the row limit ends the run)
    double lo, hi;
  };
  const std::string back = "(backward in time, from t = 20 h to t = 10 h)";
  const std::string order = "list the state-change times of the .stpt file in increasing order";
  const std::string negative = "(backward in time, from t = 0 h to t = -100 h)";
  std::vector<Case> cases;
  for (const char* solver : {"ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"}) {
    cases.push_back({"times out of order", solver, "1 20 0 x\n1 10 0 x\n", "48", 1,
                     {std::string(solver) + " ", "span [20, 10] " + back, " at t = "}, 20, 10, 48});
  }
  for (const char* solver : {"ode45", "ode23", "ode15s"}) {
    cases.push_back({"negative tmax", solver, nullptr, "-100", 1,
                     {"span [0, -100] " + negative, " at t = "}, 0, -100, 0});
  }
  cases.push_back({"backward, stopped by the pace of its steps", "ode45", "1 20 0 x\n1 10 0 x\n",
                   "48", 1, {"span [20, 10] " + back, "rows up to there are kept", order}, 20, 10, 20});
  cases.push_back({"forward span far longer than its steps", "ode45", nullptr, "1e7", 1,
                   {"ode45 stopped the span [0, 1e+07] at t = ", "rows up to there are kept"}, 0, 1,
                   1e7});
  cases.push_back({"later span refused before it", "ode45", "1 24 0 x\n", "1e9", 1,
                   {"span [24, 1e+09] takes at least", "raise maxStep or lower tmax"}, 24, 24, 24});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.solver);
    for (const auto& e : testing::fs::directory_iterator(".")) testing::fs::remove_all(e.path());
    testing::copyScenarioInputs("ld1212_10d", dir());
    write("Settings.txt", testing::settingsText(c.solver, 1e-6, 1e-8, c.maxStep));
    if (c.stpt) write("clock.stpt", c.stpt);
    ASSERT_EQ(tavix_05b({"clock", c.tmax}), 0);
    const std::string msg = read("ReturnMsg.txt");
    for (const std::string& part : c.says) EXPECT_NE(msg.find(part), std::string::npos) << part << "\n" << msg;
    const std::vector<double> t = times(read("Time.txt"));
    ASSERT_FALSE(t.empty()) << msg;
    EXPECT_EQ(testing::lines(read("Data.txt")).size(), t.size());
    EXPECT_EQ(testing::lines(read("LD.txt")).size(), t.size());
    bool kept = false;
    for (double v : t) kept = kept || v == c.first_kept;
    EXPECT_TRUE(kept) << "no row at t = " << c.first_kept;
    EXPECT_GE(t.back(), c.lo);
    EXPECT_LE(t.back(), c.hi);
  }
}

}  // namespace
}  // namespace tavix
