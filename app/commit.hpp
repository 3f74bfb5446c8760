// The commit of a run: the moment its results and its status message take
// their names and the inputs it consumed go.
//
// Every file is complete in its temporary before the commit starts. The
// commit then writes the marker ".tavix-commit" (created exclusively, one
// write, ending in "end"), renames the temporaries onto their names in
// order, deletes the consumed inputs, and removes the marker. A process
// killed anywhere in between leaves the marker: the next start of the
// program in that directory finds it and finishes the commit (the renames
// not yet done, the deletions) before anything else, so the directory ends
// as the uninterrupted run would have left it, instead of a half-replaced
// set of inputs (an LD.txt or a seed already replaced by results) being read
// as a new run's. A marker without its last line was cut short before the
// first rename: it is removed and the run starts afresh, its inputs whole.
//
// "Settings.txt" goes last: a directory without it has been committed
// whole (at most the marker is left, which the next start removes). Its
// stamp is in the marker, so that a later start tells the run's own
// Settings.txt from a new one that a calling tool put in the directory
// since: only the first lets the commit be finished.
//
// A commit without inputs to delete and with at most one rename needs no
// marker: the reserve goes first, then the one rename, which is atomic.
#pragma once

#include <string>
#include <vector>

#include "app/replace_file.hpp"
#include "inputs/readers.hpp"

namespace tavix {

inline constexpr const char* kCommitMarker = ".tavix-commit";

class Commit {
 public:
  // A complete temporary that takes its name.
  void add(ReplacingFile file) { files_.push_back(std::move(file)); }
  // A file renamed onto another name (the status reserve onto ReturnMsg.txt).
  void addRename(std::string from, std::string to);
  // A file deleted after the renames; an input with the stamp it was read
  // with.
  void remove(std::string name, const inputs::FileStamp* stamp = nullptr);
  bool hasFiles() const { return !files_.empty() || !renames_.empty(); }
  // Drops the files (their temporaries are removed) and the renames.
  void dropFiles();

  // Performs the commit. Throws Failure, having changed no name, when the
  // marker cannot be written; a rename that fails after the first (the
  // directory changed under the run) throws too, and the marker is removed.
  void execute();

 private:
  struct Rename {
    std::string from, to;
  };
  std::vector<ReplacingFile> files_;
  std::vector<Rename> renames_;
  struct Removal {
    std::string name;
    bool input = false;
    inputs::FileStamp stamp;
  };
  std::vector<Removal> removals_;
};

// At the start of a run, with the directory's lock held (`dirFd`: the open
// directory, or -1 when the lock is a lock file): finishes a commit that a
// killed run left and removes the temporaries and the status reserve it
// left. Returns true when a commit was finished: the directory then holds
// the results of that run, and this start does nothing more.
bool tidyDirectory(int dirFd);

}  // namespace tavix
