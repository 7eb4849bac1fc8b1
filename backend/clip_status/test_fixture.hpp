#pragma once
// A project folder built file by file for the clip tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/clip_status/clip_status.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"

namespace twk::clip_status {

class ClipFolderTest : public ::testing::Test {
 protected:
  // An empty file (with its folders) at a path relative to the clip root.
  void touch(const std::string& rel, std::string_view bytes = "") const {
    const stdfs::path path = root / rel;
    stdfs::create_directories(path.parent_path());
    fs::write_atomic(path, bytes);
  }
  void mkdir(const std::string& rel) const { stdfs::create_directories(root / rel); }
  // `count` empty files "<prefix><n>.<ext>" from `first`, judged by name alone.
  void frames(const std::string& rel, int count, std::string_view prefix = "frame_",
              std::string_view ext = "png", int first = 1001) const {
    mkdir(rel);
    for (int i = 0; i < count; ++i)
      touch(fmt::format("{}/{}{:06d}.{}", rel, prefix, first + i, ext));
  }
  // A real 2x2 grey PNG of the given depth (CV_8U or CV_16U).
  void png(const std::string& rel, int depth = CV_8U) const {
    stdfs::create_directories((root / rel).parent_path());
    ASSERT_TRUE(cv::imwrite((root / rel).string(), cv::Mat(2, 2, CV_MAKETYPE(depth, 1), 7)));
  }
  // The project file with an optional clip block.
  void project_file(const std::optional<Json>& clip = Json::object(),
                    const std::string& display_name = "Shot_1") const {
    Json doc = {{"version", 2}, {"display_name", display_name}};
    if (clip) doc["clip"] = *clip;
    stdfs::create_directories(root);
    project::write_project_json(root, doc);
  }
  static Json movie_meta() {
    return {{"name", "Shot"}, {"source", {{"type", "video"}, {"filename", "shot.mov"}}}};
  }
  static Json sequence_meta(const std::string& original_path) {
    return {{"name", "Shot"}, {"source", {{"type", "sequence"}, {"original_path", original_path}}}};
  }
  // The first plate's frames, where a clip's master sequence lives.
  static constexpr const char* MASTER = "source/plate_1/frames";

  ClipEntry clip() const { return ClipEntry{.name = "Shot_1", .root_path = root.string()}; }
  std::string at(const std::string& rel) const { return (root / rel).string(); }

  fs::TempDir dir{"twk-clip-status-"};
  stdfs::path root = dir.path() / "Shot_1";
};

}  // namespace twk::clip_status
