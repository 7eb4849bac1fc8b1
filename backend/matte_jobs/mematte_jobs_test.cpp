// The whole-clip MEMatte run through the real matte_host's "mematte" engine:
// the clip's alpha, a continued run, the operator's seven failures, a refused
// move to READY; and a layer's alpha published stamped.

#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "app/progress_texts.hpp"
#include "app/run_mode.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/job_support_test.hpp"

namespace twk::matte_jobs {
namespace {

using testing::ClipFixture;
using testing::TestService;

// Runs the job on a fresh six-frame clip for each test and judges it by what it leaves behind: the
// alpha files on disk, the clip's asset and state, the requests the service recorded and the calls
// the context recorded. The helpers read the alpha folder and the recorded statuses. The service
// is declared before the pipelines because they keep a reference to it.
class RunMEMatte : public ClipFixture {
 protected:
  stdfs::path alpha_dir() const { return stdfs::path(clip_.root_path) / clip_layout::alpha_subdir("mematte"); }
  // Sorted because a directory is listed in no set order. A missing folder gives an empty list,
  // and files other than .png are left out.
  std::vector<std::string> alpha_files() const {
    std::vector<std::string> out;
    if (!stdfs::exists(alpha_dir())) return out;
    for (const auto& entry : stdfs::directory_iterator(alpha_dir())) {
      if (entry.path().extension() == ".png") out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Matches the whole text of a status call, not a part of it.
  bool has_status(const ProgressContext& ctx, const std::string& text) const {
    for (const auto& call : ctx.recorded()) {
      if (call.operation == "status" && call.args[0] == text) return true;
    }
    return false;
  }

  ClipEntry clip_ = make_clip(6);
  TestService service_;
  MattingPipelinesMixin jobs_{service_};
};

// The steps build on each other's files: a full run, a rerun with nothing to do, a run after two
// files are removed, then a regenerate.
TEST_F(RunMEMatte, MattesEveryFrameIntoTheClipsFolderAndContinuesOnlyWhatIsMissing) {
  ProgressContext ctx({.clip_name = "clip"});
  jobs_.run_mematte(clip_, {.ctx = &ctx});

  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) expected.push_back(app::names::seq_name(alpha_dir(), 1001 + i, "png"));
  // Sorted to match alpha_files. The names also have to sort in frame order, since expected[i] is
  // checked against centre(i) below.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(alpha_files(), expected);
  ASSERT_TRUE(clip_.mematte_asset);
  EXPECT_EQ(clip_.mematte_asset->path, alpha_dir().string());
  EXPECT_EQ(clip_.mematte_asset->asset_type, "sequence");
  EXPECT_EQ(clip_.state, clip_status::ClipStatus::READY);
  // The context was made without a pipeline name, so the job supplies its label.
  EXPECT_EQ(ctx.pipeline_name(), "MEMatte");
  ASSERT_EQ(service_.sent("run").size(), 1u);
  EXPECT_EQ(service_.sent("run")[0]["mask_threshold"], 10);
  EXPECT_TRUE(service_.sent("run")[0]["crop_windows"].is_null());

  // The alpha follows the masks: high inside the disc, low outside it.
  for (int i = 0; i < 6; ++i) {
    const cv::Mat alpha = cv::imread((alpha_dir() / expected[i]).string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(alpha.empty());
    // The ring between radius 8 and radius 22 is left unjudged, as the soft edge falls there; a
    // pixel 15 from the centre is in neither mask.
    cv::Mat inside = cv::Mat::zeros(alpha.size(), CV_8UC1);
    cv::circle(inside, centre(i), 8, cv::Scalar(255), cv::FILLED);
    cv::Mat outside = cv::Mat::zeros(alpha.size(), CV_8UC1);
    cv::circle(outside, centre(i), 22, cv::Scalar(255), cv::FILLED);
    cv::bitwise_not(outside, outside);
    // Puts both bit depths on one scale: 0.7 is a mean of 178.5 in 8 bits and 45874.5 in 16 bits.
    const double full = alpha.depth() == CV_16U ? 65535.0 : 255.0;
    EXPECT_GT(cv::mean(alpha, inside)[0] / full, 0.7) << expected[i];
    EXPECT_LT(cv::mean(alpha, outside)[0] / full, 0.1) << expected[i];
  }

  // Everything covered: no run request, the nothing-to-continue status.
  ProgressContext again({.clip_name = "clip"});
  jobs_.run_mematte(clip_, {.ctx = &again});
  // Still the one request of the first run.
  EXPECT_EQ(service_.sent("run").size(), 1u);
  EXPECT_TRUE(has_status(again, app::progress_texts::nothing_to_continue(app::run_mode::REDO_MATTE_HINT)));

  // Two frames gone: exactly those two are sent, with their own masks.
  stdfs::remove(alpha_dir() / expected[1]);
  // Index 1 is frame 1002 and index 4 is frame 1005; as they are not neighbours, a request for a
  // continuous range would show up.
  stdfs::remove(alpha_dir() / expected[4]);
  jobs_.run_mematte(clip_, {.ctx = &again});
  ASSERT_EQ(service_.sent("run").size(), 2u);
  const Json sent = service_.sent("run")[1];
  EXPECT_EQ(sent["frames"], (Json{"plate_1002.png", "plate_1005.png"}));
  EXPECT_EQ(sent["masks"], (Json{"mask_1002.png", "mask_1005.png"}));
  // The four kept files and the two new ones.
  EXPECT_EQ(alpha_files().size(), 6u);

  // Regenerate computes every frame again.
  jobs_.run_mematte(clip_, {.ctx = &again, .matte_mode = "regenerate"});
  // All six files exist at this point, so six frames sent shows that coverage was ignored.
  EXPECT_EQ(service_.sent("run").back()["frames"].size(), 6u);
}

// The cases follow the checks roughly in the order the job makes them, and each must leave the
// clip unchanged and send no run request.
TEST_F(RunMEMatte, TheSevenFailuresAreTheOperatorsTexts) {
  struct Case {
    std::string name;
    std::function<void(ClipEntry&)> spoil;
    std::string text;
  };
  const std::string masks = clip_.mask_asset->path;
  const std::vector<Case> cases = {
      {"no input", [](ClipEntry& c) { c.input_asset.reset(); }, "Clip 'clip' missing input asset for MEMatte"},
      {"no masks", [](ClipEntry& c) { c.mask_asset.reset(); }, "Clip 'clip' missing mask asset for MEMatte"},
      {"movie input",
       [](ClipEntry& c) { c.input_asset->asset_type = "video"; },
       "MEMatte requires an extracted image sequence"},
      {"no frames",
       [this](ClipEntry& c) { c.input_asset = clip_status::ClipAsset((dir_.path() / "empty").string(), "sequence"); },
       "Clip 'clip' has no input frames for MEMatte"},
      {"movie masks",
       [](ClipEntry& c) { c.mask_asset->asset_type = "video"; },
       "Clip 'clip': MEMatte needs a mask sequence on disk"},
      {"no matching mask",
       [this](ClipEntry& c) {
         // The number 2001 matches none of the frames 1001 to 1006, so the run stops on names
         // alone.
         stdfs::create_directories(dir_.path() / "other_masks");
         cv::imwrite((dir_.path() / "other_masks" / "mask_2001.png").string(), cv::Mat::zeros(64, 96, CV_8UC1));
         c.mask_asset = clip_status::ClipAsset((dir_.path() / "other_masks").string(), "sequence");
       },
       "Clip 'clip': no non-empty masks found for MEMatte. Run segmentation/tracking first."},
      {"unreadable first frame",
       [this](ClipEntry& c) {
         // The file is listed as a frame and its mask matches, so the run gets as far as decoding
         // it and fails there.
         const stdfs::path bad = dir_.path() / "bad_plate";
         stdfs::create_directories(bad);
         fs::write_atomic(bad / "plate_1001.png", "not a picture");
         c.input_asset = clip_status::ClipAsset(bad.string(), "sequence");
       },
       "Clip 'clip': could not read plate_1001.png"},
  };
  for (const Case& c : cases) {
    // Each case spoils its own copy, so the next one starts from the intact clip.
    ClipEntry clip = clip_;
    c.spoil(clip);
    try {
      // Regenerate keeps existing alpha from ending the run early, before the check under test.
      jobs_.run_mematte(clip, {.matte_mode = "regenerate"});
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.name;
    } catch (const app::VorlaneError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
    EXPECT_EQ(clip.state, clip_status::ClipStatus::MASKED) << c.name;
    EXPECT_FALSE(clip.mematte_asset) << c.name;
  }
  EXPECT_TRUE(service_.sent("run").empty());
}

TEST_F(RunMEMatte, ARefusedMoveToReadyIsAWarning) {
  // A clip in this state may not move to READY, which sends the job into its warning branch after
  // the matting has succeeded.
  clip_.state = clip_status::ClipStatus::EXTRACTING;
  ProgressContext ctx({.clip_name = "clip", .pipeline_name = "Mine"});
  jobs_.run_mematte(clip_, {.ctx = &ctx});
  EXPECT_EQ(clip_.state, clip_status::ClipStatus::EXTRACTING);
  EXPECT_TRUE(clip_.mematte_asset);
  // A name the caller gave the context is kept; the job's label does not replace it.
  EXPECT_EQ(ctx.pipeline_name(), "Mine");
  bool warned = false;
  for (const auto& call : ctx.recorded()) {
    // Only the opening words are compared, since the rest is the error's own text.
    warned |= call.operation == "warn" &&
               call.args[0].get<std::string>().starts_with("State transition after the fine detail: ");
  }
  EXPECT_TRUE(warned);
}

// No frames are matted here; the stamp alone shows that the folder was published.
TEST_F(RunMEMatte, ALayersAlphaIsStampedThenSynced) {
  SegSession session;
  Layer& layer = session.create_layer("Hero");
  const std::string rel = clip_layout::alpha_layer_subdir("mematte", layer.object_id);
  app::net_localize::localized_clip_io(clip_.root_path, {}, [&](app::net_localize::Location& loc) {
    // The base comes from the location, as the method needs it, so the stamped folder and the
    // synced one are the same.
    const stdfs::path base = loc.output_dir(clip_layout::alpha_subdir("mematte"));
    jobs_._publish_layer_alpha(loc, layer, "mematte", base);
  });
  // Read under the clip's root, where the sync must deliver it, not under base.
  const auto stamp = app::layer_artifacts::read_artifact_identity(stdfs::path(clip_.root_path) / rel);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->object_id, layer.object_id);
  EXPECT_EQ(stamp->engine, "mematte");
  EXPECT_TRUE(app::layer_artifacts::same_layer_uid(stamp->layer_uid, layer.artifact_uid));
}

}  // namespace
}  // namespace twk::matte_jobs
