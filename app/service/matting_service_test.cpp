// The matting service drives the built matte_host as a real child process.

#include "app/matting/matting_service.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "app/app_paths.hpp"
#include "app/progress_context.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::app::matting_service {
namespace {

// Members are built before SetUp runs, so service_ exists before the environment variables are
// set; they count for what reads them later, such as a host process started by a test.
class MattingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host's log and stop files stay in the test's folder.
    ::setenv(std::string(app_paths::LOGS_DIR_ENV).c_str(), (dir_.path() / "logs").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    frames_ = dir_.path() / "plate";
    stdfs::create_directories(frames_);
    // The twelve names run from frame_001001.png to frame_001012.png. Each image is 8 rows by 16
    // columns, and its first channel holds i, so no two frames have the same pixels.
    for (int i = 0; i < 12; ++i) {
      names_.push_back(fmt::format("frame_{:06d}.png", 1001 + i));
      cv::imwrite((frames_ / names_.back()).string(), cv::Mat(8, 16, CV_8UC3, cv::Scalar(i, 2, 3)));
    }
  }

  // count must not exceed the twelve names made in SetUp, since the end iterator is computed
  // without a check. A count of 5 gives frame_001001.png to frame_001005.png.
  Json run_request(const stdfs::path& out, std::size_t count) const {
    return {{"frames", std::vector<std::string>(names_.begin(), names_.begin() + count)},
            {"frames_dir", frames_.string()},
            {"out_dir", out.string()}};
  }

  std::vector<std::string> commands() const {
    std::vector<std::string> sent;
    for (const SentRequest& r : service_.sent_requests()) sent.push_back(r.command);
    return sent;
  }

  // Declared before service_ and therefore destroyed after it, so the folder is still there while
  // the service shuts down.
  fs::TempDir dir_;
  stdfs::path frames_;
  std::vector<std::string> names_;
  MattingService service_{{.matte_host = twk::test_support::built_program("matte_host")}};
};

TEST_F(MattingServiceTest, LoadsAndRunsTheTestEngine) {
  std::vector<std::string> stages;
  const Json loaded =
      service_.load("fake_gradient", {.on_stage = [&](const std::string& s) { stages.push_back(s); }});
  EXPECT_EQ(loaded["status"], "loaded");
  // One load gives exactly one stage report here; a second would mean the stage was told twice.
  EXPECT_EQ(stages.size(), 1u);
  EXPECT_EQ(service_.loaded_engine(), "fake_gradient");

  std::vector<long long> done;
  const stdfs::path out = dir_.path() / "alpha" / "layer_3";
  const Json ran = service_.run(run_request(out, 5), {.on_progress = [&](long long current, long long total,
                                                                          const std::string&) {
                                  EXPECT_EQ(total, 5);
                                  done.push_back(current);
                                }});
  EXPECT_EQ(ran["frames_written"], 5);
  // Progress counts finished frames from 1 up to the total, in order and without gaps, so the
  // first report is 1 and not 0.
  EXPECT_EQ(done, (std::vector<long long>{1, 2, 3, 4, 5}));
  // Output files take the last part of out_dir as their prefix and keep the plate's frame number:
  // frame_001001.png becomes layer_3_001001.png.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(stdfs::exists(out / fmt::format("layer_3_{:06d}.png", 1001 + i)));
  }
  const std::vector<SentRequest> sent = service_.sent_requests();
  // An assertion that ends the test, because the next lines index both entries.
  ASSERT_EQ(sent.size(), 2u);
  // A load without extra parameters sends the engine name alone; the callbacks stay on this side
  // and are not part of the recorded request.
  EXPECT_EQ(sent[0], (SentRequest{"load", {{"engine", "fake_gradient"}}}));
  EXPECT_EQ(sent[1], (SentRequest{"run", run_request(out, 5)}));
}

TEST_F(MattingServiceTest, AMissingFramesFolderIsTheHostsRefusal) {
  service_.load("fake_gradient");
  const stdfs::path missing = dir_.path() / "nowhere";
  Json request = run_request(dir_.path() / "out", 2);
  // The frame names stay valid and the folder alone is wrong, so the refusal can come from nothing
  // else in the request.
  request["frames_dir"] = missing.string();
  try {
    service_.run(request);
    // Reached when run returns normally. FAIL records the failure and leaves the test, so a run
    // that goes through cannot pass unnoticed.
    FAIL() << "the run was not refused";
  } catch (const ServerError& e) {
    EXPECT_EQ(std::string(e.what()), "frames_dir does not exist: " + missing.string());
  }
}

TEST_F(MattingServiceTest, AnotherEngineRecyclesTheHost) {
  service_.load("fake_gradient");
  const Json loaded = service_.load("strands_mix");
  EXPECT_EQ(loaded["status"], "loaded");
  EXPECT_EQ(service_.loaded_engine(), "strands_mix");
  // Going back to the first engine is a full load again: the switch left nothing of it to reuse,
  // so three loads are recorded.
  service_.load("fake_gradient");
  EXPECT_EQ(commands(), (std::vector<std::string>{"load", "load", "load"}));
}

TEST_F(MattingServiceTest, MemoryPreflightSendsTheFrameCountAsTotal) {
  // The service sends the question even with no engine loaded, and the refusal comes back as a
  // ServerError.
  try {
    service_.memory_preflight(1920, 1080, 48);
    FAIL() << "a preflight before a load was answered";
  } catch (const ServerError& e) {
    EXPECT_STREQ(e.what(), "memory preflight before load");
  }
  service_.load("fake_gradient");
  EXPECT_EQ(service_.memory_preflight(1920, 1080, 48), Json::object());
  // The third argument travels under the key total, not under a name of its own; 48 frames give
  // "total": 48.
  EXPECT_EQ(service_.sent_requests().back(),
            (SentRequest{"memory_preflight", {{"width", 1920}, {"height", 1080}, {"total", 48}}}));
}

TEST_F(MattingServiceTest, LoadingAheadWhenAskedStartsNothingUntilAsked) {
  std::vector<std::string> stages;
  {
    LoadingAhead ahead = service_.loading_ahead(
        "fake_gradient", {.on_stage = [&](const std::string& s) { stages.push_back(s); }}, true);
    // Gives a load that started too early the time to show up in the record before the check
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(service_.sent_requests().empty());
    // Asking twice must start one load. The record below proves it: one load from the scope, one
    // from the direct call, then the run.
    const std::function<void()> ask = ahead.asker();
    ask();
    ask();
    // The pass's own load queues behind the one ahead and finds the engine there.
    service_.load("fake_gradient");
  }
  // The host the loader thread started outlives that thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(service_.run(run_request(dir_.path() / "out", 1))["frames_written"], 1);
  EXPECT_EQ(commands(), (std::vector<std::string>{"load", "load", "run"}));
  // The direct load passes no callbacks, so the single stage report belongs to the load ahead.
  EXPECT_EQ(stages.size(), 1u);
}

TEST_F(MattingServiceTest, LoadingAheadNotWhenAskedLoadsOnEntry) {
  { LoadingAhead ahead = service_.loading_ahead("fake_gradient", {}, false); }
  // Nothing was asked for, yet the load is on record: the scope's end waited for the load that
  // began with it, so this check needs no sleep.
  EXPECT_EQ(commands(), (std::vector<std::string>{"load"}));
  EXPECT_EQ(service_.loaded_engine(), "fake_gradient");
}

TEST_F(MattingServiceTest, AFailedLoadAheadIsLeftForThePassesOwnLoad) {
  { LoadingAhead ahead = service_.loading_ahead("no_such_engine", {}, false); }
  // The scope above ended without throwing; the error reaches the caller here, from the load that
  // needs the engine.
  EXPECT_THROW(service_.load("no_such_engine"), ServerError);
  EXPECT_EQ(service_.loaded_engine(), std::nullopt);
}

TEST_F(MattingServiceTest, IdleCallsActOnlyWhileIdle) {
  const auto busy = [] { return false; };
  const auto idle = [] { return true; };
  // A busy answer with no engine loaded returns false and must leave the record empty.
  EXPECT_FALSE(service_.load_when_idle("fake_gradient", busy, true));
  EXPECT_TRUE(service_.sent_requests().empty());
  EXPECT_TRUE(service_.load_when_idle("fake_gradient", idle, true, {{"warm_pass", true}}));
  EXPECT_EQ(service_.sent_requests().back(),
            (SentRequest{"load", {{"engine", "fake_gradient"}, {"warm_pass", true}}}));
  // Busy: the resident engine stays and the answer says so.
  EXPECT_TRUE(service_.load_when_idle("fake_gradient", busy, true));
  EXPECT_FALSE(service_.let_go_when_idle(busy, "mematte"));
  EXPECT_EQ(service_.loaded_engine(), "fake_gradient");
  // The engine that comes next is kept.
  EXPECT_FALSE(service_.let_go_when_idle(idle, "fake_gradient"));
  EXPECT_TRUE(service_.let_go_when_idle(idle, "mematte"));
  EXPECT_EQ(service_.loaded_engine(), std::nullopt);
  // Nothing is loaded any more, so even an idle call has nothing to let go and returns false.
  EXPECT_FALSE(service_.let_go_when_idle(idle, "mematte"));
  // Still the one load from above: neither the repeated call for the resident engine nor letting
  // it go adds an entry to the record.
  EXPECT_EQ(service_.sent_requests().size(), 1u);
}

TEST_F(MattingServiceTest, CancelEndsARunEarlyKeepingWholeFramesOnly) {
  // The context is given the service, which is how ctx.cancel() below can reach a run that another
  // thread is waiting on.
  progress_context::ProgressContext ctx({.clip_name = "Shot 7", .service = &service_});
  service_.load("fake_gradient");
  const stdfs::path out = dir_.path() / "alpha" / "layer_1";
  Json request = run_request(out, 12);
  request["frame_ms"] = 500;
  // Signals that the run is under way. A promise may be set once, and a second set_value throws,
  // so told lets just the first progress report through.
  std::promise<void> first_frame;
  bool told = false;
  auto running = std::async(std::launch::async, [&] {
    return service_.run(request, {.on_progress = [&](long long, long long, const std::string&) {
                          if (!std::exchange(told, true)) first_frame.set_value();
                        }});
  });
  // Cancelling before the first report could end the run with no frame written, and the lower
  // bound on whole would then fail.
  first_frame.get_future().wait();
  ctx.cancel();
  // get() waits for the run to end and rethrows its error here, so the folder is not read while
  // the run is still going.
  EXPECT_THROW(running.get(), ServerError);
  EXPECT_TRUE(ctx.is_cancelled());
  long long whole = 0;
  for (const auto& entry : stdfs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    // A frame caught in the middle of writing may remain under a staging name; it is neither
    // decoded nor counted as a whole one.
    if (fs::is_staging_name(name)) continue;
    EXPECT_FALSE(cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED).empty()) << name;
    ++whole;
  }
  EXPECT_GE(whole, 1);
  // Twelve whole frames would mean that the cancel came to nothing.
  EXPECT_LT(whole, 12);

  // The service must stay usable after a cancel: a new load and a short run go through on the same
  // object.
  service_.load("fake_gradient");
  EXPECT_EQ(service_.run(run_request(dir_.path() / "again", 2))["frames_written"], 2);
}

// Uses no fixture, since it needs neither frames nor a host that starts.
TEST(MattingServiceProgram, AMissingHostProgramIsNamed) {
  MattingService service({.matte_host = "/nowhere/matte_host"});
  try {
    service.load("fake_gradient");
    FAIL() << "a missing program loaded";
  } catch (const ServerError& e) {
    // The message must carry the path in quotes, so that a user can see which program was looked
    // for.
    EXPECT_NE(std::string(e.what()).find("'/nowhere/matte_host'"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace twk::app::matting_service
