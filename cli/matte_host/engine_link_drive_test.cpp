// The engine link drives the real matte_host: a load and a run of the test
// engine, and a failing request whose text reaches the caller unchanged.

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/app_paths.hpp"
#include "backend/engine_host/engine_link/engine_link.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::matte_host {
namespace {

namespace stdfs = std::filesystem;

// The four requests go over one link and build on each other: the run uses the engine the load
// before it put in, and each refusal must leave the link able to answer what follows.
TEST(EngineLinkDrivesMatteHost, LoadRunAndAFailureText) {
  fs::TempDir dir;
  // The host's standard-error log and its stop file stay in the test's folder.
  const stdfs::path logs = dir.path() / "logs";
  ::setenv(std::string(app::app_paths::LOGS_DIR_ENV).c_str(), logs.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  const stdfs::path frames = dir.path() / "frames";
  stdfs::create_directories(frames);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) {
    names.push_back(fmt::format("frame_{:06d}.png", 1001 + i));
    // cv::Mat takes rows before columns, so these frames are 12 wide and 6 high. Their names run
    // from frame_001001.png to frame_001004.png.
    cv::imwrite((frames / names.back()).string(), cv::Mat(6, 12, CV_8UC3, cv::Scalar(1, 2, 3)));
  }
  engine_link::EngineLink link({.env = "matting",
                                .python_exe = std::nullopt,
                                .server_script = twk::test_support::built_program("matte_host"),
                                .repo_root = dir.path()});

  std::vector<std::string> stages;
  const Json loaded = link.request("load", {{"engine", "fake_gradient"}},
                                   {.on_stage = [&](const std::string& s) { stages.push_back(s); }});
  EXPECT_EQ(loaded, Json({{"status", "loaded"}, {"engine", "fake_gradient"}, {"weights", nullptr}}));
  EXPECT_EQ(stages.size(), 1u);

  std::vector<std::pair<long long, std::string>> progress;
  const stdfs::path out = dir.path() / "layer_7";
  const Json ran = link.request(
      "run", {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string()}},
      {.on_progress = [&](long long current, long long total, const std::string& message) {
        EXPECT_EQ(total, 4);
        progress.emplace_back(current, message);
      }});
  EXPECT_EQ(ran["status"], "ok");
  EXPECT_EQ(ran["frames_written"], 4);
  // Fatal on a mismatch, because back() on an empty vector below would be undefined.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.back(), (std::pair<long long, std::string>{4, names.back()}));
  // The alpha is named after the output folder and the frame's number: layer_7 and
  // frame_001004.png give layer_7_001004.png.
  EXPECT_TRUE(stdfs::exists(out / "layer_7_001004.png"));

  try {
    link.request("load", {{"engine", "nope"}});
    // FAIL() returns from the test instead of throwing, so the catch below can't take it for the
    // expected refusal.
    FAIL() << "the load was not refused";
  } catch (const engine_link::ServerError& e) {
    EXPECT_STREQ(e.what(), "unknown engine 'nope'; have: edge_light, fake_gradient, mematte, strands_mix");
  }
  try {
    link.request("run", {{"frames", names}, {"out_dir", out.string()}});
    FAIL() << "the run was not refused";
  } catch (const engine_link::ServerError& e) {
    // The request leaves out frames_dir, and the whole text is that key in single quotes.
    EXPECT_STREQ(e.what(), "'frames_dir'");
  }
  link.close();
  // Counts the entries of the log folder: all the requests together leave exactly one.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(logs / "backend"), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace twk::matte_host
