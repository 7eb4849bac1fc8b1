// The Edge Light engine: settings and windows, load with its room, the lower
// resolution and the memory preflight, frame preparation and the run,
// in-process on the simulated card; and the host program running it over its
// real pipes, with the read-ahead and the first-request note.

#include <cstdlib>
#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/engine_host/proc_handles.hpp"
#include "app/engine_host/server/vram_probe.hpp"
#include "cli/matte_host/engines/edge_light.hpp"
#include "cli/matte_host/engines/frame_items_test.hpp"
#include "cli/matte_host/served_host_test.hpp"
#include "core/fs.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace cw = app::crop_window;
namespace runtime = models::runtime;

// Note the mixed argument orders: rows and cols are height then width, while cv::Point is x then
// y. The mask holds just 0 and 255.
cv::Mat disc(int rows, int cols, cv::Point centre, int radius) {
  cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
  cv::circle(mask, centre, radius, cv::Scalar(255), cv::FILLED);
  return mask;
}

// A flat disc drawn on a texture.
cv::Mat plate_frame(int rows, int cols, cv::Point centre, int radius) {
  cv::Mat frame(rows, cols, CV_8UC3);
  // The generator is built afresh with a fixed seed, so each call of the same size gives the same
  // texture. Frames made in a loop are therefore identical, which is what makes the test plate
  // still.
  cv::RNG(4).fill(frame, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(frame, frame, cv::Size(0, 0), 2.0);
  // The disc is painted after the blur, so its rim stays a hard edge against a soft background and
  // the true matte is exactly disc() with the same centre and radius.
  frame.setTo(cv::Scalar(20, 140, 240), disc(rows, cols, centre, radius));
  return frame;
}

// Intersection over union at half opacity: 32767 is the middle of the 16-bit alpha range, 127 that
// of the 8-bit truth. An alpha read as 8 bits has no pixel over the threshold and scores 0, so the
// depth is checked along with the shape. With both masks empty the result is not a number, and a
// greater-than expectation on it fails.
double iou(const cv::Mat& alpha16, const cv::Mat& truth) {
  const cv::Mat on = alpha16 > 32767;
  const cv::Mat want = truth > 127;
  return static_cast<double>(cv::countNonZero(on & want)) / static_cast<double>(cv::countNonZero(on | want));
}

// An accelerated model whose need grows with the pixels and frames.
class TestAccelerator : public models::edge_light::Accelerator {
 public:
  // The callback gets width, height and number of frames in that order and answers in bytes, so
  // each test can shape the need as it likes.
  explicit TestAccelerator(std::function<std::int64_t(long long, long long, long long)> need) : need_(std::move(need)) {}
  // The single byte for the weights is not added to what the preflight reports: the tests expect
  // "required" to equal the activations figure exactly, and a need equal to the room to fit.
  std::map<std::string, std::int64_t> needs(long long w, long long h, long long n) const override {
    return {{"activations", need_(w, h, n)}, {"weights", 1}};
  }
  // Counted rather than ignored, so that a test can see the preflight let the buffer go exactly
  // once.
  void release_buffer() override { ++released; }
  int released = 0;

 private:
  std::function<std::int64_t(long long, long long, long long)> need_;
};

// The room as the engine measures it.
std::int64_t room_now() {
  // Cached blocks are given back first; otherwise they would count as reserved and the result
  // would depend on what ran before.
  runtime::empty_cache();
  const runtime::MemInfo info = runtime::mem_get_info();
  // The smaller of what the card has free and what the process cap still leaves. The second term
  // goes below zero when more is reserved than the cap allows, and that negative value is returned
  // as it is.
  return std::min(info.free, static_cast<std::int64_t>(runtime::memory_fraction() * static_cast<double>(info.total)) -
                                 runtime::memory_reserved());
}

// Shared ground for the in-process tests: an engine, a temporary folder and helpers that build
// frames and run arguments. Tests change process-wide state (the simulated card, its environment
// variable, the memory probe's answer), so whatever one sets has to be undone before the next.
class EdgeLight : public ::testing::Test {
 protected:
  void TearDown() override {
    // The engine lets go of its pipeline while the card it was loaded on still exists; the card is
    // reset last, after the environment variable is gone.
    engine_.unload();
    app::vram_probe::testing::answer(std::nullopt);
    ::unsetenv(std::string(runtime::SIMULATED_CARD_ENV).c_str());
    runtime::testing::reset_card();
  }

  // Overlap 2 with the window of 8 used here gives a step of 6 new frames per window, which the
  // window expectations below rest on.
  void load(Json params = {{"overlap", 2}, {"seed", 7}}) { engine_.load(params); }

  // Call it after load(): it reaches into the current pipeline, which must exist. The pipeline
  // shares the object with the caller, who can go on reading its counter. A later call replaces
  // the earlier accelerator.
  std::shared_ptr<TestAccelerator> accelerate(std::function<std::int64_t(long long, long long, long long)> need) {
    auto accelerator = std::make_shared<TestAccelerator>(std::move(need));
    engine_._current_pipeline()->_accelerator = accelerator;
    return accelerator;
  }

  // Frames 0..n-1 of a still disc, prepared by the engine's own preparation.
  std::vector<FrameItem> items(int n, const Json& crop_windows = nullptr, EngineKwargs kwargs = {}) {
    const std::optional<CropKwargs> crop =
        CropKwargs{.crop_windows = crop_windows, .plate_size = {60, 80}};
    // One preparer serves all the frames and holds the settings of this moment, so load() or
    // take_settings() has to come before items() when a test wants seeding.
    const Prepare prepare = engine_.frame_preparer(kwargs, crop);
    std::vector<FrameItem> out;
    for (int i = 0; i < n; ++i) {
      const cv::Mat frame = plate_frame(60, 80, {40, 30}, 15);
      // The mask is deliberately rough: one pixel off both ways and two pixels wider than the
      // disc, which it fully covers. Against the true disc it scores about 225 / 289 = 0.78, so
      // passing the 0.85 limit of the run tests takes a real refinement, not a copy of the mask.
      const cv::Mat mask = disc(60, 80, {41, 31}, 17);
      // Numbers start at 1001 while indexes start at 0, so index 0 is plate_001001.png and its
      // alpha is layer_1_001001.png.
      const std::string name = fmt::format("plate_{:06d}.png", 1001 + i);
      out.push_back({.index = i, .name = name, .frame = frame, .mask = mask,
                     .prepared = prepare(i, name, frame, mask)});
    }
    return out;
  }

  // The arguments keep a plain pointer to the source, and to `pieces` when given, so both must
  // outlive the run. The source is not copied.
  RunArgs args(FrameSource& source, long long frames, std::vector<Json>* pieces = nullptr) {
    stdfs::create_directories(dir_.path() / "layer_1");  // the run request made it
    RunArgs a{.source = &source,
              .out_dir = dir_.path() / "layer_1",
              .on_frame = [](long long, const std::string&) {},
              .kwargs = {.frame_count = frames},
              .crop = CropKwargs{.crop_windows = nullptr, .plate_size = {60, 80}}};
    // Without a list the callback stays empty, so the other tests also cover a run whose caller
    // takes no pieces.
    if (pieces != nullptr) a.on_piece = [pieces](const Json& piece) { pieces->push_back(piece); };
    return a;
  }

  // Declared before the engine, so it is destroyed after it and the folder outlasts anything the
  // engine still holds.
  fs::TempDir dir_;
  EdgeLightEngine engine_;
};

// Turns a failure into its text, so that tests compare the exact words a caller would read. When
// nothing is thrown the answer is a marker that matches no expected text, and the comparison fails
// instead of passing unnoticed.
std::string refusal(const std::function<void()>& act) {
  try {
    act();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// ---- settings and windows ---------------------------------------------------

TEST_F(EdgeLight, SettingsAreTakenWholeEachTime) {
  // A null setting counts as not given: the seed is left out of the knobs, not stored as null.
  engine_.take_settings({{"overlap", 12}, {"seed", nullptr}});
  EXPECT_EQ(engine_.knobs(), Json({{"overlap", 12}}));
  EXPECT_FALSE(engine_.adaptive());
  // Zero is a real overlap and must survive, unlike null. An empty object is enough to switch the
  // adaptive trimap on, and leaving the key out switches it off again.
  engine_.take_settings({{"overlap", 0}, {"seed", 3}, {"adaptive_trimap", Json::object()}});
  EXPECT_EQ(engine_.knobs(), Json({{"overlap", 0}, {"seed", 3}}));
  ASSERT_TRUE(engine_.adaptive());
  EXPECT_TRUE(engine_.adaptive()->on);
  engine_.take_settings({{"overlap", "4"}});
  EXPECT_EQ(engine_.knobs(), Json({{"overlap", "4"}}));  // unchanged, and the seed dropped
  EXPECT_FALSE(engine_.adaptive());
  // A bare number is neither a switch nor a set of options, so it is refused by type.
  EXPECT_THROW(engine_.take_settings({{"adaptive_trimap", 5}}), TypeError);
}

// The map keeps the request's frame indexes and skips null entries, so [box, null, box] gives keys
// 0 and 2. The cut flag needs at least one window and no gap: an empty list and a missing list
// both answer false.
TEST_F(EdgeLight, TheWindowMapAndWhetherEveryFrameIsCut) {
  const Json box = {{"x0", 0}, {"y0", 0}, {"x1", 9}, {"y1", 9}};
  struct Case {
    Json windows;
    std::vector<long long> entries;
    bool cut;
  };
  const Case cases[] = {
      {Json::array({box, nullptr, box}), {0, 2}, false},
      {Json::array({box, box, box}), {0, 1, 2}, true},
      {Json::array(), {}, false},
      {nullptr, {}, false},
      {Json::array({nullptr, nullptr}), {}, false},
  };
  for (const Case& c : cases) {
    const auto [windows, cut] = EdgeLightEngine::_windows(c.windows);
    std::vector<long long> entries;
    for (const auto& [index, window] : windows) entries.push_back(index);
    EXPECT_EQ(entries, c.entries) << c.windows.dump();
    EXPECT_EQ(cut, c.cut) << c.windows.dump();
  }
  // The message names the index of the bad entry, here 1, and the first key it lacks, so a caller
  // can find it in a long list.
  EXPECT_EQ(refusal([&] { EdgeLightEngine::_windows(Json::array({box, {{"x0", 0}}})); }),
            "the crop window of frame index 1 is not a window: Crop window without 'y0'");
}

// The answer is the smaller of the span and the window's ceiling: before the load 40 gives 16,
// after it 12 gives 8. A span of 5 stays 5 both times.
TEST_F(EdgeLight, FramesAheadBeforeAndAfterTheLoad) {
  EXPECT_EQ(engine_.frames_ahead(5), 5);
  EXPECT_EQ(engine_.frames_ahead(0), 0);
  EXPECT_EQ(engine_.frames_ahead(40), 16);  // the larger ceiling: the kind is not known yet
  EXPECT_THROW(engine_._window(12), KeyError);
  load();
  EXPECT_EQ(engine_.frames_ahead(5), 5);
  EXPECT_EQ(engine_.frames_ahead(12), 8);
  EXPECT_EQ(engine_._window(12), 8);
  EXPECT_EQ(engine_._model_frames(12), 8);
  // The number of frames the model works on can exceed the span: 3 real frames become 4, while 12
  // are held to the window of 8.
  EXPECT_EQ(engine_._model_frames(3), 4);
  // Settings replace the earlier ones whole, so the overlap given at the load is gone. With the
  // engine loaded, the window depends on it, and both calls fail rather than fall back on the old
  // value.
  engine_.take_settings({{"seed", 1}});
  EXPECT_THROW(engine_._window(12), KeyError);
  EXPECT_THROW(engine_.frames_ahead(12), KeyError);
}

// ---- load, lower resolution, preflight ---------------------------------------

TEST_F(EdgeLight, LoadMeasuresItsRoomOnceAndUnloadLetsGo) {
  ::setenv(std::string(runtime::SIMULATED_CARD_ENV).c_str(), "0", 1);
  runtime::testing::reset_card();
  // Settings given ahead of a load that is then refused must stay as they were: the refused load
  // asked for overlap 2 and seed 7, and the knobs still show just overlap 1.
  engine_.take_settings({{"overlap", 1}});
  EXPECT_EQ(refusal([&] { load(); }), EDGE_LIGHT_NO_CARD_TEXT);
  EXPECT_EQ(engine_.knobs(), Json({{"overlap", 1}}));
  EXPECT_FALSE(engine_.loaded());
  ::unsetenv(std::string(runtime::SIMULATED_CARD_ENV).c_str());
  runtime::testing::reset_card();

  engine_.prebuild(Json::object());
  EXPECT_FALSE(engine_.loaded());
  // The prebuild must leave the card untouched, since a warm-up may run long before any load.
  EXPECT_FALSE(runtime::is_initialized());
  EXPECT_EQ(engine_.load({{"overlap", 2}, {"seed", 7}, {"adaptive_trimap", true}}), Json({{"engine", "edge_light"}}));
  EXPECT_TRUE(engine_.loaded());
  const auto pipeline = engine_._current_pipeline();
  const std::optional<std::int64_t> room = engine_.room();
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, room_now());
  // Takes 1 MiB between the two loads. A room measured again would come out smaller, so the
  // equality below shows that the second load kept the first measurement, along with the pipeline,
  // and changed the settings alone.
  const runtime::CardBlock taken = runtime::allocate(1 << 20);
  engine_.load({{"overlap", 4}, {"seed", 7}});
  EXPECT_EQ(engine_._current_pipeline(), pipeline);
  EXPECT_EQ(engine_.room(), room);
  EXPECT_EQ(engine_.knobs()["overlap"], 4);
  engine_.unload();
  EXPECT_FALSE(engine_.loaded());
  EXPECT_EQ(engine_.knobs(), Json::object());
  EXPECT_FALSE(engine_.room());
  EXPECT_FALSE(engine_.adaptive());  // the second load's settings, kept
}

// The refusals are tried in the order the engine checks them: no load, no accelerated model,
// windows not of one input size, nothing that fits. Each step removes one obstacle so that the
// next one shows.
TEST_F(EdgeLight, TheLowerResolutionsRefusalsInOrderAndTheRewrite) {
  const Json sized = {{"x0", 0}, {"y0", 0}, {"x1", 99}, {"y1", 99}, {"width", 1024}, {"height", 576}, {"scale", 1.0}};
  const Json plain = {{"x0", 1}, {"y0", 1}, {"x1", 5}, {"y1", 5}};
  const Json windows = Json::array({sized, nullptr, plain, sized});
  EXPECT_EQ(refusal([&] { engine_.lowered_windows(windows, 12); }), LOWER_BEFORE_LOAD_TEXT);
  load();
  EXPECT_EQ(refusal([&] { engine_.lowered_windows(windows, 12); }), LOWER_WITHOUT_PLANS_TEXT);
  const std::int64_t room = *engine_.room();
  // 1024x576 needs twice the room; the fit is the largest step down within it.
  accelerate([room](long long w, long long h, long long) { return w * h * (room / (1024 * 576)) * 2; });
  // The count at the end of the message is the number of distinct input sizes: 1024x576 beside
  // 512x576 makes 2. Windows without width and height do not count, so a list holding just those
  // and nulls gives 0.
  Json two_sizes = windows;
  two_sizes[3]["width"] = 512;
  EXPECT_EQ(refusal([&] { engine_.lowered_windows(two_sizes, 12); }), std::string(LOWER_SIZES_TEXT) + "2");
  EXPECT_EQ(refusal([&] { engine_.lowered_windows(Json::array({nullptr, plain}), 12); }),
            std::string(LOWER_SIZES_TEXT) + "0");
  const Lowered lowered = engine_.lowered_windows(windows, 12);
  ASSERT_TRUE(lowered.size.is_array());
  const long long w = lowered.size[0];
  const long long h = lowered.size[1];
  // 1024 * 576 is 589824 pixels and the need is twice the room there, so a size that fits has at
  // most 294912 pixels.
  EXPECT_LT(w * h * 2, 1024 * 576 + 1);
  EXPECT_EQ(lowered.crop_windows[1], nullptr);
  EXPECT_EQ(lowered.crop_windows[2], plain);
  // Just width and height are rewritten in the windows that had them. The box and the scale stay
  // as sent, and so do null entries and windows without a size, so the list still lines up with
  // the frames.
  Json expected = sized;
  expected["width"] = w;
  expected["height"] = h;
  EXPECT_EQ(lowered.crop_windows[0], expected);
  EXPECT_EQ(lowered.crop_windows[3], expected);
  // One byte over the room at any size: no step down helps, and the search must end in a refusal
  // instead of a size that is too large.
  accelerate([room](long long, long long, long long) { return room + 1; });
  EXPECT_EQ(refusal([&] { engine_.lowered_windows(windows, 12); }), NOTHING_FITS_TEXT);
}

// An empty object means no objection: the span fits, or there is no accelerator to judge by.
// Otherwise the answer carries the figures behind the verdict.
TEST_F(EdgeLight, ThePreflightAnswersWhatDoesNotFit) {
  load();
  const std::optional<std::int64_t> before = engine_.room();
  EXPECT_EQ(engine_.memory_preflight(1024, 576, 12), Json::object());
  EXPECT_EQ(engine_.room(), before);  // nothing to judge by, nothing measured

  // A need exactly equal to the room fits.
  auto accelerator = accelerate([](long long, long long, long long) { return room_now(); });
  EXPECT_EQ(engine_.memory_preflight(1024, 576, 12), Json::object());
  EXPECT_EQ(accelerator->released, 1);

  // The need follows the frames of one window, not the whole span: 12 frames are asked for and 8
  // are counted, giving 1024 * 576 * 8 * 1000 = 4718592000 bytes.
  accelerate([](long long w, long long h, long long n) { return w * h * n * 1000; });
  // 1024 * 576 * 8 * 1000 bytes is about 4.4 GiB; the driver says 2 GiB are free.
  app::vram_probe::testing::answer(Json({{"source", "nvml"}, {"free_gb", 2.0}}));
  const Json answer = engine_.memory_preflight(1024, 576, 12);
  ASSERT_EQ(answer.size(), 5U) << answer.dump();
  EXPECT_EQ(answer["input"], Json::array({1024, 576}));
  EXPECT_EQ(answer["required"], 1024LL * 576 * 8 * 1000);
  EXPECT_EQ(answer["room"], 2LL * 1073741824);
  EXPECT_EQ(answer["frames"], 8);
  ASSERT_TRUE(answer["fitted"].is_array());
  // 2147483648 bytes at 8000 bytes per pixel leave room for 268435 pixels, less than half of the
  // 589824 asked for.
  EXPECT_LE(answer["fitted"][0].get<long long>() * answer["fitted"][1].get<long long>() * 8 * 1000,
            2LL * 1073741824);
  // The order of the keys is part of the answer, so it is compared as well as the values.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("input", "fitted", "required", "room", "frames"));
  // Another source's reading is not the driver's: the card's 8 GiB hold it.
  app::vram_probe::testing::answer(Json({{"source", "runtime"}, {"free_gb", 0.001}}));
  EXPECT_EQ(engine_.memory_preflight(1024, 576, 12), Json::object());
  app::vram_probe::testing::answer(Json({{"source", "nvml"}, {"free_gb", 0.0001}}));
  // 0.0001 GiB is about 107374 bytes, enough for 13 pixels at 8000 bytes each. No input size is
  // that small, so "fitted" is null while the refusal still stands.
  EXPECT_EQ(engine_.memory_preflight(1024, 576, 12)["fitted"], nullptr);
}

TEST_F(EdgeLight, ARoomBelowNothingIsNothingInThePreflightAndKeptAtTheLoad) {
  // Held for the whole test, so the reserved memory stays at 64 MiB or more whatever the engine
  // frees.
  const runtime::CardBlock held = runtime::allocate(std::size_t{64} << 20);
  // The cap comes down once the pipeline is on the card, below what is held.
  engine_.on_load_status = [](const std::string&, std::optional<double> share) {
    // A status without a share compares unequal to 1.0, so just the report of a complete load
    // lowers the cap. A thousandth of the 8 GiB card is about 8.6 MB, well under the 64 MiB held,
    // and the room measured next is negative.
    if (share == 1.0) runtime::set_memory_fraction(0.001);
  };
  load();
  EXPECT_LT(*engine_.room(), 0);
  accelerate([](long long, long long, long long) { return 1; });
  // Even a need of one byte is refused. The preflight measures anew, reports the negative room as
  // 0 and stores that, so room() changes from the load's value.
  EXPECT_EQ(engine_.memory_preflight(64, 64, 4)["room"], 0);
  EXPECT_EQ(engine_.room(), 0);
  // The cap belongs to the process, not to the engine, so the test puts it back itself.
  runtime::set_memory_fraction(1.0);
}

// ---- frame preparation --------------------------------------------------------

TEST_F(EdgeLight, PreparationCutsOnlyWhenEveryFrameHasAWindow) {
  // Window edges are inclusive: 10 to 49 is 40 columns and 5 to 34 is 30 rows, the 40x30 mask
  // expected below. Without width and height the window's own size is its input size.
  const Json box = {{"x0", 10}, {"y0", 5}, {"x1", 49}, {"y1", 34}};
  const Json letterbox = {{"x0", 20}, {"y0", 10}, {"x1", 59}, {"y1", 49}, {"width", 64}, {"height", 64}};
  const cv::Mat frame = plate_frame(60, 80, {40, 30}, 15);
  const cv::Mat mask = disc(60, 80, {41, 31}, 17);
  // Makes a new preparer for each call, so every case starts from its own window list and no state
  // carries over.
  const auto prepared = [&](const Json& windows, long long index) {
    const Prepare prepare = engine_.frame_preparer({.frame_count = 2},
                                                    CropKwargs{.crop_windows = windows, .plate_size = {60, 80}});
    return std::any_cast<EdgeLightPrepared>(prepare(index, "plate_001001.png", frame, mask));
  };
  const EdgeLightPrepared whole = prepared(nullptr, 0);
  EXPECT_EQ(cv::norm(whole.frame, frame, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(whole.mask, mask, cv::NORM_INF), 0);
  EXPECT_FALSE(whole.status);
  // One gap in the list is enough to keep every frame whole, even a frame that has a window of its
  // own.
  EXPECT_EQ(prepared(Json::array({box, nullptr}), 0).frame.size(), frame.size());
  // Both on the canvas of the larger input (64x64); masks at their windows' size.
  const EdgeLightPrepared first = prepared(Json::array({box, letterbox}), 0);
  EXPECT_EQ(first.frame.size(), cv::Size(64, 64));
  EXPECT_EQ(first.mask.size(), cv::Size(40, 30));
  EXPECT_EQ(prepared(Json::array({box, letterbox}), 1).frame.size(), cv::Size(64, 64));
  EXPECT_EQ(refusal([&] {
              engine_.frame_preparer({}, std::nullopt)(0, "plate_001001.png", frame, std::nullopt);
            }),
            "Edge Light needs a mask for every frame");

  // Seeding, with no support-mask folder; settings taken later do not reach it.
  engine_.take_settings({{"adaptive_trimap", Json::object()}});
  // The preparer takes its copy of the settings when it is made. They are cleared on the next
  // line, and the frame must still be seeded.
  const Prepare seeding = engine_.frame_preparer({}, std::nullopt);
  engine_.take_settings(Json::object());
  const auto seeded = std::any_cast<EdgeLightPrepared>(seeding(0, "plate_001001.png", frame, mask));
  EXPECT_EQ(seeded.status, "Grey band seed: 3 px");
  EXPECT_EQ(seeded.mask.at<unsigned char>(31, 41), 255);
  // Pixels are addressed row first: (31, 58) lies on the rim, 17 columns right of the mask's
  // centre, inside the grey band around the edge. The centre stays full and the far corner stays
  // empty.
  EXPECT_EQ(seeded.mask.at<unsigned char>(31, 41 + 17), 128);
  EXPECT_EQ(seeded.mask.at<unsigned char>(0, 0), 0);
}

// ---- the run -------------------------------------------------------------------

TEST_F(EdgeLight, TheRunsRefusalsInOrder) {
  Items none({});
  RunArgs a = args(none, 3);
  EXPECT_EQ(refusal([&] { engine_.run(a); }), "run before load");
  // Empty settings do not stop the load; the missing ones are named when the run needs them.
  engine_.load(Json::object());
  RunArgs no_plate = a;
  no_plate.crop.reset();
  EXPECT_EQ(refusal([&] { engine_.run(no_plate); }), "Edge Light needs a plate size");
  EXPECT_EQ(refusal([&] { engine_.run(a); }), "Edge Light request is missing overlap, seed");
  engine_.take_settings({{"overlap", 2}});
  EXPECT_EQ(refusal([&] { engine_.run(a); }), "Edge Light request is missing seed");
  engine_.take_settings({{"overlap", 2}, {"seed", 1}});
  RunArgs no_count = a;
  no_count.kwargs.frame_count.reset();
  EXPECT_EQ(refusal([&] { engine_.run(no_count); }), "Edge Light needs the span's frame count");
  // The overlap is judged against the window of 8 even though the span has just 3 frames.
  engine_.take_settings({{"overlap", 20}, {"seed", 1}});
  EXPECT_EQ(refusal([&] { engine_.run(a); }), "an overlap of 20 frames leaves no new frame in a window of 8");
  EXPECT_EQ(none.asked, 0);

  engine_.take_settings({{"overlap", 2}, {"seed", 1}});
  // A span of no frames is a success, not a refusal: the count is 0, nothing is pulled and nothing
  // is written.
  RunArgs nothing = args(none, 0);
  EXPECT_EQ(engine_.run(nothing), 0);
  EXPECT_EQ(none.asked, 0);
  EXPECT_TRUE(stdfs::is_empty(dir_.path() / "layer_1"));
}

// The engine trusts neither the length nor the order of its source. A shortfall against the
// announced count and an index other than the next one both end the run with the numbers in the
// message.
TEST_F(EdgeLight, AShortSourceOrAFrameOutOfOrderEndsTheRun) {
  load();
  Items short_source(items(3));
  EXPECT_EQ(refusal([&] { engine_.run(args(short_source, 5)); }),
            "the request named 5 frames and the source ended after 3");
  std::vector<FrameItem> shuffled = items(3);
  std::swap(shuffled[0], shuffled[1]);
  Items out_of_order(std::move(shuffled));
  EXPECT_EQ(refusal([&] { engine_.run(args(out_of_order, 3)); }), "frame 1 arrived where 0 was next");
}

TEST_F(EdgeLight, PiecesAreReportedWindowByWindowAndPublishedAtPlateSize) {
  load();
  Items source(items(12));
  std::vector<Json> pieces;
  std::vector<long long> done;
  RunArgs a = args(source, 12, &pieces);
  a.on_frame = [&](long long n, const std::string&) { done.push_back(n); };
  EXPECT_EQ(engine_.run(a), 12);
  // Windows [0, 8) and [6, 14): the second reaches past the span.
  std::vector<Json> windows;
  // Collected over all pieces and sorted, because the order of publishing is not promised. Frames
  // 6 and 7 lie in both windows, and the exact list shows each of them written once.
  std::vector<long long> written;
  for (const Json& piece : pieces) {
    if (piece.contains("window")) windows.push_back(piece["window"]);
    if (piece.contains("written")) {
      for (const Json& p : piece["written"]) written.push_back(p);
    }
  }
  // The ranges are inclusive and stop at the span: the second window covers 6 to 13 for the model
  // but is reported as 6 to 11.
  EXPECT_EQ(windows, (std::vector<Json>{Json::array({0, 7}), Json::array({6, 11})}));
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(done, (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // Each window's first report after "window" is its first position.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].contains("window")) {
      EXPECT_EQ(pieces[i + 1], Json({{"at", pieces[i]["window"][0]}}));
    }
  }
  for (int i = 0; i < 12; ++i) {
    // Read unchanged so that the 16-bit depth survives; a default read would turn it into 8-bit
    // colour.
    const cv::Mat alpha = cv::imread((dir_.path() / "layer_1" / fmt::format("layer_1_{:06d}.png", 1001 + i)).string(),
                                     cv::IMREAD_UNCHANGED);
    ASSERT_EQ(alpha.size(), cv::Size(80, 60)) << i;
    EXPECT_GT(iou(alpha, disc(60, 80, {40, 30}, 15)), 0.85) << i;
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() / "layer_1" / "layer_1_001013.png"));  // padding stays unwritten
}

TEST_F(EdgeLight, WithoutOverlapWindowsStandApartAndSeedStatusesAreSaidOnChange) {
  // With no overlap the step is the full 8, so nine frames make windows 0 to 7 and 8 to 15, the
  // last holding a single real frame.
  load({{"overlap", 0}, {"seed", 1}, {"adaptive_trimap", Json::object()}});
  const Json box = {{"x0", 10}, {"y0", 5}, {"x1", 69}, {"y1", 54}};
  std::vector<std::string> said;
  EngineKwargs kwargs{.on_status = [&](const std::string& text) { said.push_back(text); }};
  Items source(items(9, Json::array({box, box, box, box, box, box, box, box, box}), kwargs));
  std::vector<Json> pieces;
  RunArgs a = args(source, 9, &pieces);
  // The run gets the same windows the frames were prepared with. The preparation cuts by them and
  // the run places the result back on the plate by them, so the two lists must agree.
  a.crop->crop_windows = Json::array({box, box, box, box, box, box, box, box, box});
  a.kwargs.on_status = kwargs.on_status;
  EXPECT_EQ(engine_.run(a), 9);
  std::vector<Json> windows;
  for (const Json& piece : pieces) {
    if (piece.contains("window")) windows.push_back(piece["window"]);
  }
  EXPECT_EQ(windows, (std::vector<Json>{Json::array({0, 7}), Json::array({8, 8})}));
  // All nine frames have the same seed status, so it is said once, with the name of the first
  // frame.
  EXPECT_THAT(said, ElementsAre("Adaptive seed - plate_001001.png: Grey band seed: 3 px"));
  const cv::Mat alpha = cv::imread((dir_.path() / "layer_1" / "layer_1_001009.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(alpha.size(), cv::Size(80, 60));
  EXPECT_GT(iou(alpha, disc(60, 80, {40, 30}, 15)), 0.85);
  EXPECT_EQ(alpha.at<unsigned short>(2, 2), 0);  // outside the window
}

TEST_F(EdgeLight, AFailureOnAPublishingThreadEndsTheRunWithItsText) {
  load();
  Items source(items(12));
  RunArgs a = args(source, 12);
  a.on_frame = [](long long done, const std::string&) {
    // Thrown from the progress callback, which is also how a cancelled request stops a run. The
    // text must reach the caller of run() unchanged.
    if (done == 3) throw ValueError("cancelled at 3");
  };
  EXPECT_EQ(refusal([&] { engine_.run(a); }), "cancelled at 3");
  // What was published before the failure stays.
  EXPECT_TRUE(stdfs::exists(dir_.path() / "layer_1" / "layer_1_001001.png"));

  // The same engine is used again after the failed run, which shows that the failure left it able
  // to start another. A plain file in place of the parent folder then makes the output path
  // impossible to write.
  Items again(items(4));
  RunArgs blocked = args(again, 4);
  std::ofstream(dir_.path() / "file") << "not a folder";
  blocked.out_dir = dir_.path() / "file" / "layer_1";
  EXPECT_EQ(refusal([&] { engine_.run(blocked); }), "could not publish layer_1_001001.png");
}

TEST(EdgeLightDecode, ThePositionAShareNames) {
  struct Case {
    long long first, last;
    double fraction;
    long long want;
  };
  // The expected values match counting whole frames and naming the last one done: half of 5 frames
  // is 2.5, so two are done and the position is 1; half of the 6 frames from 6 to 11 is 3, so 8.
  // The result does not go below the first position.
  const Case cases[] = {{0, 4, 0.0, 0}, {0, 4, 0.5, 1}, {0, 4, 1.0, 4}, {6, 11, 0.5, 8}, {3, 3, 0.7, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(detail::decoded_position(c.first, c.last, c.fraction), c.want) << c.first << " " << c.fraction;
  }
}

// ---- the host program -------------------------------------------------------

// A span of frames and masks of a still disc in its own folder.
struct Span {
  stdfs::path frames;
  stdfs::path masks;
  // Frames and masks share their file names, so one list serves both folders.
  std::vector<std::string> names;
};

Span write_span(const stdfs::path& root, int n) {
  Span span{root / "frames", root / "masks", {}};
  stdfs::create_directories(span.frames);
  stdfs::create_directories(span.masks);
  for (int i = 0; i < n; ++i) {
    span.names.push_back(fmt::format("plate_{:06d}.png", 1001 + i));
    cv::imwrite((span.frames / span.names.back()).string(), plate_frame(60, 80, {40, 30}, 15));
    cv::imwrite((span.masks / span.names.back()).string(), disc(60, 80, {41, 31}, 17));
  }
  return span;
}

// Lists that go by frame have one entry each, and the window list is all nulls, which means whole
// frames. The plate size is height, then width.
Json run_request(const Span& span, const stdfs::path& out) {
  return {{"frames", span.names},       {"frames_dir", span.frames.string()}, {"out_dir", out.string()},
          {"masks_dir", span.masks.string()}, {"masks", span.names},     {"mask_threshold", 10},
          {"crop_windows", Json(std::vector<Json>(span.names.size(), nullptr))}, {"plate_size", {60, 80}}};
}

// Removes frames but leaves the masks. A run that still succeeds afterwards must have had these
// frames in memory, and one that fails names the first missing frame.
void remove_first(const Span& span, int n) {
  for (int i = 0; i < n; ++i) stdfs::remove(span.frames / span.names[static_cast<std::size_t>(i)]);
}

TEST(EdgeLightHost, ARunOverTheProtocol) {
  fs::TempDir dir;
  const Span span = write_span(dir.path() / "a", 12);
  const stdfs::path out = dir.path() / "alpha" / "layer_1";
  ServedHost host;
  EXPECT_EQ(host.answer("l", "load", {{"engine", "edge_light"}, {"overlap", 2}, {"seed", 7}}),
            Json({{"status", "loaded"}, {"engine", "edge_light"}}));
  // No accelerated model here: nothing to judge memory by, no lower resolution.
  EXPECT_EQ(host.answer("m", "memory_preflight", {{"width", 1024}, {"height", 576}, {"total", 12}}),
            Json::object());
  // The refusal fails this one request; the plain run sent next to the same host goes through.
  Json lowered = run_request(span, out);
  lowered["lower_to_fit"] = true;
  EXPECT_EQ(host.answer("lower", "run", lowered)["error"], LOWER_WITHOUT_PLANS_TEXT);
  const std::vector<Json> events = host.events("r", "run", run_request(span, out));
  ASSERT_EQ(events.back()["type"], "response");
  EXPECT_EQ(events.back()["data"]["frames_written"], 12);
  std::vector<Json> artifacts;
  std::vector<long long> progress;
  for (const Json& event : events) {
    if (event["type"] == "artifact") artifacts.push_back(event["data"]);
    if (event["type"] == "progress") {
      progress.push_back(event["current"]);
      EXPECT_EQ(event["total"], 12);
    }
  }
  // At least a window, a first position and a report of written frames must have come. The first
  // two have a fixed order; the written reports are just looked for.
  ASSERT_GE(artifacts.size(), 3U);
  EXPECT_EQ(artifacts[0], Json({{"window", {0, 7}}}));
  EXPECT_EQ(artifacts[1], Json({{"at", 0}}));
  EXPECT_TRUE(std::any_of(artifacts.begin(), artifacts.end(), [](const Json& a) { return a.contains("written"); }));
  EXPECT_EQ(progress, (std::vector<long long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  for (int i = 0; i < 12; ++i) {
    const cv::Mat alpha = cv::imread((out / fmt::format("layer_1_{:06d}.png", 1001 + i)).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(alpha.size(), cv::Size(80, 60)) << i;
    EXPECT_GT(iou(alpha, disc(60, 80, {40, 30}, 15)), 0.85) << i;
  }
  // The host is shut down and stopped before its error output is examined.
  host.answer("s", "shutdown", Json::object());
  host.stop();
  const std::vector<std::string> err = host.stderr_lines();
  EXPECT_TRUE(std::any_of(err.begin(), err.end(), [](const std::string& line) {
    return line.starts_with("[matting_server] edge_light: the first window's 8 frames were ready ");
  }));
}

TEST(EdgeLightHost, TheNextRequestIsReadAheadWhileTheLastWindowRuns) {
  fs::TempDir dir;
  const Span a = write_span(dir.path() / "a", 12);
  const Span b = write_span(dir.path() / "b", 12);
  const Span c = write_span(dir.path() / "c", 12);
  ServedHost host;
  host.answer("l", "load", {{"engine", "edge_light"}, {"overlap", 2}, {"seed", 7}});
  const Json run_b = run_request(b, dir.path() / "out_b");
  Json run_a = run_request(a, dir.path() / "out_a");
  // The next request is carried whole inside the current one, and it has to match the request sent
  // later for its frames to be used.
  run_a["read_ahead"] = run_b;
  EXPECT_EQ(host.answer("a", "run", run_a)["frames_written"], 12);
  std::this_thread::sleep_for(1s);  // the read-ahead's first window, 8 small frames
  // Just the first window's 8 frames were read ahead. The remaining 4 stay on disk for the run to
  // read itself.
  remove_first(b, 8);
  EXPECT_EQ(host.answer("b", "run", run_b)["frames_written"], 12);

  // Another request than the one announced reads for itself.
  const Json run_c = run_request(c, dir.path() / "out_c");
  run_a["read_ahead"] = run_c;
  EXPECT_EQ(host.answer("a2", "run", run_a)["frames_written"], 12);
  std::this_thread::sleep_for(1s);
  remove_first(c, 8);
  // Differs by one key from the announced request. The cancel file is never created, so nothing is
  // cancelled; the difference alone discards the frames read ahead, and the run fails on the first
  // file it no longer finds.
  Json other = run_c;
  other["cancel_file"] = (dir.path() / "cancel").string();
  EXPECT_THAT(host.answer("c", "run", other)["error"].get<std::string>(), HasSubstr("plate_001001.png"));
}

TEST(EdgeLightHost, TheFirstRequestsNoteIsReadAheadDuringTheLoad) {
  fs::TempDir dir;
  const Span b = write_span(dir.path() / "b", 12);
  const stdfs::path stop = dir.path() / "host.stop";
  // The path of the note is derived from the stop file's path, which the host learns through its
  // environment, so both sides arrive at the same file.
  const stdfs::path note = *app::engine_host::proc_handles::first_request_file(stop.string());
  const Json run_b = run_request(b, dir.path() / "out_b");
  // Written and closed before the host starts, because the note is looked for early.
  std::ofstream(note) << json::dumps(run_b);
  ServedHost host(std::map<std::string, std::string>{
      {std::string(app::engine_host::proc_handles::STOP_FILE_ENV), stop.string()}});
  host.answer("l", "load", {{"engine", "edge_light"}, {"overlap", 2}, {"seed", 7}});
  // The note is used up by the time the load answers, so it cannot be taken for a later request.
  EXPECT_FALSE(stdfs::exists(note));
  std::this_thread::sleep_for(1s);
  remove_first(b, 8);
  EXPECT_EQ(host.answer("b", "run", run_b)["frames_written"], 12);
}

TEST(EdgeLightHost, WarmUpsLeaveTheLastBuiltAheadAndWithoutACardTheLoadSaysSo) {
  {
    // A warm-up for one engine after another must leave the host able to load the first. The block
    // ends this host before the next one starts.
    ServedHost host;
    EXPECT_TRUE(host.answer("w1", "warmup", {{"engine", "mematte"}})["built_ahead"].is_number());
    const Json warm = host.answer("w2", "warmup", {{"engine", "edge_light"}});
    EXPECT_TRUE(warm["built_ahead"].is_number());
    // Building ahead must not create a GPU context, even for the engine that needs the card.
    EXPECT_EQ(warm["cuda_initialised"], false);
    EXPECT_EQ(host.answer("l", "load", {{"engine", "mematte"}})["status"], "loaded");
  }
  // The variable is set for the child process alone, so this test has nothing to restore in its
  // own environment.
  ServedHost no_card(std::map<std::string, std::string>{{"TARNWICK_SIMULATED_CARD", "0"}});
  EXPECT_EQ(no_card.answer("l", "load", {{"engine", "edge_light"}, {"overlap", 2}, {"seed", 7}})["error"],
            EDGE_LIGHT_NO_CARD_TEXT);
}

}  // namespace
}  // namespace twk::matte_host
