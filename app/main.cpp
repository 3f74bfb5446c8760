// Process entry: hands the command-line words to the main function.
#include <string>
#include <vector>

#include "app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return tavix::tavix_05b(words);
}
