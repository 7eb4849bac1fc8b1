// propagate through sam3_host over its protocol on the drawn occlusion scene
// at 1920x1080 (60 frames, one object given by its first frame's mask; a
// textured figure that passers-by of its colour hide in part and whole),
// frames per second of the whole request (the tracker's walk,
// the publisher thread writing each plate-sized PNG under a temporary name,
// the keyframe pass and the reply), against a flow-only warping loop that
// carries the same mask along DIS flow and writes the same PNGs inline, in one
// run. Both read the same frames from disk; mean_iou is over the frames where
// 200 px or more of the figure show (on the scene's 320x180 grid).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "models/sam3/classical.hpp"
#include "models/scene_library/occlusion_scene.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/build_paths.hpp"

namespace {

namespace process = twk::process;
namespace sam3 = twk::models::sam3;
namespace scene_library = twk::models::scene_library;
namespace stdfs = std::filesystem;
using twk::Json;

constexpr int FRAMES = scene_library::OCCLUSION_FRAMES;

const scene_library::OcclusionScene& drawn() {
  static const scene_library::OcclusionScene scene(6.0);
  return scene;
}

// The clip as PNG pictures, the first frame's mask and a checkpoint, written once.
const twk::fs::TempDir& clip() {
  static const std::unique_ptr<twk::fs::TempDir> dir = [] {
    auto made = std::make_unique<twk::fs::TempDir>("twk-sam3-propagate-bench-");
    stdfs::create_directories(made->path() / "clip");
    for (int f = 0; f < FRAMES; ++f) {
      cv::imwrite((made->path() / "clip" / cv::format("frame_%06d.png", f)).string(), drawn().picture(f));
    }
    cv::imwrite((made->path() / "key.png").string(), drawn().visible(0));
    sam3::write_checkpoint(made->path() / "sam3.1.safetensors", {});
    return made;
  }();
  return *dir;
}

// The masks a run wrote, by frame.
std::map<int, cv::Mat> written(const stdfs::path& folder) {
  std::map<int, cv::Mat> masks;
  for (int f = 0; f < FRAMES; ++f) {
    masks[f] = cv::imread((folder / cv::format("obj_1_%06d.png", 1001 + f)).string(), cv::IMREAD_GRAYSCALE);
  }
  return masks;
}

class Host {
 public:
  Host() {
    child_ = process::spawn({twk::test_support::built_program("sam3_host"), "--checkpoint-dir", clip().path().string(), "--server"},
                            {.in = process::Stream::Pipe, .out = process::Stream::Pipe, .err = process::Stream::Null});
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
  process::Child child_;
  std::unique_ptr<process::LineReader> out_;
};

// As the host writes a mask: encoded once, written under a temporary name, moved into place.
void write_png(const cv::Mat& mask, const stdfs::path& path) {
  std::vector<unsigned char> png;
  cv::imencode(".png", mask, png);
  const stdfs::path temporary = path.string() + ".tmp";
  std::ofstream(temporary, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                   static_cast<std::streamsize>(png.size()));
  stdfs::rename(temporary, path);
}

void BM_PropagateThroughHost(benchmark::State& state) {
  const stdfs::path out = clip().path() / "host";
  Host host;
  host.request("start_video_session", {{"input_dir", (clip().path() / "clip").string()}});
  host.request("add_prompt", {{"frame_index", 0}, {"obj_id", 1}, {"mask_path", (clip().path() / "key.png").string()}});
  Json reply;
  for (auto _ : state) {
    reply = host.request("propagate", {{"output_dir", out.string()}, {"frame_offset", 1001}, {"forward_only", true}});
  }
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.counters["frames"] = reply["data"]["frame_count"].get<double>();
  state.counters["mean_iou"] = drawn().figures(written(out)).mean_iou;
}
BENCHMARK(BM_PropagateThroughHost)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_FlowOnlyWarpingWritingPngs(benchmark::State& state) {
  const stdfs::path folder = clip().path() / "clip";
  const stdfs::path out = clip().path() / "flow";
  stdfs::create_directories(out);
  const cv::Size plate = drawn().size();
  const cv::Size work(sam3::classical::WORK_SIDE, sam3::classical::WORK_SIDE * plate.height / plate.width);
  cv::Mat full;
  for (auto _ : state) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat before, mask;
    cv::resize(cv::imread((clip().path() / "key.png").string(), cv::IMREAD_GRAYSCALE), mask, work, 0, 0,
               cv::INTER_AREA);
    for (int f = 0; f < FRAMES; ++f) {
      cv::Mat bgr = cv::imread((folder / cv::format("frame_%06d.png", f)).string());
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
  state.SetItemsProcessed(state.iterations() * FRAMES);
  state.counters["mean_iou"] = drawn().figures(written(out)).mean_iou;
}
BENCHMARK(BM_FlowOnlyWarpingWritingPngs)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
