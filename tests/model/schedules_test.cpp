// Light and temperature schedules: the row in force at t from a cursor that
// moves both ways, the equal-time rule, absent and malformed schedules.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

// Lookups run against one model whose schedule cursor persists between calls, so the order of
// calls inside a test is part of what it checks. Each test installs a schedule, then asks for the
// value at chosen times, moving forward and back to compare a used cursor with a fresh one.
class ScheduleTest : public ModelTest {
 protected:
  void light(std::initializer_list<std::vector<double>> rows) {
    in.light = grid(rows);
    resetCaches();  // a fresh cursor
  }
  // Reads the first light value only and needs a non-empty result, so the test of absent schedules
  // calls LD directly.
  double ld(double t) { return m().LD(t)[0]; }
};

TEST_F(ScheduleTest, LD_GivesTheLastRowAtOrBeforeT) {
  light({{0, 1}, {12, 0}, {24, 1}});
  struct Case {
    double t, value;
  };
  // The times jump both ways on one cursor: 30 to 24 stays on the last row, 23.999 steps back to
  // the row at 12, and -3 falls back to row one.
  for (const Case c : {Case{6, 1}, Case{12, 0}, Case{11.5, 1}, Case{30, 1}, Case{24, 1},
                       Case{23.999, 0}, Case{-3, 1}, Case{0, 1}}) {
    EXPECT_EQ(ld(c.t), c.value) << "t = " << c.t;
  }
}

TEST_F(ScheduleTest, LD_BeforeTheFirstRowGivesRowOne) {
  light({{5, 0.7}, {10, 0.2}});
  EXPECT_EQ(ld(0), 0.7);
}

TEST_F(ScheduleTest, LD_OneRowGivesThatRowForEveryT) {
  light({{3, 0.4, 0.9}});
  for (double t : {-1e9, 0.0, 3.0, 1e9}) {
    const auto v = m().LD(t);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], 0.4);
    EXPECT_EQ(v[1], 0.9);
  }
}

TEST_F(ScheduleTest, LD_BackwardLookupEqualsFreshCursor) {
  const auto table = {std::vector<double>{0, 1}, {12, 0}, {24, 1}, {36, 0}, {48, 1}};
  for (double back = -5; back <= 50; back += 0.5) {
    light(table);
    const double fresh = ld(back);
    light(table);
    // Leaves the cursor on the row at 36, so smaller values of back force a backward move; back =
    // 12 must still give 0.
    for (double t = 0; t <= 40; t += 1) ld(t);
    EXPECT_EQ(ld(back), fresh) << "t = " << back;
  }
}

TEST_F(ScheduleTest, LD_EqualTimesDependOnWhereTheCursorStands) {
  light({{12, 1}, {12, 0}, {24, 0}});
  EXPECT_EQ(ld(12), 1);  // fresh cursor stands on row 1, whose time is 12
  ld(30);
  EXPECT_EQ(ld(12), 0);  // moving back stops on the last row at 12
  light({{12, 1}, {12, 0}, {24, 0}});
  ld(5);
  EXPECT_EQ(ld(12.5), 0);  // moving forward passes both rows at 12
  // The first check at 12 gave 1, but here the cursor already stands on the second row at 12 and
  // has no reason to move.
  EXPECT_EQ(ld(12), 0);
}

TEST_F(ScheduleTest, LD_NaNTimeKeepsTheCursor) {
  light({{0, 1}, {12, 0}});
  ld(13);
  // Row one would give 1, so 0 shows the cursor stayed on the row at 12.
  EXPECT_EQ(ld(std::nan("")), 0);
}

TEST_F(ScheduleTest, LD_AbsentScheduleIsEmpty) {
  for (const std::optional<Grid>& schedule :
       {std::optional<Grid>{}, std::optional<Grid>{Grid{}}, std::optional<Grid>{grid({{0}, {3}})}}) {
    in = {};
    in.light = schedule;
    EXPECT_TRUE(m().LD(4).empty());
  }
}

TEST_F(ScheduleTest, TEMP_FollowsItsOwnCursor) {
  // Set before light(), whose reset then covers both schedules.
  in.temperature = grid({{0, 20}, {12, 30}, {24, 25}});
  light({{0, 1}, {6, 0}});
  EXPECT_EQ(*m().TEMP(13), 30);
  EXPECT_EQ(ld(13), 0);
  // Moving the temperature back must leave the light on its row at 6.
  EXPECT_EQ(*m().TEMP(2), 20);
  EXPECT_EQ(*m().TEMP(100), 25);
  EXPECT_EQ(ld(100), 0);
  EXPECT_EQ(*m().TEMP(0), 20);
}

TEST_F(ScheduleTest, TEMP_AbsentScheduleIsEmpty) {
  in.temperature.reset();
  EXPECT_FALSE(m().TEMP(3).has_value());
}

TEST_F(ScheduleTest, Schedules_MalformedFilesFailNamingTheFile) {
  struct Case {
    const char* name;
    void (*setup)(Inputs&);
    bool temp;
    const char* message;
  };
  const Case cases[] = {
      {"empty Temp.txt",
       [](Inputs& in) {
         in.temperature = Grid{0, 2, {}};
       },
       true, "Temp.txt: the temperature schedule has no rows"},
      {"Temp.txt with one number",
       [](Inputs& in) {
         in.temperature = grid({{4.0}});
       },
       true, "Temp.txt: the temperature schedule has 1 column"},
      {"empty LD.txt flagged present",
       [](Inputs& in) {
         // Zero rows with a column count is an error, while the default Grid in
         // LD_AbsentScheduleIsEmpty counts as absent.
         in.light = Grid{0, 3, {}};
       },
       false, "LD.txt: the light schedule has no rows"},
      {"light values that do not fill the rows",
       [](Inputs& in) { in.light = Grid{2, 2, {0, 1, 12}}; }, false,
       "LD.txt: 3 values do not fill 2 rows of 2 columns."},
      {"temperature values that do not fill the rows",
       [](Inputs& in) { in.temperature = Grid{1, 2, {0, 1, 12}}; }, true,
       "Temp.txt: 3 values do not fill 1 rows of 2 columns."},
  };
  for (const Case& c : cases) {
    in = {};
    resetCaches();
    c.setup(in);
    try {
      if (c.temp) {
        m().TEMP(1.0);
      } else {
        m().LD(1.0);
      }
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& f) {
      // A substring match, so the full message may carry more text around the expected part.
      EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos)
          << c.name << ": " << f.what();
    }
  }
}

}  // namespace
}  // namespace tavix::model::testing
