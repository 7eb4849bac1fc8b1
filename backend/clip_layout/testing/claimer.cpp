// Claims cleanup run versions in one layer folder and prints each on a line.
//   clip_layout_claimer <layer folder> <count> [--wait] [--as-nobody]
// The layer folder must exist: the claimer makes nothing outside it.
// --wait: start only after a line arrives on standard input, so several
// claimers can be released at once. --as-nobody: when run as root, claim as the
// unprivileged user, for whom a read-only folder really is read-only.

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "backend/clip_layout/clip_layout.hpp"
#include "core/command_line.hpp"

int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    CLI::App app("Claims cleanup run versions in one layer folder", "clip_layout_claimer");
    std::string layer_dir;
    int count = 0;
    bool wait = false;
    bool as_nobody = false;
    // The layer folder must be there: a claim makes nothing but its versions.
    app.add_option("layer_folder", layer_dir, "The layer folder (an existing one)")
        ->required()
        ->check(command_line::not_an_option())
        ->check(command_line::existing_folder());
    app.add_option("count", count, "Versions to claim")->required()->check(command_line::whole_number<int>(0));
    app.add_flag("--wait", wait, "Start only after a line arrives on standard input");
    app.add_flag("--as-nobody", as_nobody, "When run as root, claim as the unprivileged user");
    if (const std::optional<int> status = command_line::parse(app, argc, argv)) return *status;
    if (as_nobody && ::geteuid() == 0) {
      constexpr uid_t nobody = 65534;
      if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        std::perror("clip_layout_claimer: cannot become nobody");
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
  } catch (const std::exception& e) {
    return command_line::fail("clip_layout_claimer", e);
  }
}
