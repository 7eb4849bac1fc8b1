// Matte modes and continue planning: uncovered frames, recipes, the frames a
// continued trimap pass computes, and mask alignment.

#include <gtest/gtest.h>

#include <fstream>

#include "app/run_settings.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::matte_jobs {
namespace {

using namespace detail;
using Positions = std::vector<long long>;

// These tests check how a continued matte run decides which frames to compute and which masks go
// with them. Frames are matched to files through the disk number in the name, while the planning
// calls take and return zero-based positions in the name list; here position p is disk 1001 + p.
// Each planning test builds its own temporary alpha folder, adds placeholder files and, where a
// recipe matters, run-settings records, then calls the planner. The recipe and mask alignment
// tests work on values alone and touch no disk.
std::vector<std::string> plate_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("plate_" + std::to_string(1001 + i) + ".exr");
  return names;
}

// Writes a one-byte placeholder and creates its parent folders first. It is not a decodable
// picture, so it only suits code that looks at names and file times.
void touch(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(ContinuePlanning, UncoveredPositionsOnlyInAContinuedRunOverSomeAlpha) {
  fs::TempDir dir;
  const stdfs::path alpha = dir.path() / "alpha";
  std::vector<std::string> names = plate_names(5);
  names.push_back("plate.exr");  // no disk number: never covered
  EXPECT_FALSE(_uncovered_positions(names, alpha, "continue"));  // no folder: a full run
  stdfs::create_directories(alpha);
  EXPECT_FALSE(_uncovered_positions(names, alpha, std::nullopt));  // empty folder
  touch(alpha / "alpha_1002.png");
  touch(alpha / "alpha_1004.png");
  // Disks 1002 and 1004 cover positions 1 and 3, which leaves 0, 2 and 4 plus the unnumbered name
  // at 5. With some alpha present, a run without a mode gives the same answer as "continue".
  EXPECT_EQ(_uncovered_positions(names, alpha, std::nullopt), (Positions{0, 2, 4, 5}));
  EXPECT_EQ(_uncovered_positions(names, alpha, "continue"), (Positions{0, 2, 4, 5}));
  EXPECT_FALSE(_uncovered_positions(names, alpha, "regenerate"));
  EXPECT_FALSE(_uncovered_positions({}, alpha, "continue"));
  // An unknown mode raises instead of falling back to a full run.
  EXPECT_THROW(_uncovered_positions(names, alpha, "resume"), ValueError);

  // The second value counts the frames left out as already covered: six names less four to do
  // gives 2.
  EXPECT_EQ(_filter_uncovered(names, alpha, "continue"),
            (std::pair<std::vector<std::string>, long long>{{names[0], names[2], names[4], names[5]}, 2}));
  EXPECT_EQ(_filter_uncovered(names, alpha, "regenerate"),
            (std::pair<std::vector<std::string>, long long>{names, 0}));
  for (int disk : {1001, 1003, 1005}) touch(alpha / ("alpha_" + std::to_string(disk) + ".png"));
  // The unnumbered name has to go before the next checks, because it could never count as covered
  // and the list would not become empty.
  names.pop_back();
  // An empty list is a different answer from no value: everything is covered and nothing is left
  // to do, whereas no value means a full run.
  EXPECT_EQ(_uncovered_positions(names, alpha, "continue"), Positions{});
  EXPECT_EQ(_filter_uncovered(names, alpha, "continue"),
            (std::pair<std::vector<std::string>, long long>{{}, 5}));
}

TEST(ContinuePlanning, SameRecipeComparesKeySortedText) {
  // The three values hold the same data and differ only in key order, inside the nested object as
  // well, so they must count as one recipe.
  const Json options = {{"b", {1, 2}}, {"a", "caf\u00e9"}, {"c", {{"y", 1}, {"x", true}}}};
  const Json reordered = {{"c", {{"x", true}, {"y", 1}}}, {"a", "caf\u00e9"}, {"b", {1, 2}}};
  const Json pairs = {{"a", "caf\u00e9"}, {"b", {1, 2}}, {"c", {{"x", true}, {"y", 1}}}};
  EXPECT_TRUE(_same_recipe(options, reordered));
  EXPECT_TRUE(_same_recipe(pairs, options));
  // Number types matter: 1 and 1.0 are written differently, so they make different recipes even
  // though they are equal as numbers. The same goes for true and 1 below.
  EXPECT_FALSE(_same_recipe({{"a", 1}}, {{"a", 1.0}}));
  EXPECT_FALSE(_same_recipe({{"a", true}}, {{"a", 1}}));
  EXPECT_TRUE(_same_recipe(Json::object(), Json::object()));
}

// One alpha folder per run-settings state; the range is positions 2..7 (disks
// 1003..1008) of ten frames, position 0 is already to do.
TEST(ContinuePlanning, StalePositionsForEachRunSettingsState) {
  const Json same = {{"erode", 3}};
  // Differs from the first recipe only in the number's type, which is enough to count as another
  // recipe.
  const Json other = {{"erode", 3.0}};
  const std::vector<std::string> names = plate_names(10);
  const Positions range = {2, 3, 4, 5, 6, 7};
  // Which finished record the folder holds before the call, separate from the unfinished record in
  // progress.
  enum class Recorded { none, same_recipe, other_recipe };
  struct Case {
    const char* what;
    std::optional<Json> progress;  // "garbage": an unreadable record
    Recorded recorded;
    // Positions expected on top of position 0, which is passed in as already to do.
    Positions added;
    bool logged;
  };
  const Json started = {{"frames", {1003, 1004, 1005, 1006}}, {"done", {1003, 1004}}};
  // The unfinished record lists disks 1003 to 1006 with 1003 and 1004 done. If its recipe matches,
  // positions 2 and 3 are kept and 4 and 5 are computed again. Positions 6 and 7 lie outside that
  // record, so they depend on the finished one: kept if it has the same recipe, otherwise added.
  // An unfinished record that differs or cannot be read puts the whole range back.
  const std::vector<Case> cases = {
      {"nothing recorded", std::nullopt, Recorded::none, {}, false},
      {"finished, same recipe", std::nullopt, Recorded::same_recipe, {}, false},
      {"finished, another recipe", std::nullopt, Recorded::other_recipe, range, true},
      {"unfinished same, finished same", same, Recorded::same_recipe, {4, 5}, false},
      {"unfinished same, nothing finished", same, Recorded::none, {4, 5, 6, 7}, true},
      {"unfinished same, finished another", same, Recorded::other_recipe, {4, 5, 6, 7}, true},
      {"unfinished another recipe", other, Recorded::same_recipe, range, true},
      {"unreadable unfinished record", "garbage", Recorded::same_recipe, range, true},
  };
  for (const Case& c : cases) {
    fs::TempDir dir;
    const stdfs::path alpha = dir.path() / "alpha";
    // All ten frames already have an alpha, so any added position comes from the records and not
    // from a missing file.
    for (int disk = 1001; disk <= 1010; ++disk) touch(alpha / ("alpha_" + std::to_string(disk) + ".png"));
    if (c.recorded != Recorded::none) {
      app::run_settings::write(alpha, "mematte", c.recorded == Recorded::same_recipe ? same : other);
    }
    if (c.progress == "garbage") {
      std::ofstream(app::run_settings::progress_path(alpha, "mematte")) << "{not json";
    } else if (c.progress) {
      app::run_settings::write_progress(alpha, "mematte", *c.progress, {1003, 1004},
                                        std::set<long long>{1003, 1004, 1005, 1006});
    }
    log::Capture log;
    const Positions answer = _stale_trimap_positions(
        {0}, 2, 7,
        {.result_dir = alpha, .names = names, .engine = "mematte", .options = same, .label = "Object 7 (Hero)"});
    Positions expected = {0};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(answer, expected) << c.what;
    const std::vector<std::string> info = log.messages("INFO");
    EXPECT_EQ(!info.empty(), c.logged) << c.what;
    if (c.logged) {
      // Four added positions out of a range of six leave two kept, disks 1003 and 1004; the other
      // logged cases redo all six.
      const std::size_t kept = c.added.size() == 4 ? 2 : 0;
      EXPECT_EQ(info.front(), "Object 7 (Hero) continue: unfinished or changed recipe; " +
                                  std::to_string(kept) + " recorded frames kept")
          << c.what;
    }
  }
}

TEST(ContinuePlanning, StalePositionsAddOlderResultsOnceAndKeepNamesWithoutNumbers) {
  fs::TempDir dir;
  const stdfs::path alpha = dir.path() / "alpha";
  const stdfs::path masks = dir.path() / "masks";
  std::vector<std::string> names = plate_names(6);
  names[3] = "plate.exr";
  for (int disk = 1001; disk <= 1006; ++disk) touch(alpha / ("alpha_" + std::to_string(disk) + ".png"));
  // Masks written after the results: frames 1002 and 1005 are older than their mask.
  for (int disk : {1002, 1005}) {
    touch(masks / ("mask_" + std::to_string(disk) + ".png"));
    // The time is pushed an hour ahead so that the mask is newer than its result even where file
    // times are coarse.
    stdfs::last_write_time(masks / ("mask_" + std::to_string(disk) + ".png"),
                           stdfs::file_time_type::clock::now() + std::chrono::hours(1));
  }
  log::Capture log;
  StaleOptions options{.result_dir = alpha, .mask_dir = masks, .names = names, .engine = "mematte",
                       .label = "Object 1 ()"};
  // The positions go in unsorted and are also stale, yet each comes back once and in ascending
  // order.
  EXPECT_EQ(_stale_trimap_positions({4, 1}, 0, 5, options), (Positions{1, 4}));
  EXPECT_TRUE(log.messages("INFO").empty());  // both already to do
  EXPECT_EQ(_stale_trimap_positions({}, 0, 5, options), (Positions{1, 4}));
  EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{
                                      "Object 1 () continue: 2 frame(s) older than their mask or Edge Light "
                                      "frame, computed again"}));
  // A changed recipe adds the frame without a disk number; the records are read only with options.
  app::run_settings::write(alpha, "mematte", {{"erode", 1}});
  // The recorded recipe is not compared while the options are unset, and neither position 2 nor 3
  // has a newer mask, so nothing is added.
  EXPECT_EQ(_stale_trimap_positions({}, 2, 3, options), Positions{});
  options.options = Json{{"erode", 2}};
  EXPECT_EQ(_stale_trimap_positions({}, 2, 3, options), (Positions{2, 3}));
  // First 3 and last 2 make an empty range, so the given positions come back sorted, without the
  // changed recipe or the newer masks adding any.
  EXPECT_EQ(_stale_trimap_positions({5, 0}, 3, 2, options), (Positions{0, 5}));  // an empty range
  // Six names allow positions 0 to 5, so a range ending at 6 is refused.
  EXPECT_THROW(_stale_trimap_positions({}, 4, 6, options), IndexError);
}

TEST(ContinuePlanning, MasksAlignedToInputFramesByDiskNumber) {
  const std::vector<std::string> inputs = {"plate_1001.exr", "plate_1002.exr", "plate.exr", "plate_1009.exr"};
  // Two files share disk 1002 and the expected answer is the jpg, listed after the png. The text
  // file has no number and matches no frame.
  const std::vector<std::string> masks = {"m/mask_1001.png", "m/mask_1002.png", "m/mask_1002.jpg",
                                          "m/mask_1003.png", "m/notes.txt"};
  using Aligned = std::vector<std::optional<std::string>>;
  // "plate.exr" at position 2 takes the disk number 2 + 1001.
  EXPECT_EQ(_align_mask_names_to_input_names(inputs, masks, 1001),
            (Aligned{"m/mask_1001.png", "m/mask_1002.jpg", "m/mask_1003.png", std::nullopt}));
  // The first frame number may also be text. Position 2 now becomes 2 + 1000 = 1002, so the
  // unnumbered plate shares a mask with plate_1002.
  EXPECT_EQ(_align_mask_names_to_input_names(inputs, masks, "1000"),
            (Aligned{"m/mask_1001.png", "m/mask_1002.jpg", "m/mask_1002.jpg", std::nullopt}));
  // The answer keeps one entry per input even without masks, so it can still be indexed by
  // position.
  EXPECT_EQ(_align_mask_names_to_input_names(inputs, {}, 1001), Aligned(4));
  EXPECT_THROW(_align_mask_names_to_input_names(inputs, masks, "first"), ValueError);
}

}  // namespace
}  // namespace twk::matte_jobs
