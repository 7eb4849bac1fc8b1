// The residency parts in this process, on the simulated card: the build
// scopes, the builders, the weight moves, the tower plan, the shelf, the mode
// switch, the QC settings, the frame listing and the census.

#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/cli/tower_plan.hpp"
#include "cli/sam3_host/census.hpp"
#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/outside_test.hpp"
#include "cli/sam3_host/qc_settings.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "cli/sam3_host/shell_build.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "models/nn/init.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace nn = models::nn;
namespace sam3 = models::sam3;
namespace tensors = models::runtime::tensors;
namespace stdfs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const sam3::Package& package() { return *twk_sam3_package(); }

// Blank pieces are dropped, so the newline that ends a log does not add an empty last element.
// That lets tests compare a whole captured log with an exact list of messages.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : text::split(text, "\n")) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using RegisterFn = void (*)(nn::Module&, const std::string&, nn::Tensor, bool);
using LoadFn = nn::LoadResult (*)(nn::Module&, const nn::StateDict&, bool, bool);
using InitFn = at::Tensor (*)(at::Tensor, const nn::init::InitArgs&);

// target<T>() gives a pointer only when the stored callable has exactly type T, and null
// otherwise. A hook replaced by a lambda therefore reads as not default through the null check,
// and one replaced by another function of the same signature fails the address comparison.
bool slots_are_defaults() {
  const auto* reg = nn::slots().register_parameter.target<RegisterFn>();
  const auto* load = nn::slots().load_state_dict.target<LoadFn>();
  return reg && *reg == &nn::default_register_parameter && load && *load == &nn::default_load_state_dict;
}

// Works like slots_are_defaults, with two entries standing in for the whole initialiser table. The
// aliases above must match the defaults' signatures exactly, or target() returns null and this
// reports false even on an untouched table.
bool initialisers_are_defaults() {
  const auto* kaiming = nn::init::table()["kaiming_uniform_"].target<InitFn>();
  const auto* trunc = nn::init::table()["trunc_normal_"].target<InitFn>();
  return kaiming && *kaiming == &nn::init::kaiming_uniform_ && trunc && *trunc == &nn::init::trunc_normal_;
}

// The four scopes are destroyed in reverse order while the exception unwinds, before the catch
// body runs. Everything checked after the try block therefore sees the state that their
// destructors left behind.
TEST(Scopes, PutBackWhatTheyFoundAfterAnError) {
  try {
    const ShellBuild shell;
    const SkipThrowawayWeightInit zeroed;
    const Stationary stay(sam3::VIDEO_DEMO_CLASS);
    const Stationary plain("PlainClass");
    // These two checks prove that the scopes really replaced something. Without them the checks
    // after the catch would also pass if the scopes did nothing at all.
    EXPECT_FALSE(slots_are_defaults());
    EXPECT_FALSE(initialisers_are_defaults());
    throw RuntimeError("inside");
  } catch (const RuntimeError&) {
  }
  EXPECT_TRUE(slots_are_defaults());
  EXPECT_TRUE(initialisers_are_defaults());
  EXPECT_FALSE(nn::class_to_slots().contains("PlainClass"));
  // The tracker class has its own move back: it notes where it went.
  sam3::Sam3VideoTrackingMultiplexDemo tracker(sam3::Config{});
  tracker.to("cuda");
  EXPECT_EQ(tracker.device, "cuda");
}

// Opens the scopes on the test's thread, then repeats the same three operations (register, load,
// initialise) on a second thread. The first set must take the shortcuts and the second must behave
// as if no scope were open.
TEST(Scopes, WeightScopesActOnTheOpeningThreadOnly) {
  const ShellBuild shell;
  const SkipThrowawayWeightInit zeroed;
  nn::Module here("Here");
  here.register_parameter("w", at::ones({4}));
  // Registering a real tensor of four ones leaves a meta placeholder without data, yet the
  // parameter still asks for gradients as an ordinary one would.
  EXPECT_TRUE(here.parameters_map().find("w")->is_meta());
  EXPECT_TRUE(here.parameters_map().find("w")->requires_grad());
  const at::Tensor given = at::full({4}, 2.0);
  here.load_state_dict({{"w", given}}, /*strict=*/true, /*assign=*/false);  // assigns all the same
  // Equal data pointers show that the module took over the given tensor itself. A copying load
  // would hold the same values at another address.
  EXPECT_EQ(here.parameters_map().find("w")->data_ptr(), given.data_ptr());
  const at::Tensor zeroed_here = nn::init::apply("normal_", at::ones({8}), {.std = 3.0});
  // The input was all ones and the asked spread was 3.0, so neither leaving the tensor alone nor
  // drawing from the distribution gives zero. Summing absolute values keeps positive and negative
  // draws from cancelling out.
  EXPECT_EQ(zeroed_here.abs().sum().item<float>(), 0.0f);

  nn::Module there("There");
  at::Tensor drawn;
  // The thread is joined at once, so it runs entirely while both scopes are still open on the
  // thread that made them, and its results can be read afterwards without a lock.
  std::thread([&] {
    there.register_parameter("w", at::ones({4}));
    const at::Tensor copy_from = at::full({4}, 5.0);
    there.load_state_dict({{"w", copy_from}}, true, false);
    drawn = nn::init::apply("normal_", at::zeros({64}), {.std = 3.0});
  }).join();
  EXPECT_FALSE(there.parameters_map().find("w")->is_meta());
  // The ordinary load copied 5.0 into each of the four elements, so the sum is 20. Had the load
  // not happened, the ones registered first would give 4.
  EXPECT_EQ(there.parameters_map().find("w")->sum().item<float>(), 20.0f);
  EXPECT_GT(drawn.abs().sum().item<float>(), 0.0f);
}

// Builds a small tree with one filled parameter, one placeholder parameter and one placeholder
// buffer, and checks that just the two placeholders are replaced by zeros and reported under their
// dotted path from the root.
TEST(Scopes, MaterialiseUnfilledZeroesPlaceholdersAndNamesThem) {
  nn::Module root("Root");
  root.register_parameter("filled", at::ones({2}));
  auto child = root.register_module("child", std::make_shared<nn::Module>("Child"));
  child->register_parameter("weight", at::empty({3, 2}, at::TensorOptions().device(at::kMeta)));
  child->register_buffer("grid", at::empty({5}, at::TensorOptions().device(at::kMeta).dtype(at::kDouble)));
  EXPECT_EQ(_materialise_unfilled(root), (std::vector<std::string>{"child.weight", "child.grid"}));
  const at::Tensor weight = *child->parameters_map().find("weight");
  EXPECT_FALSE(weight.is_meta());
  EXPECT_FALSE(weight.requires_grad());
  EXPECT_EQ(weight.abs().sum().item<float>(), 0.0f);
  // A buffer must stay a buffer when its placeholder is replaced, and keep its own dtype: here
  // double, not the float default.
  EXPECT_FALSE(child->parameters_map().contains("grid"));
  EXPECT_EQ(child->buffers_map().find("grid")->scalar_type(), at::kDouble);
  // The second call finds nothing left to fill, so calling it again does no harm and reports no
  // names.
  EXPECT_TRUE(_materialise_unfilled(root).empty());
}

class WithCheckpoints : public ::testing::Test {
 protected:
  // Each call writes into a folder of its own (w0, w1, and so on), so several fixtures can live
  // side by side in one test. It returns the folder, which is what Harness takes; the builders
  // want the path that file() makes from it.
  stdfs::path checkpoint(const sam3::FixtureOptions& options) {
    const stdfs::path folder = dir_.path() / ("w" + std::to_string(count_++));
    stdfs::create_directories(folder);
    sam3::write_checkpoint(folder / "sam3.1.safetensors", options);
    return folder;
  }
  std::string file(const stdfs::path& folder) { return (folder / "sam3.1.safetensors").string(); }
  fs::TempDir dir_{"twk-sam3-res-"};
  int count_ = 0;
};

// Pins both sides of the image builder's limit. Eight missing keys are zeroed with a plain notice,
// nine are taken as a failed shell build and lead to the plain build, and a complete checkpoint
// logs nothing.
TEST_F(WithCheckpoints, ImageBuilderAcceptsEightUnfilledAndFallsBackAtNine) {
  {
    const stdfs::path folder = checkpoint({.drop_image_keys = 8});
    CaptureStderr();
    const auto model = build_image_model(package(), file(folder));
    const std::string said = GetCapturedStderr();
    // The expected text stops just after the opening quote of the name list, so the test fixes the
    // count and the wording but not which keys the fixture drops.
    EXPECT_TRUE(has(said, "[sam3_cli] image model: 8 keys absent from the checkpoint, zeroed: ['"));
    EXPECT_FALSE(has(said, "WARN"));
    EXPECT_FALSE(model->is_training());
    EXPECT_TRUE(tensors::is_card(model->named_parameters().front().second));
  }
  {
    const stdfs::path folder = checkpoint({.drop_image_keys = 9});
    CaptureStderr();
    const auto model = build_image_model(package(), file(folder));
    EXPECT_EQ(lines_of(GetCapturedStderr()),
              (std::vector<std::string>{
                  "[sam3_cli] WARN: shell build of the image model failed (RuntimeError('shell build "
                  "filled almost nothing: 9 keys absent from the checkpoint (expected at most 8)')); "
                  "falling back to the plain build"}));
    // The fallback still returns a model, and its report carries the nine missing keys, so the
    // loss stays visible to the caller.
    EXPECT_EQ(model->checkpoint_report->missing_keys.size(), 9u);
  }
  {
    const stdfs::path folder = checkpoint({});
    CaptureStderr();
    build_image_model(package(), file(folder));
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  try {
    build_image_model(package(), std::nullopt);
    FAIL() << "built without a checkpoint";
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "SAM 3.1 checkpoint not found in the models folder (sam3/sam3.1.safetensors)");
  }
}

// The video builder is stricter than the image builder: a single unfilled key is enough to fall
// back. The test also follows the package's builder entry, which must hold the same function after
// failed shell attempts.
TEST_F(WithCheckpoints, VideoBuilderFallsBackAtOneUnfilledAndPutsTheEntryBack) {
  const sam3::VideoModelBuilder* before = package().build_sam3_multiplex_video_model;
  const auto* entry_before = before->target<std::shared_ptr<sam3::Sam3VideoModel> (*)(const Json&)>();
  ASSERT_NE(entry_before, nullptr);
  // Copies the function pointer out, because entry_before points into the std::function's own
  // storage and would not keep the old value if that function object were assigned anew.
  const auto plain_entry = *entry_before;
  const stdfs::path one = checkpoint({.drop_video_keys = 1});
  CaptureStderr();
  const auto predictor = build_video_predictor(package(), file(one), {{"max_num_objects", 3}});
  const std::string said = GetCapturedStderr();
  EXPECT_TRUE(has(said, "[sam3_cli] WARN: shell build of the video predictor failed (RuntimeError(\"shell "
                        "build left 1 keys unfilled (['tracker.mask_decoder.bias']); this build has no "
                        "zero-init to match, so they would be wrong rather than slow\")); falling back to "
                        "the plain build"))
      << said;
  // The caller's options must survive the fallback: the plain build gets the same limit of 3
  // objects that the shell attempt was given.
  EXPECT_EQ(predictor->model->settings["max_num_objects"], 3);
  // Ten missing keys show that the warning shortens its name list while the count in the message
  // stays complete.
  const stdfs::path ten = checkpoint({.drop_video_keys = 10});
  CaptureStderr();
  build_video_predictor(package(), file(ten), {});
  const std::string ten_said = GetCapturedStderr();
  EXPECT_TRUE(has(ten_said, "shell build left 10 keys unfilled (['")) << ten_said;
  // Six names of the ten, then the text's own comma.
  EXPECT_EQ(std::count(ten_said.begin(), ten_said.end(), ','), 6) << ten_said;
  // A build that fails inside the shell attempt leaves the package's entry as it was.
  EXPECT_THROW(build_video_predictor(package(), file(one), {{"checkpoint_path", "x"}}), TypeError);
  EXPECT_EQ(*package().build_sam3_multiplex_video_model->target<std::shared_ptr<sam3::Sam3VideoModel> (*)(const Json&)>(),
            plain_entry);
  EXPECT_TRUE(slots_are_defaults());
}

// A server over a fixture, its messages recorded, its card cap counted.
struct Harness {
  // The 16 is the object limit that later tests expect in log lines and compare with a changed
  // limit. The weights argument is the checkpoint folder, not the file inside it.
  explicit Harness(const stdfs::path& weights, Switches switches = {})
      : server(weights, 16, 0.5, outside(switches)) {}
  // Supplies the server's outside world as callbacks that capture this harness by pointer, so a
  // Harness must not be copied or moved while its server is in use. The callbacks read the fields
  // when called, which lets a test change share, may_build or existing between two steps.
  SAM3Server::Outside outside(Switches switches) {
    return {.emit = [this](const Json& m) { messages.push_back(m); },
            .breadcrumb = [](std::string_view, const Json&, std::string_view) {},
            .exit_if_context_poisoned = [](const std::exception&, const std::function<void(std::string_view)>&) {},
            .device_type = "cuda",
            .switches = switches,
            .component_lookup = {std::getenv("TWK_BUILD_DIR")},
            .cap_card = [this] { ++caps; },
            .free_ram_share = [this] { return share; },
            .may_build = [this](std::string_view) { return may_build; },
            .existing_plan = [this](const std::string&, const std::string&, std::int64_t, const Json&) {
              return existing;
            },
            .build_plan = [this](nn::Module&, const std::string&, const SAM3Server::Reporter&, std::int64_t,
                                 const Json&) -> std::shared_ptr<Plan> {
              if (build_fails) throw RuntimeError("boom");
              return built;
            }};
  }
  std::vector<Json> messages;
  int caps = 0;
  // The cast comes before the shift because 8 << 30 is 2^33, too large for a 32-bit int. Tests
  // lower this value to make the models too big to keep.
  std::int64_t share = std::int64_t{8} << 30;
  bool may_build = false;
  bool build_fails = false;
  std::shared_ptr<Plan> existing;
  std::shared_ptr<Plan> built;
  // Must stay the last member. Members are built in declaration order and destroyed in reverse, so
  // the fields behind the callbacks exist before the server is constructed and outlive its
  // destructor.
  SAM3Server server;
};

// A tower plan with a chosen size that counts how often it is closed and can be told to fail when
// closing.
class ScriptedPlan : public app::cli::tower_plan::Plan {
 public:
  ScriptedPlan(std::int64_t size, bool close_fails) : size_(size), close_fails_(close_fails) {}
  void close() override {
    // Counted before the throw, so a close that fails is still seen as an attempt.
    ++closed;
    if (close_fails_) throw RuntimeError("plan busy");
  }
  std::int64_t size() const override { return size_; }
  Json necks() const override { return Json::array({0, 1, 2}); }
  int closed = 0;

 private:
  std::int64_t size_;
  bool close_fails_;
};

// Walks one server through build, repeat, park, resume, switch and switch back, then reads the
// whole log. Each model may be built once and the card cap set once, since later steps must reuse
// what is already in host RAM.
TEST_F(WithCheckpoints, TheModeSwitchFollowsItsDecisionTableWithOneCardCap) {
  Harness h(checkpoint({}));
  CaptureStderr();
  h.server.residency().ensure_model("image_text");
  h.server.residency().ensure_model("image_text");
  h.server.residency().park_on_cpu();
  h.server.residency().ensure_model("image_text");
  // Clears the copy counters just before the switch, so the next check sees the copies made by
  // that switch and not those of the earlier park.
  tensors::reset_census();
  h.server.residency().ensure_model("video_track");
  EXPECT_EQ(tensors::census().to_host_copies, 2);  // its two buffers: the parameters took their RAM originals back
  h.server.residency().ensure_model("image_text");
  const std::string said = GetCapturedStderr();
  EXPECT_EQ(h.caps, 1);
  EXPECT_EQ(h.server.residency().current_mode(), "image_text");
  const auto count = [&](const std::string& part) {
    std::size_t n = 0;
    // The search moves on by one character after each hit, and npos ends the loop when nothing
    // more is found.
    for (std::size_t at = said.find(part); at != std::string::npos; at = said.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("image model built in "), 1u);
  EXPECT_EQ(count("video predictor built in "), 1u);
  EXPECT_EQ(count("SAM3 models back on the card in "), 2u);  // the park's resume, then the take
  EXPECT_TRUE(has(said, "SAM3 image_text model kept in host RAM ("));
  EXPECT_TRUE(has(said, "Model loaded: image_text (from host RAM), max_num_objects=16"));
  EXPECT_TRUE(has(said, "SAM3 video_track model kept in host RAM ("));
  EXPECT_TRUE(has(said, "use_stateless_refinement=False (SAM3 has remove_object signature bug)"));
  EXPECT_TRUE(has(said, "SAM3 size gate installed=True"));
  try {
    // An unknown mode must be turned down before anything is moved: the checks after the catch
    // still find image_text current and its model present.
    h.server.residency().ensure_model("x");
    FAIL() << "an unknown mode passed";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown mode 'x' (modes: 'image_text', 'video_track')");
  }
  EXPECT_EQ(h.server.residency().current_mode(), "image_text");
  EXPECT_NE(h.server.residency().image_model(), nullptr);
}

TEST_F(WithCheckpoints, ANewTrackerNumberLetsGoOfTheShelvedTrackerThoughTheRequestFailsLater) {
  Harness h(checkpoint({}));
  Residency& residency = h.server.residency();
  CaptureStderr();
  residency.ensure_model("video_track");
  residency.ensure_model("image_text");  // the tracker waits on the shelf
  ASSERT_TRUE(residency.model_shelf().idle().contains("video_track"));
  try {
    // The request holds a valid object count and an invalid threshold. It fails as a whole, but
    // the count has already taken effect by then.
    test_outside::serve(h.server, "load_model", "l",
                        {{"mode", "video_track"}, {"max_num_objects", 8}, {"output_prob_thresh", "abc"}});
    FAIL() << "a threshold that is no number passed";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "output_prob_thresh: could not convert string to float: 'abc'");
  }
  // The count was taken before the threshold failed: the tracker on the shelf
  // was built for 16 objects and no longer fits.
  EXPECT_EQ(residency.max_num_objects(), 8);
  EXPECT_FALSE(residency.model_shelf().idle().contains("video_track"));
  // The RAM originals must go together with the shelved model; otherwise they would hold host
  // memory for a tracker that no longer exists.
  EXPECT_EQ(residency.model_shelf().ram_originals("video_predictor"), nullptr);
  residency.ensure_model("video_track");
  const std::string said = GetCapturedStderr();
  EXPECT_EQ(residency.video_predictor()->model->settings["max_num_objects"], 8);
  // A model taken back from the shelf is logged with "(from host RAM)" after its mode. The text
  // expected here has no such part, so it also shows that the tracker was built anew for 8
  // objects.
  EXPECT_TRUE(has(said, "Model loaded: video_track, max_num_objects=8")) << said;
}

// Brings the image model to exactly 3 GiB and moves the free-RAM share around that size, then
// checks the reasons that refuse a model whatever its size.
TEST_F(WithCheckpoints, TheKeepDecisionWeighsTheWeightsAgainstTheShare) {
  Harness h(checkpoint({}));
  CaptureStderr();
  h.server.residency().ensure_model("image_text");
  const std::int64_t bytes = _weights_bytes(h.server.residency().image_model().get());
  // The element count is the missing bytes divided by 4, the size of a float. The division rounds
  // down, so the ASSERT below confirms that the total comes out at exactly 3 GiB.
  const std::int64_t ballast = ((std::int64_t{3} << 30) - bytes) / 4;
  // A meta tensor has a shape and a dtype but no storage, so almost 3 GiB of weights are counted
  // without allocating them.
  h.server.residency().image_model()->register_parameter("ballast",
                                                         at::empty({ballast}, at::TensorOptions().device(at::kMeta)));
  ASSERT_EQ(_weights_bytes(h.server.residency().image_model().get()), std::int64_t{3} << 30);
  h.share = std::int64_t{2} << 30;
  EXPECT_EQ(h.server.residency().may_keep_idle_model("image_text"),
            std::make_pair(false, std::string("3072 MB of weights against 2048 MB of free-RAM share")));
  // A share equal to the weights is enough: 3072 MB against 3072 MB is kept, while 2048 MB was
  // refused above.
  h.share = std::int64_t{3} << 30;
  EXPECT_EQ(h.server.residency().may_keep_idle_model("image_text"), std::make_pair(true, std::string("3072 MB")));
  EXPECT_EQ(h.server.residency().may_keep_idle_model("video_track"),
            std::make_pair(false, std::string("nothing built")));
  h.server.video_sessions().activate("s1");
  // The share still covers the image model at this point, so the refusal comes from the open
  // session alone.
  EXPECT_EQ(h.server.residency().may_keep_idle_model("image_text").second, "a video session is open");
  GetCapturedStderr();
  Harness off(checkpoint({}), Switches{.keep_idle_model = false});
  // Nothing has been built in this harness, yet the reason is the switch and not "nothing built":
  // the switch is looked at first.
  EXPECT_EQ(off.server.residency().may_keep_idle_model("image_text").second, "switched off");
}

// Follows the host copies of one model through repeated parks. Unchanged weights return to their
// old RAM storage, changed ones are reported, and a share of zero makes the server drop the
// copies.
TEST_F(WithCheckpoints, RamOriginalsAreReusedGivenUpAndChecked) {
  Harness h(checkpoint({}), Switches{.verify_ram_original = true});
  CaptureStderr();
  h.server.residency().ensure_model("image_text");
  // Tensor handles share one underlying object, so this handle follows the weight as the model
  // moves between card and host and can be used to look at its storage later.
  const at::Tensor first = h.server.residency().image_model()->named_parameters().front().second;
  h.server.residency().park_on_cpu();
  const void* host_storage = first.storage().data_ptr().get();
  h.server.residency().ensure_model("image_text");  // resume: copied up from the originals
  tensors::reset_census();
  h.server.residency().park_on_cpu();
  // The second park puts the weight back on the storage noted after the first one, which shows
  // that the host copy was reused instead of made again.
  EXPECT_EQ(first.storage().data_ptr().get(), host_storage);
  EXPECT_EQ(tensors::census().to_host_copies, 2);  // the two buffers only
  std::string said = GetCapturedStderr();
  EXPECT_TRUE(has(said, "[sam3_cli] image_model: 21 weights on the card equal their RAM originals")) << said;

  CaptureStderr();
  h.server.residency().ensure_model("image_text");
  {
    // Autograd refuses an in-place change to a leaf that requires gradients, so it has to be off
    // while the weights are altered.
    at::NoGradGuard no_grad;
    int changed = 0;
    for (auto& [name, parameter] : h.server.residency().image_model()->named_parameters()) {
      // Changes the first five parameters. The warning expected below counts all five but lists
      // four shapes.
      if (changed++ < 5) parameter.add_(1.0);
    }
  }
  h.server.residency().park_on_cpu();
  said = GetCapturedStderr();
  EXPECT_TRUE(has(said, "[sam3_cli] WARN: image_model: 5 weights on the card differed from their RAM "
                        "original: [(16, 3, 8, 8), (16,), (16,), (16,)]"))
      << said;

  // With no RAM share left, the next resume brings the weights to the card and then lets go of the
  // host originals. The last check makes sure the weights themselves stay on the card.
  h.share = 0;
  CaptureStderr();
  h.server.residency().ensure_model("image_text");
  said = GetCapturedStderr();
  EXPECT_TRUE(has(said, "[sam3_cli] image_model: RAM original given up, 0 MB of free-RAM share")) << said;
  EXPECT_EQ(h.server.residency().model_shelf().ram_originals("image_model"), nullptr);
  EXPECT_TRUE(tensors::is_card(first));
}

// Sets up one shelved model and one parked current model, both with RAM originals, so that the two
// forms of unload can be told apart.
TEST_F(WithCheckpoints, UnloadKeepsOnlyTheRamOriginalsOfShelvedModels) {
  Harness h(checkpoint({}));
  CaptureStderr();
  h.server.residency().ensure_model("image_text");
  h.server.residency().ensure_model("video_track");  // the image model waits on the shelf
  h.server.residency().park_on_cpu();                // the video model gets its originals
  ASSERT_NE(h.server.residency().model_shelf().ram_originals("image_model"), nullptr);
  ASSERT_NE(h.server.residency().model_shelf().ram_originals("video_predictor"), nullptr);
  // With keep_idle the current video model goes, along with its originals and the parked state,
  // while the shelved image model keeps its own. The plain unload below clears those too.
  h.server.residency().unload(/*keep_idle=*/true);
  EXPECT_NE(h.server.residency().model_shelf().ram_originals("image_model"), nullptr);
  EXPECT_EQ(h.server.residency().model_shelf().ram_originals("video_predictor"), nullptr);
  EXPECT_FALSE(h.server.residency().parked());
  h.server.residency().unload();
  EXPECT_EQ(h.server.residency().model_shelf().ram_originals_kept(), 0u);
  EXPECT_TRUE(h.server.residency().model_shelf().idle().empty());
  GetCapturedStderr();
}

TEST_F(WithCheckpoints, DeviceCachesAreEmptiedCountingTheirCardBytes) {
  Harness h(checkpoint({}));
  CaptureStderr();
  EXPECT_EQ(h.server.residency().clear_device_caches(), 0);
  h.server.residency().ensure_model("image_text");
  auto& memo = h.server.residency().image_model()->backbone->pos_embed->cache();
  // Removes whatever the build left in the cache, so the byte count below comes from the two
  // entries added here.
  memo->clear();
  (*memo)["card"] = tensors::to_device(at::zeros({1000}), "cuda");
  (*memo)["host"] = at::zeros({1000});
  // The card entry holds 1000 floats of 4 bytes, giving 4000. The host entry is emptied as well
  // but does not count towards the result.
  EXPECT_EQ(h.server.residency().clear_device_caches(), 4000);
  EXPECT_TRUE(memo->empty());
  GetCapturedStderr();
}

// Runs each outcome of attaching a plan in a fresh harness. The distinction to keep is between
// "not yet", which is asked again on the next call, and "refused", which stays silent from then
// on.
TEST_F(WithCheckpoints, TowerPlanStates) {
  const stdfs::path weights = checkpoint({});
  // GoogleTest allows one stderr capture at a time, so the load's log is taken and thrown away
  // here before attempt() starts its own capture.
  const auto video = [&](Harness& h) {
    CaptureStderr();
    h.server.residency().ensure_model("video_track");
    GetCapturedStderr();
  };
  const auto attempt = [](Harness& h) {
    CaptureStderr();
    h.server.residency().ensure_tower_plan();
    return lines_of(GetCapturedStderr());
  };
  {
    Harness h(weights);
    video(h);
    EXPECT_EQ(attempt(h), (std::vector<std::string>{
                              "[sam3_cli] SAM3 image tower: on torch (acceleration not prepared yet)"}));
    EXPECT_FALSE(h.server.residency().tower_plan_refused());
    EXPECT_EQ(attempt(h).size(), 1u);  // asked again
  }
  {
    Harness h(weights);
    video(h);
    // Size 32 is accepted for this model; the block with size 64 further down is turned away.
    auto plan = std::make_shared<ScriptedPlan>(32, /*close_fails=*/true);
    h.existing = plan;
    const std::vector<std::string> lines = attempt(h);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[sam3_cli] SAM3 image tower: on its TensorRT plan (")) << lines[0];
    EXPECT_TRUE(attempt(h).empty());  // attached already
    CaptureStderr();
    // Parking has to close the attached plan. A close that throws is logged and must neither stop
    // the park nor mark the plan as refused.
    h.server.residency().park_on_cpu();
    EXPECT_TRUE(has(GetCapturedStderr(), "SAM3 image tower: plan close failed: plan busy"));
    EXPECT_EQ(plan->closed, 1);
    EXPECT_FALSE(h.server.residency().tower_plan_refused());
  }
  {
    Harness h(weights);
    video(h);
    // Building is allowed but the callback returns a null plan, which counts as a final answer:
    // the second attempt logs nothing.
    h.may_build = true;
    EXPECT_EQ(attempt(h), (std::vector<std::string>{"[sam3_cli] SAM3 image tower: on torch (no TensorRT plan)"}));
    EXPECT_TRUE(h.server.residency().tower_plan_refused());
    EXPECT_TRUE(attempt(h).empty());
  }
  {
    Harness h(weights);
    video(h);
    h.may_build = true;
    h.build_fails = true;
    EXPECT_EQ(attempt(h), (std::vector<std::string>{"[sam3_cli] SAM3 image tower: on torch (RuntimeError: boom)"}));
  }
  {
    Harness h(weights);
    video(h);
    auto plan = std::make_shared<ScriptedPlan>(64, false);
    h.existing = plan;
    EXPECT_EQ(attempt(h), (std::vector<std::string>{
                              "[sam3_cli] SAM3 image tower: on torch (the plan does not fit this model)"}));
    // A plan that does not fit is closed by the server rather than just dropped, and the refusal
    // is remembered.
    EXPECT_EQ(plan->closed, 1);
    EXPECT_TRUE(h.server.residency().tower_plan_refused());
  }
  {
    // The models are handed in directly, so the weights folder need not exist. A predictor on the
    // CPU is refused without any message.
    Harness h(dir_.path() / "nothing");
    h.server.residency().use_models(
        {.video_predictor = package().build_sam3_predictor(std::nullopt, {{"device", "cpu"}})});
    EXPECT_TRUE(attempt(h).empty());
    EXPECT_TRUE(h.server.residency().tower_plan_refused());
  }
}

// With a session open, the offload request is answered by an ordinary response carrying success
// false and a reason, not by an exception. The model must stay on the card, because nothing may
// move before the check.
TEST_F(WithCheckpoints, OffloadRefusesWhileAVideoSessionIsOpen) {
  Harness h(checkpoint({}));
  CaptureStderr();
  h.server.residency().ensure_model("image_text");
  h.server.video_sessions().activate("s1");
  h.server.handle_offload("o", Json::object());
  GetCapturedStderr();
  ASSERT_FALSE(h.messages.empty());
  EXPECT_EQ(json::dumps(h.messages.back()),
            R"({"id": "o", "type": "response", "success": false, "error": "a video session is open; close it or kill the process", "data": {"parked": false, "reason": "session_open"}})");
  EXPECT_FALSE(h.server.residency().parked());
  EXPECT_TRUE(tensors::is_card(h.server.residency().image_model()->named_parameters().front().second));
}

// The settings file is read again on each call, so rewriting it between calls is enough to test
// many contents in one process.
TEST(QcSettings, AnythingButAnObjectReadsAsNoSettings) {
  fs::TempDir home("twk-sam3-home-");
  ::setenv("TARNWICK_HOME", home.path().c_str(), 1);
  const stdfs::path file = home.path() / "sam3_qc_mode.json";
  // At this point the file does not exist yet, which also counts as no settings.
  EXPECT_EQ(_qc_experiment_mode(), Json::object());
  // Covers valid JSON that is not an object, an object behind a byte order mark, broken JSON, and
  // a string holding a byte that is not valid UTF-8. Each must give an empty object instead of an
  // error.
  for (const std::string& text : {std::string("[1, 2]"), std::string("7"), std::string("\"denoise\""),
                                  std::string("\xef\xbb\xbf{\"denoise\": false}"), std::string("{bad"),
                                  std::string("{\"a\": \"\xff\"}")}) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next line reads it.
    std::ofstream(file, std::ios::binary) << text;
    EXPECT_EQ(_qc_experiment_mode(), Json::object()) << text;
  }
  std::ofstream(file, std::ios::binary) << R"({"denoise": "false", "fill_hole_area": 7.9})";
  // Values come back just as written: the string "false" is not turned into a boolean and 7.9 is
  // not cut to 7. Any conversion is left to the caller.
  EXPECT_EQ(_qc_experiment_mode(), (Json{{"denoise", "false"}, {"fill_hole_area", 7.9}}));
  ::unsetenv("TARNWICK_HOME");
}

TEST(FrameListing, TheSequencePatternFirstElseEveryPngWithoutRegardToCase) {
  fs::TempDir dir("twk-sam3-frames-");
  const stdfs::path plate = dir.path() / "plate";
  stdfs::create_directories(plate);
  for (const char* name : {"plate_000003.png", "PLATE_000001.PNG", "plate_000002.png", "other.png", "x.jpg"}) {
    std::ofstream(plate / name) << "";
  }
  std::vector<std::string> names;
  for (const stdfs::path& path : get_sorted_frames(plate)) names.push_back(path.filename().string());
  // Once numbered sequence files are found, other.png is left out even though it is a PNG too. The
  // upper-case name still counts as part of the sequence.
  EXPECT_EQ(names, (std::vector<std::string>{"PLATE_000001.PNG", "plate_000002.png", "plate_000003.png"}));

  const stdfs::path loose = dir.path() / "loose";
  // A directory with a .png name, put here on purpose: the fallback listing goes by name alone and
  // returns it as well.
  stdfs::create_directories(loose / "d.png");
  for (const char* name : {"c.PNG", "a.png", "B.png", ".hidden.png"}) std::ofstream(loose / name) << "";
  names.clear();
  for (const stdfs::path& path : get_sorted_frames(loose)) names.push_back(path.filename().string());
  // The order ignores case. Plain byte order would put B.png before a.png.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.png", "a.png", "B.png", "c.PNG", "d.png"}));
  EXPECT_TRUE(get_sorted_frames(dir.path() / "missing").empty());
}

// Builds object graphs by hand and checks how card memory is credited to owners: shared storage
// counts once, containers are looked through up to a limit, and host tensors are ignored.
TEST(Census, AttributesEachCardStorageOnceByItsFirstReferrer) {
  using Kind = CensusNode::Kind;
  ObjectGraph graph;
  const std::size_t conv = graph.add({.kind = Kind::Other, .type_name = "Conv2d"});
  const std::size_t params = graph.add({.kind = Kind::Map, .type_name = "dict"}, conv);
  const auto tensor = [&](std::uintptr_t storage, std::int64_t bytes, std::optional<std::size_t> referrer) {
    return graph.add({.kind = Kind::Tensor, .type_name = "Tensor", .on_card = true, .storage = storage,
                      .bytes = bytes}, referrer);
  };
  // Storages 1, 2 and 3 hold 524288 bytes each, reached from Conv2d through its dict, which gives
  // the 1.5 MB x3 line below.
  tensor(1, 524288, params);
  tensor(1, 999, params);  // a view of the same storage: not counted again
  tensor(2, 524288, params);
  tensor(3, 524288, params);
  const std::size_t list = graph.add({.kind = Kind::List, .type_name = "list"});
  tensor(4, 1048576, list);  // held in a list only
  std::size_t chain = graph.add({.kind = Kind::Other, .type_name = "Far"});
  for (int i = 0; i < 4; ++i) chain = graph.add({.kind = i % 2 ? Kind::Map : Kind::Tuple, .type_name = "t"}, chain);
  tensor(5, 1048576, chain);  // four maps and tuples away: unreferenced
  std::size_t near = graph.add({.kind = Kind::Other, .type_name = std::string(40, 'N')});
  // Three maps lie between the tensor and its owner, one fewer than in the chain above, so the
  // owner is still found. Its forty-letter name is printed whole.
  for (int i = 0; i < 3; ++i) near = graph.add({.kind = Kind::Map, .type_name = "dict"}, near);
  tensor(6, 2097152, near);
  // A tensor that is not on the card; it must change neither the total nor the count.
  graph.add({.kind = Kind::Tensor, .type_name = "Tensor", .on_card = false, .storage = 7, .bytes = 99});
  const std::vector<std::string> lines = census_lines(graph, "after loading image_text", [] { return 0.25; });
  // The total is 5.5 MB, or about 0.005 GB, which rounds to 0.01. The two entries of 2.0 MB tie,
  // and the one met first in the graph comes first.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[VRAM CENSUS] after loading image_text: 0.01GB live in 6 tensor(s), took 0.25s",
                       "[VRAM CENSUS]   unreferenced                             2.0 MB  x2",
                       "[VRAM CENSUS]   " + std::string(40, 'N') + "       2.0 MB  x1",
                       "[VRAM CENSUS]   Conv2d                                   1.5 MB  x3"}));
  ObjectGraph many;
  for (int i = 0; i < 10; ++i) {
    const std::size_t owner = many.add({.kind = Kind::Other, .type_name = "Owner" + std::to_string(i)});
    // Sizes run 1, 2, 3 MB in turn, so owners 2, 5 and 8 are the largest with 3 MB each. Their
    // order in the result shows that ties keep the order of insertion.
    many.add({.kind = Kind::Tensor, .on_card = true, .storage = static_cast<std::uintptr_t>(i + 1),
              .bytes = 1048576 * (i % 3 + 1)}, owner);
  }
  const std::vector<std::string> top = census_lines(many, "x", [] { return 0.0; });
  // One heading and eight owners: the two smallest entries left over from the ten are not listed.
  ASSERT_EQ(top.size(), 9u);
  EXPECT_TRUE(top[1].starts_with("[VRAM CENSUS]   Owner2 ")) << top[1];
  EXPECT_TRUE(top[2].starts_with("[VRAM CENSUS]   Owner5 ")) << top[2];
  // An empty graph still gives its heading line, with zero totals and no owner lines.
  EXPECT_EQ(census_lines(ObjectGraph{}, "empty", [] { return 0.0; }),
            (std::vector<std::string>{"[VRAM CENSUS] empty: 0.00GB live in 0 tensor(s), took 0.00s"}));
}

}  // namespace
}  // namespace twk::sam3_host
