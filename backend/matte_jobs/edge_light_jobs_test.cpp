// The per-object Edge Light run through the real matte_host's "edge_light"
// engine: the layers' alpha against the drawn objects, the markers that let a
// repeated run touch no host work, a stopped layer resumed, the request each
// span announces, and the memory preflight (on the real host, and against a
// scripted host for the shortages the classical engine never reports).

#include <fmt/format.h>

#include <thread>

#include "app/auto_enhance.hpp"
#include "app/edge_light/names.hpp"
#include "app/image/adaptive_trimap.hpp"
#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "app/progress_texts.hpp"
#include "app/run_mode.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/edge_light_run.hpp"
#include "backend/matte_jobs/job_support_test.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::matte_jobs {
namespace {

using testing::ClipFixture;
using testing::TestService;

// The size object_mask draws at. Clips of another size get the same drawing resized, and the
// difference limit in the first test is a share of this area.
constexpr int W = 96;
constexpr int H = 64;

// The drawn objects: a disc moving right (the first layer) and a square (the second).
cv::Mat object_mask(int layer, int i) {
  // One 8-bit channel holding only 0 and 255, so the same picture serves as a layer's mask file,
  // as the stencil for painting the plate and as the truth for the alpha.
  cv::Mat mask = cv::Mat::zeros(H, W, CV_8UC1);
  if (layer == 0) {
    // The centre moves two pixels a frame: x is 24 at frame 0 and 46 at frame 11. At frame 39 it
    // is 102, past the right edge, but the disc still reaches back to x 90, so even the 40-frame
    // clip has no empty disc mask.
    cv::circle(mask, {24 + 2 * i, 22}, 12, cv::Scalar(255), cv::FILLED);
  } else {
    // Covers x 56 to 79 and y 34 to 53 in each frame. In a 12-frame clip the disc does not reach
    // it, so the two layers have no pixel in common.
    cv::rectangle(mask, cv::Rect(56, 34, 24, 20), cv::Scalar(255), cv::FILLED);
  }
  return mask;
}

// Input frame names as the service narrows them: all, or first..last.
class RangeService : public TestService {
 public:
  using TestService::TestService;
  // Both ends of the range are inclusive, hence the + 1 for the end iterator: (2, 9) gives eight
  // names. The ends are not checked, so the range must lie inside the clip's list.
  std::vector<std::string> _selected_sequence_files(const ClipEntry& clip) const override {
    std::vector<std::string> all = TestService::_selected_sequence_files(clip);
    if (!range) return all;
    return {all.begin() + range->first, all.begin() + range->second + 1};
  }
  // Zero-based positions in the full list, not disk numbers; unset means the whole clip. It stays
  // set until a test resets it.
  std::optional<std::pair<int, int>> range;
};

// Holds a session with two layers, a service that records what is sent to the host, and the
// pipeline under test. A test draws a clip to disk, runs the pipeline, then reads back three
// things: the alpha files, each layer's marker and the recorded "run" requests.
class EdgeLightRun : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    // The layers must exist before make_edge_clip, because the mask folders are named from their
    // object ids.
    session_.create_layer("Disc");
    session_.create_layer("Square");
    // A small model input (short side 80, not 400) keeps the engine's work in
    // these tests small; the windows and their scale are planned as ever.
    detail::model_input_for_windows() = [](long long width, long long height) {
      // The scale never goes below 1. A 96x64 window gives 80 / 64 = 1.25, so its sides become 120
      // and 80 before they are rounded up to the input step; a short side of 80 or more stays as
      // it is. The inner maximum keeps a zero side from dividing by zero.
      const double scale = std::max(1.0, 80.0 / static_cast<double>(std::max(std::min(width, height), 1LL)));
      const auto stepped = [&](long long side) {
        return app::edge_light::round_up(static_cast<long long>(std::ceil(static_cast<double>(side) * scale)),
                                         app::edge_light::INPUT_STEP);
      };
      return app::edge_light::ModelInput{stepped(width), stepped(height), scale};
    };
  }
  // The sizing hook is shared by the whole process, so the ordinary function goes back in here;
  // otherwise later tests in the same program would plan with the small input.
  void TearDown() override {
    detail::model_input_for_windows() = [](long long width, long long height) {
      return app::edge_light::model_input(width, height);
    };
    ClipFixture::TearDown();
  }

  // A clip of `frames` plates with both objects bright on a dark ground, and
  // each layer's tracked masks in the clip's SAM folder.
  ClipEntry make_edge_clip(int frames, int width = W, int height = H) {
    // The folder name is fixed, so a test that makes a second clip removes "shot" first. Otherwise
    // the alphas and markers of the earlier clip would count as finished work.
    const stdfs::path root = dir_.path() / "shot";
    const stdfs::path plates = root / "frames";
    stdfs::create_directories(plates);
    for (int i = 0; i < frames; ++i) {
      cv::Mat plate(height, width, CV_8UC3, cv::Scalar(25, 30, 35));
      cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
      for (int layer = 0; layer < 2; ++layer) {
        cv::Mat drawn;
        // Nearest-neighbour sampling keeps the mask at 0 and 255; a smoother filter would put grey
        // values on the edge and blur what counts as the object.
        cv::resize(object_mask(layer, i), drawn, {width, height}, 0, 0, cv::INTER_NEAREST);
        plate.setTo(cv::Scalar(220, 215, 210), drawn);
        const stdfs::path folder = mask_dir(root, layer);
        stdfs::create_directories(folder);
        // Masks and plates share their numbering from 1001, so position i in the clip is disk
        // number 1001 + i. The expected lists in the tests rest on this.
        cv::imwrite((folder / app::names::seq_name(folder, 1001 + i, "png")).string(), drawn);
      }
      cv::imwrite((plates / fmt::format("plate_{}.png", 1001 + i)).string(), plate);
    }
    ClipEntry clip{.name = "shot", .root_path = root.string()};
    // The type must be "sequence": the run refuses a movie, as the bad input test shows.
    clip.input_asset = clip_status::ClipAsset(plates.string(), "sequence");
    // A finished run moves the clip on from this state to READY, which the first test checks.
    clip.state = clip_status::ClipStatus::MASKED;
    return clip;
  }

  Layer& layer(int index) { return *seg_session::layers_on_plate(session_)[static_cast<std::size_t>(index)]; }
  // Takes the root folder and not a clip, because make_edge_clip needs the path before its
  // ClipEntry exists.
  stdfs::path mask_dir(const stdfs::path& root, int index) {
    return root / clip_layout::sam_subdir() / app::names::name("layer", layer(index).object_id);
  }
  stdfs::path alpha_dir(const ClipEntry& clip, int index) {
    return stdfs::path(clip.root_path) / clip_layout::alpha_layer_subdir(app::edge_light::ENGINE, layer(index).object_id);
  }
  // The numbers keep the order in which the folder is listed. Tests compare them with ascending
  // lists, so the order matters as well as the content.
  std::vector<long long> alpha_disks(const ClipEntry& clip, int index) {
    std::vector<long long> disks;
    const stdfs::path folder = alpha_dir(clip, index);
    for (const auto& [disk, path] : detail::list_sequence(folder)) disks.push_back(disk);
    return disks;
  }
  // Gives a null value when there is no record to read, so a caller that may come too early has to
  // test is_object() before looking up a key.
  Json marker(const ClipEntry& clip, int index) {
    return app::auto_enhance::read_first_pass_record(alpha_dir(clip, index)).value_or(Json());
  }
  // Looks for the exact text, not a part of it, among the statuses recorded so far. A context used
  // for two runs therefore still answers for the first.
  static bool has_status(const ProgressContext& ctx, std::string_view text) {
    for (const auto& call : ctx.recorded()) {
      if (call.operation == "status" && call.args[0] == text) return true;
    }
    return false;
  }
  // The run requests of this test, from the `from`th on.
  std::vector<Json> runs(std::size_t from = 0) const {
    // A test notes runs().size() before a step and passes it here to see only the later requests.
    // The start is capped at the list's size, so a count past the end gives an empty list.
    const std::vector<Json> all = service_.sent("run");
    return {all.begin() + static_cast<long long>(std::min(from, all.size())), all.end()};
  }

  SegSession session_;
  // Declared before jobs_, which is built from it and has to be destroyed first.
  RangeService service_;
  MattingPipelinesMixin jobs_{service_};
};

// Shared pixels over covered pixels, for two masks of the same size and type. The divisor is at
// least 1, so two empty masks give 0 and not a division by zero.
double iou(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat both;
  cv::Mat either;
  cv::bitwise_and(a, b, both);
  cv::bitwise_or(a, b, either);
  return static_cast<double>(cv::countNonZero(both)) / std::max(cv::countNonZero(either), 1);
}

// Three runs over one clip: a full one, one that finds nothing to do, and one after a single mask
// was edited. The number of host requests after each run shows which layers were worked on.
TEST_F(EdgeLightRun, TwoLayersAreMattedMarkedAndThenSkippedUntilAMaskChanges) {
  ClipEntry clip = make_edge_clip(12);
  ProgressContext ctx({.clip_name = "shot"});
  // The result counts layers, not host work: the continued run further down also returns 2
  // although it sends nothing.
  EXPECT_EQ(jobs_.run_per_object_edge_light(clip, session_, {.ctx = &ctx, .matte_mode = "regenerate"}), 2);

  std::vector<long long> all;
  for (int i = 0; i < 12; ++i) all.push_back(1001 + i);
  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(alpha_disks(clip, index), all);
    const Json done = marker(clip, index);
    std::vector<std::string> keys;
    for (const auto& [key, value] : done.items()) keys.push_back(key);
    // Compares the order of the keys as well as their names. A finished record has neither "state"
    // nor "done", which belong to an interrupted one, and no "lower_to_fit" because nothing was
    // lowered.
    EXPECT_EQ(keys, (std::vector<std::string>{"scope", "layer_uid", "model_artifact_uid", "coverage", "params_hash",
                                              "settings_hash", "window_policy", "mask_fingerprint", "mask_frames",
                                              "frames_written", "completed_at"}));
    EXPECT_EQ(done["window_policy"], "ceiling_full_tail");
    // Positions in the clip with both ends included, not disk numbers: 12 frames are 0 to 11.
    EXPECT_EQ(done["coverage"], Json::array({0, 11}));
    EXPECT_EQ(done["frames_written"], 12);
    EXPECT_EQ(done["mask_frames"].size(), 12u);
    EXPECT_TRUE(app::layer_artifacts::artifact_identity_matches(alpha_dir(clip, index), layer(index).artifact_uid,
                                                                app::edge_light::ENGINE));
    // The alpha is the drawn object: its opaque part against the truth.
    for (const int i : {0, 5, 11}) {
      // Read unchanged so that a 16-bit alpha keeps its depth; the next step then scales 65535
      // down to 255 and leaves 8-bit values as they are.
      const cv::Mat alpha = cv::imread((alpha_dir(clip, index) / app::names::seq_name(alpha_dir(clip, index),
                                                                                      1001 + i, "png"))
                                           .string(),
                                       cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(alpha.empty());
      cv::Mat alpha8;
      alpha.convertTo(alpha8, CV_8U, alpha.depth() == CV_16U ? 255.0 / 65535.0 : 1.0);
      const cv::Mat truth = object_mask(index, i);
      // Pixels above 127, about half opaque, count as the object. This checks the shape, while the
      // summed difference below also catches faint alpha spread over the ground.
      EXPECT_GT(iou(alpha8 > 127, truth > 127), 0.9) << i;
      cv::Mat diff;
      cv::absdiff(alpha8, truth, diff);
      EXPECT_LT(cv::sum(diff)[0] / 255.0, 0.05 * W * H) << i;  // SAD under 5% of the plate
    }
  }
  ASSERT_TRUE(clip.edge_light_asset);
  // With several layers matted, the clip's asset points to the first layer's folder.
  EXPECT_EQ(clip.edge_light_asset->path, alpha_dir(clip, 0).string());
  EXPECT_EQ(clip.state, clip_status::ClipStatus::READY);
  EXPECT_EQ(ctx.pipeline_name(), "Edge Light");
  const std::size_t first_runs = runs().size();
  // Only a lower bound of one request per layer, since a layer may be sent in more than one span.
  EXPECT_GE(first_runs, 2u);

  // Continued: both layers up to date from their markers; no host run at all.
  ProgressContext again({.clip_name = "shot"});
  EXPECT_EQ(jobs_.run_per_object_edge_light(clip, session_, {.ctx = &again}), 2);
  EXPECT_EQ(runs().size(), first_runs);
  EXPECT_TRUE(has_status(again, app::progress_texts::UP_TO_DATE));

  // One mask of the second layer rewritten: only that layer runs again.
  const stdfs::path masks_2 = mask_dir(stdfs::path(clip.root_path), 1);
  // Disk number 1004 is position 3, so the grown mask is made from the drawing of frame 3.
  const stdfs::path edited = masks_2 / app::names::seq_name(masks_2, 1004, "png");
  cv::Mat grown;
  // A 3x3 kernel adds one pixel on each side, turning the 24x20 square into 26x22. Writing the
  // file again also changes its size or modification time, which is what the mask fingerprints
  // record.
  cv::dilate(object_mask(1, 3), grown, cv::Mat::ones(3, 3, CV_8U));
  cv::imwrite(edited.string(), grown);
  EXPECT_EQ(jobs_.run_per_object_edge_light(clip, session_, {.ctx = &again}), 2);
  const std::vector<Json> third = runs(first_runs);
  ASSERT_FALSE(third.empty());
  // The output folder is what tells the layers apart in a request.
  for (const Json& request : third) EXPECT_EQ(stdfs::path(request["out_dir"].get<std::string>()), alpha_dir(clip, 1));
  EXPECT_EQ(marker(clip, 1)["frames_written"], 12);
}

// The marker is what makes resuming possible: it must name exactly the frames on disk at the stop,
// and the next run must send exactly the others.
TEST_F(EdgeLightRun, AStoppedLayerKeepsWhatItWroteAndTheNextRunSendsOnlyTheRest) {
  // More frames at twice the width and height, to make the run long enough to be stopped in the
  // middle.
  ClipEntry clip = make_edge_clip(40, 192, 128);
  const stdfs::path cancel = dir_.path() / "cancel";
  ProgressContext ctx({.clip_name = "shot"});
  ctx.set_trimap_cancel_file(cancel.string());
  // Stop as soon as the first layer's marker names a frame written.
  std::jthread stopper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The record may not exist yet, and a finished one has no "done" list, so both are tested
      // before the list is read.
      const Json seen = marker(clip, 0);
      if (seen.is_object() && seen.contains("done") && !seen["done"].empty()) {
        ctx.cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // One layer only, so the requests and the marker checked below belong to the same layer.
  EXPECT_THROW(jobs_.run_per_object_edge_light(clip, session_, {.ctx = &ctx, .selected_layer_ids = std::vector<Json>{layer(0).object_id}}),
               app::JobCancelledError);
  // Needed when the layer ends before the stop: the finished marker has no "done" list, so the
  // loop would go on polling and join() would never return.
  stopper.request_stop();
  stopper.join();

  const Json stopped = marker(clip, 0);
  ASSERT_EQ(stopped["state"], app::auto_enhance::FIRST_PASS_IN_PROGRESS);
  std::vector<long long> done = stopped["done"].get<std::vector<long long>>();
  // Both directions matter. A file the marker does not name would be matted again, and a name
  // without a file would leave a hole in the finished layer.
  EXPECT_EQ(done, alpha_disks(clip, 0));
  ASSERT_LT(done.size(), 40u) << "the layer ended before the stop";
  // A stopped run must not present its partial folder as the clip's Edge Light result.
  EXPECT_FALSE(clip.edge_light_asset);

  // Continued: the host is sent exactly the frames the marker does not name.
  stdfs::remove(cancel);
  const std::size_t before = runs().size();
  ProgressContext again({.clip_name = "shot"});
  jobs_.run_per_object_edge_light(clip, session_, {.ctx = &again, .selected_layer_ids = std::vector<Json>{layer(0).object_id}});
  // Sets, because only the names count here: neither how the frames are split into requests nor a
  // name sent twice affects the comparison.
  std::set<std::string> sent;
  for (const Json& request : runs(before)) {
    for (const Json& name : request["frames"]) sent.insert(name.get<std::string>());
  }
  std::set<std::string> rest;
  for (int i = 0; i < 40; ++i) {
    // The binary search needs an ascending list, which holds because the progress marker stores
    // its disk numbers sorted.
    if (!std::binary_search(done.begin(), done.end(), 1001 + i)) rest.insert(fmt::format("plate_{}.png", 1001 + i));
  }
  EXPECT_EQ(sent, rest);
  EXPECT_FALSE(marker(clip, 0).contains("state"));
  EXPECT_EQ(alpha_disks(clip, 0).size(), 40u);
}

// Each request but the last carries the following one under "read_ahead". The test builds a state
// with a known number of gaps, so the whole chain of requests can be compared.
TEST_F(EdgeLightRun, EachHostRunAnnouncesTheRequestThatFollowsIt) {
  ClipEntry clip = make_edge_clip(12);
  ProgressContext ctx({.clip_name = "shot"});
  jobs_.run_per_object_edge_light(clip, session_, {.ctx = &ctx, .matte_mode = "regenerate"});
  // The first layer interrupted with frames at positions 0, 1, 4 and 8 done;
  // the second interrupted before any frame.
  for (int index = 0; index < 2; ++index) {
    Json progress = marker(clip, index);
    // Keeping 1001, 1002, 1005 and 1009 leaves three gaps: 1003 to 1004, 1006 to 1008 and 1010 to
    // 1012.
    const std::vector<long long> kept = index == 0 ? std::vector<long long>{1001, 1002, 1005, 1009}
                                                   : std::vector<long long>{};
    for (const long long disk : alpha_disks(clip, index)) {
      // The files must agree with the "done" list written below, as they would after a real stop.
      if (std::find(kept.begin(), kept.end(), disk) == kept.end()) {
        stdfs::remove(alpha_dir(clip, index) / app::names::seq_name(alpha_dir(clip, index), disk, "png"));
      }
    }
    // The hashes, window policy and mask fingerprints are copied from the finished record. With
    // other values the marker would not count as current, and the kept frames would not be
    // trusted.
    Json in_progress{{"state", app::auto_enhance::FIRST_PASS_IN_PROGRESS},
                     {"params_hash", progress["params_hash"]},
                     {"settings_hash", progress["settings_hash"]},
                     {"window_policy", progress["window_policy"]},
                     {"mask_frames", progress["mask_frames"]},
                     {"done", kept}};
    detail::_edge_light_write_marker(alpha_dir(clip, index), in_progress);
  }
  const std::size_t before = runs().size();
  jobs_.run_per_object_edge_light(clip, session_, {.ctx = &ctx});
  const std::vector<Json> sent = runs(before);
  // Three gaps in the first layer and the whole of the second make four requests.
  ASSERT_EQ(sent.size(), 4u);
  const std::vector<std::vector<std::string>> frames = {
      {"plate_1003.png", "plate_1004.png"},
      {"plate_1006.png", "plate_1007.png", "plate_1008.png"},
      {"plate_1010.png", "plate_1011.png", "plate_1012.png"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["frames"], Json(frames[i]));
    Json next = sent[i + 1];
    // The following request has its own announcement, but the copy sent ahead leaves that out, so
    // it is removed before comparing. At i = 2 the following request is the second layer's, so
    // announcing crosses from one layer to the next.
    next.erase("read_ahead");
    ASSERT_TRUE(sent[i].contains("read_ahead")) << i;
    EXPECT_EQ(sent[i]["read_ahead"], next) << i;  // the next layer's analysis is long done by then
  }
  // Nothing follows the last request, so the key is absent rather than empty.
  EXPECT_FALSE(sent[3].contains("read_ahead"));
  EXPECT_EQ(sent[3]["frames"].size(), 12u);
  EXPECT_EQ(alpha_disks(clip, 0).size(), 12u);
  EXPECT_FALSE(marker(clip, 0).contains("state"));
}

// Each case starts from a finished clip, changes its markers, masks, range or manifest, and runs
// again. The check then sees only what that second run sent and reported.
TEST_F(EdgeLightRun, WhatDecidesTheRunIsTheLayersMarkersMasksAndRange) {
  struct Case {
    std::string name;
    std::function<void(ClipEntry&)> prepare;  // after a first "regenerate" run
    std::function<void(const ClipEntry&, const ProgressContext&, const std::vector<Json>&)> check;
    EdgeLightRunOptions options;
  };
  const std::vector<Case> cases = {
      {"every layer skipped",
       [](ClipEntry& clip) { clip.edge_light_asset.reset(); },
       [&](const ClipEntry& clip, const ProgressContext& ctx, const std::vector<Json>& sent) {
         // Even a run that skips both layers sets the clip's asset again.
         EXPECT_TRUE(sent.empty());
         EXPECT_TRUE(has_status(ctx, app::progress_texts::UP_TO_DATE));
         EXPECT_TRUE(clip.edge_light_asset);
       },
       {}},
      {"every layer covered",
       [&](ClipEntry& clip) {
         clip.edge_light_asset.reset();
         // Masks touched (not changed): no skip, yet every frame is kept.
         for (int index = 0; index < 2; ++index) {
           Json done = marker(clip, index);
           // A fingerprint that cannot match stops the layer from being skipped as a whole. The
           // hashes and the per-frame record are untouched, so no single mask counts as changed
           // and no frame is sent.
           done["mask_fingerprint"] = Json{{"count", 0}};
           detail::_edge_light_write_marker(alpha_dir(clip, index), done);
         }
       },
       [&](const ClipEntry& clip, const ProgressContext& ctx, const std::vector<Json>& sent) {
         EXPECT_TRUE(sent.empty());
         EXPECT_TRUE(has_status(ctx, app::progress_texts::nothing_to_continue(app::run_mode::REDO_MATTE_HINT)));
         EXPECT_FALSE(clip.edge_light_asset);
       },
       {}},
      {"every layer's masks empty",
       [&](ClipEntry& clip) {
         clip.edge_light_asset.reset();
         for (int index = 0; index < 2; ++index) {
           for (const auto& entry : stdfs::directory_iterator(mask_dir(clip.root_path, index))) {
             // The mask files stay in place with the same names; only their content is emptied.
             cv::imwrite(entry.path().string(), cv::Mat::zeros(H, W, CV_8UC1));
           }
         }
       },
       [&](const ClipEntry& clip, const ProgressContext& ctx, const std::vector<Json>& sent) {
         EXPECT_TRUE(sent.empty());
         EXPECT_TRUE(has_status(ctx, app::progress_texts::UP_TO_DATE));
         EXPECT_TRUE(clip.edge_light_asset);
         EXPECT_TRUE(alpha_disks(clip, 0).empty());  // the frames beyond the masks went
       },
       {.matte_mode = "regenerate"}},
      {"a moved range keeps the rest's fingerprints and trusts what was done",
       [&](ClipEntry& clip) {
         // Turns the finished record into an interrupted one: without "coverage", and with a state
         // and a "done" list of three disk numbers. The hashes and mask fingerprints stay valid.
         Json progress = marker(clip, 0);
         progress.erase("coverage");
         progress["state"] = app::auto_enhance::FIRST_PASS_IN_PROGRESS;
         progress["done"] = Json::array({1003, 1004, 1005});
         detail::_edge_light_write_marker(alpha_dir(clip, 0), progress);
         // Positions 2 to 9 are disks 1003 to 1010, eight frames, of which the marker names the
         // first three.
         service_.range = std::pair(2, 9);
       },
       [&](const ClipEntry& clip, const ProgressContext&, const std::vector<Json>& sent) {
         // Reset before the checks, because a failed ASSERT leaves this function at once and the
         // range would then carry over into the next case.
         service_.range.reset();
         // Positions 0..2 (disks 1003..1005) trusted; the second layer's
         // finished frames still count under the same settings.
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0]["frames"].front(), "plate_1006.png");
         // Of the eight frames in the range three are done, which leaves 1006 to 1010.
         EXPECT_EQ(sent[0]["frames"].size(), 5u);
         const Json done = marker(clip, 0);
         EXPECT_EQ(done["mask_frames"].size(), 12u);  // the frames outside the range keep theirs
         // Coverage counts from the start of the selected range, not of the clip: eight frames are
         // 0 to 7.
         EXPECT_EQ(done["coverage"], Json::array({0, 7}));
       },
       {}},
      {"the manifest's mask policy reaches the request",
       [](ClipEntry& clip) {
         const stdfs::path manifest = stdfs::path(clip.root_path) / ".tarnwick" / "mask_manifest.json";
         stdfs::create_directories(manifest.parent_path());
         // Upper case on purpose: the request is expected to carry the policy in lower case.
         fs::write_atomic(manifest, R"({"mask_policy": "HARD"})");
       },
       [](const ClipEntry&, const ProgressContext&, const std::vector<Json>& sent) {
         ASSERT_EQ(sent.size(), 2u);  // the policy is in the hash: both layers again
         for (const Json& request : sent) EXPECT_EQ(request["mask_policy"], "hard");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is shared by the cases but the folder is not, so no marker or edited mask passes
    // from one case to the next.
    stdfs::remove_all(dir_.path() / "shot");
    ClipEntry clip = make_edge_clip(12);
    ProgressContext first({.clip_name = "shot"});
    jobs_.run_per_object_edge_light(clip, session_, {.ctx = &first, .matte_mode = "regenerate"});
    c.prepare(clip);
    const std::size_t before = runs().size();
    ProgressContext ctx({.clip_name = "shot"});
    // A copy, because the case is const and the context exists only inside this loop.
    EdgeLightRunOptions options = c.options;
    options.ctx = &ctx;
    // Skipped, covered and empty layers are counted like matted ones, so the result is 2 in every
    // case.
    EXPECT_EQ(jobs_.run_per_object_edge_light(clip, session_, options), 2);
    c.check(clip, ctx, runs(before));
  }
}

TEST_F(EdgeLightRun, TheHintScaleIsRecordedAfterASpan) {
  ClipEntry clip = make_edge_clip(6);
  jobs_.run_per_object_edge_light(clip, session_, {.matte_mode = "regenerate"});
  for (int index = 0; index < 2; ++index) {
    const std::optional<double> scale = app::adaptive_trimap::read_hint_scale(alpha_dir(clip, index));
    ASSERT_TRUE(scale) << index;
    // Under the fixture's sizing a window whose short side is below 80 gets a scale above 1: a
    // short side of 64 gives 1.25.
    EXPECT_GT(*scale, 1.0);  // the small plate is scaled up into the model's input
  }
}

TEST_F(EdgeLightRun, BadInputIsTheOperatorsTextBeforeAnyFolderWork) {
  struct Case {
    std::string name;
    // Receives a valid clip and default options and damages one thing, so the message can only
    // come from that.
    std::function<void(ClipEntry&, EdgeLightRunOptions&)> spoil;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no input", [](ClipEntry& c, EdgeLightRunOptions&) { c.input_asset.reset(); }, "Clip 'shot' missing input asset"},
      {"a movie",
       [](ClipEntry& c, EdgeLightRunOptions&) { c.input_asset->asset_type = "video"; },
       "Per-object Edge Light requires an extracted image sequence"},
      {"a refused overlap",
       [](ClipEntry&, EdgeLightRunOptions& o) { o.overlap = 9; },
       "the Edge Light overlap must be 0 to 7 frames, not 9"},
      {"no frames",
       [this](ClipEntry& c, EdgeLightRunOptions&) {
         c.input_asset = clip_status::ClipAsset((dir_.path() / "none").string(), "sequence");
       },
       "Clip 'shot' has no input frames"},
      {"an unreadable first frame",
       [](ClipEntry& c, EdgeLightRunOptions&) { fs::write_atomic(stdfs::path(c.input_asset->path) / "plate_1001.png", "no"); },
       "Clip 'shot': could not read plate_1001.png"},
  };
  // Each text is compared in full, and the recorded requests show that the host was not asked to
  // run before the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path() / "shot");
    ClipEntry clip = make_edge_clip(3);
    EdgeLightRunOptions options;
    c.spoil(clip, options);
    try {
      jobs_.run_per_object_edge_light(clip, session_, options);
      // Reached only when the run accepts the bad input.
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(clip.edge_light_asset);
  }

  // No visible layer selected: a warning and 0, nothing touched.
  stdfs::remove_all(dir_.path() / "shot");
  ClipEntry clip = make_edge_clip(3);
  ProgressContext ctx({.clip_name = "shot"});
  // No layer has the id 99. This is not an error: the run returns 0 without throwing, and does not
  // even create the engine's alpha folder.
  EXPECT_EQ(jobs_.run_per_object_edge_light(clip, session_, {.ctx = &ctx, .selected_layer_ids = std::vector<Json>{99}}),
            0);
  EXPECT_FALSE(stdfs::exists(stdfs::path(clip.root_path) / clip_layout::alpha_subdir(app::edge_light::ENGINE)));
  ASSERT_FALSE(ctx.recorded().empty());
  EXPECT_EQ(ctx.recorded().back().operation, "warn");
}

// ---- The memory preflight

TEST_F(EdgeLightRun, TheClassicalEngineFitsAndTheLayerRunsAsItIs) {
  ClipEntry clip = make_edge_clip(6);
  jobs_.run_per_object_edge_light(clip, session_, {.matte_mode = "regenerate", .memory_preflight = true});
  const std::vector<Json> asked = service_.sent("memory_preflight");
  // One question per layer, and 6 frames in the first because the regenerated layer is a single
  // span.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["total"], 6);
  for (const Json& request : runs()) EXPECT_FALSE(request.contains("lower_to_fit"));
  EXPECT_FALSE(marker(clip, 0).contains("lower_to_fit"));
}

// A pipeline service whose matting host is the scripted test host.
class ScriptedService : public MattingPipelinesHost {
 public:
  // The scenario path goes to the host through its environment when the service is built, so each
  // scenario gets a service of its own.
  explicit ScriptedService(const stdfs::path& scenario)
      : matting_({.matte_host = twk::test_support::built_program("fake_engine_host"), .extra_env = {{"FAKE_HOST_SCENARIO", scenario.string()}}}) {}
  app::matting_service::MattingService& _get_matting_service() override { return matting_; }
  const app::job_queue::JobQueue* _job_queue() const override { return nullptr; }
  std::vector<std::string> _selected_sequence_files(const ClipEntry& clip) const override {
    return clip_status::model_asset_of(clip)->get_frame_files();
  }
  // Returns the parameters of one command in the order sent. The stopper thread below also polls
  // it to learn that the preflight has begun.
  std::vector<Json> sent(std::string_view command) const {
    std::vector<Json> out;
    for (const auto& request : matting_.sent_requests()) {
      if (request.command == command) out.push_back(request.params);
    }
    return out;
  }

 private:
  app::matting_service::MattingService matting_;
};

// Covers the ways a preflight can end other than "it fits": lowered, refused, failed and stopped.
// Only the first may go on to a "run" request.
TEST_F(EdgeLightRun, AShortageLowersTheLayerOrStopsTheJob) {
  struct Case {
    std::string name;
    Json preflight;  // the scripted host's steps for memory_preflight
    std::string failure;  // "": the layer runs lowered
  };
  // A report that is not empty means a shortage. Whether it also has "fitted" decides between a
  // lowered layer and a cancelled job.
  const Json shortage = {{"input", {512, 512}}, {"required", 8000000000LL}, {"room", 4000000000LL}, {"frames", 6}};
  Json fitted = shortage;
  fitted["fitted"] = Json::array({384, 384});
  const std::vector<Case> cases = {
      {"fitted", Json::array({{{"reply", {{"success", true}, {"data", fitted}}}}}), ""},
      {"nothing fits", Json::array({{{"reply", {{"success", true}, {"data", shortage}}}}}), "JobCancelledError"},
      {"a host failure", Json::array({{{"reply", {{"success", false}, {"data", {{"error", "card gone"}}}}}}}),
       "Soft matte memory preflight failed: card gone"},
      {"a stop meanwhile", Json::array({{{"sleep", 5.0}}}), "JobCancelledError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path() / "shot");
    ClipEntry clip = make_edge_clip(6);
    const stdfs::path scenario = dir_.path() / "scenario.json";
    // Written before the service is created, so the script is in place whenever the host starts.
    // Its "run" step only replies that 6 frames were written.
    fs::write_atomic(scenario, json::dumps({{"commands",
                                           {{"memory_preflight", c.preflight},
                                            {"run", {{{"reply", {{"success", true}, {"data", {{"frames_written", 6}}}}}}}}}}}));
    ScriptedService scripted(scenario);
    MattingPipelinesMixin jobs(scripted);
    ProgressContext ctx({.clip_name = "shot", .service = &scripted._get_matting_service()});
    std::jthread stopper;
    if (c.name == "a stop meanwhile") {
      // Waits until the preflight has been sent and then a little longer, so the stop arrives
      // while the host is in its five-second sleep and not before the question.
      stopper = std::jthread([&] {
        while (scripted.sent("memory_preflight").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.cancel();
      });
    }
    const EdgeLightRunOptions options{
        .ctx = &ctx, .selected_layer_ids = std::vector<Json>{layer(0).object_id}, .matte_mode = "regenerate",
        .memory_preflight = true};
    try {
      jobs.run_per_object_edge_light(clip, session_, options);
      // A normal return is right only for the case without an expected failure.
      EXPECT_EQ(c.failure, "");
    } catch (const app::JobCancelledError&) {
      EXPECT_EQ(c.failure, "JobCancelledError");
    } catch (const app::VorlaneError& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
    if (stopper.joinable()) stopper.join();
    if (!c.failure.empty()) {
      // However the preflight failed, no matting may have been asked for.
      EXPECT_TRUE(scripted.sent("run").empty());
      continue;
    }
    // Lowered: the requests ask for it, the hashes and the marker carry it.
    ASSERT_EQ(scripted.sent("run").size(), 1u);
    EXPECT_EQ(scripted.sent("run")[0]["lower_to_fit"], true);
    const Json done = marker(clip, 0);
    EXPECT_EQ(done["lower_to_fit"], true);
    // A later run with a mask only added keeps it lowered without asking again.
    const stdfs::path masks = mask_dir(clip.root_path, 0);
    const stdfs::path added = masks / app::names::seq_name(masks, 1007, "png");
    // Disk number 1007 is new, so the folder's fingerprint changes and the layer is not skipped,
    // while no recorded mask was edited or removed. That is the condition for staying lowered.
    cv::imwrite(added.string(), object_mask(0, 6));
    jobs.run_per_object_edge_light(clip, session_, {.ctx = &ctx, .selected_layer_ids = options.selected_layer_ids,
                                                    .memory_preflight = true});
    // Still the one question from the first run: the marker's record decides, although the
    // preflight is switched on again.
    EXPECT_EQ(scripted.sent("memory_preflight").size(), 1u);
    ASSERT_EQ(scripted.sent("run").size(), 2u);
    EXPECT_EQ(scripted.sent("run")[1]["lower_to_fit"], true);
  }
}

}  // namespace
}  // namespace twk::matte_jobs
