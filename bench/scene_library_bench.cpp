// How long the scene library takes to draw each of its scenes, frame by frame
// with all its truth (each actor's alpha and visible mask, the legs, the frame
// without the target), at the tests' size (640x480) and at full HD: the
// matting scenes as 8-frame windows moving 2 px a frame, the tracking and
// clean-up scenes over 90 frames. Counters: seconds for the whole clip and
// frames per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "models/scene_library/presets.hpp"

namespace {

namespace scenes = twk::models::scene_library;

void draw_clip(benchmark::State& state, const scenes::Spec& spec) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const scenes::Scene scene(spec);
    for (int t = 0; t < spec.frames; ++t) benchmark::DoNotOptimize(scene.frame(t));
    const double seconds = twk::clock::seconds_since(start);
    state.counters["clip_s"] = seconds;
    state.counters["fps"] = spec.frames / seconds;
  }
}

void register_all() {
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
    const std::string at = "/" + std::to_string(size.width) + "x" + std::to_string(size.height);
    for (const std::string& name : scenes::matting_scene_names()) {
      const scenes::Spec spec = scenes::matting_scene(name, {size, 8, 1}, 2.0);
      benchmark::RegisterBenchmark(("matting/" + name + at).c_str(), draw_clip, spec)->Iterations(1)->Unit(benchmark::kSecond);
    }
    for (const std::string& name : scenes::tracking_scene_names()) {
      const scenes::Spec spec = scenes::tracking_scene(name, {size, 90, 1});
      benchmark::RegisterBenchmark(("tracking/" + name + at).c_str(), draw_clip, spec)->Iterations(1)->Unit(benchmark::kSecond);
    }
    for (const std::string& name : scenes::cleanup_scene_names()) {
      const scenes::Spec spec = scenes::cleanup_scene(name, {size, 90, 1});
      benchmark::RegisterBenchmark(("cleanup/" + name + at).c_str(), draw_clip, spec)->Iterations(1)->Unit(benchmark::kSecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
