// Video sessions of sam3_host as a real process over its protocol, on drawn
// clips (a white square moving 6 px a frame over a still texture, and a
// textured figure that passers-by of its colour hide in part and whole) and on
// a scene of the scene library composed from photographs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "models/scene_library/crowd_cases.hpp"
#include "models/scene_library/figures.hpp"
#include "models/scene_library/occlusion_scene.hpp"
#include "models/scene_library/presets.hpp"
#include "models/sam3/package.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::sam3_host {
namespace {

namespace stdfs = std::filesystem;
using test_support::HostOptions;
using test_support::HostProcess;
using namespace std::chrono_literals;

// Runs the real host as a child process, sends it commands and judges the replies, the mask files
// and the text on standard error. The fixture writes a checkpoint and a clip, starts the host and
// waits for its ready line; a test then opens a session, prompts on one or more frames and may
// propagate. Masks are compared with shapes known from how the clip was made, by overlap and not
// pixel by pixel. The host keeps its session between requests, so the order of requests within a
// test matters. Plate frame numbers are clip numbers plus the frame offset sent.
constexpr int FRAMES = 24;
constexpr int WIDTH = 256;
constexpr int HEIGHT = 192;
constexpr int SQUARE_SIDE = 40;

// Over the 24 frames the left edge goes from 20 to 158, so the right edge reaches 198 at most and
// the square stays wholly on the 256 px plate.
cv::Rect square_at(int frame) { return {20 + 6 * frame, 70, SQUARE_SIDE, SQUARE_SIDE}; }

// A square that slides out past the plate's right edge: wholly in view up to
// frame 9, wholly out from frame 13.
cv::Rect square_leaving(int frame) { return {60 + 16 * frame, 70, SQUARE_SIDE, SQUARE_SIDE}; }

// The rectangle is not clipped here, and OpenCV throws on a region outside the matrix, so this
// serves the square that stays in view. It would hold up to frame 32, where the right edge is at
// 252.
cv::Mat truth(int frame) {
  cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
  mask(square_at(frame)).setTo(255);
  return mask;
}

// The square's centre as fractions of the plate.
Json centre_of(int frame, cv::Rect (*square)(int) = square_at) {
  const cv::Rect at = square(frame);
  return Json::array({(at.x + SQUARE_SIDE / 2.0) / WIDTH, (at.y + SQUARE_SIDE / 2.0) / HEIGHT});
}

double figure_iou(const cv::Mat& a, const cv::Mat& b) {
  // Kept as a double so that the division below is not a whole-number one. Two empty masks agree
  // fully and score 1, which also avoids dividing by zero.
  const double either = cv::countNonZero((a != 0) | (b != 0));
  return either == 0 ? 1.0 : cv::countNonZero((a != 0) & (b != 0)) / either;
}

// A 128x128 window around the square on each frame, clipped to the plate.
Json windows_around(int shift) {
  Json windows = Json::array();
  for (int f = 0; f < FRAMES; ++f) {
    // The window is centred on the square and then pushed back onto the plate. With no shift,
    // frame 0 asks for -24 and gets 0, frame 12 gets 48, and frame 23 gets 114, below the limit of
    // 128.
    const int x0 = std::clamp(square_at(f).x + SQUARE_SIDE / 2 - 64 + shift, 0, WIDTH - 128);
    // Corners are inclusive, hence 127 for 128 columns; rows 26 to 153 are 128 as well, centred on
    // the square's middle at row 90.
    windows.push_back({x0, 26, x0 + 127, 153});
  }
  return windows;
}

// Memory figures can differ from run to run and card to card, so they are taken out before a reply
// is compared as a whole.
Json without_vram(Json data) {
  data.erase("vram");
  return data;
}

class Video : public ::testing::Test {
 protected:
  // The temporary folder has to exist before the host starts, because it is handed over as TMPDIR
  // and the tests look in it for what the host stages.
  Video() {
    models::sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors", {});
    stdfs::create_directory(tmp_);
    write_clip(clip_, square_at);
    start_host();
  }
  // FRAMES frames of the white square at `square` on a still texture.
  static void write_clip(const stdfs::path& folder, cv::Rect (*square)(int)) {
    stdfs::create_directory(folder);
    cv::Mat texture(HEIGHT, WIDTH, CV_8UC3);
    // A fixed seed gives each clip the same texture, and each frame is a copy of it, so the square
    // is the one thing that moves.
    cv::RNG rng(11);
    rng.fill(texture, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(150));
    cv::GaussianBlur(texture, texture, cv::Size(5, 5), 0);
    for (int f = 0; f < FRAMES; ++f) {
      cv::Mat frame = texture.clone();
      // Clipping to the plate keeps the region valid for a square on its way out: at frame 12 a
      // strip 4 px wide is left, and from frame 13 the region is empty and nothing is painted.
      frame(square(f) & cv::Rect(0, 0, WIDTH, HEIGHT)).setTo(cv::Scalar::all(255));
      cv::imwrite((folder / cv::format("frame_%06d.png", f)).string(), frame);
    }
  }
  // A fresh host, its environment with `env` added.
  void start_host(std::map<std::string, std::string> env = {}) {
    // The old host is let go first. Assigning straight over it would build the new process while
    // the old one was still held.
    host_.reset();
    env["TMPDIR"] = tmp_.string();
    host_ = std::make_unique<HostProcess>(
        std::vector<std::string>{twk::test_support::built_program("sam3_host"), "--checkpoint-dir", dir_.path().string(), "--server"},
        HostOptions{.env = env});
    EXPECT_EQ(host_->read_line(), R"({"type": "server_ready"})");
  }
  // A session over the clip with one pin on the square at frame 0.
  void prompted() { prompted(clip_, square_at); }
  void prompted(const stdfs::path& clip, cv::Rect (*square)(int)) {
    request("start_video_session", {{"input_dir", clip.string()}});
    ASSERT_EQ(data("add_prompt", {{"frame_index", 0}, {"points", {centre_of(0, square)}}, {"point_labels", {1}},
                                  {"obj_id", 1}})["detected"],
              true);
  }
  // The list holds the events in the order they arrived, with the response last, which is why
  // callers take back() for the answer. The command doubles as the request's id.
  std::vector<Json> request(const std::string& command, const Json& params) {
    host_->send({{"id", command}, {"command", command}, {"params", params}});
    return host_->until_response(60s);
  }
  // Returns the payload alone. A test that needs the success flag, the progress events or the
  // memory figures goes through request instead.
  Json data(const std::string& command, const Json& params) { return without_vram(request(command, params).back()["data"]); }
  // Standard error once a ping is answered and the pipe has gone quiet.
  std::string diagnostics() {
    request("ping", Json::object());
    return host_->stderr_when_quiet();
  }
  // The fixture does not create this folder. The host makes it when it writes a prompt's mask, so
  // a test that writes here itself has to come after such a prompt.
  std::string out(const std::string& name) const { return (dir_.path() / "out" / name).string(); }
  // Finds the folders of staged crop frames by their name prefix, so a count of one or none shows
  // whether a session holds its staging or has given it up.
  std::vector<stdfs::path> staging_folders() const {
    std::vector<stdfs::path> found;
    for (const auto& item : stdfs::directory_iterator(tmp_)) {
      if (item.path().filename().string().rfind("tarnwick_sam3crop_", 0) == 0) found.push_back(item.path());
    }
    return found;
  }

  // Declaration order matters: the paths below are built from this folder, and the host, declared
  // last, is destroyed before the folder is removed.
  fs::TempDir dir_{"twk-sam3-video-"};
  stdfs::path tmp_ = dir_.path() / "tmp";
  stdfs::path clip_ = dir_.path() / "clip";
  std::unique_ptr<HostProcess> host_;
};

TEST_F(Video, ASessionStartsTakesPinPhraseAndMaskPromptsAndEnds) {
  // A frame margin is asked for without crop windows. The start still succeeds, and the note about
  // the margin being off is looked for on standard error further down.
  const std::vector<Json> started =
      request("start_video_session", {{"input_dir", clip_.string()}, {"frame_margin", true}});
  std::vector<std::string> phases;
  for (const Json& event : started) {
    if (event["type"] == "progress") phases.push_back(json::dumps(event));
  }
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[0], R"({"id": "start_video_session", "type": "progress", "current": 0, "total": 24, )"
                       R"("message": "Waking the tracker..."})");
  EXPECT_EQ(phases[1], R"({"id": "start_video_session", "type": "progress", "current": 0, "total": 24, )"
                       R"("message": "Reading the frames..."})");
  EXPECT_EQ(phases[2], R"({"id": "start_video_session", "type": "progress", "current": 0, "total": 1, )"
                       R"("message": "Ready."})");
  const Json opened = started.back()["data"];
  EXPECT_TRUE(opened["session_id"].is_string());
  EXPECT_EQ(opened["frame_count"], 24);

  const std::string pinned = out("pin.png");
  EXPECT_EQ(data("add_prompt", {{"frame_index", 0}, {"points", {centre_of(0)}}, {"point_labels", {1}},
                                {"obj_id", 1}, {"output_path", pinned}}),
            (Json{{"frame_index", 0}, {"obj_id", 1}, {"mask_path", pinned}, {"detected", true}}));
  EXPECT_GT(figure_iou(cv::imread(pinned, cv::IMREAD_GRAYSCALE), truth(0)), 0.9);

  // The empty text is dropped, so this counts as a single phrase; the log line checked below names
  // just 'white'.
  const Json phrase = data("add_prompt", {{"frame_index", 5}, {"texts", {"", "white"}}, {"obj_id", 2},
                                          {"output_path", out("white.png")}});
  EXPECT_EQ(phrase["detected"], true);
  EXPECT_GT(figure_iou(cv::imread(out("white.png"), cv::IMREAD_GRAYSCALE), truth(5)), 0.9);

  // One phrase found out of two is enough for detected to be true, and the other gets its own
  // entry with the reason.
  const Json both = data("add_prompt", {{"frame_index", 10}, {"texts", {"white", "zebra"}}, {"obj_id", 4}});
  EXPECT_EQ(both["texts_grounded"], 1);
  EXPECT_EQ(both["texts_total"], 2);
  EXPECT_EQ(both["per_text"][1], (Json{{"text", "zebra"}, {"ok", false}, {"error", "no_mask"}, {"got_obj_ids", Json::array()},
                                      {"got_n_masks", 0}}));
  EXPECT_EQ(both["detected"], true);

  // 63 white pixels are too few for a mask prompt; 64 are enough.
  for (const int count : {63, 64}) {
    cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8UC1);
    mask(cv::Rect(100, 100, count, 1)).setTo(255);
    const std::string path = out(std::to_string(count) + ".png");
    cv::imwrite(path, mask);
    const Json answer = data("add_prompt", {{"frame_index", 3}, {"obj_id", 3}, {"mask_path", path}});
    if (count == 63) {
      EXPECT_EQ(answer, (Json{{"error", "mask is empty / too small (< 64 fg pixels)"}, {"obj_id", 3}}));
    } else {
      // No output_path was sent, so the mask's path comes back null although the prompt took.
      EXPECT_EQ(answer, (Json{{"frame_index", 3}, {"obj_id", 3}, {"mask_path", nullptr}, {"detected", true},
                              {"source", "mask_prompt"}}));
    }
  }
  const std::string said = diagnostics();
  EXPECT_NE(said.find("[sam3_cli] add_prompt: text-to-mask promotion: promoted\n"), std::string::npos) << said;
  EXPECT_NE(said.find("[sam3_cli] add_prompt: frame=5 obj_id=2 text='white' pts=0\n"), std::string::npos) << said;
  EXPECT_NE(said.find("[sam3_cli] frame margin: off (the frame feed is not installed)\n"), std::string::npos) << said;

  EXPECT_EQ(data("remove_object", {{"obj_id", 2}}), (Json{{"status", "removed"}, {"obj_id", 2}}));
  EXPECT_EQ(data("remove_object", Json::object()), (Json{{"error", "'obj_id'"}}));
  EXPECT_EQ(data("reset_video_session", Json::object()), (Json{{"status", "reset"}}));
  // An explicit null means no session, whereas the request before, with the key left out, acted on
  // the open one.
  EXPECT_EQ(data("reset_video_session", {{"session_id", nullptr}}), (Json{{"error", "No active video session"}}));
  EXPECT_EQ(data("close_video_session", Json::object()), (Json{{"status", "closed"}}));
  EXPECT_EQ(data("remove_object", {{"obj_id", 1}}), (Json{{"error", "No active video session"}}));
  EXPECT_EQ(data("close_video_session", Json::object()), (Json{{"status", "closed"}}));
}

TEST_F(Video, AddPromptRefusesWhatItCannotTakeByItsTable) {
  // All the cases share one session, so a refusal must leave it open for the next case.
  request("start_video_session", {{"input_dir", clip_.string()}});
  struct Case {
    Json params;
    Json expected;
  };
  const Json pin = {centre_of(0)};
  // Three rules show in the table: empty text, null and 0 do not count as phrases; an obj_id is
  // sent back as given, here as the text 7; and frame numbers run from 0 to 23, so both -1 and 24
  // fail. Pins are numbered from 1 in the message, so the pixel pair 64, 48 is pin 2.
  for (const Case& c : std::vector<Case>{
           {{{"session_id", nullptr}, {"frame_index", 0}, {"texts", {"white"}}}, {{"error", "No active video session"}}},
           {{{"frame_index", 0}, {"texts", {"", nullptr, 0}}},
            {{"error", "add_prompt requires text(s), points, or mask_path"}}},
           {{{"frame_index", 0}, {"texts", {"white"}}, {"points", pin}, {"obj_id", "7"}},
            {{"error", "video add_prompt cannot combine text(s) and points; materialize text+pins to mask_path first"},
             {"frame_index", 0},
             {"obj_id", "7"}}},
           {{{"frame_index", 2}, {"points", pin}}, {{"error", "video point prompts require obj_id"}, {"frame_index", 2}}},
           {{{"texts", {"white"}}}, {{"error", "'frame_index'"}}},
           {{{"frame_index", 0}, {"obj_id", 1}, {"mask_path", out("missing.png")}},
            {{"error", "mask_path does not exist: " + out("missing.png")}, {"obj_id", 1}}},
           {{{"frame_index", -1}, {"texts", {"white"}}},
            {{"error", "frame_index -1 is outside the frames this session loaded (0-23)"}, {"frame_index", -1}}},
           {{{"frame_index", 24}, {"points", pin}, {"obj_id", 1}},
            {{"error", "frame_index 24 is outside the frames this session loaded (0-23)"}, {"frame_index", 24}}},
           {{{"frame_index", 0}, {"points", {centre_of(0), {64, 48}}}, {"obj_id", 1}},
            {{"error", "pin 2 [64, 48] lies outside the frame: a prompt's pins are fractions of the frame, 0 to 1"}}},
       }) {
    EXPECT_EQ(data("add_prompt", c.params), c.expected) << c.params;
  }
}

TEST_F(Video, ACroppedSessionStagesItsWindowsAndKeepsThemThroughAFailedStart) {
  // Windows and model input are both 128x128, so staging cuts without rescaling and a mask can
  // later be held against the same cut of the truth.
  const Json crop = {{"input_dir", clip_.string()},
                     {"crop_windows", windows_around(0)},
                     {"crop_plate", {WIDTH, HEIGHT}},
                     {"crop_input", {128, 128}},
                     {"frame_margin", true}};
  const Json opened = request("start_video_session", crop).back();
  ASSERT_EQ(opened["success"], true) << opened;
  const std::vector<stdfs::path> folders = staging_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(fs::read_file(folders[0] / "owner.lock"), std::to_string(host_->child().pid()));
  int staged = 0;
  for (const auto& item : stdfs::directory_iterator(folders[0])) {
    if (item.path().extension() != ".bmp") continue;
    ++staged;
    EXPECT_EQ(cv::imread(item.path().string()).size(), cv::Size(128, 128));
  }
  EXPECT_EQ(staged, FRAMES);

  // Frame 0's window is [0, 26, 127, 153]: the plate's right edge lies outside it.
  EXPECT_EQ(data("add_prompt", {{"frame_index", 0}, {"points", {{0.95, 0.5}}}, {"obj_id", 1}}),
            (Json{{"error", "1 positive pin(s) lie outside the crop window on frame 0. Cropping cannot represent "
                            "them, and moving them to the edge would seed a different object."},
                  {"obj_id", 1}}));
  // 0.95 of 256 is column 243, well past the window's last column, 127. As a positive pin it was
  // refused above; as a negative one it is dropped, and the prompt then fails because no pin is
  // left.
  EXPECT_EQ(data("add_prompt", {{"frame_index", 0}, {"points", {{0.95, 0.5}}}, {"point_labels", {0}}, {"obj_id", 1}}),
            (Json{{"error", "no pins left inside the crop window on frame 0"}, {"obj_id", 1}}));
  std::string said = diagnostics();
  EXPECT_EQ(said.find("add_prompt: frame="), std::string::npos) << said;
  EXPECT_NE(said.find("[sam3_cli] add_prompt: dropped 1 negative pin(s) outside the crop window on frame 0\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("\ncrop mode: 24 window(s) -> 128x128 input, plate 256x192\n"), std::string::npos) << said;
  // Frames 0 to 4 have their window on the plate's left edge.
  EXPECT_NE(said.find("[sam3_cli] frame margin: 5 of 24 crop window(s) touch a plate edge\n"), std::string::npos)
      << said;

  // A second start whose staging fails on an undecodable frame.
  const stdfs::path broken = dir_.path() / "broken";
  stdfs::copy(clip_, broken);
  std::ofstream(broken / "frame_000007.png", std::ios::trunc) << "not a picture";
  Json failing = crop;
  failing["input_dir"] = broken.string();
  // The windows are shifted by 40 px so that a mix-up would show. If the failed start had replaced
  // the first session's windows, frame 12's would begin at 8 and not at 48, and the pin would land
  // a whole square's width away from the square.
  failing["crop_windows"] = windows_around(-40);
  EXPECT_EQ(request("start_video_session", failing).back()["success"], false);

  const std::string pinned = out("cropped.png");
  // The first session's id is still accepted, so the failed start did not close it.
  const Json answer = data("add_prompt", {{"session_id", opened["data"]["session_id"]}, {"frame_index", 12},
                                          {"points", {centre_of(12)}}, {"obj_id", 1}, {"output_path", pinned}});
  EXPECT_EQ(answer["detected"], true) << answer;
  // The mask stays in the model's frame: the square's window scaled to 128x128.
  const Json window = windows_around(0)[12];
  // Frame 12's window is cut from the full-size truth to bring both masks into the same 128x128
  // frame.
  const cv::Rect cut(window[0].get<int>(), 26, 128, 128);
  EXPECT_GT(figure_iou(cv::imread(pinned, cv::IMREAD_GRAYSCALE), truth(12)(cut)), 0.85);

  EXPECT_EQ(data("close_video_session", Json::object()), (Json{{"status", "closed"}}));
  // Closing the session removes its staging, and the failed start has left no folder of its own
  // behind.
  EXPECT_TRUE(staging_folders().empty());
  said = diagnostics();
  EXPECT_NE(said.find("[sam3_cli] [CROP STAGE] removed " + folders[0].string() + "\n"), std::string::npos) << said;
}

TEST_F(Video, PropagatePublishesEveryFrameThenTheKeyframesThenAnswers) {
  prompted();
  const stdfs::path folder = dir_.path() / "masks";
  // Clip frames 0 to 23 become plate frames 1001 to 1024 in events, replies and file names.
  const std::vector<Json> events =
      request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}});
  ASSERT_EQ(events.back()["type"], "response");
  const Json reply = events.back()["data"];
  EXPECT_EQ(events.back()["success"], true) << reply;
  EXPECT_EQ(reply["obj_ids"], Json::array({1}));
  EXPECT_EQ(reply["partial"], false);
  EXPECT_EQ(reply["frame_count"], 24);
  EXPECT_EQ(reply["walked"], (Json{1001, 1024}));
  // Frame 0 is walked forward and backward.
  EXPECT_EQ(reply["mask_count"], 25);
  EXPECT_FALSE(reply.contains("stop"));

  std::map<long long, std::string> last_mask;
  std::set<long long> walked;
  bool keyframe_seen = false;
  std::vector<std::string> progress;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const Json& event = events[i];
    if (event["type"] == "progress") {
      progress.push_back(event["message"].get<std::string>());
      continue;
    }
    ASSERT_EQ(event["type"], "frame_mask") << event;
    // The walk's masks carry the tracker's confidence, the keyframe passes' do not.
    if (event.contains("confidence")) {
      EXPECT_FALSE(keyframe_seen) << "a walk mask after a keyframe mask: " << event["frame_index"];
      walked.insert(event["frame_index"].get<long long>());
    } else {
      keyframe_seen = true;
    }
    // A later mask for a frame replaces an earlier one, so what remains is the last version sent,
    // and the file on disk has to match that one. Frame 1001 is sent more than once.
    last_mask[event["frame_index"].get<long long>()] = event["mask_b64"].get<std::string>();
  }
  EXPECT_TRUE(keyframe_seen);
  EXPECT_EQ(walked.size(), 24u);
  EXPECT_EQ(*walked.begin(), 1001);
  EXPECT_EQ(*walked.rbegin(), 1024);
  for (const auto& [frame, b64] : last_mask) {
    EXPECT_EQ(hash::base64_decode(b64), fs::read_file(folder / cv::format("obj_1_%06lld.png", frame))) << frame;
  }
  // A leftover of this kind would mean that a mask was written under a temporary name and not
  // renamed into place.
  for (const auto& item : stdfs::directory_iterator(folder)) EXPECT_NE(item.path().extension(), ".tmp");
  // A keyframe copied forward would miss the square by 138 px.
  EXPECT_GT(figure_iou(cv::imread((folder / "obj_1_001024.png").string(), cv::IMREAD_GRAYSCALE), truth(23)), 0.8);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_TRUE(std::regex_match(progress[2], std::regex(R"(Frame 3/24 - \d+\.\d\ds/frame - ETA \d+:\d\d)")))
      << progress[2];
  const std::string line = "[sam3_cli] cond frame 1001: mask re-run via memory path\n";
  std::string said = diagnostics();
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_NE(said.find("[sam3_cli] propagation plan: directions=['forward', 'backward'] coverage=0-23 anchor=None\n"),
            std::string::npos)
      << said;

  EXPECT_EQ(request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}, {"end_frame", 2},
                                  {"refine_cond_frames", false}})
                .back()["success"],
            true);
  said = diagnostics();
  // Equal positions mean the text holds the line at most once, which leaves no room for a second
  // one from this walk.
  EXPECT_EQ(said.find(line), said.rfind(line)) << "refined again with refine_cond_frames false";
}

TEST_F(Video, FramesWithoutAMaskAreReportedLostAndOnlyMaskedFramesAreCounted) {
  const stdfs::path leaving = dir_.path() / "leaving";
  write_clip(leaving, square_leaving);
  struct Case {
    std::string name;
    stdfs::path clip;
    cv::Rect (*square)(int);
    std::optional<double> output_prob_thresh;
    // Plate frames that must be lost, and that must not be (first > last: none).
    std::pair<long long, long long> lose;
    std::pair<long long, long long> keep;
  };
  // The pair 1, 0 is an empty range, so its loop below does nothing. In the second case the
  // square's left edge passes 256 at clip frame 13, plate frame 1014, and frames 1011 to 1015 are
  // left open because a partly hidden or just departed square may go either way.
  for (const Case& c : std::vector<Case>{
           {"in view throughout", clip_, square_at, std::nullopt, {1, 0}, {1001, 1024}},
           // Wholly out from frame 1014: lost from two frames on at the latest.
           {"slides out of the frame", leaving, square_leaving, std::nullopt, {1016, 1024}, {1001, 1010}},
           // No probability reaches 1: no walked frame keeps its mask.
           {"threshold above every probability", clip_, square_at, 1.0, {1002, 1024}, {1, 0}},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so that a threshold set in one does not carry over to the next.
    start_host();
    if (c.output_prob_thresh) {
      ASSERT_EQ(request("load_model", {{"mode", "video_track"}, {"output_prob_thresh", *c.output_prob_thresh}})
                    .back()["success"],
                true);
    }
    prompted(c.clip, c.square);
    const stdfs::path folder = dir_.path() / ("masks " + c.name);
    const std::vector<Json> events = request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}});
    ASSERT_EQ(events.back()["success"], true) << events.back();
    const Json reply = events.back()["data"];
    EXPECT_EQ(reply["partial"], false);

    std::set<long long> lost;
    // An empty range stands for a clip with no losses, where the key must be absent and not an
    // empty object.
    if (c.lose.first > c.lose.second) {
      EXPECT_FALSE(reply.contains("lost_frames")) << reply;
    } else {
      ASSERT_EQ(reply["lost_frames"].size(), 1u) << reply;
      for (const Json& frame : reply["lost_frames"]["1"]) lost.insert(frame.get<long long>());
    }
    for (long long f = c.lose.first; f <= c.lose.second; ++f) EXPECT_EQ(lost.count(f), 1u) << "frame " << f;
    for (long long f = c.keep.first; f <= c.keep.second; ++f) EXPECT_EQ(lost.count(f), 0u) << "frame " << f;

    // The walk's masks carry a confidence; a keyframe the walk did not publish
    // is published after it without one.
    long long walk_masks = 0;
    std::set<long long> walked;
    std::set<long long> keyframes;
    for (const Json& event : events) {
      if (event["type"] != "frame_mask") continue;
      const long long frame = event["frame_index"].get<long long>();
      if (event.contains("confidence")) {
        // Counts events and not frames, because a frame walked in both directions is published
        // twice and mask_count includes both.
        ++walk_masks;
        walked.insert(frame);
        EXPECT_EQ(lost.count(frame), 0u) << "a mask on lost frame " << frame;
      } else {
        keyframes.insert(frame);
      }
    }
    // A keyframe that the walk also published is not counted again. When no frame is lost, that
    // gives 25 from the walk and 0 from here.
    for (const long long frame : walked) keyframes.erase(frame);
    EXPECT_EQ(reply["mask_count"], walk_masks + static_cast<long long>(keyframes.size()));
    for (const long long frame : lost) {
      // A lost frame has no file unless it is a keyframe, whose mask is still written after the
      // walk.
      if (keyframes.count(frame) == 0) {
        EXPECT_FALSE(stdfs::exists(folder / cv::format("obj_1_%06lld.png", frame))) << frame;
      }
    }
  }
}

TEST_F(Video, PropagatedMasksFollowAFigureThroughPassersByWithoutTakingThem) {
  const models::scene_library::OcclusionScene drawn;
  const stdfs::path clip = dir_.path() / "occlusion";
  stdfs::create_directory(clip);
  for (int f = 0; f < models::scene_library::OCCLUSION_FRAMES; ++f) {
    cv::imwrite((clip / cv::format("frame_%06d.png", f)).string(), drawn.picture(f));
  }
  request("start_video_session", {{"input_dir", clip.string()}});
  ASSERT_EQ(data("add_prompt", {{"frame_index", 0}, {"points", drawn.pins(0)}, {"point_labels", {1, 1, 1}},
                                {"obj_id", 1}})["detected"],
            true);
  const stdfs::path folder = dir_.path() / "occlusion_masks";
  const Json reply = request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}}).back();
  ASSERT_EQ(reply["success"], true);
  std::set<long long> lost;
  if (reply["data"].contains("lost_frames")) {
    for (const Json& frame : reply["data"]["lost_frames"]["1"]) lost.insert(frame.get<long long>());
  }
  std::map<int, cv::Mat> masks;
  const double whole = cv::countNonZero(drawn.visible(0));
  for (int f = 0; f < models::scene_library::OCCLUSION_FRAMES; ++f) {
    // An unreadable or absent file gives an empty matrix, which is how a frame without a mask is
    // told apart; it stays in the map for the figures below.
    masks[f] = cv::imread((folder / cv::format("obj_1_%06d.png", 1001 + f)).string(), cv::IMREAD_GRAYSCALE);
    // A frame with no mask is reported lost, and only where most of the figure is hidden.
    if (!masks[f].empty()) continue;
    EXPECT_EQ(lost.count(1001 + f), 1u) << f;
    EXPECT_LT(cv::countNonZero(drawn.visible(f)), whole / 2) << f;
  }
  const models::scene_library::OcclusionFigures figures = drawn.figures(masks);
  // The average alone could hide a few bad frames, so the largest area ratio and the worst
  // recovery are bounded as well.
  EXPECT_GE(figures.mean_iou, 0.95);
  EXPECT_LE(figures.max_area_ratio, 1.6);
  EXPECT_LE(figures.worst_recovery, 5);
}

// On footage composed from photographs: a walker past people standing in his
// colours is held, and every frame where the host wrote no mask for him, or
// one mostly off him, is in the reply's lost frames.
TEST_F(Video, PropagatedMasksHoldAWalkerPastLookAlikesAndEveryFrameWithoutHimIsReportedLost) {
  constexpr int SCENE_FRAMES = 60;
  const models::scene_library::Scene scene(
      models::scene_library::tracking_scene("walker_past_lookalikes", {{640, 480}, SCENE_FRAMES, 1}));
  const stdfs::path clip = dir_.path() / "lookalikes";
  stdfs::create_directory(clip);
  std::vector<cv::Mat> visible;
  for (int f = 0; f < SCENE_FRAMES; ++f) {
    models::scene_library::Frame frame = scene.frame(f);
    cv::imwrite((clip / cv::format("frame_%06d.png", f)).string(), frame.image);
    // What is visible of the target on each frame is kept as the truth; the first of these also
    // serves as the prompt, so tracking starts from an exact mask.
    visible.push_back(frame.visible[static_cast<std::size_t>(scene.spec().target)]);
  }
  const std::string key = (dir_.path() / "lookalikes_key.png").string();
  cv::imwrite(key, visible[0]);
  request("start_video_session", {{"input_dir", clip.string()}});
  ASSERT_EQ(data("add_prompt", {{"frame_index", 0}, {"obj_id", 1}, {"mask_path", key}})["detected"], true);
  const stdfs::path folder = dir_.path() / "lookalikes_masks";
  const Json reply = request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}}).back();
  ASSERT_EQ(reply["success"], true) << reply;
  std::map<int, cv::Mat> masks;
  for (int f = 0; f < SCENE_FRAMES; ++f) {
    masks[f] = cv::imread((folder / cv::format("obj_1_%06d.png", 1001 + f)).string(), cv::IMREAD_GRAYSCALE);
  }
  const models::scene_library::TrackFigures figures = models::scene_library::track_figures(masks, visible);
  const Json& answer = reply["data"];
  std::set<long long> lost;
  if (answer.contains("lost_frames")) {
    for (const Json& frame : answer["lost_frames"]["1"]) lost.insert(frame.get<long long>());
  }
  std::cout << "walker_past_lookalikes through the host: mean IoU " << cv::format("%.3f", figures.mean_iou)
            << ", mask_count " << answer["mask_count"] << ", lost on " << lost.size() << " frames\n";
  EXPECT_EQ(answer["partial"], false);
  EXPECT_GE(figures.mean_iou, 0.8);
  for (int f = 0; f < SCENE_FRAMES; ++f) {
    const auto at = static_cast<std::size_t>(f);
    // An empty mask settles the test before precision is read. The check runs one way: a frame
    // listed as lost that does have a good mask is not an error here.
    if (masks[f].empty() || figures.precision[at] < 0.3) {
      EXPECT_EQ(lost.count(1001 + f), 1u) << "frame " << f;
    }
  }
}

TEST_F(Video, AKeyframeHalfHiddenByAPasserByIsPublishedAgainWithoutLosingTheFigure) {
  constexpr int KEY = 21;  // the first passer-by hides the figure's lower part
  const models::scene_library::OcclusionScene drawn;
  const stdfs::path clip = dir_.path() / "occlusion";
  stdfs::create_directory(clip);
  for (int f = 0; f < models::scene_library::OCCLUSION_FRAMES; ++f) {
    cv::imwrite((clip / cv::format("frame_%06d.png", f)).string(), drawn.picture(f));
  }
  const std::string key = (dir_.path() / "key.png").string();
  // The prompt covers just what can be seen of the figure on frame 21, with its lower part
  // missing. Being mid-clip, it has frames to walk on both sides.
  cv::imwrite(key, drawn.visible(KEY));
  request("start_video_session", {{"input_dir", clip.string()}});
  ASSERT_EQ(data("add_prompt", {{"frame_index", KEY}, {"obj_id", 1}, {"mask_path", key}})["detected"], true);
  const stdfs::path folder = dir_.path() / "key_masks";
  ASSERT_EQ(request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}}).back()["success"], true);
  // Plate frame 1022 is 1001 plus 21. This shows that the keyframe was inferred again; without it,
  // the overlap below could be met by the prompt's own mask passed through.
  EXPECT_NE(diagnostics().find("cond frame 1022: mask re-run via memory path"), std::string::npos);
  const cv::Mat published =
      cv::imread((folder / cv::format("obj_1_%06d.png", 1001 + KEY)).string(), cv::IMREAD_GRAYSCALE);
  EXPECT_GT(figure_iou(published, drawn.visible(KEY)), 0.8);
}

// A man with a second man just behind him on the pinned frame, minus pins on
// that one: the pinned frame's mask the host publishes after the walk, which it
// infers again, still has every plus pin in it and every minus pin out, and
// is the prompt's own but for its edge.
TEST_F(Video, APinnedFramesPublishedMaskKeepsItsPinsWhenItIsInferredAgain) {
  constexpr int SCENE_FRAMES = 12;
  const models::scene_library::Scene scene(
      models::scene_library::crowd_case("second_behind_on_pinned", {{640, 480}, SCENE_FRAMES, 1}));
  const models::scene_library::Prompt prompt = models::scene_library::crowd_prompt(scene);
  const stdfs::path clip = dir_.path() / "behind";
  stdfs::create_directory(clip);
  for (int f = 0; f < SCENE_FRAMES; ++f) {
    cv::imwrite((clip / cv::format("frame_%06d.png", f)).string(), scene.frame(f).image);
  }
  Json points = Json::array(), labels = Json::array();
  // Points and labels are appended together, so the pin and the label at one index belong to each
  // other: plus pins get 1, minus pins 0.
  for (const auto& [pins, label] : {std::pair{prompt.plus, 1}, std::pair{prompt.minus, 0}}) {
    for (const cv::Point2d& pin : pins) {
      points.push_back({pin.x / 640, pin.y / 480});
      labels.push_back(label);
    }
  }
  request("start_video_session", {{"input_dir", clip.string()}});
  const std::string pinned = (dir_.path() / "behind_pinned.png").string();
  ASSERT_EQ(data("add_prompt", {{"frame_index", 0}, {"points", points}, {"point_labels", labels}, {"obj_id", 1},
                                {"output_path", pinned}})["detected"],
            true);
  const stdfs::path folder = dir_.path() / "behind_masks";
  ASSERT_EQ(request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}}).back()["success"], true);
  // Confirms that the mask below really comes from a second inference, or the pins would be tested
  // on the prompt's own result.
  EXPECT_NE(diagnostics().find("cond frame 1001: mask re-run via memory path"), std::string::npos);
  const cv::Mat published = cv::imread((folder / "obj_1_001001.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(published.empty());
  for (const cv::Point2d& pin : prompt.plus) EXPECT_NE(published.at<uchar>(cv::Point(pin)), 0) << "plus pin " << pin;
  for (const cv::Point2d& pin : prompt.minus) EXPECT_EQ(published.at<uchar>(cv::Point(pin)), 0) << "minus pin " << pin;
  // Inferred again, it may move the prompt's edge, not much more.
  EXPECT_GT(figure_iou(published, cv::imread(pinned, cv::IMREAD_GRAYSCALE)), 0.9);
}

TEST_F(Video, PropagateRefusesBadAnchorsAndClosedSessionsAndFailsOnAPictureItCannotPlace) {
  prompted();
  // 60 plus the offset of 100 is 160, while 24 frames from 100 end at 123.
  EXPECT_EQ(data("propagate", {{"start_frame_index", 60}, {"frame_offset", 100}}),
            (Json{{"error", "anchor frame 160 is outside the frames this session loaded (100-123); propagation "
                            "needs a prompted frame inside the tracked range"}}));
  // An offset that would wrap the last frames' numbers past the largest one.
  const std::vector<Json> wrapped =
      request("propagate", {{"frame_offset", std::numeric_limits<long long>::max() - 22}});
  // The offset sent is the largest number less 22; adding the last frame's 23 is one too many, and
  // an offset one smaller would just fit.
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(without_vram(wrapped[0]["data"]),
            (Json{{"error", "frame_offset 9223372036854775785 takes the plate frame numbers of this session's 24 "
                            "frames past the largest frame number"}}));
  // A guard setting that is no number fails before any frame: no progress, no mask.
  const std::vector<Json> unconverted = request("propagate", {{"vram_guard_min_free_gb", "plenty"}});
  ASSERT_EQ(unconverted.size(), 1u);
  EXPECT_EQ(unconverted[0]["success"], false);
  // Frame numbers below the first, ranges that hold no frame and settings no
  // walk can use: refused naming the key before any frame is written.
  const stdfs::path refused_folder = dir_.path() / "refused";
  const std::string range_text = "must be a whole number of at least 0, got ";
  // Several number cases stand just past a limit or outside the type: 9223372036854775808 is one
  // more than a signed 64-bit integer holds, 1e19 is beyond it as a float, and abc and infinity
  // have no whole value. The NUL case passes a length of 3, since without it the string would end
  // after the a.
  const struct {
    Json given;
    std::string refusal;
  } refused[] = {
      {{{"frame_offset", -5}}, "frame_offset " + range_text + "-5"},
      {{{"frame_offset", std::numeric_limits<long long>::min()}}, "frame_offset " + range_text + "-9223372036854775808"},
      {{{"frame_offset", "9223372036854775808"}}, "frame_offset: integer too large for 64 bits: '9223372036854775808'"},
      {{{"frame_offset", 1e19}}, "frame_offset: float too large for a 64-bit integer: 1e+19"},
      {{{"frame_offset", "abc"}}, "frame_offset: invalid literal for int() with base 10: 'abc'"},
      {{{"frame_offset", INFINITY}}, "frame_offset: cannot convert float infinity to integer"},
      {{{"start_frame", -1}}, "start_frame " + range_text + "-1"},
      {{{"end_frame", -3}}, "end_frame " + range_text + "-3"},
      {{{"start_frame", 5}, {"end_frame", 2}}, "start_frame 5 comes after end_frame 2: the range holds no frame"},
      {{{"vram_guard_samples", 0}}, "vram_guard_samples must be a whole number from 1 to 2147483647, got 0"},
      {{{"vram_guard_reserved_ratio", NAN}}, "vram_guard_reserved_ratio must be a number from 0 to 1, got nan"},
      {{{"vram_guard_min_free_gb", -1}}, "vram_guard_min_free_gb must be a number of at least 0, got -1"},
      {{{"session_id", std::string("a\0b", 3)}},
       "session_id 'a\\x00b' holds a NUL character, which no session id does"},
  };
  // The output folder is sent along with each case, so a refusal that came too late would leave
  // masks to find in it. A single event per case means no progress was reported either.
  for (const auto& c : refused) {
    Json params = {{"output_dir", refused_folder.string()}};
    for (const auto& [key, value] : c.given.items()) params[key] = value;
    const std::vector<Json> events = request("propagate", params);
    ASSERT_EQ(events.size(), 1u) << c.given;
    EXPECT_EQ(without_vram(events[0]["data"]), (Json{{"error", c.refusal}})) << c.given;
  }
  // The folder is made as the request is read; no mask was written into it.
  EXPECT_TRUE(!stdfs::exists(refused_folder) || stdfs::is_empty(refused_folder));
  EXPECT_EQ(data("close_video_session", {{"session_id", std::string("a\0b", 3)}}),
            (Json{{"error", "session_id 'a\\x00b' holds a NUL character, which no session id does"}}));

  // Frame 1005's name is taken by a folder that is not empty: no rename can replace it.
  const stdfs::path folder = dir_.path() / "blocked";
  stdfs::create_directories(folder / "obj_1_001005.png" / "keep");
  // The walk fails partway, at the fifth frame: 1004 has been written by then and stays, and the
  // blocking folder is left in place.
  const Json failed = request("propagate", {{"output_dir", folder.string()}, {"frame_offset", 1001}}).back();
  EXPECT_EQ(failed["success"], false) << failed;
  EXPECT_TRUE(stdfs::exists(folder / "obj_1_001004.png"));
  EXPECT_TRUE(stdfs::is_directory(folder / "obj_1_001005.png"));
  for (const auto& item : stdfs::directory_iterator(folder)) EXPECT_NE(item.path().extension(), ".tmp");
  // The host goes on serving.
  EXPECT_EQ(request("ping", Json::object()).back()["success"], true);

  EXPECT_EQ(data("close_video_session", Json::object()), (Json{{"status", "closed"}}));
  EXPECT_EQ(data("propagate", Json::object()), (Json{{"error", "No active video session"}}));
}

TEST_F(Video, OnASmallCardTheGuardStopsTheWalkAndPastItsCapacityItStopsOutOfMemory) {
  // Far less free than the guard's 0.5 GiB: every reading is pressured, and
  // the third, before frame 2, stops the walk.
  start_host({{"TARNWICK_SIMULATED_CARD_BYTES", std::to_string(std::int64_t{64} << 20)}});
  request("start_video_session", {{"input_dir", clip_.string()}});
  // Goes through request and not data, since data would strip the memory figures that set the size
  // of the second card.
  const Json cost = request("add_prompt", {{"frame_index", 0}, {"points", {centre_of(0)}}, {"obj_id", 1}})
                        .back()["data"]["vram"];
  ASSERT_TRUE(cost.is_object()) << cost;
  const Json guarded = data("propagate", {{"frame_offset", 1001}});
  EXPECT_EQ(guarded["partial"], true) << guarded;
  // The stop names the frame that was about to run, while the resume point is the last one
  // published, one lower, so resuming starts from a frame that already has its mask.
  EXPECT_EQ(guarded["stop"]["resume_frame"], 1002) << "frames 1001 and 1002 were published";
  EXPECT_EQ(guarded["stop"]["frame_index"], 1003);
  EXPECT_EQ(guarded["stop"]["direction"], "forward");
  EXPECT_FALSE(guarded.contains("walked"));

  // With the guard off, a card 1 MiB larger than the session and its prompt
  // take runs out during the walk, which keeps more frames on it.
  const std::int64_t held = std::max(cost["peak_allocated"].get<std::int64_t>(), cost["reserved"].get<std::int64_t>());
  // The size starts from the larger of the peak and the reserved figure, so that the session and
  // its prompt fit and the extra 1 MiB is what the walk has to grow into.
  start_host({{"TARNWICK_SIMULATED_CARD_BYTES", std::to_string(held + (std::int64_t{1} << 20))}});
  prompted();
  const Json stopped = data("propagate", {{"frame_offset", 1001}, {"vram_guard_enabled", false}});
  EXPECT_EQ(stopped["partial"], true) << stopped;
  EXPECT_EQ(stopped["stop"]["reason"].get<std::string>().rfind("CUDA OOM fallback: CUDA out of memory.", 0), 0u)
      << stopped;
  EXPECT_EQ(stopped["stop"]["direction"], "forward");
  // Unlike the guard's stop above, the frame that the stop names is itself the one to resume from.
  EXPECT_EQ(stopped["stop"]["resume_frame"], stopped["stop"]["frame_index"]);
  EXPECT_LT(stopped["frame_count"].get<int>(), 24);
}

TEST_F(Video, ASessionOnJpegFramesCountsTheFramesItUses) {
  const stdfs::path jpegs = dir_.path() / "jpegs";
  stdfs::create_directory(jpegs);
  for (int f = 0; f < 3; ++f) {
    cv::imwrite((jpegs / cv::format("frame_%06d.jpg", f)).string(), cv::Mat(HEIGHT, WIDTH, CV_8UC3, cv::Scalar::all(90)));
  }
  EXPECT_EQ(data("start_video_session", {{"input_dir", jpegs.string()}})["frame_count"], 3);
  // The frames are flat grey with no square in them, so the test asks whether the last frame takes
  // a prompt and not whether anything was detected.
  EXPECT_EQ(data("add_prompt", {{"frame_index", 2}, {"points", {centre_of(0)}}, {"obj_id", 1}})["frame_index"], 2);
}

TEST_F(Video, BadStartRequestsFailBeforeAnythingIsSent) {
  struct Case {
    Json params;
    std::string error;
  };
  // One window for 24 frames is refused with both counts named. For the size given as a word, the
  // empty error means that failure is required and the wording left open.
  for (const Case& c : std::vector<Case>{
           {Json::object(), "'input_dir'"},
           {{{"input_dir", clip_.string()}, {"crop_windows", {{0, 0, 9, 9}}}, {"crop_plate", {WIDTH, HEIGHT}},
             {"crop_input", {64, 64}}},
            "crop_windows has 1 entries for 24 frames"},
           {{{"input_dir", clip_.string()}, {"crop_windows", windows_around(0)}, {"crop_plate", {WIDTH, HEIGHT}},
             {"crop_input", {"wide", 64}}},
            ""},
       }) {
    const std::vector<Json> events = request("start_video_session", c.params);
    // A start that goes ahead sends progress events first, so a lone event is proof that the
    // request was refused before that.
    ASSERT_EQ(events.size(), 1u) << c.params;
    EXPECT_EQ(events[0]["success"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(events[0]["data"]["error"], c.error);
    }
  }
}

}  // namespace
}  // namespace twk::sam3_host
