#include "app/progress_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "app/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::progress_context {
namespace {

// Takes the service's place in ContextOptions, so a test can tell how often a stop reached it. The
// counter is atomic because stop_request runs on whichever thread calls cancel.
struct CountingService : Stoppable {
  std::atomic<int> stops{0};
  void stop_request() override { ++stops; }
};

TEST(ProgressContext, RecordsEveryCallInOrderWithItsNamedArguments) {
  ProgressContext ctx({.clip_name = "Shot 7", .pipeline_name = "MEMatte"});
  ctx.status("Loading");
  ctx.progress(5, 10, {.counted = false, .stage = "build"});
  Bar& bar = ctx.bar(20, 48);
  bar.section(10);
  bar.set_in_section_fraction(1, 2, 2, 4, 7);
  bar.finish_section();
  ctx.emit_run_frame(3, 12, true);
  ctx.emit_track_window(3, -1, -1);
  // The record holds the arguments as the caller gave them, not the position worked out from them:
  // the fraction call keeps 1, 2, 2, 4 and 7. An optional frame left out gives no key at all, so
  // finish_section() has an empty object, while a counted of false is still written.
  const std::vector<Call> expected = {
      {"status", {"Loading"}, Json::object()},
      {"progress", {5, 10}, {{"counted", false}, {"stage", "build"}}},
      {"bar", {20}, {{"frame_total", 48}}},
      {"bar.section", {10}, Json::object()},
      {"bar.set_in_section_fraction", {1, 2}, {{"offset", 2}, {"span", 4}, {"frame_current", 7}}},
      {"bar.finish_section", Json::array(), Json::object()},
      {"emit_run_frame", {3, 12}, {{"fills", true}}},
      {"emit_track_window", {3, -1, -1}, Json::object()},
  };
  EXPECT_EQ(ctx.recorded(), expected);
  ASSERT_TRUE(ctx.latest_progress());
  EXPECT_FALSE(ctx.latest_progress()->counted);
  EXPECT_EQ(ctx.latest_progress()->stage, "build");
  EXPECT_EQ(ctx.pipeline_name(), "MEMatte");
}

TEST(ProgressContext, OnStatusHearsEveryStatusLine) {
  ProgressContext ctx({.clip_name = "Shot 7"});
  ctx.status("before");
  std::vector<std::string> heard;
  ctx.set_on_status([&](const std::string& text) { heard.push_back(text); });
  ctx.status("Phase 1");
  ctx.warn("not a status");
  ctx.status("Phase 2");
  ctx.set_on_status(nullptr);
  ctx.status("after");
  EXPECT_EQ(heard, (std::vector<std::string>{"Phase 1", "Phase 2"}));
  // Four status lines and one warning make five; setting or clearing the listener leaves no
  // record.
  EXPECT_EQ(ctx.recorded().size(), 5u);
}

TEST(ProgressContext, EightThreadsLoseNoRecord) {
  ProgressContext ctx({.clip_name = "Shot 7"});
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  {
    // A jthread joins when destroyed, so the end of this block waits for all eight threads before
    // the record is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ctx, t] {
        for (int i = 0; i < kRounds; ++i) {
          ctx.check_cancel();
          ctx.status("t" + std::to_string(t));
          ctx.progress(i, kRounds);
        }
      });
    }
  }
  // check_cancel is recorded as well, so each round adds three calls: 8 * 500 * 3 = 12000.
  const std::vector<Call> calls = ctx.recorded();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kRounds * 3));
  std::vector<int> statuses(kThreads, 0);
  for (const Call& call : calls) {
    // The digits after the "t" are the thread's index: "t3" counts for slot 3.
    if (call.operation == "status") ++statuses[std::stoi(call.args[0].get<std::string>().substr(1))];
  }
  EXPECT_EQ(statuses, std::vector<int>(kThreads, kRounds));
}

TEST(ProgressContext, CancelRaisesTheFlagCreatesTheCancelFileAndStopsTheService) {
  fs::TempDir dir;
  // Declared before the context so that it outlives it, since the context holds only a bare
  // pointer to its service.
  CountingService service;
  ProgressContext ctx({.clip_name = "Shot 7", .service = &service});
  const std::string cancel_file = (dir.path() / "brush.cancel").string();
  ctx.set_trimap_cancel_file(cancel_file);
  ctx.check_cancel();
  EXPECT_FALSE(ctx.is_cancelled());
  ctx.cancel();
  EXPECT_TRUE(ctx.is_cancelled());
  EXPECT_TRUE(std::filesystem::exists(cancel_file));
  EXPECT_EQ(service.stops.load(), 1);
  try {
    ctx.check_cancel();
    FAIL() << "check_cancel went on after the stop";
  } catch (const JobCancelledError& e) {
    EXPECT_EQ(e.clip_name(), "Shot 7");
    EXPECT_EQ(e.frames(), 0);
  }
}

TEST(ProgressContext, ShortageWarningWarnsOnce) {
  ProgressContext ctx;
  const auto told = ctx.shortage_warning("MEMatte");
  told({{"free", 1}});
  told({{"free", 0}});
  int warnings = 0;
  // Counts the "warn" entries alone, because the second finding is still recorded, only without
  // another warning.
  for (const Call& call : ctx.recorded()) warnings += call.operation == "warn" ? 1 : 0;
  EXPECT_EQ(warnings, 1);
}

TEST(Bar, SectionArithmetic) {
  struct Step {
    // What a to d mean depends on op: "fraction" reads them as done, total, offset and span, the
    // other ops read a at most.
    const char* op;
    double a = 0, b = 0, c = 0, d = 0;
  };
  struct Case {
    const char* name;
    double total;
    std::vector<Step> steps;
    double fraction;
  };
  // Expected shares are position / total. For the fraction over a span, 2 + 1/2 * 4 = 4 units, and
  // 4 / 20 = 0.2; with a zero total only the offset counts, 2 / 20 = 0.1. The skipped section
  // shows that a new one starts at the end of the last, 4 / 20, not at the 1 unit reached.
  const std::vector<Case> cases = {
      {"a fresh bar is empty", 20, {}, 0.0},
      {"half of the first section", 20, {{"section", 10}, {"in", 5}}, 0.25},
      {"done past the section is capped", 20, {{"section", 10}, {"in", 50}}, 0.5},
      {"the second section starts where the first ends", 20, {{"section", 10}, {"section", 10}, {"in", 5}}, 0.75},
      {"an unfinished section is skipped to its end", 20, {{"section", 4}, {"in", 1}, {"section", 6}}, 0.2},
      {"fraction over a span at an offset", 20, {{"section", 10}, {"fraction", 1, 2, 2, 4}}, 0.2},
      {"a zero total counts as nothing done", 20, {{"section", 10}, {"fraction", 3, 0, 2, 4}}, 0.1},
      {"a fraction past its span is capped by the section", 20, {{"section", 10}, {"fraction", 9, 2, 8, 4}}, 0.5},
      {"finish fills the section", 20, {{"section", 10}, {"finish"}}, 0.5},
      {"never moves back", 20, {{"section", 10}, {"in", 8}, {"in", 2}}, 0.4},
      {"a new total rescales", 20, {{"section", 10}, {"finish"}, {"total", 40}}, 0.25},
      {"done_all fills the bar", 20, {{"section", 3}, {"done"}}, 1.0},
      {"a zero-unit bar stays empty", 0, {{"section", 0}, {"finish"}}, 0.0},
  };
  for (const Case& c : cases) {
    ProgressContext ctx;
    Bar& bar = ctx.bar(c.total);
    for (const Step& s : c.steps) {
      // Made a std::string so that == compares the text and not the pointers. A new op name needs
      // its own line below, as a name that matches none does nothing.
      const std::string op = s.op;
      if (op == "section") bar.section(s.a);
      if (op == "in") bar.set_in_section(s.a);
      if (op == "fraction") bar.set_in_section_fraction(s.a, s.b, s.c, s.d);
      if (op == "finish") bar.finish_section();
      if (op == "total") bar.set_total(s.a);
      if (op == "done") bar.done_all();
    }
    EXPECT_DOUBLE_EQ(bar.fraction(), c.fraction) << c.name;
  }
}

}  // namespace
}  // namespace twk::app::progress_context
