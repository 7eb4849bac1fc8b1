/*
 * Checks the clip record without touching the disk: clips are built in memory and given paths that
 * are only read as text. The main test walks every pair of states and compares transition_allowed
 * and transition_to with a table drawn by hand, so a change to the production table must be
 * repeated here. The others cover the error message, the text form of the states, the choice of
 * alpha asset, and how paths are cut and folded on each platform.
 */
#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "backend/clip_status/clip_status.hpp"

namespace twk::clip_status {
namespace {

using enum ClipStatus;

ClipEntry clip_in(ClipStatus state) {
  return ClipEntry{.name = "Shot 7", .root_path = "/p/Shot_7", .state = state};
}

TEST(TransitionTable, EveryMoveIsAllowedOrRefusedAsTheTableSays) {
  // Rows and columns in member order: EXTRACTING RAW MASKED READY COMPLETE ERROR;
  // '=' is the state itself, which never changes anything.
  const std::array<std::string_view, 6> table = {
      "=y---y",  // EXTRACTING
      "-=yy-y",  // RAW
      "--=y-y",  // MASKED
      "---=yy",  // READY
      "---y=-",  // COMPLETE
      "yyyy-=",  // ERROR
  };
  // The row is the state left and the column the state entered: table[0][1] is 'y', so EXTRACTING
  // to RAW must work, while table[4][5] is '-', so COMPLETE to ERROR must throw.
  for (std::size_t f = 0; f < 6; ++f) {
    for (std::size_t t = 0; t < 6; ++t) {
      const ClipStatus from = CLIP_STATUSES[f];
      const ClipStatus to = CLIP_STATUSES[t];
      const std::string move = std::string(value(from)) + " -> " + std::string(value(to));
      ClipEntry clip = clip_in(from);
      // Seeded before each move, so that a kept message can be told from a cleared one.
      clip.error_message = "earlier failure";
      log::Capture capture;
      switch (table[f][t]) {
        case '=':
          // Only transition_to is tried on the diagonal: transition_allowed answers false there,
          // since the table holds no move to the same state.
          clip.transition_to(to);
          EXPECT_EQ(clip.error_message, "earlier failure") << move;
          EXPECT_TRUE(capture.lines().empty()) << move;
          break;
        case 'y':
          EXPECT_TRUE(transition_allowed(from, to)) << move;
          clip.transition_to(to);
          EXPECT_EQ(clip.state, to) << move;
          // The seeded text outlives only a move into ERROR, as transition_to itself writes no new
          // message.
          EXPECT_EQ(clip.error_message.has_value(), to == ERROR) << move;
          EXPECT_EQ(capture.lines(),
                    std::vector<std::string>{"DEBUG backend.clip_status: Clip 'Shot 7': " + move})
              << move;
          break;
        default:
          EXPECT_FALSE(transition_allowed(from, to)) << move;
          try {
            clip.transition_to(to);
            // ADD_FAILURE records the failure without leaving the test, so the checks below still
            // show what the unwanted move changed.
            ADD_FAILURE() << move << " was allowed";
          } catch (const app::InvalidStateTransitionError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("'Shot 7'"), std::string::npos) << text;
            EXPECT_NE(text.find(move), std::string::npos) << text;
          }
          // A refused move must leave no trace: the throw comes before the state, the message or
          // the log is touched.
          EXPECT_EQ(clip.state, from) << move;
          EXPECT_EQ(clip.error_message, "earlier failure") << move;
          EXPECT_TRUE(capture.lines().empty()) << move;
      }
    }
  }
}

TEST(ClipRecord, SetErrorRecordsTheMessageOnlyWhenTheMoveIsAllowed) {
  ClipEntry ready = clip_in(READY);
  ready.set_error("out of memory");
  EXPECT_EQ(ready.state, ERROR);
  EXPECT_EQ(ready.error_message, "out of memory");

  log::Capture capture;
  ready.set_error("disk full");  // already ERROR: replaced, nothing logged
  EXPECT_EQ(ready.error_message, "disk full");
  EXPECT_TRUE(capture.lines().empty());

  ClipEntry complete = clip_in(COMPLETE);
  complete.error_message = "kept";
  // COMPLETE may only go back to READY, so the error is refused and its text is not stored.
  EXPECT_THROW(complete.set_error("late"), app::InvalidStateTransitionError);
  EXPECT_EQ(complete.state, COMPLETE);
  EXPECT_EQ(complete.error_message, "kept");
}

TEST(ClipRecord, StatesReadBackFromTheirValues) {
  for (ClipStatus state : CLIP_STATUSES) EXPECT_EQ(clip_status_from(value(state)), state);
  EXPECT_THROW(clip_status_from("ready"), ValueError);
}

TEST(ClipRecord, AlphaAssetPrefersEdgeLightThenMematteThenLegacy) {
  const ClipAsset edge("/p/alpha/Pre_Soft", "other", 3);
  const ClipAsset mematte("/p/alpha/Soft", "other", 4);
  const ClipAsset legacy("/p/AlphaHint", "other", 5);
  ClipEntry clip = clip_in(RAW);
  // The assets are added from the lowest rank to the highest, so each step proves that the
  // newcomer outranks those already set.
  EXPECT_FALSE(clip.alpha_asset());
  clip.legacy_alpha_asset = legacy;
  EXPECT_EQ(clip.alpha_asset(), legacy);
  clip.mematte_asset = mematte;
  EXPECT_EQ(clip.alpha_asset(), mematte);
  clip.edge_light_asset = edge;
  EXPECT_EQ(clip.alpha_asset(), edge);
}

TEST(ClipRecord, FolderNameIsTheRootsLastComponent) {
  EXPECT_EQ(clip_in(RAW).folder_name(), "Shot_7");
  EXPECT_EQ(detail::last_component("C:\\Projects\\Shot_7", twk_paths::Os::Windows), "Shot_7");
  EXPECT_EQ(detail::last_component("C:/Projects\\Shot_7", twk_paths::Os::Windows), "Shot_7");
  // On Posix a backslash is an ordinary character of a name and does not split the path.
  EXPECT_EQ(detail::last_component("/p/a\\b", twk_paths::Os::Posix), "a\\b");
  EXPECT_EQ(detail::last_component("/p/Shot_7/", twk_paths::Os::Posix), "");
}

// Both platforms fold "." and ".." steps, but only the Windows key also lowers the case and turns
// slashes into backslashes.
TEST(ClipRecord, PathKeysFoldThePathThePlatformsWay) {
  EXPECT_EQ(detail::path_key("/p//a/./b/../frames", twk_paths::Os::Posix), "/p/a/frames");
  EXPECT_EQ(detail::path_key("/p/A", twk_paths::Os::Posix), "/p/A");
  EXPECT_EQ(detail::path_key("C:/P/Shot/../Shot_1\\Source", twk_paths::Os::Windows),
            "c:\\p\\shot_1\\source");
}

}  // namespace
}  // namespace twk::clip_status
