// The video half of the server in this process: published frame masks with
// their support files, the tracker-state walk, and the object-mask rules.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cli/sam3_size_gate.hpp"
#include "app/support_io.hpp"
#include "cli/sam3_host/crop_windows.hpp"
#include "cli/sam3_host/outside_test.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/video_sessions.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
namespace stdfs = std::filesystem;

// A frame store with 1 GiB of free RAM to share.
SAM3Server::Outside recording_small_ram(std::vector<Json>& messages) {
  return test_outside::outside({.messages = &messages, .free_ram_share = std::int64_t{1} << 30});
}

// The mask is an 8-bit plane of zeros with 255 inside `at`. OpenCV takes rows first, hence height
// before width, and `at` must lie inside the plane or taking the region throws.
cv::Mat block_mask(int width, int height, cv::Rect at) {
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  mask(at).setTo(255);
  return mask;
}

// The crop state as the host starts.
void uncropped() {
  // These settings belong to the process and not to a server, so one test's crop would carry over
  // into the next.
  detail::CROP_WINDOWS.reset();
  detail::CROP_PLATE_SIZE.reset();
  detail::CROP_INPUT.reset();
  detail::CROP_MARGINS.reset();
  detail::FRAME_MARGIN = app::frame_margin::NO_MARGIN;
  detail::MARGIN_PLATE_SIZE.reset();
}

// Clears the crop state before and after each test, so a test may set the crop globals freely and
// leave them set.
class Publish : public ::testing::Test {
 protected:
  Publish() : server_(dir_.path(), 16, 0.5, recording_small_ram(messages_)) { uncropped(); }
  ~Publish() override { uncropped(); }
  std::string output() const { return (dir_.path() / "out").string(); }
  SupportRow row() const { return {cv::Mat(8, 8, CV_32F, cv::Scalar(2.5)), 1.25}; }

  // The server takes this folder's path and the address of `messages_`, so both are declared
  // before it: they are built first and destroyed last.
  fs::TempDir dir_{"twk-sam3-publish-"};
  std::vector<Json> messages_;
  SAM3Server server_;
};

TEST_F(Publish, ThePictureAndTheMessageCarryTheSameBytesAndNoTemporaryStays) {
  stdfs::create_directories(output());
  server_._publish_obj_mask("7", output(),
                            {.obj_id = 3, .frame_idx = 0, .orig_frame_idx = 1001,
                             .binary_mask = block_mask(64, 48, {10, 10, 20, 20}), .support_src = row(),
                             .support_run_id = "run-1", .confidence = 0.123456});
  // An assertion that ends the test, since the next line indexes the first message.
  ASSERT_EQ(messages_.size(), 1u);
  const Json& line = messages_[0];
  // The expected list is not alphabetical, so the comparison pins the order of the keys in the
  // message as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "frame_index", "obj_id", "mask_b64", "support_name",
                                            "support_digest", "confidence", "bbox"}));
  // The message carries the original frame number, 1001, and not the session's index 0. The file
  // name below uses the same number, padded to six digits.
  EXPECT_EQ(line["frame_index"], 1001);
  // Confidence is rounded to four places: 0.123456 becomes 0.1235.
  EXPECT_EQ(line["confidence"], 0.1235);
  std::vector<std::string> names;
  for (const auto& item : stdfs::directory_iterator(output())) names.push_back(item.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. The exact list also proves that no temporary file is left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(app::support_io::TRANSPORT_SUBDIR), "obj_3_001001.png"}));
  EXPECT_EQ(hash::base64_decode(line["mask_b64"].get<std::string>()),
            fs::read_file(stdfs::path(output()) / "obj_3_001001.png"));
  const std::string support = fs::read_file(stdfs::path(output()) / app::support_io::TRANSPORT_SUBDIR /
                                            line["support_name"].get<std::string>());
  // The support file is one line of JSON, a newline, then the raw values. The first newline
  // therefore splits header from payload.
  const Json header = json::parse(support.substr(0, support.find('\n')));
  EXPECT_EQ(header["digest"], line["support_digest"]);
  // Without a crop the window is the whole 64x48 plate, written with inclusive ends: 0 to 63 and 0
  // to 47.
  EXPECT_EQ(header["window"], (Json{0, 0, 63, 47}));
  EXPECT_EQ(header["margin_sides"], (Json{false, false, false, false}));
  // The 8x8 row goes in as 32-bit floats but is stored at two bytes a value, so the payload is 128
  // bytes.
  EXPECT_EQ(support.size() - support.find('\n') - 1, 8u * 8u * 2u);
}

TEST_F(Publish, BoundsAndSupportKeysAppearOnlyWhenThereIsSomethingToCarry) {
  struct Case {
    cv::Mat mask;
    bool support;
    std::optional<std::string> folder;
    Json bbox;  // null: no key
    bool support_keys;
  };
  const std::string out = output();
  stdfs::create_directories(out);
  // An empty mask has no bounds but still carries support. The corner block ends at 60+4=64 and
  // 44+4=48, which gives exactly 1.0, so the right and bottom bounds are exclusive. Without an
  // output folder the support keys are absent even though a support row was given.
  for (const Case& c : std::vector<Case>{
           {cv::Mat::zeros(48, 64, CV_8UC1), true, out, nullptr, true},
           {block_mask(64, 48, {60, 44, 4, 4}), false, out, Json{60.0 / 64, 44.0 / 48, 1.0, 1.0}, false},
           {block_mask(64, 48, {0, 0, 8, 8}), true, std::nullopt, Json{0.0, 0.0, 0.125, 8.0 / 48}, false},
       }) {
    // Each case starts from an empty list, so the first message is the one this case published.
    messages_.clear();
    server_._publish_obj_mask("1", c.folder,
                              {.obj_id = 1, .frame_idx = 0, .orig_frame_idx = 0, .binary_mask = c.mask,
                               .support_src = c.support ? std::optional(row()) : std::nullopt});
    const Json& line = messages_.at(0);
    EXPECT_EQ(line.contains("bbox") ? line["bbox"] : Json(nullptr), c.bbox);
    EXPECT_EQ(line.contains("support_name"), c.support_keys);
    EXPECT_EQ(line.contains("support_digest"), c.support_keys);
    EXPECT_FALSE(line.contains("confidence"));
  }
}

TEST_F(Publish, AFailingSupportWriteStillPublishesAndACroppedMaskLandsOnThePlate) {
  stdfs::create_directories(output());
  // A plain file takes the name of the support subfolder, so the support file cannot be written
  // beneath it. The temporary stream closes at the end of the statement, leaving the file in place
  // before the publish.
  std::ofstream(stdfs::path(output()) / app::support_io::TRANSPORT_SUBDIR) << "in the way";
  // The window's ends are inclusive, so 100 to 163 and 50 to 113 make 64x64 plate pixels. The
  // model input is 32x32, which makes one mask pixel two plate pixels.
  detail::CROP_WINDOWS = std::map<int, CropWindow>{{0, {100, 50, 163, 113}}};
  detail::CROP_PLATE_SIZE = PixelSize{320, 240};
  detail::CROP_INPUT = PixelSize{32, 32};
  server_._publish_obj_mask("1", output(),
                            {.obj_id = 2, .frame_idx = 0, .orig_frame_idx = 5,
                             .binary_mask = block_mask(32, 32, {8, 8, 16, 16}), .support_src = row()});
  const Json& line = messages_.at(0);
  EXPECT_FALSE(line.contains("support_name"));
  const std::string bytes = hash::base64_decode(line["mask_b64"].get<std::string>());
  const cv::Mat plate = cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(plate.size(), cv::Size(320, 240));
  // The block at 8 with side 16 doubles to 16 and 32, then moves by the window's corner: x is
  // 100+16=116, y is 50+16=66, and the side is 32.
  EXPECT_EQ(cv::boundingRect(plate), cv::Rect(116, 66, 32, 32));
  EXPECT_EQ(line["bbox"], (Json{116.0 / 320, 66.0 / 240, 148.0 / 320, 98.0 / 240}));
}

// Four places hold a map, but the last two tracking states share one, so three come back: the
// inner state's own, the first tracking state's, then the shared one. Comparing shared pointers
// checks that these are the same objects and not copies.
TEST(TrackerState, OutputMapsAreWalkedOnceEachInOrder) {
  auto state = std::make_shared<sam3::InferenceState>();
  auto shared = std::make_shared<sam3::OutputDict>();
  for (int i = 0; i < 3; ++i) state->sam2_inference_states.push_back(std::make_shared<sam3::TrackingState>());
  state->sam2_inference_states[1]->output_dict = shared;
  state->sam2_inference_states[2]->output_dict = shared;
  const auto maps = _iter_tracking_output_dicts(state.get());
  EXPECT_EQ(maps, (std::vector<std::shared_ptr<sam3::OutputDict>>{
                      state->output_dict, state->sam2_inference_states[0]->output_dict, shared}));
  EXPECT_TRUE(_iter_tracking_output_dicts(nullptr).empty());
}

TEST(ObjectMasks, TheObjectOrItsFallbackIsTakenOutOfTheOutputs) {
  std::vector<Json> messages;
  fs::TempDir dir("twk-sam3-objmask-");
  const SAM3Server server(dir.path(), 16, 0.5, recording_small_ram(messages));
  sam3::FrameOutputs outputs;
  at::Tensor masks = at::zeros({2, 1, 4, 4});
  // Indexing and `narrow` give views, so the fill writes into `masks` itself. Object 5 gets row 0
  // and object 6 gets rows 1 and 2, with no overlap.
  masks[0][0].narrow(0, 0, 1).fill_(1.0);  // 4 pixels
  masks[1][0].narrow(0, 1, 2).fill_(1.0);  // 8 pixels
  outputs.out_binary_masks = masks;
  outputs.out_obj_ids = {5, 6};
  // A missing mask sums to -1, which keeps it apart from a mask that is present but empty, whose
  // sum is 0.
  const auto sum = [](const std::optional<cv::Mat>& m) { return m ? cv::sum(*m)[0] : -1.0; };
  EXPECT_EQ(sum(server._extract_obj_mask_np(&outputs, 5)), 4.0);
  // Object 9 is not in the outputs, so the fallback answers with the 8-pixel mask.
  EXPECT_EQ(sum(server._extract_obj_mask_np(&outputs, 9)), 8.0);
  // With the last argument true, the unknown object gets the union of both masks, 4 + 8 = 12
  // pixels, as they do not overlap.
  EXPECT_EQ(sum(server._extract_obj_mask_np(&outputs, 9, true)), 12.0);
  EXPECT_FALSE(server._extract_obj_mask_np(nullptr, 5));
  // The first flag tells whether a picture was written, the second whether the object had a mask.
  // Unlike the extraction above, saving takes no fallback for object 9.
  EXPECT_EQ(server._save_obj_mask(&outputs, 9, "x.png"), std::make_pair(false, false));
  EXPECT_EQ(server._save_obj_mask(&outputs, 6, std::nullopt), std::make_pair(false, true));
  // The folder "deep" does not exist yet, so a successful save also shows that it creates the
  // parent folder.
  const std::string path = (dir.path() / "deep" / "obj.png").string();
  EXPECT_EQ(server._save_obj_mask(&outputs, 6, path), std::make_pair(true, true));
  EXPECT_EQ(cv::countNonZero(cv::imread(path, cv::IMREAD_GRAYSCALE)), 8);

  // Tracker output with two planes for each object fails the union: squeezing
  // its second axis would change nothing, for ever.
  outputs.out_binary_masks = at::zeros({2, 2, 4, 4});
  EXPECT_THROW(server._extract_obj_mask_np(&outputs, 9, true), ValueError);
}

// A session of two drawn frames on the package's own predictor.
class Prompts : public ::testing::Test {
 protected:
  Prompts() : server_(dir_.path(), 16, 0.5, recording_small_ram(messages_)) {
    const stdfs::path clip = dir_.path() / "clip";
    stdfs::create_directory(clip);
    for (int f = 0; f < 2; ++f) cv::imwrite((clip / cv::format("%06d.png", f)).string(), cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(90)));
    // The predictor must be in place before the session starts, because the start request below
    // goes to the residency's predictor, which then owns the session.
    server_.residency().use_models(
        {.video_predictor = twk_sam3_package()->build_sam3_predictor(std::nullopt, Json::object())});
    session_ = server_.residency()
                   .video_predictor()
                   ->handle_request({{"type", "start_session"}, {"resource_path", clip.string()}})
                   .data["session_id"];
  }
  // Returns the live inner state by reference, so a test can both set it up and see what the
  // server changed in it.
  sam3::InferenceState& state() { return *server_._get_inner_inference_state(session_); }
  // One mask of `pixels` pixels at `value` for object 1.
  static sam3::FrameOutputs outputs(int pixels, float value) {
    sam3::FrameOutputs out;
    at::Tensor mask = at::zeros({1, 32, 32});
    // The view shares the mask's storage, so this fills its first `pixels` values in row order.
    mask.view({-1}).narrow(0, 0, pixels).fill_(value);
    out.out_binary_masks = mask;
    out.out_obj_ids = {1};
    return out;
  }

  fs::TempDir dir_{"twk-sam3-prompts-"};
  std::vector<Json> messages_;
  SAM3Server server_;
  Json session_;
};

TEST_F(Prompts, PromotionAnswersItsStatusWords) {
  const sam3::FrameOutputs enough = outputs(64, 1.0F);
  // 639 pixels at 0.1 sum to 63.9, just below the 64 that `enough` sums to. Counting nonzero
  // pixels would rank the two the other way round.
  const sam3::FrameOutputs few = outputs(639, 0.1F);
  EXPECT_EQ(server_._promote_text_to_mask("unknown", 0, 1, &enough), "no_state");
  EXPECT_EQ(server_._promote_text_to_mask(session_, 0, 1, nullptr), "no_mask");
  EXPECT_EQ(server_._promote_text_to_mask(session_, 0, 1, &few), "mask_too_small");
  // A text prompt is planted in both places that hold it, so the checks below can show that
  // promotion clears the first and puts the placeholder in the second.
  state().text_prompt = "grey";
  state().input_batch->find_text_batch = {"grey"};
  EXPECT_EQ(server_._promote_text_to_mask(session_, 1, 1, &enough), "promoted");
  EXPECT_FALSE(state().text_prompt);
  EXPECT_EQ(state().input_batch->find_text_batch, std::vector<std::string>{"<text placeholder>"});
  // The promoted mask becomes a conditioning entry for frame 1 in the first tracking state.
  EXPECT_TRUE(state().sam2_inference_states.at(0)->output_dict->cond_frame_outputs.count(1));
  // The clip has frames 0 and 1, so frame 7 fails inside the promotion. The failure comes back as
  // a status word and not as an exception.
  EXPECT_EQ(server_._promote_text_to_mask(session_, 7, 1, &enough), "promote_failed");
  // Dropping the models comes last, since the cases above need the predictor.
  server_.residency().use_models({});
  EXPECT_EQ(server_._promote_text_to_mask(session_, 0, 1, &enough), "no_predictor");
}

TEST_F(Prompts, SupportRowsComeFromThePromptedEntryAndNeedTheirCountsToAgree) {
  const sam3::FrameOutputs enough = outputs(64, 1.0F);
  ASSERT_EQ(server_._promote_text_to_mask(session_, 1, 4, &enough), "promoted");
  sam3::TrackingState& bucket = *state().sam2_inference_states.at(0);
  // A copy of the conditioning entry, so setting its score to -3 leaves the original's score
  // alone.
  auto tracked = std::make_shared<sam3::OutputEntry>(*bucket.output_dict->cond_frame_outputs.at(1));
  (*tracked)["object_score_logits"] = at::full({1, 1}, -3.0);
  bucket.output_dict->non_cond_frame_outputs[1] = tracked;
  const SupportSources rows = server_._frame_support_sources(&state(), 1);
  ASSERT_EQ(rows.size(), 1u);
  // Frame 1 now has a conditioning and a tracked entry. The score of 10, not -3, shows that the
  // prompted one is used.
  EXPECT_EQ(rows.at(4).score, 10.0);
  EXPECT_EQ(rows.at(4).logits.size(), cv::Size(32, 32));
  const sam3::TrackerModel* tracker = server_.residency().video_predictor()->model->tracker->model.get();
  const at::Tensor three = at::zeros({3, 1, 4, 4});
  const at::Tensor scores = at::zeros({3});
  // The tracking state follows one object, so three mask rows cannot be matched to it and no row
  // is returned, with or without scores.
  EXPECT_TRUE(server_._support_rows_from_entry(tracker, bucket, &three, &scores).empty());
  EXPECT_TRUE(server_._support_rows_from_entry(tracker, bucket, &three, nullptr).empty());
  // A mask without object or channel axes counts as one row, which agrees with the single object,
  // 4.
  const at::Tensor one = at::zeros({4, 4});
  const at::Tensor score = at::full({1}, 0.5);
  EXPECT_EQ(server_._support_rows_from_entry(tracker, bucket, &one, &score).at(4).score, 0.5);
}

TEST(SessionStart, ACroppedStartKeepsItsStagingAndGivesTheSizeGateEachFramesScale) {
  std::vector<Json> messages;
  fs::TempDir dir("twk-sam3-start-");
  sam3::write_checkpoint(dir.path() / "sam3.1.safetensors", {});
  const stdfs::path clip = dir.path() / "clip";
  stdfs::create_directory(clip);
  for (int f = 0; f < 2; ++f) {
    cv::imwrite((clip / cv::format("%06d.png", f)).string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(70)));
  }
  SAM3Server server(dir.path(), 16, 0.5, recording_small_ram(messages));
  test_outside::serve(server, "start_video_session", "s",
                      {{"input_dir", clip.string()},
                       {"crop_windows", {{10, 20, 109, 219}, {0, 0, 319, 239}}},
                       {"crop_plate", {320, 240}},
                       {"crop_input", {64, 64}},
                       {"shared_memory", true}});
  ASSERT_TRUE(server.video_sessions().active());
  EXPECT_EQ(messages.back()["data"], (Json{{"session_id", *server.video_sessions().active()}, {"frame_count", 2}}));
  ASSERT_TRUE(server.residency().size_gate() && server.residency().size_gate()->frame_scale);
  // Window ends are inclusive: 10 to 109 is 100 pixels and 20 to 219 is 200. The scale is window
  // area over input area, 20000 / (64 * 64), about 4.88 plate pixels for each input pixel.
  EXPECT_DOUBLE_EQ(server.residency().size_gate()->frame_scale(0), 100.0 * 200.0 / 4096.0);
  EXPECT_DOUBLE_EQ(server.residency().size_gate()->frame_scale(1), 320.0 * 240.0 / 4096.0);
  // A frame past the last window still gets a scale, here 76800 / 4096 = 18.75.
  EXPECT_DOUBLE_EQ(server.residency().size_gate()->frame_scale(7), 320.0 * 240.0 / 4096.0);
  // The id and the folder path are copied now, because closing the session empties the record they
  // are read from.
  const std::string id = *server.video_sessions().active();
  ASSERT_TRUE(server.video_sessions().staging(id));
  const stdfs::path staged = server.video_sessions().staging(id)->folder;
  EXPECT_TRUE(stdfs::exists(staged / "000001.bmp"));

  // The request names no session, so the active one is closed.
  server.handle_close_video_session("c", SessionRequest{});
  EXPECT_FALSE(server.video_sessions().active());
  EXPECT_FALSE(server.video_sessions().staging(id)) << "the closed session holds no staging folder";
  EXPECT_FALSE(stdfs::exists(staged));
  // The size gate itself stays after the close; just its per-frame scale is dropped.
  EXPECT_FALSE(server.residency().size_gate()->frame_scale);
  EXPECT_EQ(messages.back()["data"], (Json{{"status", "closed"}}));
  // This test has no fixture to restore the process-wide crop state, so it does so itself.
  uncropped();
}

}  // namespace
}  // namespace twk::sam3_host
