// Claims cleanup run versions in one layer folder and prints each on a line.
//   clip_layout_claimer <layer folder> <count> [--wait] [--as-nobody]
// --wait: start only after a line arrives on standard input, so several
// claimers can be released at once. --as-nobody: when run as root, claim as the
// unprivileged user, for whom a read-only folder really is read-only.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "backend/clip_layout/clip_layout.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: clip_layout_claimer <layer folder> <count> [--wait] [--as-nobody]\n";
    return 2;
  }
  const std::filesystem::path layer_dir = argv[1];
  const int count = std::stoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--wait") {
      std::string line;
      std::getline(std::cin, line);
    } else if (flag == "--as-nobody" && ::geteuid() == 0) {
      constexpr uid_t nobody = 65534;
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        std::perror("cannot become nobody");
        return 2;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    std::cout << twk::clip_layout::claim_cleanup_run(layer_dir) << '\n' << std::flush;
  }
  return 0;
}
