#include "app/status_file.hpp"

#include <cstdio>

#include "app/run_state.hpp"

namespace tavix {

void ReturnMsg(const std::string& s) {
  std::FILE* f = std::fopen("ReturnMsg.txt", "wt");
  if (!f) throw Failure("ReturnMsg.txt cannot be written.");
  const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  if (std::fclose(f) != 0 || !ok) throw Failure("ReturnMsg.txt cannot be written.");
}

}  // namespace tavix
