// Pass marks, mask coverage and the Edge Light fingerprints and hashes.

#include <gtest/gtest.h>

#include <fstream>

#include <opencv2/imgcodecs.hpp>

#include "app/image/alpha_publish.hpp"
#include "app/image/layer_crop.hpp"
#include "app/names.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"

namespace twk::matte_jobs {
namespace {

using app::progress_context::Call;
using detail::PassMarks;

// Pins down which progress calls a pass sends, what mask coverage does to alpha folders, and how
// Edge Light fingerprints and hashes react to changed input. The marks tests drive PassMarks on a
// fresh ProgressContext and compare its recorded calls with those built by the two helpers here,
// so order, arguments and the absence of a call all count. Both helpers fix the id at 7. The
// coverage and fingerprint tests write small real files into a temporary folder of their own and
// look at what is left or measured. The crop test changes settings that outlive it, so it puts
// them back when it ends.
Call frame(long long index, bool fills) { return {"emit_run_frame", {7, index}, {{"fills", fills}}}; }
// The pair -1, -1 is the call that takes a lit window away; other pairs carry frame numbers, not
// positions.
Call window(long long first, long long last) {
  return {"emit_track_window", {7, first, last}, Json::object()};
}

std::vector<Call> marks_sent(const ProgressContext& ctx) { return ctx.recorded(); }

// Four places, of which the third has no frame: a count can move onto it, but there is nothing to
// tick.
const Json SPARSE = {10, 11, nullptr, 13};

// The id arrives as the text "7" here while the expected calls carry the number 7, so the
// constructor has to convert it.
TEST(PassMarks, ReachedTicksOnlyALargerCountAndItsLastFrame) {
  ProgressContext ctx;
  PassMarks marks(ctx, "7", SPARSE);
  struct Step {
    Json done;
    long long done_after;
    std::vector<Call> sent;
  };
  // Each step builds on the count left by the one before. A count of 2 ticks the second place,
  // frame 11; repeating it sends nothing. A count of 3 lands on the null place, so the count moves
  // without a call. 99 is held to the four places and ticks frame 13. A smaller count, a text that
  // is no number and null change nothing and do not throw.
  const std::vector<Step> steps = {
      {2, 2, {frame(11, false)}},          {2, 2, {}}, {3, 3, {}},
      {99, 4, {frame(13, false)}},         {1, 4, {}}, {"x", 4, {}},
      {nullptr, 4, {}},
  };
  // The context keeps its earlier calls, so each step compares only the tail recorded since the
  // previous one.
  std::size_t seen = 0;
  for (const Step& step : steps) {
    marks.reached(step.done);
    const std::vector<Call> calls = marks_sent(ctx);
    EXPECT_EQ(std::vector<Call>(calls.begin() + static_cast<long>(seen), calls.end()), step.sent)
        << step.done;
    EXPECT_EQ(marks._done(), step.done_after) << step.done;
    seen = calls.size();
  }
  ProgressContext text_ctx;
  PassMarks by_text(text_ctx, 7, SPARSE);
  by_text.reached("3");
  EXPECT_EQ(by_text._done(), 3);
}

TEST(PassMarks, StageTicksTheFrameAtItsProportionalPlace) {
  struct Case {
    Json indices;
    long long done, total;
    std::optional<long long> ticked;
  };
  const Json ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The expected frames fit places among the non-null frames: 1, 2 and 3 of 3 give 10, 11 and 13,
  // and 5 of 3 is held at the last. For ten frames, 1 of 4 lies at 2.5 and the third frame, number
  // 2, is ticked. No progress, a total of zero and missing indices tick nothing.
  const std::vector<Case> cases = {
      {SPARSE, 1, 3, 10}, {SPARSE, 2, 3, 11}, {SPARSE, 3, 3, 13}, {SPARSE, 5, 3, 13},
      {SPARSE, 0, 3, {}}, {SPARSE, 1, 0, {}}, {ten, 1, 4, 2},     {nullptr, 1, 1, {}},
  };
  for (const Case& c : cases) {
    ProgressContext ctx;
    PassMarks marks(ctx, 7, c.indices);
    marks.stage(c.done, c.total);
    const std::vector<Call> expected =
        c.ticked ? std::vector<Call>{frame(*c.ticked, false)} : std::vector<Call>{};
    EXPECT_EQ(marks_sent(ctx), expected) << c.done << " of " << c.total;
    // A stage only shows a place; it must not advance the count that reached() compares against,
    // or later frames would go unticked.
    EXPECT_EQ(marks._done(), 0);
  }
}

TEST(PassMarks, SpanLightsSmallestToLargestAndEndTakesItAwayOnce) {
  ProgressContext ctx;
  // The smallest and largest frames, 3 and 9, are neither the first and last entries nor next to
  // the null, so taking the ends of the list would give a wrong window.
  PassMarks marks(ctx, 7, Json{5, nullptr, 3, 9});
  marks.span();
  EXPECT_TRUE(marks._lit());
  marks.end();
  marks.end();
  EXPECT_EQ(marks_sent(ctx), (std::vector<Call>{window(3, 9), window(-1, -1)}));

  // Without indices no method has a frame to name, so the whole sequence of calls must stay
  // silent, the closing one included.
  ProgressContext none_ctx;
  PassMarks none(none_ctx, 7, nullptr);
  none.span();
  none.reached(1);
  none.stage(1, 1);
  none.piece({{"window", {0, 1}}});
  none.end();
  EXPECT_FALSE(none._lit());
  EXPECT_TRUE(marks_sent(none_ctx).empty());
}

TEST(PassMarks, PieceFillsTicksAndLightsInThatOrder) {
  const Json indices = {20, 21, 22, 23};
  struct Case {
    Json data;
    std::vector<Call> sent;
  };
  // The first case has all three keys: positions 0 and 1 are filled, position 2 is ticked, then
  // positions 0 to 3 are lit as frames 20 to 23. Positions -1 and 4 lie just outside the four
  // indices and are ignored, as are data that is no map and a map with none of these keys.
  const std::vector<Case> cases = {
      {{{"written", {0, 1}}, {"at", 2}, {"window", {0, 3}}},
       {frame(20, true), frame(21, true), frame(22, false), window(20, 23)}},
      {{{"at", -1}}, {}},
      {{{"at", 4}}, {}},
      {{{"window", {2, 2}}}, {window(22, 22)}},
      {"not a map", {}},
      {{{"lowered_to", {320, 208}}}, {}},
  };
  for (const Case& c : cases) {
    ProgressContext ctx;
    PassMarks marks(ctx, 7, indices);
    marks.piece(c.data);
    EXPECT_EQ(marks_sent(ctx), c.sent) << c.data.dump();
  }
  // A window that maps to no frame, or is no pair, ends the lit one.
  for (const Json& empty : {Json{3, 1}, Json{0, 1, 2}}) {
    ProgressContext ctx;
    PassMarks marks(ctx, 7, indices);
    // A window has to be lit first, so that the piece has one to take away.
    marks.span();
    marks.piece({{"window", empty}});
    EXPECT_EQ(marks_sent(ctx), (std::vector<Call>{window(20, 23), window(-1, -1)})) << empty.dump();
  }
  ProgressContext ctx;
  PassMarks marks(ctx, 7, indices);
  // Unlike reached(), which ignores a text that is no number, a window bound or an id that does
  // not convert is an error.
  EXPECT_THROW(marks.piece({{"window", {"x", 2}}}), ValueError);
  EXPECT_THROW(PassMarks(ctx, "seven", indices), ValueError);
}

// ---------------------------------------------------------------- coverage

MaskSummary flags(std::initializer_list<int> set, std::size_t size) {
  std::vector<bool> nonempty(size, false);
  for (int at : set) nonempty[static_cast<std::size_t>(at)] = true;
  return MaskSummary(nonempty, {});
}

// Position i carries disk number 1001 + i, so twelve names run from 1001 to 1012.
std::vector<std::string> run_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("frame_" + std::to_string(1001 + i) + ".png");
  return names;
}

TEST(MaskCoverage, RangeAndTheFramesBeyondIt) {
  EXPECT_EQ(mask_coverage_range(flags({4}, 9)), (std::pair<long long, long long>{4, 4}));
  // Only the outermost non-empty masks count: the empty positions 4 to 8 between 3 and 9 are
  // within the coverage, which is why they are not among the names beyond it below.
  EXPECT_EQ(mask_coverage_range(flags({3, 9}, 12)), (std::pair<long long, long long>{3, 9}));
  try {
    mask_coverage_range(flags({}, 3));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "layer has no non-empty mask; active_objects should have dropped it");
  }
  const std::vector<std::string> names = run_names(12);
  EXPECT_EQ(beyond_coverage(flags({3, 9}, 12), names),
            (std::vector<std::string>{names[0], names[1], names[2], names[10], names[11]}));
  // With no mask at all the range has no answer and raises, but the list of names beyond it is
  // simply the whole run.
  EXPECT_EQ(beyond_coverage(flags({}, 12), names), names);
  EXPECT_TRUE(beyond_coverage(flags({0, 11}, 12), names).empty());
}

TEST(MaskCoverage, DropRemovesOnlyFirstPassPicturesOfThoseDiskNumbers) {
  fs::TempDir dir;
  const stdfs::path alpha = dir.path() / "alpha";
  stdfs::create_directories(alpha / "f.1002.png");  // a folder never goes
  // The names to drop start with "plate" and these files do not, so only the disk number can match
  // them. 1001.png, 1002.PNG and 1003.jpeg go, whatever their case; the .exr and .json have a
  // matching number but another ending, and 1009 is not asked for.
  for (const char* name : {"el_1001.png", "EL_1002.PNG", "el_1003.jpeg", "el_1001.exr",
                           "marker_1001.json", "el_1009.png"}) {
    std::ofstream(alpha / name) << "x";
  }
  EXPECT_EQ(detail::_drop_beyond_coverage(alpha, {"plate.1001.png", "plate.1002.png",
                                                  "plate.1003.png", "plate.png"}),
            3);
  std::set<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(alpha)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"f.1002.png", "el_1001.exr", "marker_1001.json",
                                         "el_1009.png"}));
  // Nothing to match is no error: no names, a name without a disk number and a missing folder each
  // answer 0.
  EXPECT_EQ(detail::_drop_beyond_coverage(alpha, {}), 0);
  EXPECT_EQ(detail::_drop_beyond_coverage(alpha, {"plate.png"}), 0);
  EXPECT_EQ(detail::_drop_beyond_coverage(dir.path() / "missing", {"plate.1009.png"}), 0);
}

TEST(MaskCoverage, EmptyingBeyondCoverageRewritesOnlyExistingFramesThatAreNotEmpty) {
  fs::TempDir dir;
  const stdfs::path alpha = dir.path() / "alpha";
  stdfs::create_directories(alpha);
  // Hides the call helper of the same name within this test; here it gives the path of a disk
  // number's picture in the folder.
  auto frame = [&](long long disk) { return alpha / app::names::seq_name(alpha, disk, "png"); };
  const cv::Mat zeros = cv::Mat::zeros(6, 8, CV_16UC1);
  const cv::Mat object(6, 8, CV_16UC1, cv::Scalar(65535));
  ASSERT_TRUE(app::alpha_publish::publish_alpha_frame(frame(1001), zeros));  // already empty
  ASSERT_TRUE(cv::imwrite(frame(1002).string(), object));
  // Zeros from another encoder: the same pixels, other bytes.
  ASSERT_TRUE(cv::imwrite(frame(1003).string(), zeros, {cv::IMWRITE_PNG_COMPRESSION, 0}));
  // Taken before the call, to show later that a frame already holding the right bytes was not
  // rewritten.
  const auto empty_time = stdfs::last_write_time(frame(1001));

  // The answer lists the input names, not the files written. 1001 is already empty, 1004 has no
  // file and the last name has no disk number, which leaves 1002 and 1003.
  const std::vector<std::string> written = detail::_empty_beyond_coverage(
      alpha, {"plate_1001.exr", "plate_1002.exr", "plate_1003.exr", "plate_1004.exr", "plate.exr"}, {6, 8});
  EXPECT_EQ(written, (std::vector<std::string>{"plate_1002.exr", "plate_1003.exr"}));
  EXPECT_EQ(stdfs::last_write_time(frame(1001)), empty_time);
  EXPECT_FALSE(stdfs::exists(frame(1004)));  // never created
  std::vector<uchar> expected;
  ASSERT_TRUE(cv::imencode(".png", zeros, expected));
  for (const long long disk : {1001, 1002, 1003}) {
    // Reading unchanged keeps the 16-bit single channel; the default mode would convert to 8-bit
    // colour and hide a wrong type.
    const cv::Mat read = cv::imread(frame(disk).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(read.type(), CV_16UC1);
    EXPECT_EQ(cv::countNonZero(read), 0) << disk;
    // Equal sizes show that the uncompressed 1003 was replaced too, which its pixels alone could
    // not.
    EXPECT_EQ(stdfs::file_size(frame(disk)), expected.size()) << disk;
  }
  // A second run finds the empty frame's bytes in place and writes nothing, so repeating the step
  // is harmless.
  EXPECT_TRUE(detail::_empty_beyond_coverage(alpha, {"plate_1002.exr"}, {6, 8}).empty());

  // No size to encode: the signature is empty, every existing frame is due and
  // the first that cannot be published is an error naming it.
  try {
    // The missing 1004 comes first on purpose: it is passed over, and the error names 1001.
    detail::_empty_beyond_coverage(alpha, {"plate_1004.exr", "plate_1001.exr"}, {0, 0});
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "could not empty the MEMatte frame " + frame(1001).string());
  }
}

TEST(MaskCoverage, PartialCoverageWarnsOnlyWhenMasksCoverLessThanTheRange) {
  const Layer hero(1, "Hero", "#ff0000");
  const Layer unnamed(2, "", "#00ff00");
  struct Case {
    const Layer* layer;
    detail::PartialCoverage coverage;
    std::vector<std::string> warned;
  };
  // The fields are requested, planned, first and last disk number. Even 0 planned frames are
  // reported, and an empty layer name becomes "layer". An empty request and full coverage, 223 of
  // 223, stay silent.
  const std::vector<Case> cases = {
      {&hero, {223, 8, 1030, 1037},
       {"Hero: 8 of 223 frames -- masks cover 1030-1037, the rest of the range has none"}},
      {&hero, {223, 0, 1030, 1037},
       {"Hero: 0 of 223 frames -- masks cover 1030-1037, the rest of the range has none"}},
      {&unnamed, {10, 2, 1001, 1002},
       {"layer: 2 of 10 frames -- masks cover 1001-1002, the rest of the range has none"}},
      {&hero, {0, 0, 1030, 1037}, {}},
      {&hero, {223, 223, 1001, 1223}, {}},
  };
  for (const Case& c : cases) {
    ProgressContext ctx;
    detail::_warn_partial_coverage(&ctx, *c.layer, c.coverage);
    std::vector<std::string> warned;
    for (const Call& call : ctx.recorded()) {
      if (call.operation == "warn") warned.push_back(call.args[0]);
    }
    EXPECT_EQ(warned, c.warned);
  }
  // There is nothing to compare: a null context must just be accepted.
  detail::_warn_partial_coverage(nullptr, hero, {223, 8, 1030, 1037});
}

// ---------------------------------------------------------------- fingerprints and hashes

TEST(EdgeLightFingerprints, FolderCountsItsMaskPicturesOnly) {
  fs::TempDir dir;
  const Json zeros = {{"count", 0}, {"total_bytes", 0}, {"newest_mtime_ns", 0}};
  EXPECT_EQ(detail::_edge_light_path_fingerprint(dir.path() / "missing"), zeros);
  EXPECT_EQ(detail::_edge_light_path_fingerprint(dir.path()), zeros);
  // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before they are measured.
  std::ofstream(dir.path() / "A.PNG") << "12345";
  std::ofstream(dir.path() / "b.Jpeg") << "123";
  for (const char* other : {"c.tif", "d.exr", "e.png.bak"}) std::ofstream(dir.path() / other) << "1";
  stdfs::create_directories(dir.path() / "f.png");
  std::ofstream(dir.path() / "f.png" / "g.png") << "1234567";
  const Json print = detail::_edge_light_path_fingerprint(dir.path());
  // A.PNG with 5 bytes and b.Jpeg with 3 make 2 files and 8 bytes. The folder named f.png is
  // neither counted nor entered, or its 7 bytes would show.
  EXPECT_EQ(print["count"], 2);
  EXPECT_EQ(print["total_bytes"], 8);
  // Separates the units: counted from 1970, microseconds are about 1.7e15 and stay below 2^53,
  // about 9.0e15, while nanoseconds are far above it.
  EXPECT_GT(print["newest_mtime_ns"].get<long long>(), 1LL << 53);  // exact nanoseconds
  // A path that is itself a file is measured whatever its ending, though the same .tif is left out
  // of its folder's count.
  const Json tiff = detail::_edge_light_path_fingerprint(dir.path() / "c.tif");
  EXPECT_EQ(tiff["count"], 1);
  EXPECT_EQ(tiff["total_bytes"], 1);

  std::ofstream(dir.path() / "f.png" / "A.PNG") << "1";
  // Entries are keyed by bare file name, so the two A.PNG share one key and the later, 1 byte
  // long, replaces the 5-byte one. The missing file leaves no entry.
  const Json frames = detail::_edge_light_frame_fingerprints(
      {dir.path() / "A.PNG", dir.path() / "missing.png", dir.path() / "f.png" / "A.PNG"});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames["A.PNG"].get<std::string>().starts_with("1:"));
}

TEST(EdgeLightFingerprints, ChangedMaskFramesIgnoreAddedMasks) {
  const Json recorded = {{"mask_frames", {{"a", "1:1"}, {"b", "2:2"}}}};
  using Names = std::set<std::string>;
  EXPECT_EQ(detail::_edge_light_changed_mask_frames(recorded, {{"a", "1:1"}, {"b", "2:2"}, {"c", "3:3"}}),
            Names{});
  // A mask that was recorded and is now gone counts as changed, while one that is only new does
  // not.
  EXPECT_EQ(detail::_edge_light_changed_mask_frames(recorded, {{"a", "1:1"}}), Names{"b"});
  EXPECT_EQ(detail::_edge_light_changed_mask_frames(recorded, {{"a", "1:9"}, {"b", "2:2"}}),
            Names{"a"});
  // Without recorded frames the answer is no value, which differs from the empty set above:
  // nothing can be compared, as opposed to nothing having changed.
  for (const Json& none : {Json(nullptr), Json::object(), Json{{"mask_frames", Json::object()}}}) {
    EXPECT_FALSE(detail::_edge_light_changed_mask_frames(none, {{"a", "1:1"}})) << none.dump();
  }
}

TEST(EdgeLightHashes, ParamsHashIsTheSha1OfTheKeySortedJson) {
  const Json params = {{"scope", "layer"}, {"overlap", 1}, {"name", "caf\u00e9"}};
  // The hashed text is spelled out because its exact form matters: keys sorted, a space after each
  // comma and colon, the revision added, and the accented letter as a six-character escape. The
  // raw string keeps that escape as written, while the one in `params` is the letter itself.
  EXPECT_EQ(detail::_edge_light_params_hash(params),
            hash::sha1_hex(R"({"inference_revision": 5, "name": "caf\u00e9", "overlap": 1, )"
                           R"("scope": "layer"})"));
  const Json reordered = {{"name", "caf\u00e9"}, {"scope", "layer"}, {"overlap", 1}};
  EXPECT_EQ(detail::_edge_light_params_hash(params), detail::_edge_light_params_hash(reordered));
  // The hash is over text, so 1 and 1.0 give different hashes although they are equal as numbers.
  EXPECT_NE(detail::_edge_light_params_hash({{"overlap", 1}}),
            detail::_edge_light_params_hash({{"overlap", 1.0}}));
  // A revision already among the parameters is kept, not overwritten with the current 5.
  EXPECT_EQ(detail::_edge_light_params_hash({{"inference_revision", 4}}),
            hash::sha1_hex(R"({"inference_revision": 4})"));

  Json ranged = params;
  ranged["num_frames"] = 20;
  ranged["first_input"] = 0;
  ranged["last_input"] = 19;
  Json moved = ranged;
  moved["first_input"] = 5;
  EXPECT_NE(detail::_edge_light_params_hash(ranged), detail::_edge_light_params_hash(moved));
  // Moving the first input from 0 to 5 changes the full hash but not the settings hash, which
  // leaves out the three range keys and so equals the hash of the parameters without them.
  EXPECT_EQ(detail::_edge_light_settings_hash(ranged), detail::_edge_light_settings_hash(moved));
  EXPECT_EQ(detail::_edge_light_settings_hash(ranged), detail::_edge_light_params_hash(params));
}

TEST(EdgeLightHashes, CropParamsFollowTheLayerCropSettingsAtEachCall) {
  // The layer crop settings are shared by the whole process; the destructor resets them on every
  // way out, so later tests see the defaults.
  struct Restore {
    ~Restore() {
      app::layer_crop::set_enabled(true);
      app::layer_crop::set_overscan(app::layer_crop::DEFAULT_OVERSCAN);
    }
  } restore;
  app::layer_crop::set_enabled(true);
  app::layer_crop::set_overscan(app::layer_crop::DEFAULT_OVERSCAN);
  // The default overscan is left out of the text, so only a changed value such as 0.25 alters what
  // is hashed.
  EXPECT_EQ(detail::_edge_light_crop_hash_params().dump(), R"({"mode":"planned_window_own_size"})");
  app::layer_crop::set_overscan(0.25);
  EXPECT_EQ(detail::_edge_light_crop_hash_params().dump(),
            R"({"mode":"planned_window_own_size","overscan":0.25})");
  // The overscan is still 0.25 here, yet it does not appear: with cropping off it has no say in
  // the result.
  app::layer_crop::set_enabled(false);
  EXPECT_EQ(detail::_edge_light_crop_hash_params().dump(), R"({"enabled":false})");
  app::layer_crop::set_enabled(true);
  app::layer_crop::set_overscan(app::layer_crop::DEFAULT_OVERSCAN);
  EXPECT_FALSE(detail::_edge_light_crop_hash_params().contains("overscan"));
}

}  // namespace
}  // namespace twk::matte_jobs
