// sam3_make_checkpoint OUT [--seed S] [--scale tiny|bench] [--drop-image-keys N]
// [--drop-video-keys N]: writes a checkpoint of the stand-in SAM 3 models for
// tests and benchmarks, and says which keys it left out.

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "core/command_line.hpp"
#include "models/sam3/package.hpp"

// Turns the command line into one call of sam3::write_checkpoint, then prints the path written and
// a line for each key the returned report lists as left out, image keys before video keys. The
// options are bound to local variables, so parsing has to come before those variables are read.
// The exit status is 0 after a write, the parser's own status when it ends the run early, and the
// result of command_line::fail for an exception.
int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    CLI::App app("Writes a checkpoint of the stand-in SAM 3 models", "sam3_make_checkpoint");
    std::string out;
    std::uint64_t seed = 0;
    std::string scale = "tiny";
    std::int64_t drop_image = 0;
    std::int64_t drop_video = 0;
    app.add_option("OUT", out, "The safetensors file to write")
        ->required()
        ->check(command_line::not_an_option())
        ->check(command_line::in_existing_folder())
        ->check(command_line::not_there());
    app.add_option("--seed", seed, "Seed of the values")->check(command_line::whole_number<std::int64_t>(0));
    app.add_option("--scale", scale, "Model sizes: tiny (tests) or bench (benchmarks)")
        ->check(command_line::one_of({"tiny", "bench"}));
    app.add_option("--drop-image-keys", drop_image, "Leave out the image model's last N parameters")
        ->check(command_line::whole_number<std::int64_t>(0));
    app.add_option("--drop-video-keys", drop_video, "Leave out the video model's last N parameters")
        ->check(command_line::whole_number<std::int64_t>(0));
    // CLI11 fills the bound variables while parsing; an option that is not given leaves its
    // default, such as seed 0 or scale "tiny". A returned status ends the run here, before
    // anything is written.
    if (const std::optional<int> status = command_line::parse(app, argc, argv)) return *status;
    namespace sam3 = twk::models::sam3;
    const sam3::FixtureReport report = sam3::write_checkpoint(
        out, {.config = sam3::scale_config(scale), .seed = seed, .drop_image_keys = drop_image,
              .drop_video_keys = drop_video});
    std::cout << "wrote " << out << "\n";
    for (const std::string& key : report.dropped_image_keys) std::cout << "left out (image): " << key << "\n";
    for (const std::string& key : report.dropped_video_keys) std::cout << "left out (video): " << key << "\n";
    return 0;
  } catch (const std::exception& e) {
    return command_line::fail("sam3_make_checkpoint", e);
  }
}
