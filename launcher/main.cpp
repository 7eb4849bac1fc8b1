// The Tarnwick program: the launcher's start sequence.

#include <unistd.h>

#include <exception>
#include <string>

#include "launcher/launcher.hpp"

int main(int argc, char** argv) {
  try {
    return twk::launcher::main(argc, argv);
  } catch (const std::exception& e) {
    // A failure the start sequence does not report itself: still exit 1 with a reason.
    const std::string line = std::string("Tarnwick: ") + e.what() + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
}
