/*
 * Checks how a stroke's work stops and which stops are swallowed, using real files and a real edit
 * history. Beginning a second edit on the same target is what makes the context's lease stale. The
 * steps within each test depend on their order, because a stale lease and a cancelled context stay
 * so for the steps after them.
 */
#include "app/trimap_brush_work.hpp"

#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "core/fs.hpp"

namespace stdfs = std::filesystem;

namespace twk::app::trimap_brush_work {
namespace {

TEST(CheckCurrent, AStrokeStopsForAStopItsCancelFileOrANewerStroke) {
  fs::TempDir dir;
  const std::string cancel = (dir.path() / "cancel").string();
  edit_history::EditHistory history;
  progress_context::ProgressContext ctx({.clip_name = "Shot 7"});
  ctx.set_edit_lease(history.begin("Shot 7/layer_1"));
  const Json params{{FAST_FRAME, true}, {"cancel_file", cancel}};
  check_current(ctx, params);
  check_current(ctx, Json::object());

  fs::write_atomic(cancel, "");
  try {
    check_current(ctx, params);
    ADD_FAILURE();
  } catch (const JobCancelledError& e) {
    EXPECT_EQ(e.clip_name(), "Shot 7");
  }
  check_current(ctx, Json::object());  // another stroke's cancel file is not this one's

  // The new lease itself is not needed; beginning it is enough to overtake the one the context
  // holds.
  history.begin("Shot 7/layer_1");
  EXPECT_THROW(check_current(ctx, Json::object()), SupersededEdit);
  // The context is now both overtaken and stopped, and the stop must win.
  ctx.cancel();
  EXPECT_THROW(check_current(ctx, Json::object()), JobCancelledError);
}

TEST(InterruptibleRequest, ANewerStrokesInterruptionIsHandledAndAStopIsNot) {
  fs::TempDir dir;
  const std::string cancel = (dir.path() / "cancel").string();
  const Json params{{FAST_FRAME, true}, {"cancel_file", cancel}};
  edit_history::EditHistory history;
  progress_context::ProgressContext ctx({.clip_name = "Shot 7"});
  ctx.set_edit_lease(history.begin("Shot 7/layer_1"));
  // Plays both sides: it creates the cancel file as an interrupter would, then notices it as the
  // engine request would.
  const auto interrupted_request = [&](const std::string& file) {
    EXPECT_EQ(file, cancel);
    fs::write_atomic(file, "");
    check_request(file);
  };
  // The cancel file alone, its lease still current: a stop like any other.
  EXPECT_THROW(interruptible_request(&ctx, params, interrupted_request), JobCancelledError);
  // The file goes even when the error passes on; left behind, it would stop the next request of
  // that name at once.
  EXPECT_FALSE(stdfs::exists(cancel));

  history.begin("Shot 7/layer_1");
  // The lease is stale now, so the same body ends quietly; an escaping exception would fail the
  // test.
  interruptible_request(&ctx, params, interrupted_request);
  EXPECT_FALSE(stdfs::exists(cancel));

  // A stop of the job outranks the stale lease, so the error comes through again.
  ctx.cancel();
  EXPECT_THROW(interruptible_request(&ctx, params, interrupted_request), JobCancelledError);

  std::string fresh;
  // With neither context nor parameters the body still gets a usable file name.
  interruptible_request(nullptr, Json::object(), [&](const std::string& file) { fresh = file; });
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, cancel);
}

}  // namespace
}  // namespace twk::app::trimap_brush_work
