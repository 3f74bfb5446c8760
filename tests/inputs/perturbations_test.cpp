#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_state.hpp"
#include "inputs/readers.hpp"
#include "temp_dir.hpp"

namespace tavix::inputs {
namespace {

using testing::InTempDir;

class Perturbations : public InTempDir {};

TEST_F(Perturbations, PerturbedParamsAreDistinctAndAscendingRecordsInFileOrder) {
  write("m.pmpt", "7 0 1 2 a\n3 1 2 3 f\n7 2 3 4 A\n12 3 4 5 +\n3 4 5 6 F\n");
  readPerturbations("m");
  const RunState& rs = runState();
  EXPECT_EQ(rs.PETURBED_PARAMS, (std::vector<int>{3, 7, 12}));
  ASSERT_EQ(rs.PARAM_PET.size(), 5u);
  std::vector<int> params;
  std::string types;
  for (const ParamPet& p : rs.PARAM_PET) {
    params.push_back(p.param);
    types += p.type;
  }
  EXPECT_EQ(params, (std::vector<int>{7, 3, 7, 12, 3}));
  EXPECT_EQ(types, "afA+F");  // upper-case kinds kept as written: they add
  EXPECT_EQ(rs.PARAM_PET[2].on, 2);
  EXPECT_EQ(rs.PARAM_PET[2].off, 3);
  EXPECT_EQ(rs.PARAM_PET[2].size, 4);
  EXPECT_TRUE(exists("m.pmpt"));
}

TEST_F(Perturbations, SingleLineGivesOneRecord) {
  write("m.pmpt", "12 24 48 0.5 f");
  readPerturbations("m");
  EXPECT_EQ(runState().PETURBED_PARAMS, (std::vector<int>{12}));
  ASSERT_EQ(runState().PARAM_PET.size(), 1u);
  EXPECT_EQ(runState().PARAM_PET[0].type, 'f');
}

TEST_F(Perturbations, StateRecordsInFileOrderAndFileKept) {
  write("m.stpt", "3 12 0.5 a\r\n1 24 2 f\r\n");
  readPerturbations("m");
  const auto& sp = runState().STATE_PET;
  ASSERT_EQ(sp.size(), 2u);
  EXPECT_EQ(sp[0].state, 3);
  EXPECT_EQ(sp[0].time, 12);
  EXPECT_EQ(sp[0].size, 0.5);
  EXPECT_EQ(sp[0].type, 'a');
  EXPECT_EQ(sp[1].state, 1);
  EXPECT_EQ(sp[1].type, 'f');
  EXPECT_TRUE(runState().PARAM_PET.empty());
  EXPECT_TRUE(exists("m.stpt"));
}

TEST_F(Perturbations, MissingFilesEmptyTheListsWithoutError) {
  RunState& rs = runState();
  rs.PARAM_PET = {ParamPet{}};
  rs.PETURBED_PARAMS = {1};
  rs.STATE_PET = {StatePet{}};
  readPerturbations("m");
  EXPECT_TRUE(rs.PARAM_PET.empty());
  EXPECT_TRUE(rs.PETURBED_PARAMS.empty());
  EXPECT_TRUE(rs.STATE_PET.empty());
}

TEST_F(Perturbations, UnparsableFileFailsNamingIt) {
  write("m.stpt", "1 0 1 a\nbad line\n");
  EXPECT_EQ(failureOf([] { readPerturbations("m"); }),
            "m.stpt, line 2: 2 fields where the format \"%d %f %f %c\" needs 4 in the line "
            "\"bad line\".");
  EXPECT_TRUE(exists("m.stpt"));
}

}  // namespace
}  // namespace tavix::inputs
