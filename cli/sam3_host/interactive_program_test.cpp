// segment_frame_interactive and edit_frame_mask of sam3_host as a real
// process, over its protocol, on pictures the tests draw.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Intersection over union, counted on non-zero pixels of two single-channel masks of the same
// size. Two blank masks agree completely, so they score 1.0 instead of dividing zero by zero.
double iou(const cv::Mat& a, const cv::Mat& b) {
  const double both = cv::countNonZero(a & b);
  const double either = cv::countNonZero(a | b);
  return either == 0 ? 1.0 : both / either;
}

// The disc covers columns 40 to 100 and rows 25 to 85 of the 160 x 120 plate. The pins and
// rectangles of the tests are placed against these bounds, so moving it means recalculating them.
const cv::Point DISC{70, 55};
constexpr int RADIUS = 30;

// Every test gets its own temporary directory and its own server process. Requests within one test
// go to the same process, so whatever it caches carries over between them, but never from one test
// to another.
class Interactive : public ::testing::Test {
 protected:
  Interactive() {
    // The checkpoint is written before the process starts, because its command line points at this
    // directory.
    models::sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors", {});
    // Made before the start as well: the process is handed this path as its TMPDIR.
    stdfs::create_directory(dir_.path() / "tmp");
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{twk::test_support::built_program("sam3_host"), "--checkpoint-dir", dir_.path().string(), "--server"},
        HostOptions{.env = {{"TMPDIR", (dir_.path() / "tmp").string()}}});
    // Reading the ready line here keeps it out of the events collected for the first request. It
    // is an EXPECT because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(host_->read_line(), R"({"type": "server_ready"})");
  }
  // Sends one command with its own name as the id and gathers the events up to the response, which
  // comes last, so callers take back() for the answer. A progress event, if there is one, sits
  // before it.
  std::vector<Json> request(const std::string& command, const Json& params) {
    host_->send({{"id", command}, {"command", command}, {"params", params}});
    return host_->until_response(60s);
  }
  // For requests that have to succeed. A failure is recorded together with the whole event, but
  // the test runs on with whatever data the reply carries.
  Json data(const std::string& command, const Json& params) {
    const std::vector<Json> events = request(command, params);
    EXPECT_EQ(events.back()["success"], true) << events.back();
    return events.back()["data"];
  }
  // Standard error once a ping has been answered and the lines before it have arrived.
  std::string diagnostics() {
    request("ping", Json::object());
    return host_->stderr_when_quiet();
  }
  std::string plate(const std::string& name, const std::function<void(cv::Mat&)>& draw) {
    // cv::Mat takes rows before columns, so this is 160 wide and 120 high. Colours are in BGR
    // order: {0, 0, 255} in the drawings is red.
    cv::Mat bgr(120, 160, CV_8UC3, cv::Scalar(128, 128, 128));
    draw(bgr);
    const std::string path = (dir_.path() / name).string();
    cv::imwrite(path, bgr);
    return path;
  }
  // A thickness of -1 fills the circle. The name is fixed, so a second call in one test overwrites
  // the same file.
  std::string disc_plate() {
    return plate("disc.png", [](cv::Mat& m) { cv::circle(m, DISC, RADIUS, {0, 0, 255}, -1); });
  }
  // The fixture does not create the "out" folder; results can be read from it only because the
  // server makes it.
  std::string out(const std::string& name) { return (dir_.path() / "out" / name).string(); }
  // The unchanged flag keeps the stored depth and channels, so a mask is checked as it was
  // written. A missing file gives an empty Mat and no exception.
  static cv::Mat read(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

  // Declared before host_ because members are destroyed in reverse order: the process object goes
  // first, then the directory it works in.
  fs::TempDir dir_{"twk-sam3-interactive-"};
  std::unique_ptr<HostProcess> host_;
};

TEST_F(Interactive, APlusPinOnADiscAndTheSameRequestFromTheEncoderCache) {
  const std::string picture = disc_plate();
  // The expected mask is drawn with the same circle call as the picture, so both have the same
  // edge pixels and the score measures the segmentation alone.
  cv::Mat truth = cv::Mat::zeros(120, 160, CV_8UC1);
  cv::circle(truth, DISC, RADIUS, 255, -1);
  // The pin is the disc's centre, and label 1 makes it a plus pin.
  const Json params = {{"image_path", picture}, {"output_path", out("pin.png")}, {"points", {{70, 55}}},
                       {"point_labels", {1}}};
  const std::vector<Json> events = request("segment_frame_interactive", params);
  // One progress event and one response. This must be an ASSERT, since events[1] is read below.
  ASSERT_EQ(events.size(), 2u);
  // Comparing the serialised line fixes the order of the keys and the spacing, not just the
  // values.
  EXPECT_EQ(json::dumps(events[0]), R"({"id": "segment_frame_interactive", "type": "progress", "current": 0, )"
                                    R"("total": 1, "message": "Interactive segmentation..."})");
  const Json& reply = events[1]["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  // Comparing vectors checks the order of the keys too, so a key added, dropped or moved in the
  // reply fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"mask_path", "instances", "search_box", "notice", "objects",
                                            "timings_ms"}));
  std::vector<std::string> timing_keys;
  for (const auto& [key, value] : reply["timings_ms"].items()) timing_keys.push_back(key);
  EXPECT_EQ(timing_keys, (std::vector<std::string>{"model_ms", "decode_ms", "encoder_ms", "encoder_hit", "ctx_ms",
                                                   "text_ms", "box_ms", "points_ms", "prompt_ms", "save_ms",
                                                   "server_ms"}));
  // The flag is a number among the timings: 0.0 when the picture had to be encoded, 1.0 when the
  // cache had it.
  EXPECT_EQ(reply["timings_ms"]["encoder_hit"], 0.0);
  EXPECT_EQ(reply["mask_path"], out("pin.png"));
  EXPECT_EQ(reply["objects"], 1);
  EXPECT_TRUE(reply["notice"].is_null());
  EXPECT_TRUE(reply["search_box"].is_null());
  const cv::Mat mask = read(out("pin.png"));
  ASSERT_EQ(mask.size(), cv::Size(160, 120));
  // Each comparison gives a 0/255 plane, so their AND marks pixels that are neither 0 nor 255. A
  // count of zero means the mask is strictly two-valued.
  EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
  EXPECT_GT(iou(mask, truth), 0.9);

  EXPECT_EQ(data("segment_frame_interactive", params)["timings_ms"]["encoder_hit"], 1.0);
  const std::string said = diagnostics();
  EXPECT_NE(said.find("[sam3_cli] interactive head attached in "), std::string::npos) << said;
  // Both requests log a TIMING line. Searching from the end finds the second one, which is the
  // cache hit.
  const std::size_t timing = said.rfind("[sam3_cli] segment_frame_interactive TIMING model_ms=");
  ASSERT_NE(timing, std::string::npos) << said;
  // The search is cut off at the end of that line, so enc_hit=1 on some other line cannot satisfy
  // it.
  EXPECT_NE(said.substr(timing, said.find('\n', timing) - timing).find(" enc_hit=1 ctx_ms="), std::string::npos)
      << said;
}

// These requests all succeed: a notice explains a thin or empty result, while success stays true.
TEST_F(Interactive, NoticesOfPinsRectanglesPhrasesAndCorrections) {
  const std::string picture = disc_plate();
  // Label 0 is a minus pin. With no phrase, rectangle or plus pin there is nothing for it to take
  // away from.
  const Json minus = data("segment_frame_interactive", {{"image_path", picture},
                                                        {"output_path", out("minus.png")},
                                                        {"points", {{70, 55}}},
                                                        {"point_labels", {0}}});
  EXPECT_EQ(minus["objects"], 0);
  EXPECT_EQ(minus["notice"],
            "A minus pin alone only says what is not the object. Add a plus pin or a rectangle.");
  // Even with no object found a mask file is written, with every pixel off.
  EXPECT_EQ(cv::countNonZero(read(out("minus.png"))), 0);

  struct Case {
    std::string name;
    Json params;
    std::string notice;
  };
  // The rectangle (30, 20)-(110, 90) holds the whole disc, so "zebra" fails on its wording alone.
  // The one starting at column 120 misses the disc, which ends at column 100, so "red" matches but
  // is dropped. The pin (150, 110) lies beyond the first rectangle on both axes.
  const std::vector<Case> cases = {
      {"zebra", {{"text", "zebra"}, {"box", {30, 20, 110, 90}}},
       "Nothing on this frame matched 'zebra'. Try another wording, or lower the threshold."},
      {"away", {{"text", "red"}, {"box", {120, 80, 159, 119}}},
       "Nothing matched inside the rectangle. Widen it, lower the threshold, or add a pin."},
      {"pin outside", {{"text", "red"}, {"box", {30, 20, 110, 90}}, {"points", {{150, 110}}}, {"point_labels", {1}}},
       "A pin sits outside the search rectangle. The pin names the object, so the rectangle was not applied to it."},
  };
  for (const Case& c : cases) {
    Json params = c.params;
    params["image_path"] = picture;
    params["output_path"] = out(c.name + ".png");
    const Json reply = data("segment_frame_interactive", params);
    EXPECT_EQ(reply["notice"], c.notice) << c.name;
    // The reply repeats the rectangle's corners in the order given, even in the case where the
    // rectangle was not applied to the pin.
    EXPECT_EQ(reply["search_box"], (Json::array({c.params["box"][0].get<double>(), c.params["box"][1].get<double>(),
                                                 c.params["box"][2].get<double>(), c.params["box"][3].get<double>()})))
        << c.name;
  }
  EXPECT_EQ(cv::countNonZero(read(out("away.png"))), 0);

  // A correction of a phrase that finds two objects, without the layer's mask.
  const std::string two = plate("two.png", [](cv::Mat& m) {
    cv::circle(m, {40, 40}, 20, {0, 0, 255}, -1);
    cv::circle(m, {115, 80}, 22, {0, 0, 255}, -1);
  });
  // Both discs are red and no mask_path says which one belongs to the layer.
  // _pick_the_layers_object answers two candidates without a reference in the same way: no choice,
  // and this notice.
  const Json ambiguous = data("segment_frame_interactive", {{"image_path", two},
                                                            {"output_path", out("corr.png")},
                                                            {"text", "red"},
                                                            {"correction", true},
                                                            {"want_instances", true}});
  EXPECT_EQ(ambiguous["notice"],
            "Several objects match here, and a correction may only change this layer's own object. Put a plus "
            "point on it, or draw the rectangle around it alone.");
  EXPECT_EQ(ambiguous["objects"], 0);
  // Instances were asked for, so the answer is an empty list and not null.
  EXPECT_EQ(ambiguous["instances"], Json::array());
  EXPECT_EQ(cv::countNonZero(read(out("corr.png"))), 0);
}

TEST_F(Interactive, InstancePicturesAndInputThatNamesNothing) {
  const std::string picture = disc_plate();
  // mask_path names a file that does not exist, and the request still has to succeed as if no mask
  // had been given.
  const Json reply = data("segment_frame_interactive", {{"image_path", picture},
                                                        {"output_path", out("m.png")},
                                                        {"text", "red"},
                                                        {"mask_path", out("absent.png")},
                                                        {"want_instances", true}});
  ASSERT_EQ(reply["instances"].size(), 1u) << reply;
  EXPECT_EQ(reply["instances"][0]["index"], 0);
  // An instance picture takes the output's name with the index added in two digits: m.png gives
  // m_inst00.png.
  EXPECT_EQ(reply["instances"][0]["mask_path"], out("m_inst00.png"));
  cv::Mat truth = cv::Mat::zeros(120, 160, CV_8UC1);
  cv::circle(truth, DISC, RADIUS, 255, -1);
  EXPECT_GT(iou(read(out("m_inst00.png")), truth), 0.9);
  EXPECT_GT(iou(read(out("m.png")), truth), 0.9);

  // A label that is no number is refused, and the error quotes the offending value so the sender
  // can find it.
  const Json bad_label = request("segment_frame_interactive", {{"image_path", picture},
                                                              {"output_path", out("bad.png")},
                                                              {"points", {{70, 55}}},
                                                              {"point_labels", {"plus"}}})
                             .back();
  EXPECT_EQ(bad_label["success"], false);
  EXPECT_NE(bad_label["data"]["error"].get<std::string>().find("'plus'"), std::string::npos) << bad_label;
  const Json bad_box = request("segment_frame_interactive",
                               {{"image_path", picture}, {"output_path", out("bad.png")}, {"box", {0, "wide", 9, 9}}})
                           .back();
  EXPECT_NE(bad_box["data"]["error"].get<std::string>().find("'wide'"), std::string::npos) << bad_box;
  // A missing required key is reported as just its name in quotes.
  EXPECT_EQ(request("segment_frame_interactive", {{"image_path", picture}}).back()["data"]["error"],
            "'output_path'");
  // Pins are in pixels: one off the picture, or one given as fractions of the frame, is refused by name.
  for (const auto& [pins, error] : std::vector<std::pair<Json, std::string>>{
           {{{70, 55}, {160, 30}}, "pin 2 (160, 30) lies outside the 160x120 picture: pins are in the picture's pixels"},
           {{{0.44, 0.46}}, "pin 1 (0.44, 0.46) looks like fractions of the frame: pins are in the picture's pixels"}}) {
    // Pins are counted from 1 in the message, so the bad second pin is "pin 2". Columns run from 0
    // to 159, which makes 160 the first one outside. No labels are sent here, yet the complaint is
    // about the pins.
    const Json refused = request("segment_frame_interactive",
                                 {{"image_path", picture}, {"output_path", out("off.png")}, {"points", pins}})
                             .back();
    EXPECT_EQ(refused["success"], false) << refused;
    EXPECT_EQ(refused["data"]["error"], error);
  }
  // A refused request must leave no output file behind.
  EXPECT_FALSE(stdfs::exists(out("off.png")));
}

TEST_F(Interactive, PinLabelsThresholdsAndRectanglesNoRunCanUseAreRefusedNamingThem) {
  const std::string picture = disc_plate();
  const Json base = {{"image_path", picture}, {"output_path", out("refused.png")}};
  // In the second row the first label is valid, so every label has to be looked at. NaN gets rows
  // of its own because all ordered comparisons with it are false, and a plain range test can let
  // it pass. The rectangle with both rows at 25 has width but no height, which is also refused.
  const struct {
    Json given;
    std::string refusal;
  } cases[] = {
      {{{"points", {{70, 55}}}, {"point_labels", {7}}}, "point_labels must be a whole number from 0 to 1, got 7"},
      {{{"points", {{70, 55}, {20, 20}}}, {"point_labels", {1, -1}}},
       "point_labels must be a whole number from 0 to 1, got -1"},
      {{{"points", {{70, 55}}}, {"threshold", NAN}}, "threshold must be a number from 0 to 1, got nan"},
      {{{"box", {0, 0, 0, 0}}}, "box [0, 0, 0, 0] holds no area: its corners must differ on both axes"},
      {{{"box", {40, 25, 100, 25}}}, "box [40, 25, 100, 25] holds no area: its corners must differ on both axes"},
      {{{"box", {40, 25, NAN, 85}}}, "box must be a finite number, got nan"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the base, so a bad value from one row cannot cause the
    // refusal of the next.
    Json params = base;
    for (const auto& [key, value] : c.given.items()) params[key] = value;
    const std::vector<Json> events = request("segment_frame_interactive", params);
    EXPECT_EQ(events.back()["success"], false) << c.given;
    EXPECT_EQ(events.back()["data"]["error"], c.refusal) << c.given;
  }
  EXPECT_FALSE(stdfs::exists(out("refused.png")));
  // Either corner may come first: the rectangle drawn from its far corner finds the disc as well.
  cv::Mat truth = cv::Mat::zeros(120, 160, CV_8UC1);
  cv::circle(truth, DISC, RADIUS, 255, -1);
  // One rectangle, columns 30 to 110 and rows 15 to 95, given from the near corner, from the far
  // corner, and with only the rows swapped.
  for (const Json& box : {Json{30, 15, 110, 95}, Json{110, 95, 30, 15}, Json{30, 95, 110, 15}}) {
    data("segment_frame_interactive", {{"image_path", picture}, {"output_path", out("box.png")}, {"box", box}});
    EXPECT_GT(iou(read(out("box.png")), truth), 0.8) << box;
  }
}

// A plus pin on flat ground ringed by minus pins on the same ground keeps
// only its own spot: the answer says so, and the disc pinned beside it is
// still found.
TEST_F(Interactive, APlusPinThatKeepsOnlyItsSpotIsSaid) {
  // Pin 2 at (130, 95) stands on grey ground, well clear of the disc, which ends at column 100.
  // Four minus pins surround it at 15 pixels to the left, right, top and bottom. Pin 1 is the
  // disc's centre.
  const Json reply = data("segment_frame_interactive",
                          {{"image_path", disc_plate()},
                           {"output_path", out("speck.png")},
                           {"points", {{70, 55}, {130, 95}, {115, 95}, {145, 95}, {130, 80}, {130, 110}}},
                           {"point_labels", {1, 1, 0, 0, 0, 0}}});
  EXPECT_EQ(reply["notice"], "Pin 2 kept only the spot under it: the picture round it looks like its surroundings. "
                             "Add pins across the part, or draw a rectangle round the object.");
  cv::Mat truth = cv::Mat::zeros(120, 160, CV_8UC1);
  cv::circle(truth, DISC, RADIUS, 255, -1);
  // The truth is the disc alone, so whatever pin 2 kept counts against the score and has to stay
  // small.
  EXPECT_GT(iou(read(out("speck.png")), truth), 0.8);
}

// The same pins give one mask by either command: in the picture's pixels to
// an image request, as fractions of the frame to a video session's prompt.
// The object has two colours over a grainy ground, a pin on each.
TEST_F(Interactive, AnImageRequestAndAVideoPromptGiveOneMaskForTheSamePins) {
  const std::string picture = plate("two.png", [](cv::Mat& m) {
    // The fixed seed gives the same grain on every run, with a mean of 120 and a deviation of 12.
    cv::RNG(3).fill(m, cv::RNG::NORMAL, cv::Scalar::all(120), cv::Scalar::all(12));
    cv::circle(m, DISC, RADIUS, {40, 40, 200}, -1);
    // Drawn after the disc, the rectangle covers part of its right half and reaches out to column
    // 114, past the disc's edge at 100.
    cv::rectangle(m, cv::Rect(DISC.x, DISC.y - 15, 45, 30), {190, 120, 40}, -1);
  });
  // (60, 55) is on the disc's own colour and (105, 55) on the part of the rectangle outside the
  // disc. The other two, labelled 0, are on the ground.
  const std::vector<std::array<double, 2>> pins = {{60, 55}, {105, 55}, {10, 10}, {150, 110}};
  const Json labels = {1, 1, 0, 0};
  Json pixels = Json::array(), fractions = Json::array();
  for (const auto& [x, y] : pins) {
    pixels.push_back({x, y});
    // The pins are doubles, so this is not an integer division: 60 / 160 gives 0.375.
    fractions.push_back({x / 160, y / 120});
  }
  data("segment_frame_interactive",
       {{"image_path", picture}, {"output_path", out("image.png")}, {"points", pixels}, {"point_labels", labels}});
  const stdfs::path clip = dir_.path() / "clip";
  stdfs::create_directory(clip);
  // Copying the file gives the video session exactly the pixels that the image request saw.
  stdfs::copy_file(picture, clip / "frame_000000.png");
  data("start_video_session", {{"input_dir", clip.string()}});
  // The session has to be started first. The clip holds a single picture, so the prompt goes to
  // frame 0.
  data("add_prompt", {{"frame_index", 0}, {"points", fractions}, {"point_labels", labels}, {"obj_id", 1},
                      {"output_path", out("video.png")}});
  const cv::Mat image = read(out("image.png")), video = read(out("video.png"));
  cv::Mat truth = cv::Mat::zeros(120, 160, CV_8UC1);
  cv::circle(truth, DISC, RADIUS, 255, -1);
  cv::rectangle(truth, cv::Rect(DISC.x, DISC.y - 15, 45, 30), 255, -1);
  EXPECT_GT(iou(image, truth), 0.9);
  // The two answers must agree with each other more closely than either has to agree with the
  // drawing.
  EXPECT_GT(iou(image, video), 0.95);
}

TEST_F(Interactive, EditFrameMaskTakesBlobBAndComputesFeaturesOncePerPicture) {
  // Blob a covers columns 23 to 67 and blob b columns 93 to 137, so they do not touch and removing
  // one need not cut into the other.
  const cv::Point a{45, 60}, b{115, 60};
  const auto draw = [&](cv::Mat& m) {
    cv::circle(m, a, 22, {0, 0, 255}, -1);
    cv::circle(m, b, 22, {255, 0, 0}, -1);
  };
  const std::string picture = plate("blobs.png", draw);
  // clone() gives each mask its own pixels; a plain Mat copy would share them, and drawing one
  // blob would mark all three.
  cv::Mat base = cv::Mat::zeros(120, 160, CV_8UC1), blob_a = base.clone(), blob_b = base.clone();
  cv::circle(blob_a, a, 22, 255, -1);
  cv::circle(blob_b, b, 22, 255, -1);
  base = blob_a | blob_b;
  const std::string base_path = (dir_.path() / "base.png").string();
  cv::imwrite(base_path, base);
  // The minus pin is blob b's centre. The output path is deliberately untidy, with "//./" in it,
  // and the reply has to give it back in its normal form.
  const Json params = {{"image_path", picture},
                       {"points", {{115, 60}}},
                       {"point_labels", {0}},
                       {"output_path", dir_.path().string() + "/edits//./edited.png"},
                       {"base_mask_path", base_path}};
  const std::vector<Json> events = request("edit_frame_mask", params);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], "Editing the mask...");
  const Json& reply = events[1]["data"];
  EXPECT_EQ(reply["mask_path"], (dir_.path() / "edits" / "edited.png").string());
  // One flag per pin, in this case for the single minus pin.
  EXPECT_EQ(reply["applied"], Json::array({true}));
  const double area_b = cv::countNonZero(blob_b);
  // A blob has roughly 1,500 pixels, so the number changed may differ from it by about 75.
  EXPECT_NEAR(reply["changed_px"].get<double>(), area_b, 0.05 * area_b);
  const cv::Mat edited = read((dir_.path() / "edits" / "edited.png").string());
  EXPECT_EQ(cv::countNonZero(blob_a & ~edited), 0);  // A untouched
  EXPECT_EQ(cv::countNonZero(edited & ~base), 0);     // nothing added

  // Counts the log lines about computing frame features since the process started. The count never
  // goes down, so each expected value below is the running total.
  const auto computed = [&] {
    const std::string said = diagnostics();
    std::size_t n = 0;
    for (std::size_t at = said.find("edit_frame_mask: frame features of "); at != std::string::npos;
         at = said.find("edit_frame_mask: frame features of ", at + 1)) {
      ++n;
    }
    return n;
  };
  // The same picture again: the total stays at 1, so the features were reused.
  data("edit_frame_mask", params);
  EXPECT_EQ(computed(), 1u);
  // The picture rewritten under the same name: a new file.
  const std::string fresh = plate("fresh.png", draw);
  // The new file has the same name and the same drawing, yet the features are computed again:
  // equal content under an equal name is not enough to reuse them.
  stdfs::rename(fresh, picture);
  data("edit_frame_mask", params);
  EXPECT_EQ(computed(), 2u);
  data("invalidate_cache", Json::object());
  data("edit_frame_mask", params);
  EXPECT_EQ(computed(), 3u);
  // Unloading drops the features as well, so the next edit has to compute them afresh.
  data("unload", Json::object());
  data("edit_frame_mask", params);
  EXPECT_EQ(computed(), 4u);

  Json without_base = params;
  without_base.erase("base_mask_path");
  const std::vector<Json> refused = request("edit_frame_mask", without_base);
  ASSERT_EQ(refused.size(), 2u);  // after the progress event
  EXPECT_EQ(refused[1]["data"]["error"], "'base_mask_path'");
}

}  // namespace
}  // namespace twk::sam3_host
