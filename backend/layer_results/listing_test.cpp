/*
 * Checks the engine tables, the listing of a layer's results and the labels against small folder
 * trees built in a temporary clip root. Most cases lay out frames for layer 3, sometimes with
 * identity stamps or a review sidecar, then compare the rows that scan_layer_results returns. One
 * case also runs the deletion of reviews, to show that listing and deletion look in the same
 * places. The expected engine names, folders and order are written out here, so a change to the
 * engine registry must be carried over to these tests.
 */
#include <gtest/gtest.h>

#include "app/clip/matte_review/paths.hpp"
#include "app/layer_artifacts.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/layer_results/layer_results.hpp"
#include "backend/layer_results/test_tree.hpp"
#include "backend/seg_session/seg_session.hpp"

namespace twk::layer_results {
namespace {

using testing::frames;
using testing::touch;

// Each test gets a fresh fixture and with it its own temporary clip root, so no folder carries
// over from one test to the next.
class Listing : public ::testing::Test {
 protected:
  stdfs::path root() const { return dir_.path(); }
  stdfs::path layer_dir(std::string_view engine_dir, int n = 3) const {
    return root() / engine_dir / ("layer_" + std::to_string(n));
  }
  // A published review of layer 3 whose result holds `count` frames.
  void review(int count, bool published = true) const {
    const stdfs::path folder = clip_layout::ClipLayout(root()).review_layer_dir(3);
    frames(folder / clip_layout::REVIEW_FIX, count);
    // The sidecar is what publishes the review: without it the frames exist, but the review does
    // not count as ready.
    if (published) touch(folder / app::matte_review::SIDECAR_NAME, "{}");
  }

  fs::TempDir dir_;
};

TEST(Tables, OutputSourcesFollowTheRunnableEngines) {
  const auto& rows = detail::OUTPUT_SOURCES();
  // An assertion that stops the test, because the loop below indexes `want` by the row number and
  // would run past its end if a fourth engine appeared.
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::vector<std::string>> want = {
      {"edge_light", "Pre Soft", "alpha/Pre_Soft", "png"},
      {"mematte", "Soft", "alpha/Soft", "png"},
      {"sam", "Hard", "alpha/Hard", "png"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{rows[i].engine, rows[i].source, rows[i].dir_name,
                                        rows[i].format}),
              want[i]);
  }
  EXPECT_EQ(detail::DELETABLE_OUTPUT_DIRS(),
            (std::set<std::string>{"alpha/Pre_Soft", "alpha/Soft", "alpha/Hard"}));
}

TEST_F(Listing, OneEngineResult) {
  frames(layer_dir("alpha/Pre_Soft"), 10);
  // No layer record is passed, so the folder counts although it carries no identity stamp.
  const auto rows = scan_layer_results(root(), 3);
  ASSERT_EQ(rows.size(), 1u);
  // Comparing the dumped text pins every key and value of the dict at once, including that
  // frame_count is a number and not text.
  EXPECT_EQ(rows[0].to_dict().dump(), Json({{"source", "Pre Soft"},
                                            {"label", "Pre Soft"},
                                            {"dir_name", "alpha/Pre_Soft"},
                                            {"frame_count", 10},
                                            {"path", layer_dir("alpha/Pre_Soft").string()}})
                                          .dump());
  // An id given as text lists the same.
  EXPECT_EQ(scan_layer_results(root(), "3"), rows);
}

// Covers the ways a folder fails to become a row: no frames, only a foreign file, another layer's
// number, a file in the folder's place, and a clip root that does not exist.
TEST_F(Listing, FoldersWithoutFramesOrOfOtherLayersGiveNoRow) {
  stdfs::create_directories(layer_dir("alpha/Soft"));  // no frames
  touch(layer_dir("alpha/Soft") / "notes.txt");
  frames(layer_dir("alpha/Hard", 4), 2);  // another layer
  // Puts a file at the very path where the layer's folder would be, so the directory test has to
  // reject it.
  touch(layer_dir("alpha/Pre_Soft"), "a file, not a folder");
  EXPECT_TRUE(scan_layer_results(root(), 3).empty());
  EXPECT_TRUE(scan_layer_results(root() / "missing", 3).empty());
}

// Two layers share the number 3 but not the uid, as happens when a number is handed out again
// after a delete. Each must see only the folder stamped with its own uid.
TEST_F(Listing, IdentityStampDecidesWhenALayerIsGiven) {
  seg_session::Layer layer(3, "Car", "#FF0000", "uid-3");
  seg_session::Layer earlier(3, "Old car", "#00FF00", "uid-old");
  frames(layer_dir("alpha/Pre_Soft"), 5);
  frames(layer_dir("alpha/Hard"), 6);
  app::layer_artifacts::write_artifact_identity(layer_dir("alpha/Pre_Soft"),
                                                {earlier.artifact_uid, 3, "edge_light"});
  app::layer_artifacts::write_artifact_identity(layer_dir("alpha/Hard"),
                                                {layer.artifact_uid, 3, "sam"});

  auto sources = [](const std::vector<OutputRow>& rows) {
    std::vector<std::string> out;
    for (const OutputRow& row : rows) out.push_back(row.source);
    return out;
  };
  // Pre_Soft exists with 5 frames, yet its stamp names "uid-old", so the layer "uid-3" is left
  // with Hard alone.
  EXPECT_EQ(sources(scan_layer_results(root(), 3, &layer)), std::vector<std::string>{"Hard"});
  EXPECT_EQ(sources(scan_layer_results(root(), 3, &earlier)), std::vector<std::string>{"Pre Soft"});
  // Without a layer record the stamps are not consulted, and both folders are listed.
  EXPECT_EQ(sources(scan_layer_results(root(), 3)), (std::vector<std::string>{"Pre Soft", "Hard"}));
}

TEST_F(Listing, ReviewFixComesLastAndOnlyWhenReadyWithFrames) {
  // Made in reverse order: the rows still follow the registry.
  review(40);
  frames(layer_dir("alpha/Hard"), 2);
  frames(layer_dir("alpha/Soft"), 3);
  frames(layer_dir("alpha/Pre_Soft"), 4);
  const auto rows = scan_layer_results(root(), 3);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].source, "Pre Soft");
  EXPECT_EQ(rows[1].source, "Soft");
  EXPECT_EQ(rows[2].source, "Hard");
  // The path is the review folder itself, while the 40 frames lie one level deeper in its
  // REVIEW_FIX folder.
  EXPECT_EQ(rows[3], (OutputRow{"Fix", "Review fix", ".review_fix", 40,
                                clip_layout::ClipLayout(root()).review_layer_dir(3).string()}));
}

TEST_F(Listing, NoReviewFixRowForAnUnpublishedOrEmptyReview) {
  review(5, /*published=*/false);
  EXPECT_TRUE(scan_layer_results(root(), 3).empty());
  // The first review must go before the second is made: its 5 frames would otherwise still be
  // there, and the new sidecar would publish them.
  stdfs::remove_all(root() / "review");
  // Now the sidecar exists but no frame does, so it is the frame count that withholds the row.
  review(0);
  EXPECT_TRUE(scan_layer_results(root(), 3).empty());
}

// The listing finds a review where the deletion of reviews does: the layer's own
// review folder, an engine run folder of the layer, or the folder the layer is
// bound to.
TEST_F(Listing, ReviewFixRowWhereverTheDeletionFindsTheReview) {
  seg_session::Layer layer(3, "Car", "#FF0000", "uid-3");
  // Binds the layer to a folder by its path relative to the clip root; the last case places the
  // review exactly there.
  layer.alpha_dir = "alpha/Soft/layer_3";
  struct Case {
    std::string_view folder;
    const seg_session::Layer* layer;
  };
  // The first two cases do without a layer record, the last two pass one. Pre_Soft appears both
  // ways, to show that a layer bound to alpha/Soft still finds a review in another engine's run
  // folder.
  const Case cases[] = {{"review/layer_3", nullptr},
                        {"alpha/Pre_Soft/layer_3", nullptr},
                        {"alpha/Pre_Soft/layer_3", &layer},
                        {"alpha/Soft/layer_3", &layer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.layer ? " with the layer" : ""));
    // Both trees are emptied before each case, so that a row can only come from the folder under
    // test.
    stdfs::remove_all(root() / "review");
    stdfs::remove_all(root() / "alpha");
    const stdfs::path folder = root() / c.folder;
    frames(folder / clip_layout::REVIEW_FIX, 7);
    touch(folder / app::matte_review::SIDECAR_NAME, "{}");

    const std::vector<OutputRow> want = {{"Fix", "Review fix", ".review_fix", 7, folder.string()}};
    EXPECT_EQ(scan_layer_results(root(), 3, c.layer), want);
    // Neither live uids nor running jobs are given, so nothing else lays claim to the review and
    // the delete has to succeed.
    EXPECT_TRUE(delete_review_output(root(), 3, {}, {}, {.layer = c.layer}));
    // The second listing closes the circle: what was listed has been deleted, and no other review
    // folder turns up in its place.
    EXPECT_TRUE(scan_layer_results(root(), 3, c.layer).empty());
  }
}

// The cases include a folder in the wrong case and an empty name, which both come back as they
// were given.
TEST(OutputLabel, Rules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".review_fix", "Review fix"},
      {"alpha/Pre_Soft", "Pre Soft"},
      {"alpha/Soft", "Soft"},
      {"alpha/Hard", "Hard"},
      {"alpha/pre_soft", "alpha/pre_soft"},
      {"something else", "something else"},
      {"", ""}};
  for (const auto& [dir, label] : cases) EXPECT_EQ(output_label_for_dir(dir), label) << dir;
}

}  // namespace
}  // namespace twk::layer_results
