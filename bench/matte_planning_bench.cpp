// Planning a continued per-object run over a 2,000-frame clip with 8 layers of
// full-HD masks, against a plain one-thread listing and reading of the same
// files, in one run. Six layers are up to date (their Edge Light markers match
// their masks, so their masks are only looked at, never decoded); two are
// stale, and their masks are summarised through the layer read-ahead. Each
// layer's alpha folder lacks its last 100 frames, which the plan finds.
//
// Counters: the seconds of each side, their ratio (plain over planned), the
// planned side's two phases (the look at every layer; the summaries), the
// pool's workers, one mask's MiB, and the peak resident memory of the planned
// side above what the process held before it, against workers x one mask.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cpu_budget.hpp"
#include "app/image/frame_io.hpp"
#include "app/names.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace mj = twk::matte_jobs;
using twk::Json;
using Clock = std::chrono::steady_clock;

constexpr int FRAMES = 2000;
constexpr int LAYERS = 8;
constexpr int STALE = 2;
constexpr int UNCOVERED = 100;
constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int DISTINCT = 8;  // distinct mask pictures; the files are hard links to them

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Lets the peak resident memory start again from what is resident now.
void reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

Json hash_params(int layer) {
  return {{"scope", "layer"},      {"overlap", 4},   {"mask_preprocess", nullptr},
          {"morph", {{"erode", 0}, {"dilate", 0}}}, {"mask_policy", "auto"},
          {"num_frames", FRAMES},  {"first_input", 0}, {"last_input", FRAMES - 1},
          {"crop", mj::detail::_edge_light_crop_hash_params()}, {"layer", layer}};
}

struct Clip {
  Clip() {
    std::vector<stdfs::path> pictures;
    for (int i = 0; i < DISTINCT; ++i) {
      cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
      cv::ellipse(mask, {700 + 60 * i, 540}, {260, 380}, 10.0 * i, 0, 360, cv::Scalar(255), cv::FILLED);
      pictures.push_back(dir.path() / fmt::format("picture_{}.png", i));
      cv::imwrite(pictures.back().string(), mask);
    }
    const stdfs::path alpha_picture = dir.path() / "alpha.png";
    cv::imwrite(alpha_picture.string(), cv::Mat::zeros(4, 4, CV_16UC1));
    for (int f = 0; f < FRAMES; ++f) names.push_back(fmt::format("plate_{:06d}.png", 1001 + f));
    for (int layer = 1; layer <= LAYERS; ++layer) {
      const stdfs::path masks = dir.path() / "masks" / fmt::format("layer_{}", layer);
      const stdfs::path alpha = dir.path() / "alpha" / fmt::format("layer_{}", layer);
      stdfs::create_directories(masks);
      stdfs::create_directories(alpha);
      for (int f = 0; f < FRAMES; ++f) {
        stdfs::create_hard_link(pictures[static_cast<std::size_t>((f + layer) % DISTINCT)],
                                masks / twk::app::names::seq_name(masks, 1001 + f, "png"));
        if (f < FRAMES - UNCOVERED) {
          stdfs::create_hard_link(alpha_picture, alpha / twk::app::names::seq_name(alpha, 1001 + f, "png"));
        }
      }
      if (layer > STALE) {
        const Json marker{{"scope", "layer"},
                          {"params_hash", mj::detail::_edge_light_params_hash(hash_params(layer))},
                          {"window_policy", mj::detail::EDGE_LIGHT_WINDOW_POLICY},
                          {"mask_fingerprint", mj::detail::_edge_light_path_fingerprint(masks)}};
        mj::detail::_edge_light_write_marker(alpha, marker);
      }
      layers.push_back({masks, alpha});
    }
  }

  twk::fs::TempDir dir{"twk-planning-bench-"};
  std::vector<std::string> names;
  std::vector<std::pair<stdfs::path, stdfs::path>> layers;  // (masks, alpha)
};

std::vector<stdfs::path> listing(const stdfs::path& folder) {
  std::vector<stdfs::path> paths;
  for (const auto& entry : stdfs::directory_iterator(folder)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct Planned {
  double look_s = 0;       // listings, fingerprints, hashes, markers, uncovered positions
  double summaries_s = 0;  // the stale layers' summaries through the read-ahead
  long long stale = 0;
  long long uncovered = 0;
  long long covered_frames = 0;
};

// What a continued run works out before its first request.
Planned plan(const Clip& clip) {
  Planned planned;
  const auto start = Clock::now();
  std::vector<std::vector<stdfs::path>> stale;
  for (std::size_t i = 0; i < clip.layers.size(); ++i) {
    const auto& [masks, alpha] = clip.layers[i];
    const std::vector<stdfs::path> paths = listing(masks);
    const Json frame_fps = mj::detail::_edge_light_frame_fingerprints(paths);
    const Json params = hash_params(static_cast<int>(i) + 1);
    const std::string params_hash = mj::detail::_edge_light_params_hash(params);
    const std::string settings_hash = mj::detail::_edge_light_settings_hash(params);
    const std::optional<Json> marker = mj::detail::_edge_light_read_marker(alpha);
    const Json mask_fp = mj::detail::_edge_light_path_fingerprint(masks);
    benchmark::DoNotOptimize(frame_fps);
    benchmark::DoNotOptimize(settings_hash);
    const auto uncovered = mj::detail::_uncovered_positions(clip.names, alpha, "continue");
    planned.uncovered += uncovered ? static_cast<long long>(uncovered->size()) : 0;
    if (!mj::detail::_edge_light_marker_matches(marker, params_hash, mask_fp)) stale.push_back(paths);
  }
  planned.stale = static_cast<long long>(stale.size());
  planned.look_s = twk::clock::seconds_since(start);
  using Ahead = mj::detail::LayersAhead<std::vector<stdfs::path>, mj::MaskSummary>;
  mj::detail::_layers_ahead<std::vector<stdfs::path>, mj::MaskSummary>(
      stale,
      [](const std::vector<stdfs::path>& paths, const Ahead::StopTest& stop) {
        return mj::detail::_summarise_layer_masks(
                   paths, [](long long, const stdfs::path& path) { return twk::app::frame_io::read_mask_u8(path); },
                   {.plate = {HEIGHT, WIDTH}, .should_stop = stop})
            .first;
      },
      [&](Ahead& ahead) {
        while (auto next = ahead.next()) {
          const auto [first, last] = mj::mask_coverage_range(next->second);
          planned.covered_frames += last - first + 1;
        }
      });
  planned.summaries_s = twk::clock::seconds_since(start) - planned.look_s;
  return planned;
}

// The same files listed and read on one thread: every folder listed and every
// mask looked at, the stale layers' masks decoded.
long long plain(const Clip& clip) {
  long long seen = 0;
  for (std::size_t i = 0; i < clip.layers.size(); ++i) {
    const auto& [masks, alpha] = clip.layers[i];
    for (const stdfs::path& path : listing(masks)) seen += static_cast<long long>(stdfs::file_size(path) > 0);
    seen += static_cast<long long>(listing(alpha).size());
    if (i >= STALE) continue;
    for (const stdfs::path& path : listing(masks)) {
      const cv::Mat mask = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
      seen += static_cast<long long>(!mask.empty());
    }
  }
  return seen;
}

void BM_ContinuedRunPlanning(benchmark::State& state) {
  const Clip clip;
  for (auto _ : state) {
    const double before_mib = static_cast<double>(status_kib("VmRSS")) / 1024.0;
    reset_peak();
    auto start = Clock::now();
    const Planned planned = plan(clip);
    const double planned_s = twk::clock::seconds_since(start);
    const double peak_mib = static_cast<double>(status_kib("VmHWM")) / 1024.0;

    start = Clock::now();
    benchmark::DoNotOptimize(plain(clip));
    const double plain_s = twk::clock::seconds_since(start);

    const double mask_mib = static_cast<double>(WIDTH) * HEIGHT / (1024.0 * 1024.0);
    const double workers = twk::app::cpu_budget::workers(twk::app::cpu_budget::EDGE_LIGHT_MASK_LOAD, FRAMES);
    state.counters["planned_s"] = planned_s;
    state.counters["look_s"] = planned.look_s;
    state.counters["summaries_s"] = planned.summaries_s;
    state.counters["plain_s"] = plain_s;
    state.counters["ratio"] = plain_s / planned_s;
    state.counters["workers"] = workers;
    state.counters["mask_mib"] = mask_mib;
    state.counters["peak_rise_mib"] = peak_mib - before_mib;
    state.counters["rise_per_worker_mask"] = (peak_mib - before_mib) / (workers * mask_mib);
    state.counters["stale_layers"] = static_cast<double>(planned.stale);
    state.counters["uncovered"] = static_cast<double>(planned.uncovered);
    if (planned.stale != STALE || planned.uncovered != LAYERS * UNCOVERED ||
        planned.covered_frames != STALE * FRAMES) {
      state.SkipWithError("the plan did not find the stale layers, uncovered frames or coverage expected");
    }
  }
}
BENCHMARK(BM_ContinuedRunPlanning)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
