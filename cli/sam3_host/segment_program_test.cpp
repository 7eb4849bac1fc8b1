// Phrase segmentation and the start-up sweep of sam3_host as a real process,
// over its protocol, on pictures the tests draw.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/fs.hpp"
#include "cli/sam3_host/staging_owner_test.hpp"
#include "core/json.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using staging_owner::end;
using staging_owner::owner_of;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Shared pixels over pixels lit in either mask. Two masks of 100 pixels sharing 90 give 90 / 110,
// about 0.82. Two blank masks count as a perfect match, which also avoids dividing zero by zero.
double mask_iou(const cv::Mat& a, const cv::Mat& b) {
  const double both = cv::countNonZero(a & b);
  const double either = cv::countNonZero(a | b);
  return either == 0 ? 1.0 : both / either;
}

// Each test gets its own folder with a checkpoint in it and starts its own host process, so
// neither cached states nor a changed threshold carry over from one test to the next.
class Segment : public ::testing::Test {
 protected:
  Segment() {
    models::sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors", {});
    // The host is started with TMPDIR pointing here, so the folder has to exist before start()
    // runs.
    stdfs::create_directory(tmp_);
  }
  // Reads the ready line before handing the host over. That proves the server is up and takes the
  // line off the stream, so the first event a request sees is its own.
  std::unique_ptr<HostProcess> start() {
    auto host = std::make_unique<HostProcess>(
        std::vector<std::string>{twk::test_support::built_program("sam3_host"), "--checkpoint-dir", dir_.path().string(), "--server"},
        HostOptions{.env = {{"TMPDIR", tmp_.string()}}});
    EXPECT_EQ(host->read_line(), R"({"type": "server_ready"})");
    return host;
  }
  // Uses the command's name as the request id, which is why the expected events carry it as "id".
  // The result ends with the response, so back() is the answer and whatever precedes it is
  // progress.
  static std::vector<Json> request(HostProcess& host, const std::string& command, const Json& params) {
    host.send({{"id", command}, {"command", command}, {"params", params}});
    return host.until_response(120s);
  }
  // Standard error once a ping has been answered and the lines before its
  // reply have had time to arrive on their own pipe.
  static std::string diagnostics(HostProcess& host) {
    request(host, "ping", Json::object());
    return host.stderr_when_quiet();
  }
  // A grey plate with the given shapes drawn on it; the truth of each is its own 0/255 picture.
  std::string plate(const std::string& name, const std::function<void(cv::Mat&)>& draw) {
    // The size is given as rows then columns, so the picture is 160 wide and 120 high. Colours are
    // blue, green, red: {0, 0, 255} draws red.
    cv::Mat bgr(120, 160, CV_8UC3, cv::Scalar(128, 128, 128));
    draw(bgr);
    const std::string path = (dir_.path() / name).string();
    cv::imwrite(path, bgr);
    return path;
  }
  // Must stay declared before tmp_, whose initialiser reads its path.
  fs::TempDir dir_{"twk-sam3-seg-"};
  stdfs::path tmp_ = dir_.path() / "tmp";
};

TEST_F(Segment, ARedDiscIsFoundAndAPhraseOutsideTheLexiconFindsNothing) {
  const std::string picture = plate("disc.png", [](cv::Mat& m) { cv::circle(m, {70, 55}, 30, {0, 0, 255}, -1); });
  cv::Mat truth = cv::Mat::zeros(120, 160, CV_8UC1);
  cv::circle(truth, {70, 55}, 30, 255, -1);
  auto host = start();
  // A doubled slash and a "." are put in on purpose: the answer has to repeat the path as it was
  // sent, not a tidied form. The "out" folder does not exist yet either, so the command must
  // create it.
  const std::string sent = dir_.path().string() + "//out/./red.png";
  const std::vector<Json> events =
      request(*host, "segment_frame", {{"image_path", picture}, {"prompt", "Red"}, {"output_path", sent}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::dumps(events[0]),
            R"({"id": "segment_frame", "type": "progress", "current": 0, "total": 1, "message": "Segmenting..."})");
  EXPECT_EQ(events[1]["data"], (Json{{"mask_path", sent}, {"masks_found", 1}}));
  // Read unchanged, because the default mode of imread would turn a one-channel file into three
  // channels and hide its real type.
  const cv::Mat mask = cv::imread(sent, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(mask.type(), CV_8UC1);
  // Counts pixels that are neither 0 nor 255; a binary mask has none.
  EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
  EXPECT_GT(mask_iou(mask, truth), 0.9);

  // A phrase that matches nothing still succeeds and still writes a file: a blank mask of the
  // picture's size, with cv::Size giving the width first.
  const std::string none = (dir_.path() / "none.png").string();
  EXPECT_EQ(request(*host, "segment_frame", {{"image_path", picture}, {"prompt", "zebra"}, {"output_path", none}})
                .back()["data"]["masks_found"],
            0);
  const cv::Mat empty = cv::imread(none, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(empty.size(), cv::Size(160, 120));
  EXPECT_EQ(cv::countNonZero(empty), 0);
  // The same picture again, so its state comes from the cache under "sf:", and 0.3 differs from
  // the 0.5 the processor holds, so the change is logged.
  request(*host, "segment_frame",
          {{"image_path", picture}, {"prompt", "red"}, {"output_path", none}, {"threshold", 0.3}});
  const std::string said = diagnostics(*host);
  EXPECT_NE(said.find("[sam3_cli] [ENCODER CACHE] HIT key=sf:" + picture + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("[sam3_cli] confidence threshold: 0.5 -> 0.3\n"), std::string::npos) << said;
  EXPECT_NE(said.find("[sam3] classical default"), std::string::npos) << said;
}

TEST_F(Segment, MultiWritesOneMaskPerDetectionInOrder) {
  // Two red discs and one blue square, {255, 0, 0} being blue in this channel order. The square
  // must not turn up among the objects.
  const std::string picture = plate("three.png", [](cv::Mat& m) {
    cv::circle(m, {40, 30}, 18, {0, 0, 255}, -1);
    cv::rectangle(m, cv::Rect(100, 20, 30, 30), {255, 0, 0}, -1);
    cv::circle(m, {110, 90}, 20, {0, 0, 230}, -1);
  });
  auto host = start();
  const stdfs::path out = dir_.path() / "objects";
  // The frame index 7.9 is cut to 7, not rounded to 8, which gives the 000007 in the file names.
  // The trailing slash on the folder must not show up doubled in the mask paths.
  const std::vector<Json> events = request(
      *host, "segment_frame_multi",
      {{"image_path", picture}, {"prompt", "red things"}, {"output_dir", out.string() + "/"}, {"frame_index", 7.9}});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], "Segmenting...");
  const Json objects = events[1]["data"]["objects"];
  ASSERT_EQ(objects.size(), 2u) << objects;
  // Listed in the order the detections are expected, since object i is compared with centre i and
  // radius i.
  const std::vector<cv::Point> centres = {{40, 30}, {110, 90}};
  const std::vector<int> radii = {18, 20};
  for (int i = 0; i < 2; ++i) {
    const Json& object = objects[i];
    EXPECT_EQ(object["obj_id"], i);
    const double score = object["score"].get<double>();
    // Holds only if the score already has at most four decimal places.
    EXPECT_DOUBLE_EQ(score, std::round(score * 10000) / 10000);
    EXPECT_GT(score, 0.5);
    EXPECT_EQ(object["mask_path"], (out / ("obj_" + std::to_string(i) + "_000007.png")).string());
    cv::Mat truth = cv::Mat::zeros(120, 160, CV_8UC1);
    cv::circle(truth, centres[i], radii[i], 255, -1);
    const cv::Mat mask = cv::imread(object["mask_path"].get<std::string>(), cv::IMREAD_UNCHANGED);
    EXPECT_GT(mask_iou(mask, truth), 0.9);
    // The right and bottom edges of bbox lie one past the last lit pixel: a mask lit from column
    // 22 to 58 has x 22 and width 37, so its right edge is 59.
    const cv::Rect box = cv::boundingRect(mask);
    EXPECT_EQ(object["bbox"], (Json{box.x, box.y, box.x + box.width, box.y + box.height}));
  }
  // Nothing found still makes the folder and answers an empty list.
  const stdfs::path empty = dir_.path() / "nothing";
  EXPECT_EQ(request(*host, "segment_frame_multi",
                    {{"image_path", picture}, {"prompt", "zebra"}, {"output_dir", empty.string()}})
                .back()["data"],
            (Json{{"objects", Json::array()}}));
  // The folder is created before the detections are looped over, so it is there even though
  // nothing was written into it.
  EXPECT_TRUE(stdfs::is_directory(empty));
}

TEST_F(Segment, BadRequestsFailNamingWhatIsAtFault) {
  auto host = start();
  // A missing key is reported as the key's name in quotes and nothing more.
  const std::vector<Json> missing = request(*host, "segment_frame", {{"prompt", "red"}, {"output_path", "x.png"}});
  ASSERT_EQ(missing.size(), 1u);  // before any model work: no progress
  EXPECT_EQ(missing[0]["data"]["error"], "'image_path'");
  EXPECT_EQ(request(*host, "segment_frame_multi", {{"image_path", "a.png"}, {"prompt", "red"}})
                .back()["data"]["error"],
            "'output_dir'");
  // The folder exists but the picture does not, so the failure comes from reading it and the
  // message has to name the path.
  const std::string absent = (dir_.path() / "absent.png").string();
  const Json unreadable =
      request(*host, "segment_frame", {{"image_path", absent}, {"prompt", "red"}, {"output_path", "x.png"}}).back();
  EXPECT_NE(unreadable["data"]["error"].get<std::string>().find(absent), std::string::npos) << unreadable;
  const std::string picture = plate("disc.png", [](cv::Mat& m) { cv::circle(m, {70, 55}, 30, {0, 0, 255}, -1); });
  // A regular file stands where the output's parent folder should be, so the folder cannot be
  // created and the error must name that file.
  std::ofstream(dir_.path() / "file") << "x";
  const std::string unwritable = (dir_.path() / "file" / "m.png").string();
  const Json refused =
      request(*host, "segment_frame", {{"image_path", picture}, {"prompt", "red"}, {"output_path", unwritable}})
          .back();
  EXPECT_EQ(refused["success"], false);
  EXPECT_NE(refused["data"]["error"].get<std::string>().find((dir_.path() / "file").string()), std::string::npos)
      << refused;
}


// Each case changes one key of a request that is otherwise valid, so the refusal can only be about
// that key. The exact wording is compared, including the value as it was given.
TEST_F(Segment, ANumberNoRunCanUseOrAValueOfTheWrongKindIsRefusedNamingItsKeyBeforeAnyWork) {
  auto host = start();
  const std::string picture = plate("disc.png", [](cv::Mat& m) { cv::circle(m, {70, 55}, 30, {0, 0, 255}, -1); });
  const std::string mask = (dir_.path() / "m.png").string();
  const Json one = {{"image_path", picture}, {"prompt", "red"}, {"output_path", mask}};
  const Json multi = {{"image_path", picture}, {"prompt", "red"}, {"output_dir", (dir_.path() / "multi").string()}};
  // The threshold "0.5" is refused although it reads as a number: a text is not converted for the
  // range check. The frame index 1e300 is a whole number but far beyond the 64-bit limit of about
  // 9.2e18.
  const struct {
    const char* command;
    Json base;
    Json given;
    std::string refusal;
  } cases[] = {
      {"segment_frame", one, {{"threshold", NAN}}, "threshold must be a number from 0 to 1, got nan"},
      {"segment_frame", one, {{"threshold", -5}}, "threshold must be a number from 0 to 1, got -5"},
      {"segment_frame", one, {{"threshold", "0.5"}},
       "threshold: '>=' not supported between instances of 'float' and 'str'"},
      {"segment_frame", one, {{"mask_threshold", INFINITY}}, "mask_threshold must be a number from 0 to 1, got inf"},
      {"segment_frame", one, {{"mask_threshold", 1.5}}, "mask_threshold must be a number from 0 to 1, got 1.5"},
      {"segment_frame", one, {{"prompt", 5}}, "'prompt' must be a text, not int"},
      {"segment_frame", one, {{"prompt", Json::array({"red"})}}, "'prompt' must be a text, not list"},
      {"segment_frame_multi", multi, {{"threshold", -INFINITY}}, "threshold must be a number from 0 to 1, got -inf"},
      {"segment_frame_multi", multi, {{"frame_index", -1}}, "frame_index must be a whole number of at least 0, got -1"},
      {"segment_frame_multi", multi, {{"frame_index", "abc"}},
       "frame_index: invalid literal for int() with base 10: 'abc'"},
      {"segment_frame_multi", multi, {{"frame_index", 1e300}},
       "frame_index: float too large for a 64-bit integer: 1e+300"},
  };
  for (const auto& c : cases) {
    Json params = c.base;
    // Lays the faulty value over a copy of the base, so one case cannot leak into the next.
    for (const auto& [key, value] : c.given.items()) params[key] = value;
    const std::vector<Json> events = request(*host, c.command, params);
    ASSERT_EQ(events.size(), 1u) << c.given;  // no progress: refused before the model
    EXPECT_EQ(events[0]["data"]["error"], c.refusal) << c.given;
  }
  // The refusals also came before any output: neither the mask nor the folder for the multi
  // command was created.
  EXPECT_FALSE(stdfs::exists(mask));
  EXPECT_FALSE(stdfs::exists(dir_.path() / "multi"));
}

// Three entries share the staging prefix: a folder whose owner has ended, one whose owner still
// runs and a plain file. Just the first may go.
TEST_F(Segment, StartUpSweepsOnlyTheStagingOfAnOwnerThatIsGone) {
  const stdfs::path killed = tmp_ / "tarnwick_sam3crop_killed";
  const stdfs::path live = tmp_ / "tarnwick_sam3crop_live";
  end(owner_of(killed));
  // This owner has to keep running until the host has made its sweep, so it is ended only after
  // the block below.
  const pid_t holder = owner_of(live);
  std::ofstream(tmp_ / "tarnwick_sam3crop_plain") << "x";
  {
    auto host = start();
    // The count is part of the expected line, so sweeping a second entry would fail here as well
    // as in the checks on disk.
    EXPECT_NE(diagnostics(*host).find("[sam3_cli] [CROP STAGE] swept 1 stale staging folder(s)\n"),
              std::string::npos);
  }
  end(holder);
  EXPECT_FALSE(stdfs::exists(killed));
  EXPECT_TRUE(stdfs::exists(live / "owner.lock"));
  EXPECT_TRUE(stdfs::exists(tmp_ / "tarnwick_sam3crop_plain"));
}

}  // namespace
}  // namespace twk::sam3_host
