// The per-object MEMatte and Edge Light jobs through the job dispatch on the
// pipeline service and the real matte_host, on a small project made from the
// drawn scene (hair finer than a pixel and soft leaves over textured colours,
// moving 2 px a frame): each published alpha beats the hard mask it came from.

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/app_paths.hpp"
#include "app/edge_light/names.hpp"
#include "app/image/frame_io.hpp"
#include "app/names.hpp"
#include "app/service/vorlane_service.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/job_router/job_router.hpp"
#include "core/fs.hpp"
#include "models/scene_library/drawn_scene.hpp"
#include "models/scene_library/figures.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::app::service {
namespace {

namespace scene = models::scene_library;
using job_queue::JobType;

// The disk numbers run from 1001 to 1004, one drawn scene for each.
constexpr int FRAMES = 4;

// Lays out a small project in a temporary folder, runs jobs on it and scores the published alphas
// against the scenes' true ones. scenes_ keeps the drawn scenes in frame order, which is what ties
// an alpha to its truth later.
class MatteRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(std::string(app_paths::LOGS_DIR_ENV).c_str(), (dir_.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    const stdfs::path plates = root_ / "frames";
    stdfs::create_directories(plates);
    // The layer has to exist before the masks are written, because its object id names their
    // folder and later the folder the alphas are read from.
    const seg_session::Layer& layer = session_.create_layer("Hair");
    object_id_ = layer.object_id;
    const stdfs::path masks = root_ / clip_layout::sam_subdir() / names::name("layer", object_id_);
    stdfs::create_directories(masks);
    for (int i = 0; i < FRAMES; ++i) {
      // The shift grows by 2 a frame: 0, 2, 4 and 6, so the last scene is written as
      // plate_1004.png with a shift of 6.
      scenes_.push_back(scene::drawn_scene({320, 240}, 2.0 * i));
      cv::imwrite((plates / fmt::format("plate_{}.png", 1001 + i)).string(), scenes_.back().image);
      cv::imwrite((masks / names::seq_name(masks, 1001 + i, "png")).string(), scenes_.back().mask);
    }
    clip_.input_asset = clip_status::ClipAsset(plates.string(), "sequence");
    // The clip is put straight into the masked state, since its masks were drawn above rather than
    // made by a job.
    clip_.state = clip_status::ClipStatus::MASKED;
  }

  // Runs the job and answers each published alpha's SAD ratio, in frame order.
  std::vector<double> ratios(JobType type, Json values, const std::string& engine) {
    job_router::JobParams params{.values = std::move(values)};
    job_router::run_pipeline_job(service_, {.job_type = type, .clip = clip_, .session = &session_, .params = params});
    std::vector<stdfs::path> alphas;
    const stdfs::path folder = root_ / clip_layout::alpha_layer_subdir(engine, object_id_);
    // Directory iteration has no fixed order, so the paths are collected first and sorted below;
    // only then does index i mean the same frame in alphas and scenes_.
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      if (entry.path().extension() == ".png") alphas.push_back(entry.path());
    }
    std::sort(alphas.begin(), alphas.end());
    std::vector<double> out;
    // Stops at the shorter list, so a job that published too few alphas gives a short answer,
    // which the size check in the test catches, instead of reading past the end.
    for (std::size_t i = 0; i < alphas.size() && i < scenes_.size(); ++i) {
      out.push_back(scene::sad_ratio(*frame_io::read_mask_frame(alphas[i]), scenes_[i].truth));
    }
    return out;
  }

  // The order of these members matters: root_ is built from dir_ and clip_ from root_. Destruction
  // runs backwards, so the service goes first and the temporary folder last.
  fs::TempDir dir_;
  stdfs::path root_ = dir_.path() / "shot";
  std::vector<scene::DrawnScene> scenes_;
  seg_session::SegSession session_;
  long long object_id_ = 0;
  clip_status::ClipEntry clip_{.name = "shot", .root_path = root_.string()};
  VorlaneService service_{{.matte_host = twk::test_support::built_program("matte_host")}};
};

// Runs both jobs one after the other on the same project; the engine name selects the alpha
// folder, so each is scored on its own output. `most` is the ratio every frame must stay below,
// 0.55 for MEMatte and 0.70 for Edge Light.
TEST_F(MatteRoad, EachPerObjectJobPublishesAlphasThatBeatTheHardMask) {
  const struct {
    JobType type;
    Json values;
    std::string engine;
    double most;
  } jobs[] = {
      {JobType::MEMATTE_ALPHA, {{"per_object", true}, {"matte_mode", "regenerate"}}, "mematte", 0.55},
      {JobType::EDGE_LIGHT_ALPHA, {{"per_object", true}, {"_overlap", 2}, {"matte_mode", "regenerate"}},
       std::string(edge_light::ENGINE), 0.70},
  };
  for (const auto& job : jobs) {
    const std::vector<double> got = ratios(job.type, job.values, job.engine);
    // Must stop the test on a mismatch: with an empty list the loop below would check nothing and
    // pass.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(FRAMES)) << job.engine;
    // Each frame is held to the limit by itself, so one bad frame cannot hide in an average.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT(got[i], job.most) << job.engine << " frame " << i;
  }
}

}  // namespace
}  // namespace twk::app::service
