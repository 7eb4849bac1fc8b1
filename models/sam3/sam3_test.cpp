/*
 * Builds image models and predictors through the package's entry table from checkpoints written to
 * a temporary directory, then compares what they report with what the checkpoint writer says it
 * left out. Further tests pin the refusal texts, swap the process-wide slots that builds call
 * through, and encode a picture twice to compare the results. The slots outlive a single test, so
 * the test that swaps them must restore them. Several expectations name "cuda", so the suite needs
 * a card.
 */
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "models/nn/init.hpp"
#include "models/runtime/safetensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::models::sam3 {
namespace {

namespace tensors = runtime::tensors;
namespace stdfs = std::filesystem;

const Package& package() { return *twk_sam3_package(); }

class Sam3Package : public ::testing::Test {
 protected:
  // The counter gives each call in a test its own file (ckpt_0, ckpt_1, ...), so a second
  // checkpoint never overwrites one a model was built from. The writer's report is copied out only
  // when the caller passes a place for it.
  stdfs::path checkpoint(const FixtureOptions& options, FixtureReport* report = nullptr) {
    const stdfs::path path = dir_.path() / ("ckpt_" + std::to_string(count_++) + ".safetensors");
    const FixtureReport made = write_checkpoint(path, options);
    if (report) *report = made;
    return path;
  }
  twk::fs::TempDir dir_{"twk-sam3-"};
  int count_ = 0;
};

TEST_F(Sam3Package, PlainImageBuildsReportExactlyTheKeysTheCheckpointLacks) {
  for (const std::int64_t dropped : {0, 1, 8, 9}) {
    SCOPED_TRACE(dropped);
    FixtureReport report;
    const stdfs::path path = checkpoint({.seed = 7, .drop_image_keys = dropped}, &report);
    // Guards the comparison below: if the writer had dropped nothing, two empty key lists would
    // agree and prove nothing. The 0 round is the one where an empty list is the right answer.
    ASSERT_EQ(report.dropped_image_keys.size(), static_cast<std::size_t>(dropped));
    const auto model = package().build_sam3_image_model({{"checkpoint_path", path.string()}});
    ASSERT_TRUE(model->checkpoint_report.has_value());
    EXPECT_EQ(model->checkpoint_report->missing_keys, report.dropped_image_keys);
    EXPECT_TRUE(model->checkpoint_report->unexpected_keys.empty());
    EXPECT_FALSE(model->is_training());
    // A key the checkpoint holds carries its value.
    const runtime::safetensors::SafeOpen file(path);
    const at::Tensor stored = tensors::to_tensor(file, "backbone.patch_embed.weight");
    // Relies on the patch embedding's weight being the first parameter registered, and on none of
    // the drop counts above removing that key from the file.
    const at::Tensor loaded = model->named_parameters().front().second;
    // at::equal needs both tensors on one device, and the stored one was read into host memory.
    EXPECT_TRUE(at::equal(tensors::to_device(loaded, "cpu"), stored));
  }
}

TEST_F(Sam3Package, PlainPredictorBuildsReportExactlyTheVideoKeysTheCheckpointLacks) {
  for (const std::int64_t dropped : {1, 10}) {
    SCOPED_TRACE(dropped);
    FixtureReport report;
    const stdfs::path path = checkpoint({.drop_video_keys = dropped}, &report);
    const auto predictor =
        package().build_sam3_predictor(path.string(), {{"version", "sam3.1"}, {"max_num_objects", 4}});
    ASSERT_TRUE(predictor->model->checkpoint_report.has_value());
    EXPECT_EQ(predictor->model->checkpoint_report->missing_keys, report.dropped_video_keys);
    EXPECT_EQ(report.dropped_video_keys.size(), static_cast<std::size_t>(dropped));
    // An option that is not about building ends up among the model's settings under its own name.
    EXPECT_EQ(predictor->model->settings["max_num_objects"], 4);
    EXPECT_EQ(predictor->model->image_size, 32);
    EXPECT_EQ(predictor->model->tracker->backbone_stride, 8);
    EXPECT_TRUE(predictor->model->use_stateless_refinement);
    EXPECT_EQ(predictor->model->detector->device(), "cuda");
    EXPECT_EQ(predictor->model->tracker->device, "cuda");
  }
}

TEST_F(Sam3Package, BuildersRefuseWhatTheyCannotDo) {
  const stdfs::path path = checkpoint({});
  // The whole message must match, not a part of it. ADD_FAILURE records a failure without throwing
  // an Error, so a call that returns is reported once; an exception of another type leaves the
  // lambda and fails the test.
  const auto refused = [](const auto& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no refusal: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), text);
    }
  };
  // The path is already the first argument, so naming it again among the options is a clash even
  // though both values are the same.
  refused([&] { package().build_sam3_predictor(path.string(), {{"checkpoint_path", path.string()}}); },
          "build_sam3_predictor() got multiple values for argument 'checkpoint_path'");
  refused([&] { package().build_sam3_image_model({{"checkpoint_path", path.string()}, {"load_from_HF", true}}); },
          "load_from_HF is not offered: this SAM 3 package never downloads weights; give checkpoint_path");
  refused([&] { package().build_sam3_image_model({{"dtype", "float16"}}); },
          "build_sam3_image_model() got an unexpected keyword argument 'dtype'");
  refused([&] { package().build_sam3_predictor(path.string(), {{"version", "sam2"}}); },
          "build_sam3_predictor(): version 'sam2' is not offered; this package has 'sam3.1'");
  const stdfs::path plain = dir_.path() / "plain.safetensors";
  // A well-formed file holding one tensor, so the refusal comes from the absent metadata and not
  // from a failed parse.
  tensors::save_file({{"w", at::zeros({1})}}, plain);
  refused([&] { package().build_sam3_image_model({{"checkpoint_path", plain.string()}}); },
          plain.string() + ": no 'sam3_config' metadata; not a checkpoint of this SAM 3 package");
  EXPECT_THROW(package().make_processor(nullptr), ValueError);
}

TEST_F(Sam3Package, EveryBuildGoesThroughTheReplaceableSlotsWhichArePutBack) {
  const stdfs::path path = checkpoint({});
  // Whatever the test replaces is put back however it ends.
  struct Saved {
    nn::Slots slots = nn::slots();
    nn::init::Initialiser init = nn::init::table()["kaiming_uniform_"];
    // The table holds a pointer to the builder, so this copies the callable itself and later
    // writes through the pointer leave the copy alone.
    VideoModelBuilder video = *package().build_sam3_multiplex_video_model;
    nn::ToFn to = nn::class_to_slots().at(std::string(VIDEO_DEMO_CLASS));
    // Runs twice in a passing test, once by hand and once from the destructor; assigning the same
    // copies again changes nothing. The destructor covers an early return from a failed ASSERT,
    // after which the replacements would still refer to this test's dead locals.
    void put_back() const {
      nn::slots() = slots;
      nn::init::table()["kaiming_uniform_"] = init;
      *package().build_sam3_multiplex_video_model = video;
      nn::class_to_slots()[std::string(VIDEO_DEMO_CLASS)] = to;
    }
    ~Saved() { put_back(); }
  } saved;
  // The replacement below calls this copy; going through the table there would call the
  // replacement itself without end.
  const VideoModelBuilder saved_video = saved.video;

  int registered = 0;
  int loads = 0;
  // Counts, then forwards to the default, without which the modules would have no parameters.
  nn::slots().register_parameter = [&](nn::Module& m, const std::string& n, at::Tensor t, bool g) {
    ++registered;
    nn::default_register_parameter(m, n, std::move(t), g);
  };
  nn::slots().load_state_dict = [&](nn::Module& m, const nn::StateDict& s, bool strict, bool assign) {
    ++loads;
    EXPECT_FALSE(strict);
    return nn::default_load_state_dict(m, s, strict, assign);
  };
  // All-zero weights are the visible trace that a build took its initialiser from the table. The
  // guard is there because autograd refuses an in-place write to a leaf that requires gradients.
  nn::init::table()["kaiming_uniform_"] = [](at::Tensor t, const nn::init::InitArgs&) {
    at::NoGradGuard no_grad;
    return t.zero_();
  };
  Json video_options;
  *package().build_sam3_multiplex_video_model = [&](const Json& options) {
    // Keeps what the predictor asked for, then builds with a null checkpoint, passing on only the
    // config and the device, so any load counted later is not the builder's.
    video_options = options;
    return saved_video({{"checkpoint_path", nullptr}, {"load_from_HF", false},
                        {"config", options["config"]}, {"device", options["device"]}});
  };
  // With the move emptied, the tracker stays where it was made while the rest of the model still
  // goes to the card.
  nn::class_to_slots()[std::string(VIDEO_DEMO_CLASS)] = [](nn::Module&, std::string_view) {};

  const auto unloaded = package().build_sam3_image_model({{"device", "cpu"}});
  EXPECT_EQ(registered, 21);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(at::count_nonzero(unloaded->named_parameters().front().second).item<std::int64_t>(), 0);
  const auto predictor = package().build_sam3_predictor(path.string(), {});
  EXPECT_EQ(video_options["checkpoint_path"], path.string());
  EXPECT_EQ(video_options["load_from_HF"], false);
  // The builder loaded nothing, so the predictor's own load filled the model.
  EXPECT_EQ(loads, 1);
  ASSERT_TRUE(predictor->model->checkpoint_report.has_value());
  EXPECT_TRUE(predictor->model->checkpoint_report->missing_keys.empty());
  EXPECT_EQ(predictor->model->tracker->device, "cpu");
  EXPECT_FALSE(tensors::is_card(predictor->model->tracker->named_parameters().front().second));
  EXPECT_EQ(predictor->model->detector->device(), "cuda");

  saved.put_back();

  // An unchanged count shows registration no longer passes through the counting lambda, and
  // nonzero weights show the real initialiser is back.
  const int before = registered;
  const auto again = package().build_sam3_image_model({{"device", "cpu"}});
  EXPECT_EQ(registered, before);
  EXPECT_GT(at::count_nonzero(again->named_parameters().front().second).item<std::int64_t>(), 0);
  EXPECT_EQ(package().build_sam3_predictor(path.string(), {})->model->tracker->device, "cuda");
}

TEST_F(Sam3Package, SetImageIsDeterministicWithItsTensorsOnTheModelsCard) {
  const stdfs::path path = checkpoint({.seed = 3});
  const auto model = package().build_sam3_image_model({{"checkpoint_path", path.string()}, {"device", "cuda"}});
  const auto processor = package().make_processor(model);
  // Counted in int because 6000 values would wrap in a byte; remainder 251 then keeps them within
  // 0..250. A row is 150 values long, so rows start at 0, 150, 49, ... and differ from one
  // another.
  const at::Tensor picture = at::arange(40 * 50 * 3, at::kInt).remainder(251).to(at::kByte).reshape({40, 50, 3});
  const EncoderState first = processor->set_image(picture);
  const EncoderState second = processor->set_image(picture);
  EXPECT_EQ(first.original_width, 50);
  EXPECT_EQ(first.original_height, 40);
  ASSERT_EQ(first.backbone_out.size(), 2u);
  for (const auto& [name, tensor] : first.backbone_out) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(tensors::is_card(tensor));
    EXPECT_TRUE(at::equal(tensor, second.backbone_out.at(name)));
  }
  // Four cells a side fits the 32-pixel side and stride of 8 seen in the predictor test (32 / 8 =
  // 4); the picture's own 40 x 50 does not show in the feature size.
  EXPECT_EQ(first.backbone_out.at("vision_features").sizes(), (std::vector<std::int64_t>{1, 16, 4, 4}));
  // The positional grid is kept once per size, on the card.
  const auto& grid_cache = model->backbone->pos_embed->cache();
  ASSERT_TRUE(grid_cache.has_value());
  // Two encodes have run by now, so one entry means the second reused the first's grid.
  ASSERT_EQ(grid_cache->size(), 1u);
  EXPECT_TRUE(tensors::is_card(grid_cache->begin()->second));
  // Inverting stays within a byte, from 255 - 250 = 5 up to 255, and shows that the features
  // depend on the pixels.
  const EncoderState other = processor->set_image(255 - picture);
  EXPECT_FALSE(at::equal(other.backbone_out.at("vision_features"), first.backbone_out.at("vision_features")));
  EXPECT_THROW(processor->set_image(at::zeros({4, 4}, at::kByte)), ValueError);
  // Only a lower bound, since other tests in the same process may have built image models too.
  EXPECT_GE(package().image_builds(), 1);
}

}  // namespace
}  // namespace twk::models::sam3
