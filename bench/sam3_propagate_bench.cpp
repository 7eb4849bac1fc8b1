// propagate through sam3_host over its protocol, scene by scene, frames per
// second of the whole request (the tracker's walk, the publisher thread
// writing each plate-sized PNG under a temporary name, the keyframe pass and
// the reply), against a flow-only warping loop that carries the same mask
// along DIS flow and writes the same PNGs inline, in one run. Both start from
// the target's truth mask on the first frame that shows at least half as
// much of it as the frame showing most (the long full-HD walker is not in
// frame 0, and a sliver at the edge is no keyframe), walk forward from there, and
// read the same PNG frames from disk. The host's run counts only when it
// answers success, whole, over every frame from there on; otherwise the
// benchmark reports the error instead of a rate. The scenes: the drawn occlusion scene at 1920x1080 (a textured figure
// that passers-by of its colour hide in part and whole, 60 frames), and the
// scene library's tracking scenes at 640x480 (a walker cut from photographs
// past look-alikes, crossed by one, hidden by a passer-by, behind a post,
// under a pan and a lighting change, walking out of the frame, with sensor
// noise and JPEG; 90 frames), and "walker_past_lookalikes" at 1920x1080 over
// 200 frames, a shot's length of full-HD work (he walks in and out of the
// frame at its ends). One benchmark per method, scene and size
// ("host/passer_by/640x480x90"). mean_iou is against the target's visible mask:
// on the drawn scene over the frames where 200 px or more of the figure show
// on its 320x180 grid, on a library scene over the frames where 64 px or more
// of the walker show. Each clip is drawn and written once, and its benchmarks
// run one after the other.
// host/drawn_occlusion/1920x1080x60/threads runs the propagation through two
// hosts, one allowed a single core and one every core this process may use
// (at least 4 are asked for), alternately, in one run: fps_1, fps_n,
// speed_up (the one's time over the other's), the cores the wide host had,
// the load average the machine had, and same_masks (1 when both wrote the
// same bytes for every frame's mask).

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/load.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/threads.hpp"
#include "models/sam3/classical.hpp"
#include "models/sam3/package.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/occlusion_scene.hpp"
#include "models/scene_library/presets.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace process = twk::process;
namespace sam3 = twk::models::sam3;
namespace scene_library = twk::models::scene_library;
namespace stdfs = std::filesystem;
using twk::Json;

constexpr const char* DRAWN = "drawn_occlusion";
constexpr int LIBRARY_FRAMES = 90;
constexpr int LONG_FRAMES = 200;
// The keyframe shows at least this share of the target's largest view.
constexpr double KEY_SHARE = 0.5;

// The folder holding the host's checkpoint, written once.
const twk::fs::TempDir& checkpoints() {
  static const std::unique_ptr<twk::fs::TempDir> dir = [] {
    auto made = std::make_unique<twk::fs::TempDir>("twk-sam3-propagate-bench-weights-");
    sam3::write_checkpoint(made->path() / "sam3.1.safetensors", {});
    return made;
  }();
  return *dir;
}

// A clip on disk as PNG pictures beside its first frame's mask, with the
// target's visible truth per frame.
struct Clip {
  std::string scene;
  cv::Size size;
  std::unique_ptr<twk::fs::TempDir> dir;
  std::vector<cv::Mat> truth;
  std::unique_ptr<scene_library::OcclusionScene> drawn;  // the drawn scene scores on its own grid

  int first = 0;  // the first frame the target is in view: the walk's keyframe
  int frames() const { return static_cast<int>(truth.size()); }
  int walked() const { return frames() - first; }
  stdfs::path folder() const { return dir->path() / "clip"; }
  stdfs::path picture(int f) const { return folder() / cv::format("frame_%06d.png", f); }
  stdfs::path key() const { return dir->path() / "key.png"; }
  double mean_iou(const std::map<int, cv::Mat>& masks) const {
    return drawn ? drawn->figures(masks).mean_iou : scene_library::track_figures(masks, truth).mean_iou;
  }
};

std::unique_ptr<Clip> drawn_clip(cv::Size size) {
  auto clip = std::make_unique<Clip>();
  clip->dir = std::make_unique<twk::fs::TempDir>("twk-sam3-propagate-bench-");
  stdfs::create_directories(clip->folder());
  clip->drawn = std::make_unique<scene_library::OcclusionScene>(size.width / 320.0);
  for (int f = 0; f < scene_library::OCCLUSION_FRAMES; ++f) {
    cv::imwrite(clip->picture(f).string(), clip->drawn->picture(f));
    clip->truth.push_back(clip->drawn->visible(f));
  }
  return clip;
}

std::unique_ptr<Clip> library_clip(const std::string& name, cv::Size size, int length) {
  auto clip = std::make_unique<Clip>();
  clip->dir = std::make_unique<twk::fs::TempDir>("twk-sam3-propagate-bench-");
  stdfs::create_directories(clip->folder());
  const scene_library::Scene scene(scene_library::tracking_scene(name, {size, length, 1}));
  for (int f = 0; f < length; ++f) {
    scene_library::Frame frame = scene.frame(f);
    cv::imwrite(clip->picture(f).string(), frame.image);
    clip->truth.push_back(frame.visible[static_cast<std::size_t>(scene.spec().target)]);
  }
  return clip;
}

// The clip of a scene at a size and length (the drawn scene has its own),
// drawn when first asked for. One is held at a time: the benchmarks of a clip
// are registered together.
const Clip& clip(const std::string& scene, cv::Size size, int length) {
  static std::unique_ptr<Clip> held;
  if (!held || held->scene != scene || held->size != size || (scene != DRAWN && held->frames() != length)) {
    held.reset();
    held = scene == DRAWN ? drawn_clip(size) : library_clip(scene, size, length);
    int most = 0;
    for (const cv::Mat& visible : held->truth) most = std::max(most, cv::countNonZero(visible));
    while (held->first + 1 < held->frames() && cv::countNonZero(held->truth[held->first]) < KEY_SHARE * most) {
      ++held->first;
    }
    cv::imwrite(held->key().string(), held->truth[held->first]);
    held->scene = scene;
    held->size = size;
  }
  return *held;
}

// The masks a run wrote, by frame; a frame the walk lost has none.
std::map<int, cv::Mat> written(const stdfs::path& folder, const Clip& clip) {
  std::map<int, cv::Mat> masks;
  for (int f = 0; f < clip.frames(); ++f) {
    const stdfs::path path = folder / cv::format("obj_1_%06d.png", 1001 + f);
    if (stdfs::exists(path)) masks[f] = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  }
  return masks;
}

// The CPUs this thread may run on, the first `most` of them.
cpu_set_t first_cpus(std::size_t most) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  sched_getaffinity(0, sizeof(mine), &mine);
  cpu_set_t out;
  CPU_ZERO(&out);
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < most; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &out);
      ++taken;
    }
  }
  return out;
}

class Host {
 public:
  // A host on every CPU this process may use, or on the first `cores` of them
  // (the host sizes its threads from the CPUs it may use). The host is
  // started through taskset: every child is started from one lasting thread,
  // so the CPUs of the thread that asks for a host never reach the host.
  explicit Host(std::optional<std::size_t> cores = std::nullopt) {
    std::vector<std::string> argv;
    if (cores) argv = {"taskset", "--cpu-list", cpu_list(first_cpus(*cores))};
    argv.insert(argv.end(), {twk::test_support::built_program("sam3_host"), "--checkpoint-dir",
                             checkpoints().path().string(), "--server"});
    child_ = process::spawn(argv, {.in = process::Stream::Pipe, .out = process::Stream::Pipe,
                                   .err = process::Stream::Null});
    out_ = std::make_unique<process::LineReader>(child_.stdout_fd());
    out_->read_line();  // server_ready
  }
  ~Host() {
    child_.close_stdin();
    child_.stop();
  }
  Json request(const std::string& command, const Json& params) {
    child_.write_stdin(twk::json::dumps(Json{{"id", command}, {"command", command}, {"params", params}}) + "\n");
    while (const std::optional<std::string> line = out_->read_line()) {
      Json event = twk::json::parse(*line);
      if (event["type"] == "response") return event;
    }
    throw std::runtime_error("sam3_host ended during " + command);
  }

 private:
  static std::string cpu_list(const cpu_set_t& cpus) {
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
    }
    return out;
  }

  process::Child child_;
  std::unique_ptr<process::LineReader> out_;
};

// As the host writes a mask: encoded once, written under the mask frames' fixed
// staging name, moved into place.
void write_png(const cv::Mat& mask, const stdfs::path& path) {
  std::vector<unsigned char> png;
  cv::imencode(".png", mask, png);
  const stdfs::path temporary = path.string() + std::string(twk::fs::FIXED_STAGING_SUFFIX);
  std::ofstream(temporary, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                   static_cast<std::streamsize>(png.size()));
  stdfs::rename(temporary, path);
}

void through_host(benchmark::State& state, const std::string& scene, cv::Size size, int length) {
  const Clip& frames = clip(scene, size, length);
  const stdfs::path out = frames.dir->path() / "host";
  Host host;
  host.request("start_video_session", {{"input_dir", frames.folder().string()}});
  const Json prompted =
      host.request("add_prompt", {{"frame_index", frames.first}, {"obj_id", 1}, {"mask_path", frames.key().string()}});
  if (prompted["success"] != true) return state.SkipWithError(("add_prompt: " + twk::json::dumps(prompted)).c_str());
  Json reply;
  for (auto _ : state) {
    reply = host.request("propagate", {{"output_dir", out.string()}, {"frame_offset", 1001}, {"forward_only", true},
                                       {"start_frame_index", frames.first}});
  }
  const Json& data = reply["data"];
  if (reply["success"] != true || data["partial"] != false || data["frame_count"] != frames.walked()) {
    return state.SkipWithError(("propagate did not walk the " + std::to_string(frames.walked()) +
                                " frames: " + twk::json::dumps(reply))
                                   .c_str());
  }
  state.SetItemsProcessed(state.iterations() * frames.walked());
  state.counters["first_frame"] = frames.first;
  state.counters["frames"] = data["frame_count"].get<double>();
  state.counters["lost_frames"] =
      data.contains("lost_frames") ? static_cast<double>(data["lost_frames"]["1"].size()) : 0;
  state.counters["mean_iou"] = frames.mean_iou(written(out, frames));
}

// The bytes of every mask file a run wrote, by name.
std::map<std::string, std::string> mask_bytes(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& item : stdfs::directory_iterator(folder)) {
    std::ifstream in(item.path(), std::ios::binary);
    out[item.path().filename().string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

void through_host_threads(benchmark::State& state, const std::string& scene, cv::Size size, int length) {
  const Clip& frames = clip(scene, size, length);
  const std::size_t cores = std::max<std::size_t>(4, twk::threads::usable_cpus());
  struct Run {
    std::unique_ptr<Host> host;
    stdfs::path out;
    double seconds = 0;
  };
  std::array<Run, 2> runs{Run{std::make_unique<Host>(1), frames.dir->path() / "one"},
                          Run{std::make_unique<Host>(cores), frames.dir->path() / "many"}};
  for (Run& run : runs) {
    run.host->request("start_video_session", {{"input_dir", frames.folder().string()}});
    const Json prompted = run.host->request(
        "add_prompt", {{"frame_index", frames.first}, {"obj_id", 1}, {"mask_path", frames.key().string()}});
    if (prompted["success"] != true) return state.SkipWithError(("add_prompt: " + twk::json::dumps(prompted)).c_str());
  }
  double load = 0;
  for (auto _ : state) {
    load = std::max(load, twk::bench::load_average());
    for (Run& run : runs) {
      const auto start = std::chrono::steady_clock::now();
      const Json reply = run.host->request("propagate", {{"output_dir", run.out.string()}, {"frame_offset", 1001},
                                                         {"forward_only", true}, {"start_frame_index", frames.first}});
      run.seconds += twk::clock::seconds_since(start);
      if (reply["success"] != true || reply["data"]["frame_count"] != frames.walked()) {
        return state.SkipWithError(("propagate: " + twk::json::dumps(reply)).c_str());
      }
    }
  }
  const double walked = static_cast<double>(state.iterations()) * frames.walked();
  const cpu_set_t wide = first_cpus(cores);
  state.counters["threads"] = CPU_COUNT(&wide);
  state.counters["fps_1"] = walked / runs[0].seconds;
  state.counters["fps_n"] = walked / runs[1].seconds;
  state.counters["speed_up"] = runs[0].seconds / runs[1].seconds;
  state.counters["load"] = load;
  state.counters["same_masks"] = mask_bytes(runs[0].out) == mask_bytes(runs[1].out) ? 1 : 0;
}

void flow_only_writing_pngs(benchmark::State& state, const std::string& scene, cv::Size size, int length) {
  const Clip& frames = clip(scene, size, length);
  const stdfs::path out = frames.dir->path() / "flow";
  stdfs::create_directories(out);
  const cv::Size plate = frames.size;
  const cv::Size work(sam3::classical::WORK_SIDE, sam3::classical::WORK_SIDE * plate.height / plate.width);
  cv::Mat full;
  for (auto _ : state) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat before, mask;
    cv::resize(cv::imread(frames.key().string(), cv::IMREAD_GRAYSCALE), mask, work, 0, 0, cv::INTER_AREA);
    for (int f = frames.first; f < frames.frames(); ++f) {
      cv::Mat bgr = cv::imread(frames.picture(f).string());
      cv::resize(bgr, bgr, work, 0, 0, cv::INTER_AREA);
      cv::Mat grey;
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      if (!before.empty()) {
        cv::Mat flow;
        dis->calc(grey, before, flow);
        cv::Mat map(flow.size(), CV_32FC2);
        for (int y = 0; y < flow.rows; ++y) {
          for (int x = 0; x < flow.cols; ++x) {
            const cv::Point2f d = flow.at<cv::Point2f>(y, x);
            map.at<cv::Point2f>(y, x) = {x + d.x, y + d.y};
          }
        }
        cv::Mat moved;
        cv::remap(mask, moved, map, cv::noArray(), cv::INTER_LINEAR);
        mask = moved > 127;
      }
      before = grey;
      cv::resize(mask, full, plate, 0, 0, cv::INTER_LINEAR);
      full = full > 127;
      write_png(full, out / cv::format("obj_1_%06d.png", 1001 + f));
    }
  }
  state.SetItemsProcessed(state.iterations() * frames.walked());
  state.counters["mean_iou"] = frames.mean_iou(written(out, frames));
}

void register_clip(const std::string& scene, cv::Size size, int length) {
  const std::string at = "/" + scene + "/" + std::to_string(size.width) + "x" + std::to_string(size.height) + "x" +
                         std::to_string(length);
  for (auto* benchmark : {
           benchmark::RegisterBenchmark(("host" + at).c_str(), through_host, scene, size, length),
           benchmark::RegisterBenchmark(("flow_only" + at).c_str(), flow_only_writing_pngs, scene, size, length),
       }) {
    benchmark->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  }
}

void register_all() {
  register_clip(DRAWN, {1920, 1080}, scene_library::OCCLUSION_FRAMES);
  benchmark::RegisterBenchmark("host/drawn_occlusion/1920x1080x60/threads", through_host_threads, std::string(DRAWN),
                               cv::Size(1920, 1080), scene_library::OCCLUSION_FRAMES)
      ->Unit(benchmark::kSecond)
      ->Iterations(2)
      ->UseRealTime();
  for (const std::string& name : scene_library::tracking_scene_names()) register_clip(name, {640, 480}, LIBRARY_FRAMES);
  register_clip("walker_past_lookalikes", {1920, 1080}, LONG_FRAMES);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
