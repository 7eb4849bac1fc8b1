// cleanup_fixture OUT [--frames N --width W --height H]: writes the clean-up
// tests' project folder and VOID install under OUT, for the Python tests, and
// prints them as one JSON object: "root", "plate", "session" (the version-6
// document) and "void_config" (the wrapper configuration).

#include <iostream>

#include "backend/inpaint_jobs/cleanup_fixture_test.hpp"
#include "core/json.hpp"
#include "core/values.hpp"

int main(int argc, char** argv) {
  namespace t = twk::inpaint_jobs::testing;
  if (argc < 2 || argc % 2 != 0) {
    std::cerr << "usage: cleanup_fixture OUT [--frames N] [--width W] [--height H]\n";
    return 2;
  }
  try {
    t::ProjectOptions options;
    for (int i = 2; i + 1 < argc; i += 2) {
      const std::string name = argv[i];
      const int value = static_cast<int>(twk::values::to_int(argv[i + 1]));
      if (name == "--frames") {
        options.frames = value;
      } else if (name == "--width") {
        options.width = value;
      } else if (name == "--height") {
        options.height = value;
      } else {
        std::cerr << "cleanup_fixture: unknown option " << name << "\n";
        return 2;
      }
    }
    const t::stdfs::path out_dir = argv[1];
    const t::Project project = t::make_project(out_dir / "shot010", options);
    const auto tree = t::void_runtime::write_fixture(out_dir / "install");
    const twk::Json described = {{"root", project.root.string()},
                           {"plate", project.clip.input_asset->path},
                           {"session", project.session.to_dict()},
                           {"void_config", t::void_config(true, tree)}};
    std::cout << twk::json::dumps(described) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "cleanup_fixture: " << e.what() << std::endl;
    return 1;
  }
}
