#pragma once
// What the job tests share: a pipeline service of their own over a real
// matting service (so a test can set the host's environment and the queue),
// and a small clip on disk with a disc moving over a dark plate and a mask
// sequence of that disc.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/app_paths.hpp"
#include "app/job_queue.hpp"
#include "app/matting/matting_service.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::matte_jobs::testing {

using app::matting_service::MattingService;

class TestService : public MattingPipelinesHost {
 public:
  explicit TestService(std::map<std::string, std::string> env = {})
      : matting_({.matte_host = twk::test_support::built_program("matte_host"), .extra_env = std::move(env)}) {}

  MattingService& _get_matting_service() override { return matting_; }
  const app::job_queue::JobQueue* _job_queue() const override { return with_queue ? &queue : nullptr; }
  std::vector<std::string> _selected_sequence_files(const ClipEntry& clip) const override {
    const auto asset = clip_status::model_asset_of(clip);
    return asset ? asset->get_frame_files() : std::vector<std::string>{};
  }

  // The requests of one command, in order.
  std::vector<Json> sent(std::string_view command) const {
    std::vector<Json> out;
    for (const auto& request : matting_.sent_requests()) {
      if (request.command == command) out.push_back(request.params);
    }
    return out;
  }

  app::job_queue::JobQueue queue;
  bool with_queue = true;

 private:
  MattingService matting_;
};

// A clip of `frames` 96x64 plates ("plate_<disk>.png" from 1001) with a bright
// disc; the mask sequence ("mask_<disk>.png") holds the same disc.
class ClipFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(std::string(app::app_paths::LOGS_DIR_ENV).c_str(), (dir_.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    tmp_ = dir_.path() / "tmp";
    stdfs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  static cv::Point centre(int i) { return {30 + 4 * i, 32}; }

  ClipEntry make_clip(int frames, bool with_masks = true) {
    const stdfs::path root = dir_.path() / "shot";
    const stdfs::path plate = root / "frames";
    const stdfs::path masks = root / "masks";
    stdfs::create_directories(plate);
    stdfs::create_directories(masks);
    for (int i = 0; i < frames; ++i) {
      cv::Mat picture(64, 96, CV_8UC3, cv::Scalar(20, 20, 20));
      cv::circle(picture, centre(i), 14, cv::Scalar(230, 230, 230), cv::FILLED);
      cv::imwrite((plate / fmt::format("plate_{}.png", 1001 + i)).string(), picture);
      if (!with_masks) continue;
      cv::Mat mask = cv::Mat::zeros(64, 96, CV_8UC1);
      cv::circle(mask, centre(i), 14, cv::Scalar(255), cv::FILLED);
      cv::imwrite((masks / fmt::format("mask_{}.png", 1001 + i)).string(), mask);
    }
    ClipEntry clip{.name = "clip", .root_path = root.string()};
    clip.input_asset = clip_status::ClipAsset(plate.string(), "sequence");
    clip.mask_asset = clip_status::ClipAsset(masks.string(), "sequence");
    clip.state = clip_status::ClipStatus::MASKED;
    return clip;
  }

  // Files under the test folder whose name ends in `suffix`.
  long long files_ending(std::string_view suffix) const {
    long long count = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir_.path())) {
      count += entry.path().filename().string().ends_with(suffix);
    }
    return count;
  }

  fs::TempDir dir_;
  stdfs::path tmp_;
};

}  // namespace twk::matte_jobs::testing
