// cleanup_fixture OUT [--frames N --width W --height H]: writes the clean-up
// tests' project folder and VOID install under OUT, for the Python tests, and
// prints them as one JSON object: "root", "plate", "session" (the version-6
// document) and "void_config" (the wrapper configuration).

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "cli/void_host/cleanup_fixture_test.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"

namespace {

namespace t = twk::inpaint_jobs::testing;

void write_fixture(const t::stdfs::path& out_dir, const t::ProjectOptions& options) {
  const t::Project project = t::make_project(out_dir / "shot010", options);
  const auto tree = t::void_runtime::write_fixture(out_dir / "install");
  const twk::Json described = {{"root", project.root.string()},
                               {"plate", project.clip.input_asset->path},
                               {"session", project.session.to_dict()},
                               {"void_config", t::void_config(true, tree)}};
  std::cout << twk::json::dumps(described) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    CLI::App app("Writes the clean-up tests' project folder and VOID install", "cleanup_fixture");
    std::string out;
    t::ProjectOptions options;
    app.add_option("OUT", out, "The folder to write them into")
        ->required()
        ->check(command_line::not_an_option())
        ->check(command_line::in_existing_folder());
    // A clean-up refuses a clip of fewer frames.
    app.add_option("--frames", options.frames, "Plate frames")
        ->capture_default_str()
        ->check(command_line::whole_number<int>(5));
    app.add_option("--width", options.width, "Plate width")
        ->capture_default_str()
        ->check(command_line::whole_number<int>(1));
    // The object, a square a sixth of the height, must be at least a pixel.
    app.add_option("--height", options.height, "Plate height")
        ->capture_default_str()
        ->check(command_line::whole_number<int>(6));
    if (const std::optional<int> status = command_line::parse(app, argc, argv)) return *status;
    // The square crosses the plate between margins of 8 pixels.
    if (const int narrowest = options.height / 6 + 16; options.width < narrowest) {
      return command_line::refuse(app, "argument --width: must be at least " + std::to_string(narrowest) +
                                           " for a height of " + std::to_string(options.height) + ", not '" +
                                           std::to_string(options.width) + "'");
    }
    write_fixture(out, options);
    return 0;
  } catch (const std::exception& e) {
    return command_line::fail("cleanup_fixture", e);
  }
}
