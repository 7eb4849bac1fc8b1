// void_fixture OUT [--backbone] [--mb N]: writes a loadable VOID install for
// tests and benchmarks and names its parts.

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "core/command_line.hpp"
#include "models/void/fixture.hpp"

// Parses the command line, hands the folder and the two size choices to write_fixture, then prints
// the returned paths as one line of option and value pairs; an exception on the way becomes the
// exit status through command_line::fail.
int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    CLI::App app("Writes a loadable VOID install of small made-up weights", "void_fixture");
    std::string out;
    bool backbone = false;
    // Zero stands for "not given": without --mb the fixture gets nullopt, while --mb 5 passes 5.
    std::int64_t megabytes = 0;
    app.add_option("OUT", out, "The folder to write the tree into")
        ->required()
        ->check(command_line::not_an_option())
        ->check(command_line::in_existing_folder());
    app.add_flag("--backbone", backbone, "Also write the backbone transformer weights");
    app.add_option("--mb", megabytes, "The pass checkpoints' size in megabytes")
        ->check(command_line::whole_number<std::int64_t>(1));
    // A status here ends the run before write_fixture is called, so nothing has been written yet.
    if (const std::optional<int> status = command_line::parse(app, argc, argv)) return *status;
    namespace void_runtime = twk::models::void_runtime;
    const void_runtime::FixtureTree tree = void_runtime::write_fixture(
        out, {.backbone = backbone,
              .megabytes = megabytes > 0 ? std::optional<std::int64_t>(megabytes) : std::nullopt});
    // Printed after write_fixture returns, so a throw there leaves no option line on standard
    // output.
    std::cout << "--void-root " << tree.void_root.string() << " --model-path " << tree.model_path.string()
              << " --transformer-path " << tree.pass1.string() << " --transformer-path-pass2 "
              << tree.pass2.string() << " --raft-weights " << tree.raft_weights.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    return command_line::fail("void_fixture", e);
  }
}
