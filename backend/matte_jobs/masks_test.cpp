// Mask preprocessing, the Edge Light mask policy and mask summaries.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "app/image/frame_io.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::matte_jobs {
namespace {

using detail::_normalize_mask_preprocess;

// Builds the canonical form with its four keys, the shape every expectation other than null has
// below.
Json opts(long long holes, long long dots, long long border, bool fill) {
  return {{"holes", holes}, {"dots", dots}, {"border", border}, {"fill_all_holes", fill}};
}

TEST(MaskPreprocess, NormalisesToOneCanonicalFormOrNull) {
  struct Case {
    Json given;
    Json expected;
  };
  // Traces the rules value by value: -3 is raised to 0, 2.9 is cut to 2, "4" is parsed, true
  // counts as 1, the text "no" is truthy and so turns the fill on, and the unknown key extra
  // disappears.
  const std::vector<Case> cases = {
      {nullptr, nullptr},
      {Json::object(), nullptr},
      {{{"holes", 0}, {"dots", 0}, {"border", 0}}, nullptr},
      {{{"holes", 0}, {"fill_all_holes", false}}, nullptr},
      {{{"fill_all_holes", true}}, opts(0, 0, 0, true)},
      {{{"holes", -3}, {"dots", 2}}, opts(0, 2, 0, false)},
      {{{"holes", 2.9}}, opts(2, 0, 0, false)},
      {{{"holes", "4"}}, opts(4, 0, 0, false)},
      {{{"holes", nullptr}, {"dots", false}, {"border", true}}, opts(0, 0, 1, false)},
      {{{"fill_all_holes", "no"}}, opts(0, 0, 0, true)},
      {{{"border", 3}, {"fill_all_holes", 0}, {"extra", 9}}, opts(0, 0, 3, false)},
      {{{"border", 3}, {"fill_all_holes", ""}}, opts(0, 0, 3, false)},
  };
  for (const Case& c : cases) EXPECT_EQ(_normalize_mask_preprocess(c.given), c.expected) << c.given.dump();
  // Keys always in the canonical order.
  EXPECT_EQ(_normalize_mask_preprocess({{"fill_all_holes", 1}, {"border", 2}}).dump(),
            R"({"holes":0,"dots":0,"border":2,"fill_all_holes":true})");
  // Text that is no number fails in the conversion with a ValueError, while options of the wrong
  // type fail earlier with a TypeError.
  EXPECT_THROW(_normalize_mask_preprocess({{"holes", "x"}}), ValueError);
  EXPECT_THROW(_normalize_mask_preprocess(Json::array({1})), TypeError);
}

TEST(MaskPreprocess, AppliesInPlaceSkippingEmptyEntries) {
  // A 16 by 16 square to be kept and, well apart from it, a single pixel to be removed as a dot.
  cv::Mat dotted = cv::Mat::zeros(32, 32, CV_8UC1);
  dotted(cv::Rect(4, 4, 16, 16)).setTo(255);
  dotted.at<unsigned char>(28, 28) = 255;  // one stray pixel
  std::vector<cv::Mat> masks{dotted, cv::Mat()};
  // Assigning a new picture would change the data pointer, so comparing it shows whether the mask
  // was replaced or left alone.
  const unsigned char* before = masks[0].data;
  detail::_apply_mask_preprocess_inplace(masks, {{"holes", 0}});
  EXPECT_EQ(masks[0].data, before);  // nothing asked: the same picture
  // A limit of 4 takes away the lone pixel but not the square of 256 pixels.
  detail::_apply_mask_preprocess_inplace(masks, {{"dots", 4}});
  EXPECT_EQ(masks[0].at<unsigned char>(28, 28), 0);
  EXPECT_EQ(masks[0].at<unsigned char>(10, 10), 255);
  // The empty entry is neither dropped nor filled in.
  EXPECT_TRUE(masks[1].empty());
}

class ClipMasks : public ::testing::Test {
 protected:
  // Writes the text as it stands, without parsing it, so a case can also plant a broken manifest.
  void manifest(const std::string& text) const {
    stdfs::create_directories(dir.path() / ".tarnwick");
    std::ofstream(dir.path() / ".tarnwick" / "mask_manifest.json") << text;
  }
  ClipEntry clip() const { return ClipEntry{.name = "shot", .root_path = dir.path().string()}; }

  fs::TempDir dir;
};

TEST_F(ClipMasks, PolicyComesFromTheManifestOrIsAuto) {
  struct Case {
    std::optional<std::string> manifest;
    std::string policy;
  };
  // The policy has to be a known name once lower-cased. The leading space in " soft", an unknown
  // word, a list in place of a map and unreadable text all end as auto.
  const std::vector<Case> cases = {
      {std::nullopt, "auto"},
      {R"({"mask_policy": "SOFT"})", "soft"},
      {R"({"mask_policy": " soft"})", "auto"},
      {R"({"mask_policy": "hard"})", "hard"},
      {R"({"mask_policy": "blurry"})", "auto"},
      {R"(["soft"])", "auto"},
      {"{broken", "auto"},
  };
  for (const Case& c : cases) {
    // Removes what the case before left behind; without this a case with no manifest would still
    // find the previous one.
    stdfs::remove_all(dir.path() / ".tarnwick");
    if (c.manifest) manifest(*c.manifest);
    EXPECT_EQ(detail::_edge_light_mask_policy_for_clip(clip()), c.policy) << c.manifest.value_or("-");
  }
  Layer external(1, "Matte", "#ffffff");
  external.source = "external";
  // A broken manifest gives auto for the clip itself, so the answer soft can only come from the
  // layer's source.
  manifest("{broken");
  EXPECT_EQ(detail::_edge_light_mask_policy_for_clip(clip(), &external), "soft");
}

TEST_F(ClipMasks, MaskImageIsReadUnderThePolicy) {
  // One value on each side of the hard cut: 100 everywhere and 200 in the corner. PNG is lossless,
  // so the exact values survive the file.
  cv::Mat soft(4, 4, CV_8UC1, cv::Scalar(100));
  soft.at<unsigned char>(0, 0) = 200;
  const std::string path = (dir.path() / "m.png").string();
  ASSERT_TRUE(cv::imwrite(path, soft));
  // A missing file gives no value, not a black mask and not an exception.
  EXPECT_FALSE(detail::_read_edge_light_mask_image((dir.path() / "none.png").string(), "soft"));
  // Under auto the grey value 100 of this mask stays as it is.
  const cv::Mat kept = *detail::_read_edge_light_mask_image(path, "auto", "shot", 3);
  EXPECT_EQ(kept.at<unsigned char>(1, 1), 100);
  // Under hard the same pixels become two-valued: 100 falls to 0 and 200 rises to 255.
  const cv::Mat cut = *detail::_read_edge_light_mask_image(path, "hard");
  EXPECT_EQ(cut.at<unsigned char>(1, 1), 0);
  EXPECT_EQ(cut.at<unsigned char>(0, 0), 255);
}

// ---------------------------------------------------------------- summaries

TEST(MaskSummaries, OfAndSlicedKeepFlagsAndBoxesApart) {
  const Box a{1, 2, 3, 4};
  const Box b{5, 6, 7, 8};
  // Frame 0 has a box without its flag and frame 1 a flag without a box. _summarise_mask gives no
  // such pairs; they show that of() stores both as given and derives neither.
  const MaskSummary summary = MaskSummary::of({{false, a}, {true, std::nullopt}, {true, b}});
  EXPECT_EQ(summary.nonempty(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(summary.boxes(), (std::map<long long, Box>{{0, a}, {2, b}}));
  EXPECT_FALSE(summary.empty());
  EXPECT_TRUE(MaskSummary().empty());
  // A box alone does not make a summary non-empty, as only the flags are asked.
  EXPECT_TRUE(MaskSummary::of({{false, a}}).empty());

  EXPECT_EQ(summary.sliced({}).size(), 0u);
  // Frame 2 is taken twice and frame 0 once between them, so the flags read true, false, true and
  // the boxes b, a, b under the new positions 0, 1 and 2.
  EXPECT_EQ(summary.sliced({2, 0, 2}),
            MaskSummary({true, false, true}, {{0, b}, {1, a}, {2, b}}));
  // Position 3 is one past the last of the three frames, the nearest value that must be refused.
  EXPECT_THROW(summary.sliced({3}), IndexError);
}

class LayerMasks : public ::testing::Test {
 protected:
  // A 40x30 mask with a filled square at (x, y).
  stdfs::path mask(int n, std::optional<cv::Point> at) const {
    // cv::Mat::zeros takes rows before columns, so this is 30 high and 40 wide, matching the plate
    // {30, 40} used below.
    cv::Mat m = cv::Mat::zeros(30, 40, CV_8UC1);
    if (at) m(cv::Rect(at->x, at->y, 6, 6)).setTo(255);
    // The number starts at 1001, so mask(0, ...) writes mask_1001.png and mask(3, ...) writes
    // mask_1004.png, the names the tests expect.
    const stdfs::path path = dir.path() / ("mask_" + std::to_string(1001 + n) + ".png");
    EXPECT_TRUE(cv::imwrite(path.string(), m));
    return path;
  }
  static std::optional<cv::Mat> read(long long /*position*/, const stdfs::path& path) {
    // Answers a missing file with no mask, which makes the summary put a blank one in its place
    // and leave its name out.
    if (!stdfs::exists(path)) return std::nullopt;
    return app::frame_io::read_mask_u8(path);
  }

  fs::TempDir dir;
};

TEST_F(LayerMasks, SummaryKeepsPathOrderAndNamesOnlyTheMasksRead) {
  const std::vector<stdfs::path> paths = {mask(0, cv::Point(2, 3)), dir.path() / "missing.png",
                                          mask(2, std::nullopt), mask(3, cv::Point(30, 20))};
  const auto [summary, names] =
      detail::_summarise_layer_masks(paths, read, {.plate = {30, 40}});
  // Frame 1 was never read and frame 2 is a real but black mask. Their flags are the same; only
  // the names below tell them apart.
  EXPECT_EQ(summary.nonempty(), (std::vector<bool>{true, false, false, true}));
  // The box ends are inclusive: a square 6 wide that starts at x = 2 ends at 2 + 6 - 1 = 7, and
  // one that starts at 30 ends at 35.
  EXPECT_EQ(summary.boxes(), (std::map<long long, Box>{{0, {2, 3, 7, 8}}, {3, {30, 20, 35, 25}}}));
  EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"mask_1001.png", std::nullopt,
                                                            "mask_1003.png", "mask_1004.png"}));
  // Eroding past the square's size empties it, as the host's cleaning would.
  const auto eroded = detail::_summarise_layer_masks(paths, read, {.plate = {30, 40}, .erode = 4});
  EXPECT_TRUE(eroded.first.empty());
  // The masks are empty after the erode, yet all four frames still count.
  EXPECT_EQ(eroded.first.size(), 4u);

  const auto none = detail::_summarise_layer_masks({}, read, {.plate = {30, 40}});
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

TEST_F(LayerMasks, AStopEndsTheSummaryWithNoTaskLeftRunning) {
  // One file listed 200 times, which gives the pool far more tasks than the stop lets through.
  std::vector<stdfs::path> paths(200, mask(0, cv::Point(2, 3)));
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  // Captures local counters by reference, so the pool must have finished with its tasks before the
  // exception leaves the call; a task still running would touch them later.
  const detail::MaskReader slow_read = [&](long long position, const stdfs::path& path) {
    ++running;
    ++started;
    auto m = read(position, path);
    --running;
    return m;
  };
  struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
  };
  std::atomic<int> calls{0};
  const auto should_stop = [&] {
    // The first three calls pass and each later one throws. The counter is atomic because pool
    // threads may ask at the same time.
    if (++calls > 3) throw Stopped();
  };
  EXPECT_THROW(detail::_summarise_layer_masks(paths, slow_read,
                                              {.plate = {30, 40}, .should_stop = should_stop}),
               Stopped);
  // running goes up before a read and down after it, so 0 means that no read was still under way
  // when the exception arrived.
  EXPECT_EQ(running.load(), 0);
  const int after = started.load();
  // Gives a leftover task time to start; the count must not have moved afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(started.load(), after);
  // The stop is asked before each read, so at most three reads can have started, far fewer than
  // the 200 paths.
  EXPECT_LT(after, 200);
}

}  // namespace
}  // namespace twk::matte_jobs
