// The MEMatte engine: load, warm pass and build ahead, frame preparation,
// the run and its publishing, in-process on the simulated card; and the host
// program running it over its real pipes.

#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/image/trimap_mark_pictures.hpp"
#include "app/names.hpp"
#include "app/trimap.hpp"
#include "cli/matte_host/engines/frame_items_test.hpp"
#include "cli/matte_host/engines/mematte.hpp"
#include "cli/matte_host/served_host_test.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "models/mematte/registry.hpp"
#include "models/runtime/card.hpp"

namespace twk::matte_host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace cw = app::crop_window;
namespace marks = app::trimap_marks;

// The disc is 255 and the rest 0, in one 8-bit channel. The tests lean on those two extremes as
// sure foreground and sure background.
cv::Mat disc_mask(int rows, int cols, cv::Point centre, int radius) {
  cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
  cv::circle(mask, centre, radius, cv::Scalar(255), cv::FILLED);
  return mask;
}

// The generator is seeded with the same number on each call, so two calls of one size give
// identical pixels. Tests can therefore compare results byte for byte without storing a picture.
cv::Mat textured(int rows, int cols) {
  cv::Mat frame(rows, cols, CV_8UC3);
  cv::RNG(4).fill(frame, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(frame, frame, cv::Size(0, 0), 1.5);
  return frame;
}

// The bytes are widened to int so that a matcher compares numbers, and a failure prints them as
// numbers and not as characters.
std::vector<int> row_of(const cv::Mat& m, int y = 0) {
  return std::vector<int>(m.ptr<unsigned char>(y), m.ptr<unsigned char>(y) + m.cols);
}

// Designated initializers run in order, so frame and mask are copied out of `prepared` before the
// last one moves it into the any. Moving it earlier would leave the item with emptied pictures.
// The Mat copies share their pixels with the prepared ones.
FrameItem item_of(long long index, const std::string& name, MEMattePrepared prepared) {
  return {.index = index, .name = name, .frame = prepared.frame, .mask = prepared.mask,
          .prepared = std::any(std::move(prepared))};
}

class MEMatte : public ::testing::Test {
 protected:
  // Some tests switch the simulated card off through the environment, which is shared by the whole
  // process. The variable is removed before the card is reset, the order the tests use when they
  // set it, so that a changed setting does not reach the next test.
  void TearDown() override {
    engine_.unload();
    ::unsetenv(std::string(models::runtime::SIMULATED_CARD_ENV).c_str());
    models::runtime::testing::reset_card();
  }
  fs::TempDir dir_;
  MEMatteEngine engine_;
};

// ---- load, warm pass, build ahead ------------------------------------------

TEST_F(MEMatte, WithoutACardTheLoadRefusesAndKeepsWhatWasBuiltAhead) {
  // Building ahead is enough for the engine to count as loaded, with no load call. That processor
  // is what the refused load below must leave alone.
  engine_.prebuild({{"model_variant", "classical-infoflow"}});
  ASSERT_TRUE(engine_.loaded());
  ::setenv(std::string(models::runtime::SIMULATED_CARD_ENV).c_str(), "0", 1);
  models::runtime::testing::reset_card();
  try {
    // The FAIL after it is reached only if the load does not throw. An exception other than
    // EngineError passes the catch and fails the test too.
    engine_.load(Json::object());
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "MEMatte needs a CUDA GPU and this machine has none available");
  }
  // The refusal must come before anything is dropped or replaced, so the variant built ahead is
  // still there afterwards.
  EXPECT_TRUE(engine_.loaded());
  EXPECT_EQ(engine_.variant(), "classical-infoflow");
}

TEST_F(MEMatte, LoadsTheDefaultsAndSwapsVariants) {
  std::vector<std::pair<std::string, std::optional<double>>> status;
  engine_.on_load_status = [&](const std::string& m, std::optional<double> s) { status.emplace_back(m, s); };
  EXPECT_EQ(engine_.load(Json::object()), Json({{"engine", "mematte"}, {"variant", "classical-guided"}}));
  // The address is kept to tell a reused processor from a rebuilt one. It is not read again after
  // the variant is swapped below.
  const models::mematte::MEMatteProcessor* first = engine_.processor();
  EXPECT_EQ(first->_trimap_erode_px, models::mematte::DEFAULT_ERODE_PX);
  EXPECT_EQ(first->_trimap_dilate_px, models::mematte::DEFAULT_DILATE_PX);
  EXPECT_TRUE(first->on_card());
  EXPECT_FALSE(engine_.adaptive().on);
  EXPECT_FALSE(engine_.warmed());
  ASSERT_FALSE(status.empty());
  EXPECT_THAT(status.back().first, HasSubstr("simulated"));

  // The same variant again: one processor, configured anew.
  engine_.load({{"trimap_erode_px", 4}, {"adaptive_trimap", Json::object()}});
  // Same address but new band widths: a load of the variant already held changes settings in place
  // and spares the rebuild.
  EXPECT_EQ(engine_.processor(), first);
  EXPECT_EQ(first->_trimap_erode_px, 4);
  EXPECT_TRUE(engine_.adaptive().on);

  EXPECT_EQ(engine_.load({{"model_variant", "classical-infoflow"}})["variant"], "classical-infoflow");
  EXPECT_EQ(engine_.processor()->variant(), "classical-infoflow");
  // The erode width of 4 from the load before does not carry over. Each load takes its settings
  // from its own parameters, and what they omit falls back to the default.
  EXPECT_EQ(engine_.processor()->_trimap_erode_px, models::mematte::DEFAULT_ERODE_PX);
  EXPECT_THROW(engine_.load({{"model_variant", "vit-large"}}), ValueError);
  engine_.unload();
  EXPECT_FALSE(engine_.loaded());
  // A second unload has nothing left to release and must simply return, which the fixture's own
  // unload in TearDown relies on as well.
  engine_.unload();
}

TEST_F(MEMatte, TheWarmPassRunsOnceAndItsTrimapHasThreeThirds) {
  // With 10 columns the bounds fall at 10 / 3 = 3 and 20 / 3 = 6: columns 0 to 2 are background, 3
  // to 5 unknown, and 6 to 9 foreground, so the last band takes the spare column.
  EXPECT_THAT(row_of(warm_pass_trimap(10)), ElementsAre(0, 0, 0, 128, 128, 128, 255, 255, 255, 255));
  const cv::Mat side = warm_pass_trimap(10);
  // The bands run straight down, so the last row must equal the first.
  EXPECT_EQ(cv::countNonZero(side.row(9) != side.row(0)), 0);
  testing::internal::CaptureStderr();
  engine_.load({{"warm_pass", true}});
  engine_.load({{"warm_pass", true}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(engine_.warmed());
  // Splitting at the message gives one piece more than it has occurrences. Two pieces therefore
  // mean one warm pass, although both loads asked for it.
  EXPECT_EQ(text::split(err, "[matting_server] MEMatte: warm pass: ").size(), 2u) << err;
}

TEST_F(MEMatte, BandWidthsThatAreNoNumbers) {
  // A nullptr here becomes a JSON null, which is not the same as leaving the key out: an omitted
  // width takes the default, a null one is refused. After a failed first load nothing may count as
  // loaded.
  EXPECT_ANY_THROW(engine_.load({{"trimap_erode_px", nullptr}}));
  EXPECT_FALSE(engine_.loaded());
  engine_.load(Json::object());
  // Reused, the processor is only configured, which refuses it as well.
  EXPECT_ANY_THROW(engine_.load({{"trimap_dilate_px", "wide"}}));
  // A refused setting does not cost the engine the processor it already had.
  EXPECT_TRUE(engine_.loaded());
}

// ---- frame preparation -----------------------------------------------------

TEST_F(MEMatte, PreparationRefusals) {
  engine_.load(Json::object());
  const cv::Mat frame = textured(1080, 1920);
  const cv::Mat mask = disc_mask(1080, 1920, {900, 500}, 200);
  // This preparer has neither marks, kept trimaps nor crop windows, so the mask is the one thing
  // it can miss.
  const Prepare plain = engine_.frame_preparer({}, std::nullopt);
  // Turns the outcome into text, so each case is one comparison. Only EngineError is caught;
  // another exception type would escape and fail the test. The frame name stays the same while the
  // index changes, because marks and windows are looked up by index.
  const auto text_of = [&](const Prepare& prepare, long long index, const std::optional<cv::Mat>& m) {
    try {
      prepare(index, "plate_001001.png", frame, m);
    } catch (const EngineError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(text_of(plain, 0, std::nullopt), "MEMatte needs a mask for plate_001001.png");
  // Passing crop settings at all makes a window necessary for each prepared frame, so an empty
  // list is an error and not a run without crops. The size is rows first, then columns.
  const Prepare none = engine_.frame_preparer({}, CropKwargs{Json::array(), {1080, 1920}});
  EXPECT_EQ(text_of(none, 0, mask), "Missing crop window for frame index 0");
  // One window serves index 0 only. Index 1 lies just past the end, the nearest case an off-by-one
  // would let through.
  const Prepare one = engine_.frame_preparer({}, CropKwargs{Json::array({Json{{"x0", 0}, {"y0", 0}, {"x1", 9}, {"y1", 9}}}), {1080, 1920}});
  EXPECT_EQ(text_of(one, 1, mask), "Missing crop window for frame index 1");
  // The window lacks x1 and y1. The message quotes it as received, so the sender can see which
  // keys are wrong.
  const Prepare bad = engine_.frame_preparer({}, CropKwargs{Json::array({Json{{"x0", 0}, {"y0", 9}}}), {1080, 1920}});
  EXPECT_EQ(text_of(bad, 0, mask), "the crop window of frame index 0 is not a window: {\"x0\": 0, \"y0\": 9}");

  const stdfs::path marks_dir = dir_.path() / "marks";
  stdfs::create_directories(marks_dir);
  // Half the plate in both directions. A marks map of another size is refused rather than scaled.
  cv::imwrite((marks_dir / "small.png").string(), cv::Mat::zeros(540, 960, CV_8UC1));
  // The file exists but holds text, so this checks a failed decode and not a missing file.
  std::ofstream(marks_dir / "broken.png") << "no picture";
  EngineKwargs kwargs;
  kwargs.marks_dir = marks_dir;
  // Names are matched to frames by position: index 0 gets the small map, index 1 the broken one,
  // and index 2 has no entry.
  kwargs.mark_names = Json::array({"small.png", "broken.png"});
  const Prepare marked = engine_.frame_preparer(kwargs, std::nullopt);
  EXPECT_EQ(text_of(marked, 0, mask),
            "the trimap marks map for plate_001001.png is (540, 960), the plate (1080, 1920)");
  EXPECT_EQ(text_of(marked, 1, mask), "the trimap marks map for plate_001001.png could not be read");
  EXPECT_EQ(text_of(marked, 2, mask), "no failure");  // past the list: no marks
}

TEST_F(MEMatte, KeptTrimapsFallbacksAndCrops) {
  engine_.load({{"adaptive_trimap", Json::object()}, {"trimap_erode_px", 3}, {"trimap_dilate_px", 3}});
  const cv::Mat frame = textured(40, 60);
  const cv::Mat mask = disc_mask(40, 60, {30, 20}, 10);
  const stdfs::path kept = dir_.path() / "kept.png";
  // Unknown all over, which the disc with its 3 px bands would not give. Finding this picture in
  // the result proves it came from disk and was not derived from the mask.
  cv::Mat kept_trimap(40, 60, CV_8UC1, cv::Scalar(app::trimap::UNKNOWN));
  cv::imwrite(kept.string(), kept_trimap);
  // This base has half the frame's height, so it cannot be used for the frame that names it.
  cv::imwrite((dir_.path() / "other.png").string(), cv::Mat(20, 60, CV_8UC1, cv::Scalar(255)));
  EngineKwargs kwargs;
  kwargs.trimap_bases = Json::array({kept.string(), (dir_.path() / "other.png").string(), ""});
  // Support names shorter than the frames: the later frames just have no hint.
  kwargs.support_masks_dir = dir_.path();
  kwargs.support_mask_names = Json::array();
  kwargs.hint_dir = dir_.path();
  // The preparer is made once and then called per frame; the index passed to it picks the entry of
  // each list in the settings.
  const Prepare prepare = engine_.frame_preparer(kwargs, std::nullopt);
  const auto prepared = [&](long long index) {
    return std::any_cast<MEMattePrepared>(prepare(index, "plate_001001.png", frame, mask));
  };
  const MEMattePrepared from_kept = prepared(0);
  EXPECT_EQ(from_kept.status, marks::KEPT_STATUS);
  // The != gives a mask of the differing pixels, so a count of zero means the two pictures are
  // equal everywhere.
  EXPECT_EQ(cv::countNonZero(*from_kept.trimap != kept_trimap), 0);
  const MEMattePrepared other_size = prepared(1);
  EXPECT_THAT(other_size.status, testing::StartsWith("Adaptive trimap: erode 3 px, dilate 3 px"));
  // A kept trimap of the wrong size is no error: the trimap is derived from the mask as if none
  // had been kept, and the status reports the band widths used.
  EXPECT_EQ(cv::countNonZero(*other_size.trimap != engine_.processor()->_trimap_for(mask)), 0);
  EXPECT_FALSE(prepared(2).window);

  // The same variant is loaded again, so only the adaptive setting changes.
  engine_.load({{"adaptive_trimap", false}});
  const MEMattePrepared fallback = std::any_cast<MEMattePrepared>(
      engine_.frame_preparer({}, std::nullopt)(0, "plate_001001.png", frame, mask));
  EXPECT_THAT(fallback.status, testing::StartsWith("Fixed fallback:"));
  // With adaptive trimaps off the preparer hands over no trimap and leaves it to the processor to
  // make its own during the run.
  EXPECT_FALSE(fallback.trimap);

  // A cropped frame comes back cut to its window, its marks too.
  engine_.load({{"adaptive_trimap", Json::object()}});
  const stdfs::path marks_dir = dir_.path() / "marks";
  stdfs::create_directories(marks_dir);
  cv::Mat painted = cv::Mat::zeros(40, 60, CV_8UC1);
  // The marks cover plate columns 0 to 4 and rows 0 to 4, so the window below, which starts at
  // column 2 and row 3, cuts through them.
  painted(cv::Rect(0, 0, 5, 5)).setTo(marks::MARK_FOREGROUND);
  cv::imwrite((marks_dir / "m.png").string(), painted);
  EngineKwargs with_marks;
  with_marks.marks_dir = marks_dir;
  with_marks.mark_names = Json::array({"m.png"});
  // Both corners belong to the window: it is 21 - 2 + 1 = 20 wide and 12 - 3 + 1 = 10 high.
  // Treating x1 and y1 as exclusive would give 19 by 9.
  const Json window = {{"x0", 2}, {"y0", 3}, {"x1", 21}, {"y1", 12}};
  const MEMattePrepared cut = std::any_cast<MEMattePrepared>(engine_.frame_preparer(
      with_marks, CropKwargs{Json::array({window}), {40, 60}})(0, "plate_001001.png", frame, mask));
  ASSERT_TRUE(cut.window);
  EXPECT_EQ(cut.frame.size(), cv::Size(20, 10));
  EXPECT_EQ(cut.mask.size(), cv::Size(20, 10));
  EXPECT_EQ(cut.trimap->size(), cv::Size(20, 10));
  // Pixel (0, 0) of the cut is plate row 3, column 2, inside the marks. Row 2, column 3 of the cut
  // is plate row 5, column 5, just outside them. Together they catch marks that were not shifted
  // with the window.
  EXPECT_EQ(cut.marks->at<unsigned char>(0, 0), marks::MARK_FOREGROUND);
  EXPECT_EQ(cut.marks->at<unsigned char>(2, 3), 0);
  // countNonZero takes a single channel, so the colour pictures are reshaped to one channel with
  // three times the columns.
  EXPECT_EQ(cv::countNonZero(cut.frame.reshape(1) != frame(cv::Rect(2, 3, 20, 10)).clone().reshape(1)), 0);
}

// ---- the run -----------------------------------------------------------------

TEST_F(MEMatte, RunStatusesMarksAndTheProcessorsOwnTrimap) {
  engine_.load({{"trimap_erode_px", 2}, {"trimap_dilate_px", 2}});
  const cv::Mat frame = textured(24, 32);
  const cv::Mat mask = disc_mask(24, 32, {16, 12}, 7);
  // What the processor derives from this mask by itself. It serves as the first frame's given
  // trimap and as the expected base of the second.
  const cv::Mat own = engine_.processor()->_trimap_for(mask);
  cv::Mat painted = cv::Mat::zeros(24, 32, CV_8UC1);
  // The rectangle is 4 by 3, which is where the 12 px in the log line checked below comes from. It
  // lies in the corner, away from the disc.
  painted(cv::Rect(0, 0, 4, 3)).setTo(marks::MARK_UNKNOWN);
  const stdfs::path out = dir_.path() / "layer_1";
  stdfs::create_directories(out / "trimap");
  // A leftover of an earlier run for the third frame, which keeps no trimap this time. It need not
  // be a real picture, since only its removal is checked.
  std::ofstream(out / "trimap" / "trimap_001003.png") << "old";

  const auto prepared = [&](std::string status, std::optional<cv::Mat> trimap, std::optional<cv::Mat> m) {
    return MEMattePrepared{.window = std::nullopt, .trimap = std::move(trimap), .status = std::move(status),
                           .frame = frame, .mask = mask, .marks = std::move(m)};
  };
  // Each frame takes a different way through the run: the first brings its trimap, the second
  // brings only marks, the third brings neither. The statuses A, A, B also set up the check for
  // repeats.
  Items items({item_of(0, "plate_001001.png", prepared("A", own, std::nullopt)),
               item_of(1, "plate_001002.png", prepared("A", std::nullopt, painted)),
               item_of(2, "plate_001003.png", prepared("B", std::nullopt, std::nullopt))});
  std::vector<std::string> lines;
  std::vector<std::pair<long long, std::string>> frames;
  // The run gets its source by pointer, so the items must outlive it.
  RunArgs args{.source = &items, .out_dir = out, .frame_ms = 0.0,
               .on_frame = [&](long long done, const std::string& name) { frames.emplace_back(done, name); },
               .on_piece = nullptr, .on_last_window = nullptr, .kwargs = {}, .crop = std::nullopt};
  args.kwargs.on_status = [&](const std::string& text) { lines.push_back(text); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(engine_.run(args), 3);
  const std::string err = testing::internal::GetCapturedStderr();
  // A status is reported only when it differs from the one before. The second frame repeats A and
  // stays silent, so the lines name the first and third frames.
  EXPECT_THAT(lines, ElementsAre("Adaptive trimap - plate_001001.png: A", "Adaptive trimap - plate_001003.png: B"));
  // The count passed along is the number of frames done, starting at 1, while the item indices
  // start at 0.
  EXPECT_EQ(frames, (std::vector<std::pair<long long, std::string>>{
                        {1, "plate_001001.png"}, {2, "plate_001002.png"}, {3, "plate_001003.png"}}));
  EXPECT_THAT(err, HasSubstr("[matting_server] MEMatte: plate_001002.png: trimap marks painted unknown 12 px\n"));
  EXPECT_THAT(err, HasSubstr("[matting_server] MEMatte: run done: operator trimap marks on 1 frames\n"));

  // The marked frame keeps the processor's trimap as its base, and the painted one.
  const cv::Mat base = cv::imread((out / "trimap_base" / "trimap_base_001002.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::countNonZero(base != own), 0);
  const cv::Mat used = cv::imread((out / "trimap" / "trimap_001002.png").string(), cv::IMREAD_UNCHANGED);
  // The kept trimap is the one the alpha was solved with, marks included, whereas the base is the
  // trimap before they were laid on. Keeping both lets marks be changed later without painting
  // over earlier ones.
  EXPECT_EQ(cv::countNonZero(used != marks::apply_marks_map(own, painted)), 0);
  // Through run_object: no trimap is kept, and an old one goes.
  EXPECT_FALSE(stdfs::exists(out / "trimap" / "trimap_001003.png"));
  // A base is kept only for a frame with marks; the first frame had none.
  EXPECT_FALSE(stdfs::exists(out / "trimap_base" / "trimap_base_001001.png"));
  const cv::Mat alpha = cv::imread((out / "layer_1_001001.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(alpha.type(), CV_16UC1);
  // Row 12, column 16 is the disc's centre, so it must be fully opaque in 16 bits. The corner
  // checked next lies far outside the disc and must be exactly zero.
  EXPECT_EQ(alpha.at<unsigned short>(12, 16), 65535);
  EXPECT_EQ(alpha.at<unsigned short>(0, 0), 0);
}

TEST_F(MEMatte, AFailedPublishIsNotCountedAndFailsTheRun) {
  engine_.load(Json::object());
  const cv::Mat frame = textured(16, 16);
  const cv::Mat mask = disc_mask(16, 16, {8, 8}, 5);
  Items items({item_of(0, "plate_001001.png", MEMattePrepared{.window = std::nullopt, .trimap = std::nullopt,
                                                              .status = "s", .frame = frame, .mask = mask,
                                                              .marks = std::nullopt})});
  // The parent folder `missing` is never created, so writing the alpha fails once the frame is
  // solved.
  RunArgs args{.source = &items, .out_dir = dir_.path() / "missing" / "layer_1", .frame_ms = 0.0,
               .on_frame = [](long long, const std::string&) {}, .on_piece = nullptr, .on_last_window = nullptr,
               .kwargs = {}, .crop = std::nullopt};
  try {
    engine_.run(args);
    FAIL();
  } catch (const EngineError& e) {
    // The message names the output file and not the plate frame: the folder's name with the
    // frame's number.
    EXPECT_STREQ(e.what(), "could not publish layer_1_001001.png");
  }
  // The same failure on the publisher directly, where its counter can be read. The two empty
  // arguments are the plate size and the local margin.
  MEMattePublisher publisher(dir_.path() / "missing" / "layer_1", std::nullopt, std::nullopt);
  MEMattePiece piece{.out_name = "plate_001001.png", .alpha = cv::Mat(16, 16, CV_32FC1, cv::Scalar(0.5)),
                     .win = std::nullopt, .trimap_used = std::nullopt, .base = std::nullopt, .marks = std::nullopt};
  EXPECT_THROW(publisher._publish(piece), EngineError);
  // The count may move only after a successful write; counting first would report a frame that is
  // not on disk.
  EXPECT_EQ(publisher.written(), 0);

  engine_.unload();
  Items none({});
  args.source = &none;
  // The list of items is empty, so the refusal comes from the unloaded engine and not from a
  // frame.
  EXPECT_THROW(engine_.run(args), EngineError);
}

// ---- publishing ------------------------------------------------------------

TEST_F(MEMatte, LaidInOntoThePlateOrAFreshOne) {
  const MEMattePublisher publisher(dir_.path(), PlateSize{300, 400}, std::nullopt);
  // Inclusive corners again: 209 - 10 + 1 = 200 columns and 104 - 5 + 1 = 100 rows, the size of
  // the picture below.
  const cw::Window win = cw::CropWindow{.x0 = 10, .y0 = 5, .x1 = 209, .y1 = 104};
  const cv::Mat picture(100, 200, CV_8UC1, cv::Scalar(7));
  const cv::Mat onto(300, 400, CV_8UC1, cv::Scalar(1));
  const std::optional<cv::Mat> laid = publisher._laid_in(picture, win, onto);
  ASSERT_TRUE(laid);
  EXPECT_EQ(cv::countNonZero((*laid)(cv::Rect(10, 5, 200, 100)) != 7), 0);
  // The first check shows that the window is filled, this one that no 7 landed outside it: 20000
  // pixels in the whole plate.
  EXPECT_EQ(cv::countNonZero(*laid == 7), 200 * 100);
  EXPECT_EQ(laid->at<unsigned char>(0, 0), 1);
  // The plate is laid onto a copy. Mat copies share pixels, so writing straight into the argument
  // would change the caller's picture.
  EXPECT_EQ(cv::countNonZero(onto != 1), 0);
  // One column short of the window. Nothing is returned, rather than a picture stretched or placed
  // partly.
  EXPECT_FALSE(publisher._laid_in(cv::Mat(100, 199, CV_8UC1), win, onto));
  // A picture to lay onto counts only at plate size. This one is 10 by 10, so a plate of zeros
  // takes its place, and the window's first pixel, row 5 and column 10, still holds 7.
  const std::optional<cv::Mat> fresh = publisher._laid_in(picture, win, cv::Mat(10, 10, CV_8UC1, cv::Scalar(1)));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->at<unsigned char>(0, 0), 0);
  EXPECT_EQ(fresh->at<unsigned char>(5, 10), 7);
  // Without a plate size there is no telling how large the result should be, so nothing is laid
  // in.
  EXPECT_FALSE(MEMattePublisher(dir_.path(), std::nullopt, 1.0)._laid_in(picture, win, onto));
}

TEST_F(MEMatte, OnlyWhereChangedNeedsEverythingItComparesWith) {
  const stdfs::path out = dir_.path() / "layer_1";
  stdfs::create_directories(out);
  cv::Mat earlier(20, 20, CV_32FC1, cv::Scalar(0.25));
  cv::Mat sixteen;
  // 0.25 * 65535 = 16383.75 is stored as 16384, which reads back as about 0.250004. That is why
  // the check on the kept part allows 1e-4 and the fresh part only 1e-6.
  earlier.convertTo(sixteen, CV_16U, 65535.0);
  cv::imwrite((out / "layer_1_001001.png").string(), sixteen);
  const cv::Mat before(20, 20, CV_8UC1, cv::Scalar(128));
  cv::Mat trimap = before.clone();
  trimap(cv::Rect(0, 0, 3, 20)).setTo(255);  // the left columns changed
  const cv::Mat fresh(20, 20, CV_32FC1, cv::Scalar(0.75));
  const std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>> under{before, before};
  // The margin of 2 px widens the changed columns 0 to 2 up to column 4. Column 4 is therefore
  // fresh, and column 15 keeps the earlier alpha.
  const MEMattePublisher publisher(out, PlateSize{20, 20}, 2.0);

  const cv::Mat mixed = publisher._only_where_changed("plate_001001.png", fresh, trimap, std::nullopt, under);
  EXPECT_NEAR(mixed.at<float>(10, 1), 0.75F, 1e-6);
  EXPECT_NEAR(mixed.at<float>(10, 4), 0.75F, 1e-6);  // within the margin
  EXPECT_NEAR(mixed.at<float>(10, 15), 0.25F, 1e-4);

  // True if the fresh alpha came back untouched. Each case below takes away one thing the
  // comparison needs, and the answer must then be the whole fresh alpha, never a mix based on a
  // guess.
  const auto whole = [&](const cv::Mat& out_alpha) { return cv::countNonZero(out_alpha != fresh) == 0; };
  // No earlier alpha lies in the folder for this name, so there is nothing to keep.
  EXPECT_TRUE(whole(publisher._only_where_changed("clean.png", fresh, trimap, std::nullopt, under)));
  // Here the plate size is missing, though the earlier alpha and both trimaps are there.
  EXPECT_TRUE(whole(MEMattePublisher(out, std::nullopt, 2.0)._only_where_changed("plate_001001.png", fresh, trimap,
                                                                                std::nullopt, under)));
  EXPECT_TRUE(whole(publisher._only_where_changed("plate_001001.png", fresh, std::nullopt, std::nullopt, under)));
  // Without the earlier trimap nothing tells which pixels changed.
  EXPECT_TRUE(whole(publisher._only_where_changed("plate_001001.png", fresh, trimap, std::nullopt, std::nullopt)));
  // The name has a number this time, but only frame 1001 has an earlier alpha on disk.
  EXPECT_TRUE(whole(publisher._only_where_changed("plate_001002.png", fresh, trimap, std::nullopt, under)));
  // An 8-bit alpha also comes back exactly as given, not mixed with the earlier 16-bit one.
  const cv::Mat eight(20, 20, CV_8UC1, cv::Scalar(200));
  const cv::Mat out8 = publisher._only_where_changed("plate_001001.png", eight, trimap, std::nullopt, under);
  EXPECT_EQ(cv::countNonZero(out8 != eight), 0);
  // A window-sized trimap that does not fit its window: published whole.
  const cw::Window win = cw::CropWindow{.x0 = 0, .y0 = 0, .x1 = 9, .y1 = 9};
  // The window is 10 by 10 and the trimap 5 by 5, so it cannot be brought to plate size for the
  // comparison.
  EXPECT_TRUE(whole(publisher._only_where_changed("plate_001001.png", fresh, cv::Mat(5, 5, CV_8UC1), win, under)));
}

TEST_F(MEMatte, KeptPicturesAreWrittenAtPlateSizeOrRemoved) {
  const stdfs::path out = dir_.path() / "layer_1";
  const MEMattePublisher publisher(out, PlateSize{30, 40}, std::nullopt);
  const cw::Window win = cw::CropWindow{.x0 = 5, .y0 = 5, .x1 = 14, .y1 = 9};
  // The window is 14 - 5 + 1 = 10 wide and 9 - 5 + 1 = 5 high, which fits the picture. Neither
  // `out` nor its trimap folder exists yet, so keeping a picture has to create them.
  publisher._keep_view("trimap", "plate_001001.png", cv::Mat(5, 10, CV_8UC1, cv::Scalar(128)), win, std::nullopt);
  const stdfs::path kept = out / "trimap" / "trimap_001001.png";
  const cv::Mat back = cv::imread(kept.string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(back.size(), cv::Size(40, 30));
  EXPECT_EQ(back.at<unsigned char>(6, 6), 128);
  // What was kept is read back as the picture under the next run, with the trimap in the second
  // place of the pair.
  EXPECT_EQ(publisher._pictures_under("plate_001001.png").second->at<unsigned char>(6, 6), 128);
  // No picture means the frame has none now, so the earlier file must go; left behind, it would
  // pass for the trimap of the newer alpha.
  publisher._keep_view("trimap", "plate_001001.png", std::nullopt, win, std::nullopt);
  EXPECT_FALSE(stdfs::exists(kept));
  publisher._keep_view("trimap", "shot.1001.png", cv::Mat(30, 40, CV_8UC1), std::nullopt, std::nullopt);
  // The folder must exist and hold nothing: the earlier file was removed, and this dotted name got
  // no file although its picture has plate size.
  EXPECT_TRUE(stdfs::is_empty(out / "trimap"));
}

// ---- the host program -------------------------------------------------------

TEST(MEMatteHost, Transcript) {
  fs::TempDir dir;
  const stdfs::path frames = dir.path() / "frames";
  const stdfs::path masks = dir.path() / "masks";
  const stdfs::path out = dir.path() / "alpha" / "layer_1";
  stdfs::create_directories(frames);
  stdfs::create_directories(masks);
  const std::vector<std::string> names = {"plate_001001.png", "plate_001002.png"};
  for (int i = 0; i < 2; ++i) {
    cv::imwrite((frames / names[i]).string(), textured(64, 64));
    cv::Mat soft = disc_mask(64, 64, {30 + i, 32}, 20);
    soft.setTo(250, soft > 0);  // a sure track, above the threshold of 10
    cv::imwrite((masks / names[i]).string(), soft);
  }
  ServedHost host;
  const Json warm = host.answer("w", "warmup", {{"engine", "mematte"}});
  EXPECT_TRUE(warm["built_ahead"].is_number());
  // Building ahead must not touch the card, which is first needed by the load.
  EXPECT_EQ(warm["cuda_initialised"], false);
  EXPECT_EQ(host.answer("l", "load", {{"engine", "mematte"}, {"adaptive_trimap", Json::object()}}),
            Json({{"status", "loaded"}, {"engine", "mematte"}, {"variant", "classical-guided"}}));
  const Json run = {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string()},
                    {"masks_dir", masks.string()}, {"masks", names}, {"mask_threshold", 10}};
  EXPECT_EQ(host.answer("r1", "run", run)["frames_written"], 2);
  for (int i = 0; i < 2; ++i) {
    const cv::Mat alpha = cv::imread((out / fmt::format("layer_1_{:06d}.png", 1001 + i)).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(alpha.size(), cv::Size(64, 64));
    // The same disc at 255, built anew as a reference. The host saw it at 250 and must treat it as
    // fully inside.
    const cv::Mat mask = disc_mask(64, 64, {30 + i, 32}, 20);
    cv::Mat core;
    cv::Mat reach;
    // A 21 px ellipse reaches 10 px from its centre, so the core is roughly a disc of radius 10
    // and the reach one of radius 30. Soft values belong between the two.
    cv::erode(mask, core, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(21, 21)));
    cv::dilate(mask, reach, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(21, 21)));
    // Comparisons give masks of 0 and 255, so & keeps the offending pixels. The core must be fully
    // opaque, everything beyond the reach empty, and at least one pixel partly covered, which
    // rules out a plain copy of the mask.
    EXPECT_EQ(cv::countNonZero((alpha != 65535) & core), 0);
    EXPECT_EQ(cv::countNonZero((alpha != 0) & ~reach), 0);
    EXPECT_GT(cv::countNonZero((alpha > 0) & (alpha < 65535)), 0);
    const stdfs::path kept = out / "trimap" / app::names::seq_name(out / "trimap", 1001 + i, "png");
    EXPECT_EQ(cv::imread(kept.string(), cv::IMREAD_UNCHANGED).size(), cv::Size(64, 64));
  }
  std::vector<std::string> kept_names;
  for (const auto& entry : stdfs::directory_iterator(out / "trimap")) kept_names.push_back(entry.path().filename());
  // Directory order is unspecified, so the names are sorted. The exact list also shows that no
  // temporary file stays behind.
  std::sort(kept_names.begin(), kept_names.end());
  EXPECT_THAT(kept_names, ElementsAre("trimap_001001.png", "trimap_001002.png"));

  // The bytes are taken before the second run writes to the same folder.
  const std::string first = fs::read_file(out / "layer_1_001001.png");
  Json again = run;
  again["local_margin"] = 4;
  // A null window stands for a frame that is not cropped, so the list still has one entry per
  // frame.
  again["crop_windows"] = Json::array({nullptr, nullptr});
  again["plate_size"] = {64, 64};
  EXPECT_EQ(host.answer("r2", "run", again)["frames_written"], 2);
  // Frames, masks and trimaps are the same as before, so a run limited to the changed parts must
  // leave identical bytes.
  EXPECT_EQ(fs::read_file(out / "layer_1_001001.png"), first);
  host.answer("s", "shutdown", Json::object());

  // The variable is set for the host process at its start, so this test's own environment stays as
  // it was.
  ServedHost no_card(std::map<std::string, std::string>{{"TARNWICK_SIMULATED_CARD", "0"}});
  EXPECT_EQ(no_card.answer("l", "load", {{"engine", "mematte"}})["error"],
            "MEMatte needs a CUDA GPU and this machine has none available");
}

// A shot of moving discs over texture, on disk for a host: frames, masks and
// their names.
struct DiscShot {
  explicit DiscShot(int count) {
    stdfs::create_directories(frames);
    stdfs::create_directories(masks);
    for (int i = 0; i < count; ++i) {
      names.push_back(fmt::format("plate_{:06d}.png", 1001 + i));
      cv::imwrite((frames / names.back()).string(), textured(96, 128));
      // The disc moves and grows without leaving the frame: at i = 10 its centre is at x = 90 with
      // radius 34, so it ends at column 124 of 128 and spans rows 14 to 82 of 96.
      cv::imwrite((masks / names.back()).string(), disc_mask(96, 128, {40 + 5 * i, 48}, 24 + i));
    }
  }
  // Only `out` varies between runs. Masks carry the names of their frames, and no threshold is
  // sent.
  Json run(const stdfs::path& out) const {
    return {{"frames", names}, {"frames_dir", frames.string()}, {"out_dir", out.string()},
            {"masks_dir", masks.string()}, {"masks", names}};
  }
  // Must stay declared before `frames` and `masks`: members are initialised in declaration order,
  // and both paths are built from it.
  fs::TempDir dir;
  const stdfs::path frames = dir.path() / "frames";
  const stdfs::path masks = dir.path() / "masks";
  std::vector<std::string> names;
};

// Every file under `folder`, by its path there, with its bytes.
std::map<std::string, std::string> files_under(const stdfs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    // Paths are taken relative to the folder, so that the results of two different output folders
    // can be compared as equal maps.
    if (entry.is_regular_file()) files[stdfs::relative(entry.path(), folder).string()] = fs::read_file(entry.path());
  }
  return files;
}

// Frames are decoded, solved and written side by side on a host given several
// threads; what it writes is byte for byte what a host on one thread writes.
TEST(MEMatteHost, ManyThreadsWriteWhatOneThreadWrites) {
  const DiscShot shot(11);  // more than a reader's chunk
  std::map<std::string, std::map<std::string, std::string>> written;
  for (const std::string threads : {"1", "4"}) {
    for (const std::string variant : {"classical-guided", "classical-infoflow"}) {
      ServedHost host(std::map<std::string, std::string>{{"TARNWICK_CPU_THREADS", threads}});
      host.answer("l", "load",
                  {{"engine", "mematte"}, {"model_variant", variant}, {"adaptive_trimap", Json::object()}});
      // Each run has its own folder, but the last part stays layer_1 because the alpha files are
      // named after it. Other names there would make the maps differ by key.
      const stdfs::path out = shot.dir.path() / threads / variant / "layer_1";
      EXPECT_EQ(host.answer("r", "run", shot.run(out))["frames_written"], 11);
      host.answer("s", "shutdown", Json::object());
      written[variant + " at " + threads] = files_under(out);
    }
  }
  for (const std::string variant : {"classical-guided", "classical-infoflow"}) {
    // The index operator adds an empty map for an unknown key, so two missing results would
    // compare equal. The size check that follows rules that out.
    const auto& one = written[variant + " at 1"];
    EXPECT_EQ(one.size(), 22U) << variant;  // an alpha and a kept trimap a frame
    // Compared as a plain truth value, because EXPECT_EQ would print the picture bytes of both
    // maps on a failure.
    EXPECT_TRUE(one == written[variant + " at 4"]) << variant;
  }
}

// A frame that cannot be read fails the run naming it; the frames before it
// are written whole and none after it, however many are decoded at once.
TEST(MEMatteHost, AFrameThatCannotBeReadIsNamedAndNothingAfterItIsWritten) {
  const DiscShot shot(7);
  // Index 4 is the fifth frame, plate_001005.png. Two good frames follow it, so output beyond the
  // failure would show.
  std::ofstream(shot.frames / shot.names[4], std::ios::trunc) << "not a picture";
  // With four threads, later frames may already be decoded when the bad one fails, which is the
  // case that has to hold.
  ServedHost host(std::map<std::string, std::string>{{"TARNWICK_CPU_THREADS", "4"}});
  host.answer("l", "load", {{"engine", "mematte"}});
  const stdfs::path out = shot.dir.path() / "alpha" / "layer_1";
  EXPECT_EQ(host.answer("r", "run", shot.run(out))["error"],
            "could not read frame " + (shot.frames / shot.names[4]).string());
  host.answer("s", "shutdown", Json::object());
  std::vector<std::string> alphas;
  for (const auto& entry : stdfs::directory_iterator(out)) {
    // Subfolders are skipped, so only the alphas themselves are compared.
    if (entry.is_regular_file()) alphas.push_back(entry.path().filename());
  }
  std::sort(alphas.begin(), alphas.end());
  EXPECT_THAT(alphas, ElementsAre("layer_1_001001.png", "layer_1_001002.png", "layer_1_001003.png",
                                  "layer_1_001004.png"));
  for (const std::string& name : alphas) {
    // imread returns an empty picture for a file it cannot decode, so the size check also catches
    // a half-written alpha. Size is width first, 128 by 96.
    EXPECT_EQ(cv::imread((out / name).string(), cv::IMREAD_UNCHANGED).size(), cv::Size(128, 96)) << name;
  }
}

}  // namespace
}  // namespace twk::matte_host
