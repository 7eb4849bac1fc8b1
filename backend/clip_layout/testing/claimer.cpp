// Claims cleanup run versions in one layer folder and prints each on a line.
//   clip_layout_claimer <layer folder> <count> [--wait] [--as-nobody]
// --wait: start only after a line arrives on standard input, so several
// claimers can be released at once. --as-nobody: when run as root, claim as the
// unprivileged user, for whom a read-only folder really is read-only.

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "backend/clip_layout/clip_layout.hpp"

int main(int argc, char** argv) {
  CLI::App app("Claims cleanup run versions in one layer folder", "clip_layout_claimer");
  std::string layer_dir;
  int count = 0;
  bool wait = false;
  bool as_nobody = false;
  app.add_option("layer_folder", layer_dir, "The layer folder")->required();
  app.add_option("count", count, "Versions to claim")->required();
  app.add_flag("--wait", wait, "Start only after a line arrives on standard input");
  app.add_flag("--as-nobody", as_nobody, "When run as root, claim as the unprivileged user");
  CLI11_PARSE(app, argc, argv);
  if (as_nobody && ::geteuid() == 0) {
    constexpr uid_t nobody = 65534;
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      std::perror("cannot become nobody");
      return 2;
    }
  }
  if (wait) {
    std::string line;
    std::getline(std::cin, line);
  }
  for (int i = 0; i < count; ++i) {
    std::cout << twk::clip_layout::claim_cleanup_run(layer_dir) << '\n' << std::flush;
  }
  return 0;
}
