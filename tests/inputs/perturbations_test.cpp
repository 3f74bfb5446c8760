/*
 * Writes small .pmpt and .stpt files into a temporary directory, has readPerturbations read them
 * by their base name "m", and checks the records that end up in an Inputs. One call fills both
 * param_changes and state_changes, so a missing file of one kind shows as an empty list. Reading
 * does not consume these files: they must still exist after a good read and after a failed one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/failure.hpp"
#include "inputs/readers.hpp"
#include "temp_dir.hpp"

namespace tavix::inputs {
namespace {

using testing::InTempDir;

class Perturbations : public InTempDir {};

TEST_F(Perturbations, ParameterRecordsInFileOrderAndFileKept) {
  // Parameters 7 and 3 occur twice and out of order, so sorting or merging records by number would
  // show.
  write("m.pmpt", "7 0 1 2 a\n3 1 2 3 f\n7 2 3 4 A\n12 3 4 5 +\n3 4 5 6 F\n");
  Inputs rs;
  readPerturbations("m", rs);
  ASSERT_EQ(rs.param_changes.size(), 5u);
  std::vector<int> params;
  std::string types;
  for (const ParamChange& p : rs.param_changes) {
    params.push_back(p.param);
    types += p.type;
  }
  EXPECT_EQ(params, (std::vector<int>{7, 3, 7, 12, 3}));
  EXPECT_EQ(types, "afA+F");  // upper-case kinds kept as written: they add
  EXPECT_EQ(rs.param_changes[2].on, 2);
  EXPECT_EQ(rs.param_changes[2].off, 3);
  EXPECT_EQ(rs.param_changes[2].size, 4);
  EXPECT_TRUE(exists("m.pmpt"));
}

TEST_F(Perturbations, SingleLineGivesOneRecord) {
  write("m.pmpt", "12 24 48 0.5 f");
  Inputs in;
  readPerturbations("m", in);
  ASSERT_EQ(in.param_changes.size(), 1u);
  EXPECT_EQ(in.param_changes[0].param, 12);
  EXPECT_EQ(in.param_changes[0].type, 'f');
}

TEST_F(Perturbations, StateRecordsInFileOrderAndFileKept) {
  // The type is the last field, so the carriage return right after it must not disturb the record.
  write("m.stpt", "3 12 0.5 a\r\n1 24 2 f\r\n");
  Inputs in;
  readPerturbations("m", in);
  const auto& sp = in.state_changes;
  ASSERT_EQ(sp.size(), 2u);
  EXPECT_EQ(sp[0].state, 3);
  EXPECT_EQ(sp[0].time, 12);
  EXPECT_EQ(sp[0].size, 0.5);
  EXPECT_EQ(sp[0].type, 'a');
  EXPECT_EQ(sp[1].state, 1);
  EXPECT_EQ(sp[1].type, 'f');
  EXPECT_TRUE(in.param_changes.empty());
  EXPECT_TRUE(exists("m.stpt"));
}

TEST_F(Perturbations, MissingFilesEmptyTheListsWithoutError) {
  Inputs rs;
  // Both lists start with a leftover record, so finding them empty proves that the reader clears
  // old contents.
  rs.param_changes = {ParamChange{}};
  rs.state_changes = {StateChange{}};
  readPerturbations("m", rs);
  EXPECT_TRUE(rs.param_changes.empty());
  EXPECT_TRUE(rs.state_changes.empty());
}

TEST_F(Perturbations, UnparsableFileFailsNamingIt) {
  write("m.stpt", "1 0 1 a\nbad line\n");
  EXPECT_EQ(failureOf([] {
              Inputs in;
              readPerturbations("m", in);
            }),
            "m.stpt, line 2: 2 fields where the format \"%d %f %f %c\" needs 4 in the line "
            "\"bad line\".");
  EXPECT_TRUE(exists("m.stpt"));
}

}  // namespace
}  // namespace tavix::inputs
