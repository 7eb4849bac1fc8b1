#pragma once
// What the clean-up run tests share: a loadable VOID install, and a project
// folder holding a plate sequence with a square moving over a known
// background, the square's masks for layer 3 in the layer's tracked folder,
// and a version-6 session naming the layer.

#include <stdlib.h>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/fs.hpp"
#include "models/void/fixture.hpp"
#include "models/void/synthetic_clip.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::inpaint_jobs::testing {

namespace stdfs = std::filesystem;
namespace void_runtime = models::void_runtime;

inline constexpr long long LAYER = 3;

struct ProjectOptions {
  int frames = 48;
  int width = 1280;
  int height = 720;
  // Disk numbers (from 1001) whose mask is left out.
  std::vector<long long> without_masks;
};

// One project folder: its clip record, its session and the clip's truth.
struct Project {
  stdfs::path root;
  clip_status::ClipEntry clip;
  seg_session::SegSession session;
  void_runtime::SyntheticClip truth;
};

inline Project make_project(const stdfs::path& root, const ProjectOptions& options = {}) {
  Project project;
  project.root = root;
  project.truth = void_runtime::synthetic_clip(
      {.frames = options.frames, .width = options.width, .height = options.height, .square = options.height / 6});
  const stdfs::path plate = root / "source" / "frames";
  const stdfs::path masks = clip_layout::ClipLayout(root).sam_layer_dir(LAYER);
  stdfs::create_directories(plate);
  stdfs::create_directories(masks);
  const std::vector<int> fast = {cv::IMWRITE_PNG_COMPRESSION, 0};
  for (int i = 0; i < options.frames; ++i) {
    const long long disk = 1001 + i;
    cv::imwrite((plate / fmt::format("plate_{:06d}.png", disk)).string(), project.truth.plate[i], fast);
    if (std::find(options.without_masks.begin(), options.without_masks.end(), disk) != options.without_masks.end()) {
      continue;
    }
    cv::imwrite((masks / app::names::name("obj", LAYER, {.frame = disk})).string(), project.truth.path[i], fast);
  }
  project.clip = clip_status::ClipEntry{.name = "shot010", .root_path = root.string()};
  project.clip.input_asset = clip_status::ClipAsset(plate.string(), "sequence");
  project.clip.state = clip_status::ClipStatus::MASKED;

  seg_session::SegSession session;
  session.layers.emplace_back(LAYER, "Lamp post", "#ff8800");
  // The session as the application stores it, version 6, and read back.
  project.session = seg_session::SegSession::from_dict(session.to_dict());
  return project;
}

// The loadable VOID install, made once for the test program.
inline const void_runtime::FixtureTree& void_install() {
  static fs::TempDir dir{"twk-cleanup-install-"};
  static const void_runtime::FixtureTree tree = void_runtime::write_fixture(dir.path() / "install");
  return tree;
}

// The wrapper configuration over an install; `pass2` also gives the second
// pass's files.
inline Json void_config(bool pass2 = false, const void_runtime::FixtureTree& tree = void_install()) {
  Json config = {{"void_host", twk::test_support::built_program("void_host")},
                 {"void_root", tree.void_root.string()},
                 {"model_path", tree.model_path.string()},
                 {"transformer_path", tree.pass1.string()}};
  if (pass2) {
    config["transformer_path_pass2"] = tree.pass2.string();
    config["raft_weights"] = tree.raft_weights.string();
  }
  return config;
}

// The delivered frames of a run folder as 8-bit pictures, in frame order.
inline std::vector<cv::Mat> delivered_frames(const stdfs::path& folder) {
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.path().extension() == ".exr") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<cv::Mat> frames;
  for (const stdfs::path& file : files) {
    cv::Mat picture = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    picture.convertTo(picture, CV_8UC3, 255.0);
    frames.push_back(picture);
  }
  return frames;
}

// PSNR of the delivered frames inside the square's path against the
// background, both brought to the delivered size.
inline double psnr_in_path(const std::vector<cv::Mat>& delivered, const void_runtime::SyntheticClip& truth) {
  std::vector<cv::Mat> background, path;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    cv::Mat b, p;
    cv::resize(truth.background[i], b, delivered[i].size(), 0, 0, cv::INTER_AREA);
    cv::resize(truth.path[i], p, delivered[i].size(), 0, 0, cv::INTER_NEAREST);
    background.push_back(b);
    path.push_back(p);
  }
  return void_runtime::masked_psnr(delivered, background, path);
}

}  // namespace twk::inpaint_jobs::testing
