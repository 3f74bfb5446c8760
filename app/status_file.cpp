#include "app/status_file.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "common/failure.hpp"

namespace tavix {

void ReturnMsg(const std::string& s) {
  // a pipe of that name would block the open until some reader comes
  struct stat st {};
  if (::stat("ReturnMsg.txt", &st) == 0 && !S_ISREG(st.st_mode)) {
    throw Failure("ReturnMsg.txt cannot be written: it is not a regular file.");
  }
  std::FILE* f = std::fopen("ReturnMsg.txt", "wt");
  if (!f) throw Failure("ReturnMsg.txt cannot be written.");
  const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  if (std::fclose(f) != 0 || !ok) throw Failure("ReturnMsg.txt cannot be written.");
}

}  // namespace tavix
