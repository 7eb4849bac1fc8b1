// The clean-up job's entry: its call shape, the removal of an unfinished run,
// the engine load-ahead and the plate folder.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/engine_host/proc_handles.hpp"
#include "app/errors.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/inpaint_jobs/engine_ahead.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"

namespace twk::inpaint_jobs {
namespace {

namespace proc_handles = app::engine_host::proc_handles;

// Each call is recorded before the hook runs, so a preload whose hook throws still shows in
// `preloads`. The passes give no result, since the tests here put their own run in place or stop
// at the preload.
class FakeWrapper : public VoidWrapper {
 public:
  void preload(const std::string& gpu_memory_mode, const std::string& sample_size) override {
    preloads.push_back({gpu_memory_mode, sample_size});
    if (during_preload) during_preload();
  }
  bool pass2_available() const override { return false; }
  std::optional<PassResult> predict(const Json&, const OnProgress&, const OnStage&) override { return std::nullopt; }
  std::optional<PassResult> predict_pass2(const Json&, const OnProgress&, const OnStage&) override {
    return std::nullopt;
  }
  void cancel() override {}

  std::vector<std::pair<std::string, std::string>> preloads;
  std::function<void()> during_preload;
};

// The wrapper is made at the first fetch and then kept, so a test can fetch it early, set its hook
// and know that later code gets the same object.
class FakeService : public VoidService {
 public:
  void require_gpu(const std::string&) override {}
  std::mutex& _gpu_lock() override { return lock; }
  std::shared_ptr<VoidWrapper> _get_void_wrapper() override {
    // Checked before the cached wrapper, so a fetch fails even when one has already been made.
    if (refuse) throw RuntimeError("no engine wrapper");
    if (!wrapper) wrapper = std::make_shared<FakeWrapper>();
    return wrapper;
  }
  std::shared_ptr<VoidWrapper>& _void_wrapper() override { return wrapper; }
  app::model_registry::ActiveModel& _active_model() override { return active; }

  std::mutex lock;
  std::shared_ptr<VoidWrapper> wrapper;
  app::model_registry::ActiveModel active = app::model_registry::ActiveModel::VOID;
  bool refuse = false;
};

class CleanupEntry : public ::testing::Test {
 protected:
  clip_status::ClipEntry& clip() { return clip_; }
  // Builds a run folder with a half-written plate at the path the clip layout gives for this
  // version. Callers pass different versions, so no case finds the folder of another.
  stdfs::path run_folder(long long version) const {
    const stdfs::path folder = dir_.path() / clip_layout::cleanup_run_subdir("void", 1, version);
    stdfs::create_directories(folder / "input");
    fs::write_atomic(folder / "input" / "plate.mp4", "partial");
    return folder;
  }
  FakeService service_;
  // Keeps a reference to `service_`, which is declared first and so outlives it.
  InpaintingPipelinesMixin mixin_{service_};
  fs::TempDir dir_{"twk-cleanup-entry-"};
  // Reads `dir_` in its initializer. Members are initialised in declaration order, so it must stay
  // below `dir_`.
  clip_status::ClipEntry clip_{.name = "shot010", .root_path = dir_.path().string()};
};

CleanupArgs named() { return {.layer_id = 1, .prompt = "an empty street"}; }

TEST_F(CleanupEntry, LayerAndPromptMustBeNamedBeforeAnyWork) {
  bool ran = false;
  // The generic lambda takes whatever arguments a Run is given; only the fact that it was called
  // matters.
  mixin_._run() = [&ran](auto&&...) {
    ran = true;
    return stdfs::path();
  };
  // Each pair leaves out one required argument and names it: with only a prompt given, the message
  // must name `layer_id`.
  for (const auto& [args, name] : {std::pair{CleanupArgs{.prompt = "p"}, "layer_id"},
                                   std::pair{CleanupArgs{.layer_id = 3}, "prompt"}}) {
    try {
      mixin_.run_void_cleanup(clip(), nullptr, nullptr, args);
      FAIL() << name;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("run_void_cleanup() missing 1 required keyword-only argument: '") + name + "'");
    }
  }
  // Still false after both refusals, so the arguments are checked before the run is called.
  EXPECT_FALSE(ran);
  // Only the two named: every other argument has its default.
  const CleanupArgs defaults = named();
  EXPECT_EQ(defaults.fps, 0);
  EXPECT_EQ(defaults.dilate_px, 0);
  EXPECT_EQ(defaults.sample_size, "384x672");
  // Unset rather than 10, so the run can tell a step count that was not given from one that was.
  EXPECT_EQ(defaults.num_inference_steps, std::nullopt);
  EXPECT_EQ(defaults.guidance_scale, 1.0);
  EXPECT_EQ(defaults.temporal_window_size, 85);
  EXPECT_EQ(defaults.max_video_length, 197);
  EXPECT_EQ(defaults.gpu_memory_mode, "model_cpu_offload_and_qfloat8");
  EXPECT_TRUE(defaults.crop_to_layer);
  EXPECT_FALSE(defaults.enable_pass2);
  EXPECT_EQ(defaults.pass2_guidance_scale, 6.0);
}

TEST_F(CleanupEntry, AnUnfinishedRunIsRemovedAndItsOwnExceptionGoesOn) {
  // One row per way a run can end. `folders` is called inside the fake run, so the folders appear
  // at the point where a real run would make them.
  struct Case {
    std::string what;
    std::function<std::vector<stdfs::path>()> folders;  // what the run claims
    std::function<void()> raise;                         // none: the run returns
    std::vector<std::string> lines;                      // "LEVEL text"
    bool folders_stay;
  };
  // A plain folder in the clip's root, not at a run's path. The delete must decline it and the log
  // must say that it stayed.
  const stdfs::path outside = dir_.path() / "not_a_run";
  const std::vector<Case> cases = {
      {"a finished run", [&] { return std::vector{run_folder(1)}; }, nullptr, {}, true},
      {"a failure before the folder", [] { return std::vector<stdfs::path>{}; },
       [] { throw app::VorlaneError("VOID Cleanup needs a GPU"); }, {}, true},
      {"a stop after the folder", [&] { return std::vector{run_folder(2)}; },
       [] { throw app::JobCancelledError("shot010", 0); },
       {"INFO cleanup: unfinished run " + (dir_.path() / clip_layout::cleanup_run_subdir("void", 1, 2)).string() + " removed"}, false},
      {"an interrupt of no known kind", [&] { return std::vector{run_folder(3)}; }, [] { throw 7; },
       {"INFO cleanup: unfinished run " + (dir_.path() / clip_layout::cleanup_run_subdir("void", 1, 3)).string() + " removed"}, false},
      {"a folder the delete refuses",
       [&] {
         stdfs::create_directories(outside);
         return std::vector{outside};
       },
       [] { throw RuntimeError("CUDA out of memory"); },
       {"INFO cleanup: unfinished run " + outside.string() + " left on disk"}, true},
  };
  for (const Case& c : cases) {
    // Kept outside the fake run, so the folders can still be checked after an exception has left
    // it.
    std::vector<stdfs::path> made;
    mixin_._run() = [&](InpaintingPipelinesMixin&, const clip_status::ClipEntry&,
                        app::progress_context::ProgressContext*, seg_session::SegSession*, const CleanupArgs&,
                        std::vector<stdfs::path>& claimed) {
      made = c.folders();
      // Claimed before anything is raised, as a Run must do: the removal learns of folders through
      // this list alone.
      claimed = made;
      if (c.raise) c.raise();
      return made.empty() ? stdfs::path() : made.front();
    };
    log::Capture capture(spdlog::level::info);
    bool caught = false;
    try {
      const stdfs::path result = mixin_.run_void_cleanup(clip(), nullptr, nullptr, named());
      // Reached only when the run returns. The one such row makes a folder, so `front()` is valid
      // here.
      EXPECT_EQ(result, made.front()) << c.what;
    } catch (const app::JobCancelledError& e) {
      caught = true;
      EXPECT_EQ(e.clip_name(), "shot010") << c.what;
    } catch (const app::VorlaneError& e) {
      caught = true;
      EXPECT_STREQ(e.what(), "VOID Cleanup needs a GPU") << c.what;
    } catch (const RuntimeError& e) {
      caught = true;
      EXPECT_STREQ(e.what(), "CUDA out of memory") << c.what;
    } catch (const int& e) {
      caught = true;
      // An int is no std::exception, so this row passes only if the removal works whatever the
      // type thrown and the value goes on unchanged.
      EXPECT_EQ(e, 7) << c.what;
    }
    // A std::function compares equal to nullptr when it is empty, so a row without `raise` must
    // end with nothing caught.
    EXPECT_EQ(caught, c.raise != nullptr) << c.what;
    std::vector<std::string> lines;
    for (const std::string& line : capture.lines()) {
      // Other loggers may write during the run; their lines are not part of what is compared.
      if (line.find(" backend.inpaint_jobs: ") == std::string::npos) continue;
      // Keeps the level and the text after the first colon and space, which ends the logger's
      // name. The later colon in "cleanup: unfinished run" stays in the text.
      lines.push_back(line.substr(0, line.find(' ')) + " " + line.substr(line.find(": ") + 2));
    }
    // The whole list is compared, so a finished run and a failure before any folder must log
    // nothing from this module.
    EXPECT_EQ(lines, c.lines) << c.what;
    for (const stdfs::path& folder : made) EXPECT_EQ(stdfs::exists(folder), c.folders_stay) << c.what;
  }

}

TEST_F(CleanupEntry, AnEngineChildStillAliveIsWaitedForThenNamedAndTheRunRemovedAnyway) {
  // The segmentation host the worker keeps is no child of the clean-up's: not waited on.
  process::Child segmenter = process::spawn({"sleep", "30"});
  proc_handles::register_child(segmenter.pid(), "sam3_host");
  // Sleeps far longer than the wait, so the entry has to give up on it instead of seeing it end.
  process::Child child = process::spawn({"sleep", "30"});
  proc_handles::register_child(child.pid(), "void_host");
  const stdfs::path folder = run_folder(4);
  mixin_._run() = [&folder](auto&, auto&, auto*, auto*, auto&, std::vector<stdfs::path>& claimed) -> stdfs::path {
    claimed.push_back(folder);
    throw app::JobCancelledError();
  };
  log::Capture capture(spdlog::level::info);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(mixin_.run_void_cleanup(clip(), nullptr, nullptr, named()), app::JobCancelledError);
  // The lower bound shows that the full wait was spent on the living child; 50 ms are allowed for
  // timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::duration<double>(proc_handles::ENDED_WAIT_S) - std::chrono::milliseconds(50));
  // Exactly one warning, for `void_host`. A second one naming `sam3_host` would mean that the
  // segmentation host was waited for too.
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"cleanup: VOID child void_host (pid " + std::to_string(child.pid()) +
                                     ") still running after 5 s; removing its run anyway"});
  EXPECT_FALSE(stdfs::exists(folder));
  child.stop(std::chrono::milliseconds(100));
  // Once it has ended nothing is waited for.
  const auto again = std::chrono::steady_clock::now();
  // The same fake run claims the folder again although it is already gone; the cancellation must
  // still come through.
  EXPECT_THROW(mixin_.run_void_cleanup(clip(), nullptr, nullptr, named()), app::JobCancelledError);
  // Well under the 5 s wait, while the segmentation host is still alive, so that host does not
  // hold up the clean-up either.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2));
  EXPECT_EQ(proc_handles::wait_for_ended(proc_handles::ENDED_WAIT_S, "void_host"), "");
  // With a wait of 0 the call reports at once which child of that name still runs.
  EXPECT_EQ(proc_handles::wait_for_ended(0, "sam3_host"), "sam3_host (pid " + std::to_string(segmenter.pid()) + ")");
  segmenter.stop(std::chrono::milliseconds(100));
  // Without a name the call covers both registered children, so an empty answer needs the two of
  // them to have ended.
  EXPECT_EQ(proc_handles::wait_for_ended(proc_handles::ENDED_WAIT_S), "");
}

// ---------------------------------------------------------------- load-ahead

std::size_t load_ahead_threads() {
  std::size_t count = 0;
  // Linux lists each thread of the process as a folder here, with its name in `comm`.
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps at most 15 characters of a thread name. This one has exactly 15, so it can
    // be compared whole; a longer name would be cut and never match.
    if (name == "void-load-ahead") ++count;
  }
  return count;
}

TEST_F(CleanupEntry, TheEngineIsPreloadedOnceOutsideTheLock) {
  service_._get_void_wrapper();
  // The cast holds because FakeService makes no other kind of wrapper. The hook must be set before
  // EngineAhead starts its thread.
  auto& wrapper = static_cast<FakeWrapper&>(*service_.wrapper);
  std::promise<bool> lock_was_free;
  wrapper.during_preload = [this, &lock_was_free] {
    // Another thread takes the service's lock while the preload runs.
    lock_was_free.set_value(std::async(std::launch::async, [this] {
                              // Tried from a thread of its own, because `try_lock` on a mutex the
                              // calling thread already holds is undefined. The `get()` below keeps
                              // the preload running until the answer is in.
                              const bool free = service_.lock.try_lock();
                              if (free) service_.lock.unlock();
                              return free;
                            }).get());
  };
  detail::EngineAhead ahead(service_, "model_full_load", "384x672");
  // The preload thread writes `preloads` without a lock, so it must have ended before the list is
  // read.
  ahead.join();
  EXPECT_TRUE(lock_was_free.get_future().get());
  EXPECT_EQ(wrapper.preloads,
            (std::vector<std::pair<std::string, std::string>>{{"model_full_load", "384x672"}}));
}

TEST_F(CleanupEntry, AFailedPreloadIsLoggedAndAFailedFetchStartsNoThread) {
  service_._get_void_wrapper();
  static_cast<FakeWrapper&>(*service_.wrapper).during_preload = [] { throw OSError("void_host would not start"); };
  {
    log::Capture capture(spdlog::level::info);
    detail::EngineAhead ahead(service_, "model_cpu_offload", "384x672");
    // Returns normally although the preload threw: `_run` catches the exception on the thread,
    // where an escaping one would end the process.
    ahead.join();
    EXPECT_EQ(capture.messages("INFO"),
              std::vector<std::string>{"cleanup engine was not loaded ahead; the run loads it\n"
                                       "OSError: void_host would not start"});
  }
  // From here the fetch throws inside the constructor, before the thread is created.
  service_.refuse = true;
  // A baseline, so the check does not depend on the process having no such thread at this point.
  const std::size_t before = load_ahead_threads();
  EXPECT_THROW(detail::EngineAhead(service_, "model_cpu_offload", "384x672"), RuntimeError);
  EXPECT_EQ(load_ahead_threads(), before);
  EXPECT_TRUE(service_.lock.try_lock()) << "the lock is let go after a failed fetch";
  // The mutex is destroyed with the fixture, and destroying a locked mutex is undefined.
  service_.lock.unlock();
}

// ---------------------------------------------------------------- plate folder

TEST_F(CleanupEntry, ThePlateFolderIsTheResolversElseTheInputAssetsPath) {
  const stdfs::path frames = dir_.path() / "source" / "frames";
  stdfs::create_directories(frames);
  // A copy, so the fixture's clip keeps no input asset for the last case below.
  clip_status::ClipEntry sequence = clip();
  sequence.input_asset = clip_status::ClipAsset(frames.string(), "sequence");
  EXPECT_EQ(detail::resolve_plate_dir(sequence), frames);

  clip_status::ClipEntry movie = clip();
  movie.input_asset = clip_status::ClipAsset((dir_.path() / "plate.mov").string(), "video");
  // The movie was never written to disk: the asset's path is handed back without a check that it
  // exists.
  EXPECT_EQ(detail::resolve_plate_dir(movie), dir_.path() / "plate.mov");

  struct Refused {
    clip_status::ClipEntry clip;
    std::string error;
  };
  clip_status::ClipEntry chosen = movie;
  // The clip still has its movie asset, yet a chosen model input that is missing must raise and
  // not fall back to that asset.
  chosen.model_input = "denoised";
  for (const Refused& r : {Refused{chosen, "the input chosen for the models is missing in 'shot010'"},
                           Refused{clip(), "no proxy frames or input asset available for 'shot010'"}}) {
    try {
      detail::resolve_plate_dir(r.clip);
      FAIL() << r.error;
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), r.error);
    }
  }
}

}  // namespace
}  // namespace twk::inpaint_jobs
