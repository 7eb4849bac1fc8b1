// cleanup_fixture OUT [--frames N --width W --height H]: writes the clean-up
// tests' project folder and VOID install under OUT, for the Python tests, and
// prints them as one JSON object: "root", "plate", "session" (the version-6
// document) and "void_config" (the wrapper configuration).

#include <CLI/CLI.hpp>

#include <iostream>

#include "backend/inpaint_jobs/cleanup_fixture_test.hpp"
#include "core/json.hpp"

int main(int argc, char** argv) {
  namespace t = twk::inpaint_jobs::testing;
  CLI::App app("Writes the clean-up tests' project folder and VOID install", "cleanup_fixture");
  std::string out;
  t::ProjectOptions options;
  app.add_option("OUT", out, "The folder to write them into")->required();
  app.add_option("--frames", options.frames, "Plate frames")->capture_default_str();
  app.add_option("--width", options.width, "Plate width")->capture_default_str();
  app.add_option("--height", options.height, "Plate height")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  try {
    const t::stdfs::path out_dir = out;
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
