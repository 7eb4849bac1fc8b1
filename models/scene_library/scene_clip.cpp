// scene_clip NAME OUT [--width W --height H --frames N --seed S]: writes a
// tracking scene of the library as the numbered frames of a shot
// (OUT/frame_001001.png ...), for the tests that run the road as a user does,
// and prints its first frame's pins as one JSON object: "plus" and "minus",
// each a list of [x, y] fractions of the frame.

#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "models/scene_library/presets.hpp"

namespace {

namespace scenes = twk::models::scene_library;

twk::Json fractions(const std::vector<cv::Point2d>& pins, cv::Size size) {
  twk::Json out = twk::Json::array();
  for (const cv::Point2d& p : pins) out.push_back({p.x / size.width, p.y / size.height});
  return out;
}

void write_clip(const std::string& name, const std::filesystem::path& out, const scenes::Shot& shot) {
  const scenes::Scene scene(scenes::tracking_scene(name, shot));
  std::filesystem::create_directories(out);
  for (int i = 0; i < shot.frames; ++i) {
    const std::filesystem::path file = out / fmt::format("frame_{:06d}.png", 1001 + i);
    if (!cv::imwrite(file.string(), scene.frame(i).image)) throw std::runtime_error("cannot write " + file.string());
  }
  const scenes::Prompt prompt = scene.prompt();
  std::cout << twk::json::dumps({{"plus", fractions(prompt.plus, shot.size)},
                                 {"minus", fractions(prompt.minus, shot.size)}})
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  namespace command_line = twk::command_line;
  try {
    CLI::App app("Writes a tracking scene of the scene library as a shot's numbered frames", "scene_clip");
    std::string name, out;
    scenes::Shot shot{.size = {320, 240}, .frames = 30, .seed = 1};
    app.add_option("NAME", name, "The scene (walker_past_lookalikes, passer_by, signpost ...)")->required();
    app.add_option("OUT", out, "The folder to write the frames into")
        ->required()
        ->check(command_line::not_an_option())
        ->check(command_line::in_existing_folder());
    app.add_option("--width", shot.size.width, "The frame's width")->check(command_line::whole_number<int>(32));
    app.add_option("--height", shot.size.height, "The frame's height")->check(command_line::whole_number<int>(32));
    app.add_option("--frames", shot.frames, "How many frames")->check(command_line::whole_number<int>(1));
    app.add_option("--seed", shot.seed, "The scene's seed")->check(command_line::whole_number<int>(1));
    if (const std::optional<int> status = command_line::parse(app, argc, argv)) return *status;
    write_clip(name, out, shot);
    return 0;
  } catch (const std::exception& e) {
    return command_line::fail("scene_clip", e);
  }
}
