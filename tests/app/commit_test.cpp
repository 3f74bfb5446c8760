// The commit of a run and the faults around it: a file-size limit or a full
// disk keeps every input and says so; the commit marker is finished by the
// next start only when it belongs to the directory's own inputs; a copy of an
// input never gets wider permissions; links into /proc are no inputs; a
// planted directory or a read-only directory is named before solving.
// (A kill at every system call of the commit: tools/faults/commit_kills.py.)
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "app/commit.hpp"
#include "app/entry.hpp"
#include "app_fixture.hpp"
#include "run_inputs.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;

class CommitFaults : public testing::InTempDir {
 protected:
  // The inputs of ld1212_10d in the current directory.
  void placeOde(const std::string& extraSettings = "") {
    testing::copyScenarioInputs("ld1212_10d", fs::current_path());
    write("Settings.txt", testing::settingsText("ode45") + extraSettings);
  }
  std::set<std::string> names() const { return testing::listDir("."); }

  // Unmounts the file system mounted at `at` (an absolute path) at the end
  // of the case, from outside it.
  struct Unmount {
    fs::path at;
    ~Unmount() {
      fs::current_path(at.parent_path());
      ::umount2(at.c_str(), MNT_DETACH);
    }
  };

  // Runs the program in a child process under a file-size limit of `bytes`;
  // returns its wait status.
  static int runLimited(rlim_t bytes, const std::vector<std::string>& words) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const struct rlimit lim = {bytes, bytes};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      ::_exit(tavix_05b(words));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(CommitFaults, FileSizeLimitKeepsEveryInputAndSaysSo) {
  // below the reserve's 4 KB and below every result: the run is not killed
  // (SIGXFSZ is ignored before the first write), its results cannot be
  // written, and the message fits the part of the reserve the limit allowed
  for (const rlim_t limit : {rlim_t{1000}, rlim_t{20000}}) {
    SCOPED_TRACE(limit);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    placeOde();
    const std::set<std::string> before = names();
    const int status = runLimited(limit, {"clock", "48"});
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 4);
    std::set<std::string> after = names();
    after.erase("ReturnMsg.txt");
    EXPECT_EQ(after, before);  // every input, no result, no temporary, no reserve
    const std::string msg = read("ReturnMsg.txt");
    EXPECT_EQ(msg.rfind("The result file \"", 0), 0u) << msg;
    EXPECT_NE(msg.find("File too large"), std::string::npos) << msg;
    EXPECT_LE(msg.size(), limit);
  }
}

TEST_F(CommitFaults, LimitCycleNeverReportsFoundWithoutItsResults) {
  testing::copyScenarioInputs("bvp_seed", dir());
  const std::string seed = read("Data.txt");
  // the seed comes back as results of about 30 KB: 8 KB let the status file
  // and Time.txt through, not Data.txt
  const int status = runLimited(8192, {"clock", testing::scenarioTmax("bvp_seed")});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  const std::string msg = read("ReturnMsg.txt");
  EXPECT_EQ(msg.find("found"), std::string::npos) << msg;
  EXPECT_NE(msg.find("\"Data.txt\""), std::string::npos) << msg;
  EXPECT_EQ(read("Data.txt"), seed);  // the seed is kept for the run to be repeated
  for (const char* input : {"Settings.txt", "Params.txt", "States.txt", "LD.txt", "Time.txt"}) {
    EXPECT_TRUE(exists(input)) << input;
  }
  EXPECT_FALSE(exists(".tavix-ReturnMsg.reserve"));
}

TEST_F(CommitFaults, FullDiskKeepsEveryInput) {
  // a small file system of its own, filled up after the inputs are in
  fs::create_directory("small");
  if (::mount("tmpfs", "small", "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
  }
  fs::current_path("small");
  {
    const Unmount unmount{fs::current_path()};
    placeOde();
    const std::set<std::string> inputs = names();
    // leave less room than the results need, more than the reserve's 4 KB
    const auto room = fs::space(".").available;
    ASSERT_GT(room, 16384u);
    write("filler", std::string(room - 8192, 'x'));
    const int status = runLimited(RLIM_INFINITY, {"clock", "240"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    std::set<std::string> after = names();
    after.erase("ReturnMsg.txt");
    after.erase("filler");
    EXPECT_EQ(after, inputs);
    EXPECT_EQ(read("ReturnMsg.txt").rfind("The result file \"Time.txt\" cannot be written: No "
                                          "space left on device. Nothing of this run was kept",
                                          0),
              0u)
        << read("ReturnMsg.txt");
  }
}

TEST_F(CommitFaults, StaleMarkerOfAnotherSettingsFileIsDroppedNotFinished) {
  // a marker left by a run killed after its last deletion; the calling tool
  // has since filled the directory anew: the new inputs are read, not deleted
  placeOde();
  write(kCommitMarker,
        "tavix commit\nrename .tavix-Time.txt.tmp Time.txt\nremove Params.txt\n"
        "remove Settings.txt 1 2 3 4\nend\n");
  EXPECT_EQ(tavix_05b({"clock", "24"}), 0);
  EXPECT_FALSE(exists("ReturnMsg.txt"));
  EXPECT_EQ(names(), (std::set<std::string>{"Time.txt", "Data.txt", "LD.txt", "clock.ops"}));
}

TEST_F(CommitFaults, MarkerNamingFilesOutsideTheRunIsIgnored) {
  placeOde();
  write("keep.txt", "kept\n");
  for (const char* line : {"remove keep.txt\n", "remove ../x\n", "rename keep.txt Data.txt\n",
                           "rename .tavix-Time.txt.tmp ../Time.txt\n"}) {
    SCOPED_TRACE(line);
    write(kCommitMarker, std::string("tavix commit\n") + line + "end\n");
    EXPECT_FALSE(tidyDirectory(-1));
    EXPECT_FALSE(exists(kCommitMarker));
    EXPECT_EQ(read("keep.txt"), "kept\n");
  }
}

TEST_F(CommitFaults, CopiedVernNeverGetsWiderPermissionsThanItsSource) {
  placeOde();
  fs::create_directory("private");
  testing::writeFile("private/notes", "secret\n");
  ::chmod("private/notes", 0600);
  fs::create_symlink("private/notes", "Vern.txt");
  ::umask(022);
  EXPECT_EQ(tavix_05b({"clock", "24"}), 0);
  struct stat st {};
  ASSERT_EQ(::lstat("Vern.txt", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read("Vern.txt"), "secret\n");
  EXPECT_EQ(read("private/notes"), "secret\n");
}

TEST_F(CommitFaults, LinksIntoProcAndSysAreNoInputs) {
  for (const char* target : {"/proc/self/environ", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    if (!fs::exists(target)) continue;
    SCOPED_TRACE(target);
    for (const auto& e : fs::directory_iterator(".")) fs::remove_all(e.path());
    placeOde();
    fs::create_symlink(target, "Vern.txt");
    EXPECT_EQ(tavix_05b({"clock", "24"}), 0);
    EXPECT_EQ(read("ReturnMsg.txt"),
              "Vern.txt is a link to a file of the running system (/proc, /sys), not a file of a "
              "run: it is not read. Put the file itself in its place.");
    EXPECT_TRUE(fs::is_symlink("Vern.txt"));
    EXPECT_FALSE(exists("Data.txt"));
  }
}

TEST_F(CommitFaults, PlantedTemporaryDirectoryIsNamedAndTheInputsStay) {
  placeOde();
  fs::create_directory(".tavix-Data.txt.tmp");
  EXPECT_EQ(tavix_05b({"clock", "24"}), 4);
  const std::string msg = read("ReturnMsg.txt");
  EXPECT_EQ(msg.rfind("The result file \"Data.txt\" cannot be created: its temporary "
                      "\".tavix-Data.txt.tmp\" is a directory; remove it.",
                      0),
            0u)
      << msg;
  EXPECT_TRUE(exists("Settings.txt"));
  EXPECT_FALSE(exists("Time.txt"));
}

TEST_F(CommitFaults, ReadOnlyDirectoryIsNoticedBeforeAnythingIsRead) {
  fs::create_directory("ro");
  if (::mount("tmpfs", "ro", "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
  }
  const Unmount unmount{dir() / "ro"};
  testing::copyScenarioInputs("ld1212_10d", dir() / "ro");
  testing::writeFile(dir() / "ro" / "Settings.txt", testing::settingsText("ode45"));
  ASSERT_EQ(::mount(nullptr, "ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  fs::current_path("ro");
  const std::set<std::string> before = names();
  // tmax 1e7 h: a run that went on to solve would take minutes
  ::testing::internal::CaptureStderr();
  const int rc = tavix_05b({"clock", "1e7"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  fs::current_path(dir());
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("the working directory cannot be written (Read-only file system)"),
            std::string::npos)
      << err;
  EXPECT_EQ(testing::listDir(dir() / "ro"), before);
}

}  // namespace
}  // namespace tavix
