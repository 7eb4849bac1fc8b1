// How void_host's memory grows with the shot in a clean-up with the second
// pass. For each plate size (1280x720 and 1920x1080) one host per length
// (started with both passes' weights and the flow weights of a fixture
// install) runs predict and then predict_pass2 as a clean-up job drives them
// (its window and length rules, 10 steps, each pass delivering EXR frames,
// the second reading the first's delivery folder) on the scene library's
// "walker_removed" staged as plate and quad-mask movies at that size, at the
// job's default sample size. The host's peak resident memory (VmHWM of its /proc
// status) is read after each pass.
//
// Lengths: TWK_VOID_MEMORY_FRAMES, a comma-separated list (default "48,400").
// Counters per length F: peak_F_mib (after both passes), pass1_F_s, gap_F_s
// (from the second request to its start of the denoising: the stitch, the
// transformer swap, the input load and the noise warp, whose parts the
// host's log line, printed to standard error, gives), pass2_F_s (the rest of
// the second pass), gap_share_F (the gap over the whole job's time: both
// passes and the gap) and load (the machine's load average over the last
// minute when the run ended). Over the shortest and the longest length: slope_mib
// (MB more for every frame), ratio (longest peak over shortest) and
// bound_met (1 when the longest peak is within 1.25 times the shortest plus
// 50 MB). Needs memory: today's host grows by several MB a frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <opencv2/videoio.hpp>

#include "bench/load.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "models/scene_library/presets.hpp"
#include "models/void/fixture.hpp"
#include "models/void/synthetic_clip.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/host_process.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace scenes = twk::models::scene_library;
namespace void_runtime = twk::models::void_runtime;
using twk::Json;
using twk::test_support::HostProcess;

constexpr auto PASS_PATIENCE = std::chrono::hours(2);
constexpr int STEPS = 10;

std::vector<int> lengths() {
  const char* given = std::getenv("TWK_VOID_MEMORY_FRAMES");
  std::vector<int> out;
  for (const std::string& part : twk::text::split(given != nullptr ? given : "48,400", ",")) {
    if (!twk::text::trim(part).empty()) out.push_back(std::stoi(part));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The clip's plate and quad-mask movies, drawn and written a frame at a time
// so this process never holds the clip.
void stage_clip(const stdfs::path& plate, const stdfs::path& mask, cv::Size size, int frames) {
  const scenes::Scene scene(scenes::cleanup_scene("walker_removed", {size, frames, 1}));
  const auto target = static_cast<std::size_t>(scene.spec().target);
  const int mp4v = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
  cv::VideoWriter plate_movie(plate.string(), cv::CAP_FFMPEG, mp4v, 12, size, true);
  cv::VideoWriter mask_movie(mask.string(), cv::CAP_FFMPEG, mp4v, 12, size, false);
  if (!plate_movie.isOpened() || !mask_movie.isOpened()) throw std::runtime_error("cannot write the clip's movies");
  for (int t = 0; t < frames; ++t) {
    const scenes::Frame frame = scene.frame(t);
    plate_movie.write(frame.image);
    mask_movie.write(void_runtime::quad_mask_of(frame.alpha[target]));
  }
}

// The child's peak resident memory so far, in MiB.
double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // given in kB
  }
  throw std::runtime_error("no VmHWM for the host");
}

struct Run {
  double peak_mib = 0;
  double pass1_s = 0;
  double gap_s = 0;
  double pass2_s = 0;
};

// Sends one request and reads to its response; the seconds until the
// second pass says it starts denoising ("Starting Pass 2 predict: ") go to
// `until_denoising` when given. An error names the request and what came
// back.
void request(HostProcess& host, const std::string& command, const Json& params, double* until_denoising) {
  const auto start = std::chrono::steady_clock::now();
  host.send({{"id", command}, {"command", command}, {"params", params}});
  for (;;) {
    const std::optional<Json> line = host.next(PASS_PATIENCE);
    if (!line) throw std::runtime_error(command + ": no reply");
    if (until_denoising != nullptr && *until_denoising == 0 && line->value("type", "") == "progress" &&
        line->value("message", "").starts_with("Starting Pass 2 predict: ")) {
      *until_denoising = twk::clock::seconds_since(start);
    }
    if (line->value("type", "") != "response") continue;
    if (line->value("success", false) != true) throw std::runtime_error(command + " failed: " + twk::json::dumps(*line));
    return;
  }
}

Run run_clean_up(cv::Size size, int frames) {
  const twk::fs::TempDir dir("twk-void-memory-bench-");
  const void_runtime::FixtureTree tree = void_runtime::write_fixture(dir.path() / "install");
  const stdfs::path plate = dir.path() / "plate.mp4";
  const stdfs::path mask = dir.path() / "quadmask.mp4";
  stage_clip(plate, mask, size, frames);
  HostProcess host({twk::test_support::built_program("void_host"), "--server", "--void-root", tree.void_root.string(),
                    "--model-path", tree.model_path.string(), "--transformer-path", tree.pass1.string(),
                    "--transformer-path-pass2", tree.pass2.string(), "--raft-weights", tree.raft_weights.string()});
  if (host.next(std::chrono::seconds(60)).value_or(Json())["type"] != "server_ready") {
    throw std::runtime_error("void_host did not start");
  }
  // As a clean-up job asks: its sample size, window and length rules, its
  // steps, the delivered frames, the second pass reading the first's
  // delivery.
  namespace jobs = twk::inpaint_jobs::detail;
  const Json common = {{"mask_path", mask.string()},
                       {"prompt", "an empty street"},
                       {"sample_size", std::string(jobs::DEFAULT_SAMPLE_SIZE)},
                       {"num_inference_steps", STEPS},
                       {"temporal_window_size", jobs::fit_temporal_window(frames)},
                       {"max_video_length", std::max(jobs::DEFAULT_MAX_FRAMES, jobs::padded_length(frames))},
                       {"dump_raw_levels", true},
                       {"delivery_stem", "plate"},
                       {"delivery_first", 1001},
                       {"delivery_count", frames}};
  Run run;
  Json pass1 = common;
  pass1["video_path"] = plate.string();
  pass1["output_dir"] = (dir.path() / "pass1_out").string();
  pass1["raw_dump_dir"] = (dir.path() / "pass1").string();
  auto start = std::chrono::steady_clock::now();
  request(host, "predict", pass1, nullptr);
  run.pass1_s = twk::clock::seconds_since(start);

  Json pass2 = common;
  pass2["pass1_video_path"] = (dir.path() / "pass1").string();
  pass2["output_dir"] = (dir.path() / "pass2_out").string();
  pass2["raw_dump_dir"] = (dir.path() / "pass2").string();
  start = std::chrono::steady_clock::now();
  request(host, "predict_pass2", pass2, &run.gap_s);
  run.pass2_s = twk::clock::seconds_since(start) - run.gap_s;
  run.peak_mib = peak_mib(host.child().pid());
  // Where the wait went, as the host's log says.
  for (const std::string& line : host.stderr_lines()) {
    if (line.find("before the denoising: ") != std::string::npos) {
      std::fprintf(stderr, "%dx%d, %d frames: %s\n", size.width, size.height, frames, line.c_str());
    }
  }
  host.stop();
  return run;
}

void BM_VoidHostMemoryByLength(benchmark::State& state) {
  const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<int> counts = lengths();
  if (counts.size() < 2) {
    state.SkipWithError("TWK_VOID_MEMORY_FRAMES needs two lengths or more");
    return;
  }
  for (auto _ : state) {
    std::vector<double> peaks;
    for (const int frames : counts) {
      Run run;
      try {
        run = run_clean_up(size, frames);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      const std::string tag = std::to_string(frames);
      state.counters["peak_" + tag + "_mib"] = run.peak_mib;
      state.counters["pass1_" + tag + "_s"] = run.pass1_s;
      state.counters["gap_" + tag + "_s"] = run.gap_s;
      state.counters["pass2_" + tag + "_s"] = run.pass2_s;
      state.counters["gap_share_" + tag] = run.gap_s / (run.pass1_s + run.gap_s + run.pass2_s);
      state.counters["load"] = twk::bench::load_average();
      peaks.push_back(run.peak_mib);
    }
    const double shortest = peaks.front();
    const double longest = peaks.back();
    state.counters["slope_mib"] = (longest - shortest) / (counts.back() - counts.front());
    state.counters["ratio"] = longest / shortest;
    state.counters["bound_met"] = longest <= 1.25 * shortest + 50.0 ? 1 : 0;
  }
}
BENCHMARK(BM_VoidHostMemoryByLength)
    ->ArgNames({"width", "height"})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
