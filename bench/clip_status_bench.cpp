// Opening a project as its clip: scan_project_clips over a clip of 2,000 master
// frames with 8 layers of SAM masks (2,000 each) and one layer of MEMatte alpha,
// in time per scan. The baseline is one plain listing of the master folder.
// Then the models' frame check of that clip's master of 2,000 real 8-bit PNG
// frames, with and without the master's PNG8 record (without it every frame's
// header is read).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/image/frame_io.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cs = twk::clip_status;

constexpr int FRAMES = 2000;
constexpr int LAYERS = 8;

// Frames are judged by name, so empty files stand for them.
void empty_frames(const stdfs::path& folder, std::string_view prefix) {
  stdfs::create_directories(folder);
  for (int i = 0; i < FRAMES; ++i) {
    twk::fs::write_atomic(folder / fmt::format("{}{:06d}.png", prefix, 1001 + i), "");
  }
}

// The project, made once per run.
const stdfs::path& project_dir() {
  static twk::fs::TempDir dir("twk-clip-status-bench-");
  static const stdfs::path folder = [] {
    const stdfs::path root = dir.path() / "Shot_1";
    stdfs::create_directories(root);
    twk::project::write_project_json(
        root, {{"version", 2},
               {"display_name", "Shot_1"},
               {"clip", {{"name", "Shot"}, {"source", {{"type", "sequence"}}}}}});
    empty_frames(root / twk::clip_layout::frames_subdir(), "frame_");
    for (int layer = 1; layer <= LAYERS; ++layer) {
      empty_frames(root / twk::clip_layout::sam_subdir() / fmt::format("layer_{}", layer),
                   fmt::format("layer_{}_", layer));
    }
    empty_frames(root / twk::clip_layout::alpha_subdir("mematte") / "layer_1", "layer_1_");
    return root;
  }();
  return folder;
}

void BM_ScanProject(benchmark::State& state) {
  const std::string project = project_dir().string();
  for (auto _ : state) {
    std::vector<cs::ClipEntry> clips = cs::scan_project_clips(project);
    if (clips.size() != 1 || clips[0].state != cs::ClipStatus::READY) {
      state.SkipWithError("the clip did not scan as READY");
      break;
    }
    benchmark::DoNotOptimize(clips);
  }
  state.SetLabel(fmt::format("{} frames, {} mask layers", FRAMES, LAYERS));
}

void BM_ListMasterBaseline(benchmark::State& state) {
  const stdfs::path master = project_dir() / twk::clip_layout::frames_subdir();
  for (auto _ : state) {
    int count = 0;
    for (const auto& entry : stdfs::directory_iterator(master)) {
      benchmark::DoNotOptimize(entry);
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetLabel("one listing of the master");
}

// A clip whose master holds real PNG frames, made once per run.
const cs::ClipEntry& png_clip() {
  static twk::fs::TempDir dir("twk-clip-status-bench-png-");
  static const cs::ClipEntry clip = [] {
    const stdfs::path root = dir.path() / "Shot_2";
    const stdfs::path master = root / twk::clip_layout::frames_subdir();
    stdfs::create_directories(master);
    twk::project::write_project_json(
        root, {{"version", 2},
               {"display_name", "Shot_2"},
               {"clip", {{"name", "Shot"}, {"source", {{"type", "sequence"}}}}}});
    std::vector<unsigned char> png;
    cv::imencode(".png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), png);
    const std::string bytes(png.begin(), png.end());
    for (int i = 0; i < FRAMES; ++i) {
      twk::fs::write_atomic(master / fmt::format("frame_{:06d}.png", 1001 + i), bytes);
    }
    return cs::scan_project_clips(root.string()).at(0);
  }();
  return clip;
}

void BM_ModelFramesDir(benchmark::State& state) {
  const cs::ClipEntry& clip = png_clip();
  const stdfs::path master = stdfs::path(clip.root_path) / twk::clip_layout::frames_subdir();
  const bool recorded = state.range(0) != 0;
  if (recorded) {
    twk::app::frame_io::write_png8_contract_marker(master, FRAMES);
  } else {
    stdfs::remove(master / twk::app::frame_io::PNG8_CONTRACT_MARKER);
  }
  for (auto _ : state) benchmark::DoNotOptimize(clip.model_frames_dir());
  state.SetLabel(recorded ? "with the PNG8 record" : "every header read");
}

}  // namespace

BENCHMARK(BM_ScanProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMasterBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelFramesDir)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
