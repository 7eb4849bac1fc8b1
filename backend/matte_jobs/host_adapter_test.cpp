// The matting host adapter against the real matte_host: a stop, the host's
// failures as the operator reads them, the announcement withdrawn after a
// failed load, a failing read-ahead, out of card memory, and the engine
// loaded ahead or let go only while the queue is idle.

#include <atomic>
#include <thread>

#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/job_support_test.hpp"
#include "core/errors.hpp"

namespace twk::matte_jobs {
namespace {

using testing::ClipFixture;
using testing::TestService;

class HostAdapter : public ClipFixture {
 protected:
  // A fake_gradient run of the clip's frames into out/, `frame_ms` a frame.
  detail::HostRunCall call(ProgressContext* ctx, long long frame_ms = 0) {
    return {.ctx = ctx,
            .clip_name = "clip",
            .request = {.frames_dir = clip_.input_asset->path,
                        .frame_names = clip_.input_asset->get_frame_files(),
                        .out_dir = dir_.path() / "out",
                        .plate_size = {64, 96},
                        .crop_windows = std::nullopt,
                        .decode = {{"as_float32", true}, {"frame_ms", frame_ms}}}};
  }
  detail::MatteOnHost fake(detail::HostRunCall c) {
    return {.engine_name = "fake_gradient", .label = "Test", .oom_hint = "Close it.", .call = std::move(c)};
  }

  ClipEntry clip_ = make_clip(8);
};

TEST_F(HostAdapter, AStopDuringTheRunIsAStopWithWholeFramesOnly) {
  TestService service;
  MattingPipelinesMixin jobs(service);
  ProgressContext ctx({.clip_name = "clip", .service = &service._get_matting_service()});
  std::atomic<long long> done{0};
  detail::HostRunCall c = call(&ctx, 150);
  c.progress = [&](long long d, long long) { done = d; };
  std::thread stopper([&] {
    while (done < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.cancel();
  });
  long long counted = -1;
  try {
    jobs._matte_on_host(fake(c));
    ADD_FAILURE() << "the run went through";
  } catch (const app::JobCancelledError& e) {
    EXPECT_EQ(e.clip_name(), "clip");
    counted = e.frames();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a stop: " << e.what();
  }
  stopper.join();
  long long frames = 0;
  for (const auto& entry : stdfs::directory_iterator(dir_.path() / "out")) {
    if (entry.path().extension() != ".png") continue;
    ++frames;
    EXPECT_FALSE(cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED).empty()) << entry.path();
  }
  // The host stops between frames rather than running the clip out in the
  // stop's grace (8 frames take 1.2 s of its 2 s), and the stop counts every
  // frame it wrote, those landed while it had yet to see its stop file too.
  EXPECT_GE(counted, 2);
  EXPECT_EQ(frames, counted);
  EXPECT_LT(frames, 8);
}

TEST_F(HostAdapter, HostFailuresAreTheOperatorsTextsWithTheCause) {
  TestService service;
  MattingPipelinesMixin jobs(service);
  ProgressContext ctx({.clip_name = "clip"});

  // A missing frames folder: the host's text after the label and clip.
  detail::HostRunCall missing = call(&ctx);
  missing.request.frames_dir = dir_.path() / "nowhere";
  try {
    jobs._matte_on_host(fake(missing));
    ADD_FAILURE();
  } catch (const app::VorlaneError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Test failed for 'clip': frames_dir does not exist: "))
        << e.what();
    EXPECT_NE(e.cause(), nullptr);
  }

  // A load that fails withdraws the first-request note and leaves the load's
  // scale alone (no closing 0 of 0).
  EXPECT_EQ(jobs._matte_on_host(fake(call(&ctx))), 8);
  const std::size_t calls_before = ctx.recorded().size();
  detail::MatteOnHost bad = fake(call(&ctx));
  bad.engine_name = "no_such_engine";
  EXPECT_THROW(jobs._matte_on_host(bad), app::VorlaneError);
  EXPECT_EQ(files_ending(".first_request.json"), 0);
  const auto calls = ctx.recorded();
  for (std::size_t i = calls_before; i < calls.size(); ++i) EXPECT_NE(calls[i].operation, "progress");

  // A read-ahead that fails only loses the head start.
  detail::HostRunCall ahead = call(&ctx);
  ahead.read_ahead = []() -> Json { throw RuntimeError("no next layer"); };
  EXPECT_EQ(jobs._matte_on_host(fake(ahead)), 8);
  EXPECT_EQ(service.sent("run").back().count("read_ahead"), 0u);
  // One that gives a request announces it.
  ahead.read_ahead = [&] { return detail::_host_run_request(call(&ctx).request); };
  EXPECT_EQ(jobs._matte_on_host(fake(ahead)), 8);
  EXPECT_EQ(service.sent("run").back().count("read_ahead"), 1u);

  // A brush cancel file goes with the request; an empty one does not.
  ctx.set_trimap_cancel_file("");
  jobs._matte_on_host(fake(call(&ctx)));
  EXPECT_EQ(service.sent("run").back().count("cancel_file"), 0u);
  ctx.set_trimap_cancel_file((dir_.path() / "stop.brush").string());
  jobs._matte_on_host(fake(call(&ctx)));
  EXPECT_EQ(service.sent("run").back()["cancel_file"], (dir_.path() / "stop.brush").string());
}

TEST_F(HostAdapter, MEMatteOutOfCardMemoryNamesTheClipAndTheHint) {
  TestService service(std::map<std::string, std::string>{{"TARNWICK_SIMULATED_CARD_BYTES", "1000"}});
  MattingPipelinesMixin jobs(service);
  detail::HostRunCall c = call(nullptr);
  c.request.masks_dir = clip_.mask_asset->path;
  c.request.mask_names = std::vector<std::optional<std::string>>();
  for (const auto& name : clip_.mask_asset->get_frame_files()) c.request.mask_names->push_back(name);
  try {
    jobs._mematte_on_host(c);
    ADD_FAILURE();
  } catch (const app::VorlaneError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "MEMatte ran out of GPU memory processing 'clip'. Close other GPU applications. ("))
        << e.what();
  }
}

TEST_F(HostAdapter, MEMatteTakesALeftOutThresholdAs10AndPassesAGivenOneOn) {
  TestService service;
  MattingPipelinesMixin jobs(service);
  detail::HostRunCall c = call(nullptr);
  c.request.masks_dir = clip_.mask_asset->path;
  c.request.mask_names = std::vector<std::optional<std::string>>();
  for (const auto& name : clip_.mask_asset->get_frame_files()) c.request.mask_names->push_back(name);
  const std::vector<std::pair<std::optional<Json>, Json>> cases = {
      {std::nullopt, 10}, {Json(nullptr), nullptr}, {Json(40), 40}};
  for (const auto& [given, sent] : cases) {
    EXPECT_EQ(jobs._mematte_on_host(c, given), 8);
    EXPECT_EQ(service.sent("run").back()["mask_threshold"], sent) << (given ? given->dump() : "left out");
  }
}

TEST_F(HostAdapter, TheEngineIsLoadedAheadAndLetGoOnlyWhileIdle) {
  TestService service;
  MattingPipelinesMixin jobs(service);
  service.with_queue = false;
  EXPECT_TRUE(jobs._no_job_running_or_waiting());
  service.with_queue = true;
  EXPECT_TRUE(jobs._no_job_running_or_waiting());

  // A job running: nothing is loaded and nothing let go.
  service.queue.run({.type = app::job_queue::JobType::MEMATTE_ALPHA}, [&] {
    EXPECT_FALSE(jobs._no_job_running_or_waiting());
    EXPECT_FALSE(jobs.load_mematte_ahead({{"trimap_erode_px", 4}}));
  });
  EXPECT_TRUE(service.sent("load").empty());

  const Json params = {{"trimap_erode_px", 4}, {"other", 1}};
  EXPECT_TRUE(jobs.load_mematte_ahead(params));
  EXPECT_EQ(params, (Json{{"trimap_erode_px", 4}, {"other", 1}}));
  ASSERT_EQ(service.sent("load").size(), 1u);
  const Json load = service.sent("load").front();
  EXPECT_EQ(load["engine"], "mematte");
  EXPECT_EQ(load["trimap_erode_px"], 4);
  EXPECT_EQ(load["warm_pass"], true);
  EXPECT_EQ(service._get_matting_service().loaded_engine(), "mematte");

  // Not while a job runs; not when MEMatte comes next; otherwise it goes.
  service.queue.run({.type = app::job_queue::JobType::MEMATTE_ALPHA},
                    [&] { EXPECT_FALSE(jobs.let_matting_engine_go("edge_light")); });
  EXPECT_FALSE(jobs.let_matting_engine_go("mematte"));
  EXPECT_TRUE(jobs.let_matting_engine_go("edge_light"));
  EXPECT_EQ(service._get_matting_service().loaded_engine(), std::nullopt);
}

TEST(LoadReports, ReportsAreUncountedAndTheScaleIsDroppedOnlyAfterThem) {
  EXPECT_FALSE(detail::_load_reports(nullptr).on_progress);
  detail::_end_load_scale(nullptr);

  ProgressContext ctx;
  detail::_end_load_scale(&ctx);
  EXPECT_TRUE(ctx.recorded().empty());
  const auto reports = detail::_load_reports(&ctx);
  reports.on_progress(5, 10, "building");
  ASSERT_TRUE(ctx.latest_progress());
  EXPECT_EQ(ctx.latest_progress()->current, 5);
  EXPECT_FALSE(ctx.latest_progress()->counted);
  EXPECT_EQ(ctx.latest_progress()->stage, "building");
  detail::_end_load_scale(&ctx);
  EXPECT_EQ(ctx.latest_progress()->total, 0);
  EXPECT_EQ(ctx.recorded().size(), 2u);

  ctx.progress(3, 4, {.counted = true});
  detail::_end_load_scale(&ctx);
  EXPECT_EQ(ctx.recorded().size(), 3u);
}

}  // namespace
}  // namespace twk::matte_jobs
