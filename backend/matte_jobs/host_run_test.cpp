// A run request planned from a layer's masks reaches the real matte_host
// through the matting service, and the host takes it.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/app_paths.hpp"
#include "app/image/frame_io.hpp"
#include "app/matting/matting_service.hpp"
#include "app/names.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/run_marks.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::matte_jobs {
namespace {

using app::matting_service::MattingService;

// A clip of six 96x64 frames whose layer's disc masks cover frames 1..4.
class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(std::string(app::app_paths::LOGS_DIR_ENV).c_str(), (dir_.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    // Temporary files get a folder of their own, so run_folders() can look there for what a run
    // left behind.
    tmp_ = dir_.path() / "tmp";
    stdfs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    frames_ = dir_.path() / "plate";
    masks_ = dir_.path() / "masks" / "layer_1";
    stdfs::create_directories(frames_);
    stdfs::create_directories(masks_);
    for (int i = 0; i < 6; ++i) {
      // File numbers start at 1001 while positions start at 0, so position 2 is file 1003. The
      // tests below use both.
      names_.push_back(fmt::format("plate_{:06d}.png", 1001 + i));
      // The blue channel rises by 40 a frame, from 0 to 200, so no two plates are alike.
      cv::Mat plate(64, 96, CV_8UC3, cv::Scalar(40 * i, 90, 200));
      cv::Mat mask = cv::Mat::zeros(64, 96, CV_8UC1);
      // The disc centres lie at x 35, 40, 45 and 50 on row 32. With a radius of 12 each disc stays
      // well inside the 96x64 picture.
      if (i >= 1 && i <= 4) {
        // A green disc on the plate where the mask holds it.
        cv::circle(plate, {30 + 5 * i, 32}, 12, cv::Scalar(30, 210, 60), cv::FILLED);
        cv::circle(mask, {30 + 5 * i, 32}, 12, cv::Scalar(255), cv::FILLED);
      }
      cv::imwrite((frames_ / names_.back()).string(), plate);
      // Frames 0 and 5 get a mask file too, but a black one, so coverage has to come from the
      // pixels and not from which files exist.
      mask_paths_.push_back(masks_ / app::names::seq_name(masks_, 1001 + i, "png"));
      cv::imwrite(mask_paths_.back().string(), mask);
    }
  }

  // The variable belongs to the whole process, so leaving it set would point later tests at this
  // test's folder.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  long long run_folders() const {
    long long count = 0;
    for (const auto& entry : stdfs::directory_iterator(tmp_)) {
      // Adds 1 for a matching name and 0 otherwise.
      count += entry.path().filename().string().starts_with("tarnwick_run_");
    }
    return count;
  }

  // The layer's summary, the names of the masks read, and the request built
  // from them with the run's marks maps.
  Json planned_request(const stdfs::path& out, const std::optional<detail::RunMarks>& marks = std::nullopt) {
    const auto [summary, mask_names] = detail::_summarise_layer_masks(
        mask_paths_,
        [](long long, const stdfs::path& path) { return app::frame_io::read_mask_u8(path); },
        {.plate = {64, 96}});
    // Kept in the fixture so that a test can check the coverage behind the request it got.
    summary_ = summary;
    const auto windows = detail::_crop_windows_for(summary, {64, 96, 3}, {});
    // The host wants one entry per frame, while the planned windows are keyed by position. Frames
    // without a window stay empty here, and when nothing was planned all of them do.
    std::vector<std::optional<app::crop_window::Window>> per_frame(names_.size());
    for (const auto& [position, window] : windows.value_or(std::map<long long, app::crop_window::CropWindow>{})) {
      per_frame[static_cast<std::size_t>(position)] = window;
    }
    return detail::_host_run_request({.frames_dir = frames_,
                                      .frame_names = names_,
                                      .out_dir = out,
                                      .plate_size = {64, 96},
                                      .crop_windows = per_frame,
                                      .decode = {{"as_float32", true},
                                                 {"gamma_correct_exr", false},
                                                 {"is_exr_sequence", false},
                                                 {"highlight_rolloff", nullptr}},
                                      .masks_dir = masks_.string(),
                                      .mask_names = mask_names,
                                      .mask_threshold = 10,
                                      .mask_preprocess = {{"holes", 2}},
                                      .marks_dir = marks ? marks->folder : std::nullopt,
                                      .mark_names = marks ? std::optional(marks->names) : std::nullopt,
                                      .trimap_bases = marks ? marks->bases : std::nullopt});
  }

  // Members are destroyed in reverse order, so the service, declared last, goes before the folder
  // that holds its files.
  fs::TempDir dir_;
  stdfs::path tmp_;
  stdfs::path frames_;
  stdfs::path masks_;
  std::vector<std::string> names_;
  std::vector<stdfs::path> mask_paths_;
  MaskSummary summary_;
  MattingService service_{{.matte_host = twk::test_support::built_program("matte_host")}};
};

TEST_F(HostRun, APlannedRequestIsTakenByTheTestEngine) {
  const stdfs::path out = dir_.path() / "alpha" / "layer_1";
  const Json request = planned_request(out);
  // The range holds positions with both ends included, not file numbers: 1 to 4 stands for files
  // 1002 to 1005.
  EXPECT_EQ(mask_coverage_range(summary_), (std::pair<long long, long long>{1, 4}));
  ASSERT_EQ(request["crop_windows"].size(), names_.size());
  EXPECT_FALSE(request["crop_windows"][1].is_null());

  service_.load("fake_gradient");
  const Json ran = service_.run(request);
  // All six frames are written, the two without a mask as well, and the count of PNG files below
  // must agree with the host's own.
  EXPECT_EQ(ran["frames_written"], static_cast<long long>(names_.size()));
  EXPECT_EQ(ran["status"], "ok");
  long long written = 0;
  for (const auto& entry : stdfs::directory_iterator(out)) written += entry.path().extension() == ".png";
  EXPECT_EQ(written, static_cast<long long>(names_.size()));

  // What the host refuses of a request reaches the job as the host's text.
  Json short_windows = request;
  // Dropping one window leaves 5 for 6 frame names, a mismatch the host has to notice.
  short_windows["crop_windows"].erase(0);
  try {
    service_.run(short_windows);
    ADD_FAILURE();
  } catch (const app::matting_service::ServerError& e) {
    // The test calls the service directly, so the error is the plain ServerError, before any job
    // method adds a label and clip name.
    EXPECT_NE(std::string(e.what()).find("5 crop windows for 6 frames"), std::string::npos) << e.what();
  }
}

TEST_F(HostRun, TheRunsMarksMapsGoWithTheRequestAndLeaveNoFolderBehind) {
  ClipEntry clip{.name = "shot", .root_path = dir_.path().string()};
  SegSession session;
  Layer& layer = session.create_layer("Hero");
  session.add_trimap_mark(layer, 2, app::trimap_marks::TrimapMark(
                                        Json{{"kind", "fg"}, {"points", {{30, 30}, {40, 30}}}, {"radius", 3}}));
  const stdfs::path out = dir_.path() / "alpha" / "layer_1";
  // The maps are written into a run folder that the caller must discard. That makes the order
  // fixed: write the maps, build the request from them, run, then discard.
  std::optional<detail::RunMarks> marks =
      detail::_trimap_marks_for_run(session, layer, "mematte", names_, clip, {64, 96}, {.alpha_dir = out});
  ASSERT_TRUE(marks && marks->folder);
  const Json request = planned_request(out, marks);
  EXPECT_EQ(request["marks_dir"], marks->folder->string());
  // The list has one entry per frame of the clip, and the mark was put on position 2, so that
  // entry must name a map.
  EXPECT_EQ(request["marks"].size(), names_.size());
  EXPECT_FALSE(request["marks"][2].is_null());
  service_.load("fake_gradient");
  try {
    EXPECT_EQ(service_.run(request)["frames_written"], static_cast<long long>(names_.size()));
  } catch (...) {
    // Nothing else in the test removes the folder if the run throws, so it is discarded here
    // before the exception goes on.
    marks->discard();
    throw;
  }
  marks->discard();  // once the host has answered
  EXPECT_EQ(run_folders(), 0);

  // A failure while the maps are written leaves no folder either.
  session.add_trimap_mark(layer, 3, app::trimap_marks::TrimapMark(Json{{"kind", "smudge"}, {"points", {{1, 1}}}}));
  // The layer accepts a mark of kind "smudge"; it is refused only here, when the maps are made. No
  // RunMarks comes back to discard, so the function itself has to clean up.
  EXPECT_THROW(detail::_trimap_marks_for_run(session, layer, "mematte", names_, clip, {64, 96}, {.alpha_dir = out}),
               ValueError);
  EXPECT_EQ(run_folders(), 0);
}

TEST_F(HostRun, MEMatteTakesThePlannedRequestAndPaintsWhereTheMarksMapsSay) {
  ClipEntry clip{.name = "shot", .root_path = dir_.path().string()};
  SegSession session;
  Layer& layer = session.create_layer("Hero");
  // Background painted across the middle of frame 2's disc (centre 40,32).
  session.add_trimap_mark(layer, 2, app::trimap_marks::TrimapMark(
                                        Json{{"kind", "bg"}, {"points", {{36, 32}, {44, 32}}}, {"radius", 3}}));
  // Two output folders keep both results on disk, so the same frame can be compared with and
  // without marks.
  const stdfs::path plain = dir_.path() / "alpha" / "plain";
  const stdfs::path marked = dir_.path() / "alpha" / "marked";
  // Bands narrow enough to leave the 12 px disc a solid core.
  service_.load("mematte", {}, mematte_run_arguments({{"trimap_erode_px", 3}, {"trimap_dilate_px", 3}}));
  // Both runs use the one load above, so the marks are the only difference between their requests.
  EXPECT_EQ(service_.run(planned_request(plain))["frames_written"], static_cast<long long>(names_.size()));

  std::optional<detail::RunMarks> marks =
      detail::_trimap_marks_for_run(session, layer, "mematte", names_, clip, {64, 96}, {.alpha_dir = marked});
  ASSERT_TRUE(marks && marks->folder);
  try {
    EXPECT_EQ(service_.run(planned_request(marked, marks))["frames_written"], static_cast<long long>(names_.size()));
  } catch (...) {
    marks->discard();
    throw;
  }
  marks->discard();
  EXPECT_EQ(run_folders(), 0);

  const auto alpha = [](const stdfs::path& folder, long long disk) {
    // Read unchanged to keep the 16 bits. The default flag would convert to 8-bit colour, and the
    // uint16_t reads below would then be wrong.
    const cv::Mat read = cv::imread((folder / app::names::seq_name(folder, disk, "png")).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(read.type(), CV_16UC1) << folder << " " << disk;
    return read;
  };
  // The painted frame loses the disc's core where the background was drawn
  // and keeps its top; an unmarked frame comes out as it did without marks.
  const cv::Mat plain_3 = alpha(plain, 1003);
  const cv::Mat marked_3 = alpha(marked, 1003);
  // Checked here because a fatal assertion cannot be used in a lambda that returns a value.
  // Without it, a missing file would lead to pixel reads from an empty picture.
  ASSERT_FALSE(plain_3.empty() || marked_3.empty());
  // at() takes row before column, so this is x 40, y 32, the centre of the disc and the middle of
  // the painted stroke. Full alpha is 65535.
  EXPECT_GT(plain_3.at<std::uint16_t>(32, 40), 60000);
  EXPECT_LT(marked_3.at<std::uint16_t>(32, 40), 5000);
  // Row 23 is 9 px above the centre: inside the disc, whose top is row 20, and clear of the
  // stroke, which with radius 3 reaches up to about row 29.
  EXPECT_GT(marked_3.at<std::uint16_t>(23, 40), 30000);
  // File 1004 is position 3, which has a disc but no mark. A largest pixel difference of 0 means
  // the two pictures are identical, so the mark on the frame before did not spill over.
  EXPECT_EQ(cv::norm(alpha(plain, 1004), alpha(marked, 1004), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace twk::matte_jobs
