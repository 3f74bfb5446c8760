// Light and temperature schedules: the row in force at t from a cursor that
// moves both ways, the equal-time rule, absent and malformed schedules.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

class ScheduleTest : public ModelTest {
 protected:
  void light(std::initializer_list<std::vector<double>> rows) {
    RunState& rs = runState();
    setTable(rs.LD_DEF, rows);
    rs.HAS_LD = static_cast<int>(rs.LD_DEF.cols()) - 1;
    rs.kept = {};
  }
  double ld(double t) { return LD(t)[0]; }
};

TEST_F(ScheduleTest, LD_GivesTheLastRowAtOrBeforeT) {
  light({{0, 1}, {12, 0}, {24, 1}});
  struct Case {
    double t, value;
  };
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
    const auto v = LD(t);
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
  EXPECT_EQ(ld(12), 0);
}

TEST_F(ScheduleTest, LD_NaNTimeKeepsTheCursor) {
  light({{0, 1}, {12, 0}});
  ld(13);
  EXPECT_EQ(ld(std::nan("")), 0);
}

TEST_F(ScheduleTest, LD_AbsentScheduleIsEmptyAndSetsTheCursor) {
  for (int flag : {0, -1}) {
    runState() = {};
    runState().HAS_LD = flag;
    EXPECT_TRUE(LD(4).empty());
    EXPECT_TRUE(runState().kept.ld_cursor_set);
    EXPECT_EQ(runState().kept.ld_idx, 0u);
  }
}

TEST_F(ScheduleTest, TEMP_FollowsItsOwnCursor) {
  RunState& rs = runState();
  setTable(rs.TEMP_DEF, {{0, 20}, {12, 30}, {24, 25}});
  rs.HAS_TEMP = 1;
  light({{0, 1}, {6, 0}});
  EXPECT_EQ(*TEMP(13), 30);
  EXPECT_EQ(ld(13), 0);
  EXPECT_EQ(*TEMP(2), 20);
  EXPECT_EQ(*TEMP(100), 25);
  EXPECT_EQ(rs.kept.temp_idx, 2u);
  EXPECT_EQ(rs.kept.ld_idx, 1u);
}

TEST_F(ScheduleTest, TEMP_AbsentScheduleIsEmpty) {
  runState().HAS_TEMP = 0;
  EXPECT_FALSE(TEMP(3).has_value());
  EXPECT_TRUE(runState().kept.temp_cursor_set);
}

TEST_F(ScheduleTest, Schedules_MalformedFilesFailNamingTheFile) {
  struct Case {
    const char* name;
    void (*setup)(RunState&);
    bool temp;
    const char* message;
  };
  const Case cases[] = {
      {"empty Temp.txt",
       [](RunState& rs) {
         rs.TEMP_DEF.clear();
         rs.HAS_TEMP = 1;
       },
       true, "Temp.txt: the temperature schedule has no rows"},
      {"Temp.txt with one number",
       [](RunState& rs) {
         setTable(rs.TEMP_DEF, {{4.0}});
         rs.HAS_TEMP = 1;
       },
       true, "Temp.txt: the temperature schedule has 1 column"},
      {"empty LD.txt flagged present",
       [](RunState& rs) {
         rs.LD_DEF.clear();
         rs.HAS_LD = 2;
       },
       false, "LD.txt: the light schedule has no rows"},
  };
  for (const Case& c : cases) {
    runState() = {};
    c.setup(runState());
    try {
      if (c.temp) {
        TEMP(1.0);
      } else {
        LD(1.0);
      }
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos)
          << c.name << ": " << f.what();
    }
  }
}

}  // namespace
}  // namespace tavix::model::testing
