// Writes two large, distinct contents in turn to one file with write_atomic until
// it is killed: core/fs_test.cpp kills it mid-loop and checks the file is never torn.
// Usage: twk_atomic_writer TARGET SIZE_A SIZE_B
#include <string>

#include "core/fs.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string a(std::stoul(argv[2]), 'A');
  const std::string b(std::stoul(argv[3]), 'B');
  while (true) {
    twk::fs::write_atomic(argv[1], a);
    twk::fs::write_atomic(argv[1], b);
  }
}
