// The path parameters of every sam3_host command, over the real pipes: a value
// that names no place, or a mask file to write that names no picture format, is
// refused naming its key before any work, and nothing lands in the host's
// working folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// One path parameter of one command. The test takes the command's good parameters and overwrites
// this key alone, so a refusal can only be about it.
struct PathParam {
  std::string command;
  std::string key;
  // Left out, null or "" say "none" for it; every other value must name a place.
  bool optional = false;
};

TEST(PathParams, EveryPathParameterRefusesAValueThatNamesNoPlaceNamingItsKey) {
  fs::TempDir dir("twk-sam3-paths-");
  const stdfs::path work = dir.path() / "work";
  const stdfs::path tmp = dir.path() / "tmp";
  const stdfs::path clip = dir.path() / "clip";
  // `work` becomes the host's working folder and `tmp` its TMPDIR, so a path wrongly taken as
  // relative would leave a trace in `work`. The folder "out" is deliberately not created: its
  // absence at the end shows that no command made it.
  for (const stdfs::path& folder : {work, tmp, clip}) stdfs::create_directory(folder);
  models::sam3::write_checkpoint(dir.path() / "sam3.1.safetensors", {});
  const std::string picture = (clip / "frame_000000.png").string();
  cv::imwrite(picture, cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(90)));
  const std::string out = (dir.path() / "out" / "m.png").string();

  // Each command's parameters with every path a good one.
  const std::map<std::string, Json> good = {
      {"segment_frame", {{"image_path", picture}, {"prompt", "red"}, {"output_path", out}}},
      {"segment_frame_multi", {{"image_path", picture}, {"prompt", "red"}, {"output_dir", out}}},
      {"start_video_session", {{"input_dir", clip.string()}}},
      {"add_prompt", {{"frame_index", 0}, {"texts", {"white"}}, {"output_path", out}, {"mask_path", picture}}},
      {"segment_frame_interactive",
       {{"image_path", picture}, {"output_path", out}, {"mask_path", picture}, {"reference_mask_path", picture}}},
      {"edit_frame_mask", {{"image_path", picture}, {"output_path", out}, {"base_mask_path", picture}}},
      {"propagate", {{"output_dir", out}}},
  };
  // Fifteen parameters, four of them optional. No request here starts a session with a good
  // input_dir, so add_prompt and propagate must refuse their paths before they ask for an open
  // session.
  const std::vector<PathParam> params = {
      {"segment_frame", "image_path"},
      {"segment_frame", "output_path"},
      {"segment_frame_multi", "image_path"},
      {"segment_frame_multi", "output_dir"},
      {"start_video_session", "input_dir"},
      {"add_prompt", "output_path", true},
      {"add_prompt", "mask_path", true},
      {"segment_frame_interactive", "image_path"},
      {"segment_frame_interactive", "output_path"},
      {"segment_frame_interactive", "mask_path", true},
      {"segment_frame_interactive", "reference_mask_path", true},
      {"edit_frame_mask", "image_path"},
      {"edit_frame_mask", "output_path"},
      {"edit_frame_mask", "base_mask_path"},
      {"propagate", "output_dir"},
  };
  struct Bad {
    Json value;
    std::string refusal;  // after the key
    // False for rows that are sent to required parameters only; null and "" would mean "none" for
    // an optional one and bring no refusal.
    bool for_optional;
  };
  // The last row gives its length, 10, because a std::string built from the bare literal would end
  // at the NUL and hold just "out". The refusal shows that byte as \x00.
  const std::vector<Bad> bad = {
      {123, " must be a non-empty text, not int", true},
      {true, " must be a non-empty text, not bool", true},
      {Json::array({1}), " must be a non-empty text, not list", true},
      {Json::array(), " must be a non-empty text, not list", false},
      {nullptr, " must be a non-empty text, not None", false},
      {"", " must be a non-empty text, not an empty text", false},
      {std::string("out\0/m.png", 10), " must not hold a NUL byte, got 'out\\x00/m.png'", true},
  };

  HostProcess host({twk::test_support::built_program("sam3_host"), "--checkpoint-dir", dir.path().string(), "--server"},
                   HostOptions{.env = {{"TMPDIR", tmp.string()}}, .cwd = work});
  // Taken off the output before the first request, so that the events counted below begin with the
  // answer to it.
  ASSERT_EQ(host.read_line(), R"({"type": "server_ready"})");
  for (const PathParam& param : params) {
    for (const Bad& value : bad) {
      // Eleven required parameters meet all seven values and four optional ones meet four, which
      // makes 77 + 16 = 93 requests to the same host; each refusal must leave it able to answer
      // the next.
      if (param.optional && !value.for_optional) continue;
      Json request = good.at(param.command);
      request[param.key] = value.value;
      host.send({{"id", param.key}, {"command", param.command}, {"params", request}});
      const std::vector<Json> events = host.until_response(60s);
      const std::string what = param.command + " " + json::dumps(request);
      // An assertion that stops the test, since the lines after it index the first event.
      ASSERT_EQ(events.size(), 1u) << what;  // refused before any progress
      EXPECT_EQ(events[0]["success"], false) << what;
      // The whole text is compared: 123 for image_path must give "image_path must be a non-empty
      // text, not int".
      EXPECT_EQ(events[0]["data"]["error"], param.key + value.refusal) << what;
    }
  }
  // A mask file to write needs an extension that names a picture format.
  for (const std::string command : {"segment_frame", "add_prompt", "segment_frame_interactive", "edit_frame_mask"}) {
    // No extension, a bare dot, and an extension that names no picture format. The parameters
    // called output_dir name folders, so their commands are not in this list.
    for (const std::string name : {"m", "m.", "m.txt"}) {
      Json request = good.at(command);
      const std::string path = (dir.path() / "out" / name).string();
      request["output_path"] = path;
      host.send({{"id", name}, {"command", command}, {"params", request}});
      const std::vector<Json> events = host.until_response(60s);
      ASSERT_EQ(events.size(), 1u) << command << " " << path;
      EXPECT_EQ(events[0]["data"]["error"],
                "output_path must end in a picture extension such as .png, got '" + path + "'")
          << command;
    }
  }
  // Covers both loops at once: after every refusal the working folder is still empty and "out" was
  // not created, not even for the paths that were good apart from their extension.
  EXPECT_TRUE(stdfs::is_empty(work));
  EXPECT_FALSE(stdfs::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace twk::sam3_host
