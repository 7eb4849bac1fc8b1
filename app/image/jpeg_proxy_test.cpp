/*
 * Exercises the building of masters and JPEG proxies on real image files in a temporary folder,
 * and judges results by reading back pixels, names, file times and marker files. The import tests
 * write stills to a plate folder, run ensure_png_master into a frames folder, then compare the
 * decoded frames or the error text. The proxy tests go one step further and need that master
 * first, since ensure_jpeg_proxy takes it as its source. Readiness, interrupted extraction and
 * frame counting are checked by adding, ageing or removing files between calls.
 */
#include "app/image/jpeg_proxy.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/dir_scan.hpp"
#include "app/image/frame_io.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/fs.hpp"

namespace twk::app::jpeg_proxy {
namespace {

// GoogleTest builds a new fixture for each test, so tests share no files. Only the plate folder is
// created up front: frames and proxy stay absent, which lets a test tell whether a builder made
// them.
class JpegProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(plate); }
  // The ASSERT leaves only this helper, not the test that called it: a failed write is reported,
  // but the test body runs on.
  void still(const std::string& name, const cv::Mat& image) {
    ASSERT_TRUE(cv::imwrite((plate / name).string(), image));
  }
  // IMREAD_UNCHANGED keeps the stored depth and channel count. The default flag would convert
  // everything to 8-bit BGR, and the type checks on the master would then pass for a 16-bit or
  // grey file too. A missing frame gives an empty Mat rather than an exception.
  cv::Mat master(long long number) const {
    return cv::imread((frames / master_frame_name(number)).string(), cv::IMREAD_UNCHANGED);
  }

  // Must stay declared before the three paths: members are initialised in declaration order and
  // their initialisers call dir.path().
  fs::TempDir dir{"twk-jpeg-proxy-"};
  stdfs::path plate = dir.path() / "plate";
  stdfs::path frames = dir.path() / "frames";
  stdfs::path proxy = dir.path() / "proxy";
};

TEST_F(JpegProxyTest, StillsOfAnyDepthBecomeEightBitColourFrames) {
  // The stills are written out of order on purpose. Natural order is s_8, s_9, s_10, s_11, giving
  // disk numbers 7 to 10, whereas plain string order would put s_10 first. 16-bit levels divide by
  // 257 to reach 8 bits: 257, 514, 771 become 1, 2, 3, and 65535 becomes 255. The zero alpha of
  // s_11 must not darken its colour.
  still("s_9.png", cv::Mat(4, 6, CV_16UC1, cv::Scalar(65535)));
  still("s_11.tif", cv::Mat(4, 6, CV_8UC4, cv::Scalar(10, 20, 30, 0)));
  still("s_8.png", cv::Mat(4, 6, CV_16UC3, cv::Scalar(257, 514, 771)));
  still("s_10.bmp", cv::Mat(4, 6, CV_8UC3, cv::Scalar(1, 2, 3)));
  std::vector<std::pair<int, int>> seen;
  ensure_png_master({.source = plate,
                     .frames_dir = frames,
                     .frame_number_start = 7,
                     .on_progress = [&](int c, int t) { seen.emplace_back(c, t); },
                     .workers = 3});
  // Three workers may finish frames in any order, yet the counts must arrive rising by one, each
  // with the full total of 4.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(master(7).at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));  // s_8, natural order first
  EXPECT_EQ(master(8).at<cv::Vec3b>(3, 5), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(master(9).at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(master(10).at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
  for (long long n = 7; n <= 10; ++n) {
    EXPECT_EQ(master(n).type(), CV_8UC3) << n;
  }
  EXPECT_TRUE(frame_io::png8_contract_marker_valid(frames, 4));

  ensure_jpeg_proxy({.source = frames, .proxy_dir = proxy, .frame_number_start = 7});
  EXPECT_EQ(dir_scan::count_frames(proxy, dir_scan::FRAME_EXTS), 4);
  const stdfs::path first = proxy / proxy_frame_name(7);
  // cv::Mat takes rows then columns while cv::Size takes width then height, so the 4 by 6 stills
  // read back as Size(6, 4).
  EXPECT_EQ(cv::imread(first.string()).size(), cv::Size(6, 4));
  // Up to date: nothing is rewritten, yet every frame is reported.
  const auto made = fs::mtime_ns(first);
  seen.clear();
  ensure_jpeg_proxy({.source = frames,
                     .proxy_dir = proxy,
                     .frame_number_start = 7,
                     .on_progress = [&](int c, int t) { seen.emplace_back(c, t); }});
  EXPECT_EQ(fs::mtime_ns(first), made);
  EXPECT_EQ(seen.size(), 4u);
}

// An 8-bit picture with flat runs, a ramp and grain, the mix that the master's
// row filter and run-length coding see on footage.
cv::Mat grainy_picture(int type, int seed) {
  // Rows 0 to 11 are flat, rows 12 to 23 ramp from 0 to 252 in steps of 4 across the columns, and
  // rows 24 to 47 keep the random values. The fixed seed makes the picture the same on every run.
  // For a one-channel type only the first Scalar value, 40, is used.
  cv::Mat picture(48, 64, type);
  cv::setRNGSeed(seed);
  cv::randu(picture, 0, 256);
  picture(cv::Rect(0, 0, 64, 12)).setTo(cv::Scalar(40, 90, 200));
  for (int x = 0; x < 64; ++x) picture(cv::Rect(x, 12, 1, 12)).setTo(cv::Scalar::all(x * 4));
  return picture;
}

TEST_F(JpegProxyTest, TheMasterHoldsEveryPixelOfTheStillsAtEightBits) {
  const cv::Mat colour = grainy_picture(CV_8UC3, 1);
  const cv::Mat grey = grainy_picture(CV_8UC1, 2);
  // 16-bit levels with grain below half an 8-bit level round to the 8-bit picture.
  const cv::Mat deep_levels = grainy_picture(CV_8UC3, 3);
  cv::Mat deep;
  // Scaling by 257 maps 0 to 255 exactly onto 0 to 65535. Grain of at most 120 stays under half a
  // step (128.5), so level 10 becomes 2570, at most 2690 with grain, and 2690 / 257 = 10.47 still
  // rounds to 10.
  deep_levels.convertTo(deep, CV_16UC3, 257.0);
  cv::Mat grain(deep.size(), CV_16SC3);
  cv::randu(grain, -120, 121);
  // The inputs differ in type, so the output type has to be given. The sum saturates, so grain
  // cannot wrap black or white round to the other end.
  cv::add(deep, grain, deep, cv::noArray(), CV_16UC3);
  still("s_1.png", colour);
  still("s_2.png", grey);
  still("s_3.png", deep);
  ensure_png_master({.source = plate, .frames_dir = frames, .frame_number_start = 1, .workers = 2});
  cv::Mat grey_as_colour;
  cv::cvtColor(grey, grey_as_colour, cv::COLOR_GRAY2BGR);
  const std::vector<cv::Mat> expected = {colour, grey_as_colour, deep_levels};
  for (long long n = 1; n <= 3; ++n) {
    const cv::Mat made = master(n);
    // Asserted first because cv::norm throws when the two types differ. A NORM_INF of 0 then means
    // that no channel of any pixel is off, even by one level.
    ASSERT_EQ(made.type(), CV_8UC3) << n;
    EXPECT_EQ(cv::norm(made, expected[static_cast<std::size_t>(n - 1)], cv::NORM_INF), 0.0) << n;
  }
}

TEST_F(JpegProxyTest, LinearFloatStillsAreEncodedForDisplay) {
  // Black must stay black through the display encoding. The second build reuses the name and the
  // folder, so frame 0 is also shown to be replaced.
  still("a.png", cv::Mat(2, 2, CV_8UC3, cv::Scalar(0)));
  ensure_png_master({.source = plate,
                     .frames_dir = frames,
                     .recipe = import_recipe::ImportRecipe{.color = "linear"}});
  EXPECT_EQ(master(0).at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  cv::Mat grey(2, 2, CV_8UC3, cv::Scalar(55, 55, 55));  // 0.2157 linear -> 0.5 display
  still("a.png", grey);
  ensure_png_master({.source = plate,
                     .frames_dir = frames,
                     .recipe = import_recipe::ImportRecipe{.color = "linear"}});
  // 0.5 of 255 is 127.5, so the tolerance of one level absorbs the rounding.
  EXPECT_NEAR(master(0).at<cv::Vec3b>(0, 0)[0], 128, 1);
}

TEST_F(JpegProxyTest, CancelStopsBetweenFramesAndFailuresNameTheStill) {
  // The one worker runs ahead of the progress, which the calling thread
  // reports: enough frames that it cannot have written them all before the
  // cancel is set, however the threads are scheduled.
  constexpr int STILLS = 40;
  for (int i = 0; i < STILLS; ++i) still("s_" + std::to_string(i) + ".png", cv::Mat(2, 2, CV_8UC3));
  threads::Event cancel;
  std::vector<int> seen;
  ensure_png_master({.source = plate,
                     .frames_dir = frames,
                     .on_progress =
                         [&](int c, int) {
                           seen.push_back(c);
                           // Set from inside the progress call, on the calling thread, so no third
                           // report may follow. The number of files on disk is only bounded, not
                           // fixed, because the worker may already have written later frames.
                           if (c == 2) cancel.set();
                         },
                     .cancel_event = &cancel,
                     .workers = 1});
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_LT(dir_scan::count_frames(frames, dir_scan::FRAME_EXTS), STILLS);
  EXPECT_FALSE(stdfs::exists(frames / frame_io::PNG8_CONTRACT_MARKER));

  // A finished master's record is withdrawn by a rebuild that does not finish.
  ensure_png_master({.source = plate, .frames_dir = frames, .workers = 2});
  // Asserted so that the record's absence after the failed rebuild below proves it was removed,
  // rather than never written.
  ASSERT_TRUE(frame_io::png8_contract_marker_valid(frames, STILLS));

  fs::write_atomic(plate / "s_3.png", "garbage");
  try {
    ensure_png_master({.source = plate, .frames_dir = frames, .workers = 2});
    FAIL() << "an undecodable still was taken";
  } catch (const FrameReadError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot decode still '" + (plate / "s_3.png").string() + "'");
  }
  EXPECT_FALSE(stdfs::exists(frames / frame_io::PNG8_CONTRACT_MARKER));
  // A folder without stills and a folder that does not exist give different error types. The last
  // call passes an empty file list, which counts as no list, so the missing folder is what gets
  // reported.
  stdfs::create_directories(dir.path() / "empty");
  EXPECT_THROW(ensure_png_master({.source = dir.path() / "empty", .frames_dir = frames}),
               ValueError);  // a clip without frames is never made
  EXPECT_THROW(ensure_png_master({.source = dir.path() / "gone", .frames_dir = frames}),
               FileNotFoundError);
  EXPECT_THROW(
      ensure_png_master(
          {.source = frames / "none", .files = std::vector<std::string>{}, .frames_dir = frames}),
      FileNotFoundError);
}

// The master numbers its frames without gaps: a plate with missing frames
// would have the frames after a gap renumbered, so it is refused before
// anything is written, naming what is missing. Names without numbers say
// nothing of the plate's and are taken as they come.
TEST_F(JpegProxyTest, AGapInThePlatesFrameNumbersIsRefusedNamingTheMissingFrames) {
  // One plate and the gap text expected for it.
  struct Case {
    std::vector<long long> numbers;
    std::string missing;  // empty: imported
  };
  // A lone missing number is written by itself and a run as first-last. The third plate has the
  // odd numbers 1 to 25, hence twelve gaps (2 to 24): ten are listed and the rest summed up as 2
  // more.
  const std::vector<Case> cases = {
      {{1001, 1002, 1003, 1006, 1007, 1008, 1009}, "1004-1005"},
      {{1001, 1003, 1004, 1010}, "1002, 1005-1009"},
      {{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25}, "2, 4, 6, 8, 10, 12, 14, 16, 18, 20 and 2 more gap(s)"},
      {{1001, 1002, 1003}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // Both folders are cleared for each case, or a master left by an earlier one would spoil the
    // later check that a refused import creates no frames folder.
    stdfs::remove_all(plate);
    stdfs::remove_all(frames);
    stdfs::create_directories(plate);
    for (const long long number : c.numbers) still(master_frame_name(number), cv::Mat(2, 3, CV_8UC3, cv::Scalar(9)));
    const MasterOptions options{.source = plate, .frames_dir = frames, .frame_number_start = 1001};
    if (c.missing.empty()) {
      ensure_png_master(options);
      EXPECT_TRUE(frame_io::png8_contract_marker_valid(frames, static_cast<int>(c.numbers.size())));
      continue;
    }
    try {
      ensure_png_master(options);
      FAIL() << "a plate with gaps was renumbered";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "frames missing from the sequence in '" + plate.string() + "': " + c.missing +
                    "; a clip numbers its frames without gaps, so the frames after a gap would take other numbers "
                    "than the plate's: fill the gaps, or import each unbroken run on its own");
    }
    EXPECT_FALSE(stdfs::exists(frames));
    // The same stills chosen by name are held to the same rule.
    std::vector<std::string> chosen;
    for (const long long number : c.numbers) chosen.push_back(master_frame_name(number));
    EXPECT_THROW(ensure_png_master({.source = plate, .files = chosen, .frames_dir = frames}), ValueError);
  }
  stdfs::remove_all(plate);
  stdfs::create_directories(plate);
  // The frames folder still holds 1001 to 1003 from the last case, while this build numbers from
  // 0, so it also runs over a folder with other numbers in it.
  for (const char* name : {"left.png", "middle.png", "right.png"}) still(name, cv::Mat(2, 3, CV_8UC3));
  ensure_png_master({.source = plate, .frames_dir = frames});
  EXPECT_TRUE(frame_io::png8_contract_marker_valid(frames, 3));
}

// The models track and crop every frame in the first one's geometry: a frame
// of another size is refused naming it, the first frame and both sizes.
TEST_F(JpegProxyTest, AFrameOfAnotherSizeIsRefusedNamingItTheFirstFrameAndBothSizes) {
  for (int i = 0; i < 6; ++i) {
    // Indices 3 and 5 get 720 rows, the others 108. Both plate.0004 and plate.0006 are therefore
    // wrong, and with three workers either could be met first, yet the message must name the
    // earlier one.
    still(fmt::format("plate.{:04d}.png", 1 + i), cv::Mat(i == 3 || i == 5 ? 720 : 1080 / 10, 192, CV_8UC3));
  }
  try {
    ensure_png_master({.source = plate, .frames_dir = frames, .workers = 3});
    FAIL() << "frames of two sizes made one master";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "plate.0004.png is 192x720, but the sequence's first frame plate.0001.png is 192x108: a sequence's "
              "frames must all be one size");
  }
  EXPECT_FALSE(stdfs::exists(frames / frame_io::PNG8_CONTRACT_MARKER));
}

TEST_F(JpegProxyTest, AMasterBuiltWithItsProxyFolderLeavesTheProxyTheProxyBuilderWouldWrite) {
  cv::Mat deep(24, 32, CV_16UC3);
  cv::randu(deep, 0, 65535);
  still("s_1.png", deep);
  still("s_2.png", cv::Mat(24, 32, CV_8UC1, cv::Scalar(90)));
  still("s_3.png", cv::Mat(24, 32, CV_8UC4, cv::Scalar(10, 200, 30, 255)));
  const stdfs::path beside = dir.path() / "beside";
  // Fills the proxy folder during the master build, while the call below fills another from the
  // finished master. Byte-equal files show that both routes give the encoder the same pixels and
  // settings, for 16-bit, grey and four-channel stills alike.
  ensure_png_master({.source = plate, .frames_dir = frames, .frame_number_start = 1001, .workers = 2,
                     .proxy_dir = beside});
  // The proxy builder's own answer from the master, for comparison.
  ensure_jpeg_proxy({.source = frames, .proxy_dir = proxy, .frame_number_start = 1001});
  for (long long n = 1001; n <= 1003; ++n) {
    const stdfs::path made = beside / proxy_frame_name(n);
    ASSERT_TRUE(stdfs::is_regular_file(made)) << n;
    EXPECT_EQ(fs::read_file(made), fs::read_file(proxy / proxy_frame_name(n))) << n;
    // Equal times are accepted, since a proxy frame written just after its master frame may get
    // the same timestamp. Only an older one counts as out of date.
    EXPECT_GE(fs::mtime_ns(made).value(), fs::mtime_ns(frames / master_frame_name(n)).value()) << n;
  }
  // Up to date already: the proxy builder rewrites none of it.
  const auto before = fs::mtime_ns(beside / proxy_frame_name(1002));
  ensure_jpeg_proxy({.source = frames, .proxy_dir = beside, .frame_number_start = 1001});
  EXPECT_EQ(fs::mtime_ns(beside / proxy_frame_name(1002)), before);
  EXPECT_EQ(dir_scan::count_frames(beside, dir_scan::FRAME_EXTS), 3);
}

TEST_F(JpegProxyTest, ClipProxyIsReadyWhileEveryMasterFrameHasItsNewerProxyFrame) {
  const stdfs::path clip = dir.path() / "Shot_1";
  const stdfs::path master_dir = clip / clip_layout::frames_subdir();
  for (int i = 0; i < 3; ++i) still("s_" + std::to_string(i) + ".png", cv::Mat(2, 2, CV_8UC3));
  ensure_png_master({.source = plate, .frames_dir = master_dir, .frame_number_start = 1001});
  EXPECT_FALSE(proxy_ready(clip));

  const ClipProxyOptions build{.clip_root = clip, .source = master_dir, .frame_number_start = 1001};
  EXPECT_TRUE(ensure_jpeg_proxy(build));
  EXPECT_TRUE(proxy_ready(clip));

  const stdfs::path stale = clip / clip_layout::proxy_subdir() / proxy_frame_name(1002);
  const stdfs::path edited = master_dir / master_frame_name(1002);
  // Ageing the proxy frame by ten seconds stands in for a later edit of the master frame, without
  // waiting or depending on the clock's resolution.
  stdfs::last_write_time(stale, stdfs::last_write_time(edited) - std::chrono::seconds(10));
  EXPECT_FALSE(proxy_ready(clip));  // a master frame changed after its proxy frame
  EXPECT_TRUE(ensure_jpeg_proxy(build));
  EXPECT_TRUE(proxy_ready(clip));

  stdfs::remove(clip / clip_layout::proxy_subdir() / proxy_frame_name(1003));
  EXPECT_FALSE(proxy_ready(clip));
  // Returns true because the proxy holds frames, but they are named from 7 while the master's
  // start at 1001. The return value therefore does not stand in for proxy_ready, which compares
  // names.
  EXPECT_TRUE(
      ensure_jpeg_proxy({.clip_root = clip, .source = master_dir, .frame_number_start = 7}));
  EXPECT_FALSE(proxy_ready(clip));  // numbered apart from the master

  stdfs::create_directories(dir.path() / "empty");
  // An empty source yields false here, unlike ensure_png_master, which throws ValueError for a
  // folder without stills.
  EXPECT_FALSE(
      ensure_jpeg_proxy({.clip_root = dir.path() / "Other", .source = dir.path() / "empty"}));
}

TEST_F(JpegProxyTest, MovieExtractionIsInterruptedBetweenItsStartAndDoneMarkers) {
  // Walks through the states in order: no marker, start only, both markers, and a folder that does
  // not exist. Only start without done counts as interrupted.
  stdfs::create_directories(frames);
  EXPECT_FALSE(video_master_interrupted(frames));
  fs::write_atomic(frames / EXTRACT_START_MARKER, "");
  EXPECT_TRUE(video_master_interrupted(frames));
  fs::write_atomic(frames / frame_io::DONE_MARKER, "");
  EXPECT_FALSE(video_master_interrupted(frames));
  EXPECT_FALSE(video_master_interrupted(dir.path() / "gone"));
}

TEST(DirScanTest, CountsFramesOfTheGivenKinds) {
  fs::TempDir dir("twk-dir-scan-");
  // The upper-case b.EXR counts, so extensions match regardless of case. The file named just .png
  // does not, nor does the directory e.png created below. That leaves a.png and b.EXR as alpha
  // frames, with c.jpg as the third general frame.
  for (const char* name : {"a.png", "b.EXR", "c.jpg", ".png", "d.txt"}) {
    fs::write_atomic(dir.path() / name, "x");
  }
  stdfs::create_directories(dir.path() / "e.png");
  EXPECT_EQ(dir_scan::count_frames(dir.path(), dir_scan::ALPHA_FRAME_EXTS), 2);
  EXPECT_EQ(dir_scan::count_frames(dir.path(), dir_scan::FRAME_EXTS), 3);
  EXPECT_EQ(dir_scan::count_frames(dir.path() / "gone", dir_scan::FRAME_EXTS), 0);
}

}  // namespace
}  // namespace twk::app::jpeg_proxy
