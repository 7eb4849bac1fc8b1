// The clean-up engine wrapper on a real void_host and the fixture tree.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <thread>
#include <vector>

#include "app/engine_host/cleanup_wrapper.hpp"
#include "app/engine_host/proc_handles.hpp"
#include "app/errors.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "models/void/fixture.hpp"
#include "models/void/synthetic_clip.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"

namespace twk::app::cleanup_wrapper {
namespace {

namespace stdfs = std::filesystem;
namespace runtime = models::void_runtime;
namespace proc_handles = engine_host::proc_handles;

// Runs the clean-up wrapper against a real void_host child on a small fixture tree, so processes,
// staged inputs and delivered frames are genuine. A fresh temporary folder holds the models,
// cache, plate and mask for each test; config() points the wrapper at them and named() builds the
// request for one pass. The tests then take the child through preloading, passes, cancellation, a
// kill, a failed allocation and a start that cannot succeed. The simulated card size travels
// through the process environment, so it has to be set before a child starts.
constexpr int FRAMES = 8;

class Wrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = runtime::write_fixture(dir_.path() / "install");
    ::setenv("TARNWICK_CACHE_DIR", (dir_.path() / "cache").c_str(), 1);
    ::unsetenv("TARNWICK_SIMULATED_CARD_BYTES");
    // The folder name is checked later: only these paths carry shot010 into the request, and the
    // relayed progress line must read "Starting predict: shot010".
    stdfs::create_directories(dir_.path() / "shot010");
    // The clip is 168 wide and 96 high; the request's sample_size gives the same picture height
    // first, as 96x168.
    const runtime::SyntheticClip clip =
        runtime::synthetic_clip({.frames = FRAMES, .width = 168, .height = 96, .square = 16});
    runtime::write_movie_file(plate(), clip.plate);
    runtime::write_movie_file(mask(), clip.quad_masks);
  }
  stdfs::path plate() const { return dir_.path() / "shot010" / "plate.mp4"; }
  stdfs::path mask() const { return dir_.path() / "shot010" / "quadmask.mp4"; }
  stdfs::path frames() const { return dir_.path() / "frames"; }
  WrapperConfig config() const {
    return WrapperConfig::from_json({{"void_host", twk::test_support::built_program("void_host")},
                                     {"void_root", tree_.void_root.string()},
                                     {"model_path", tree_.model_path.string()},
                                     {"transformer_path", tree_.pass1.string()},
                                     {"transformer_path_pass2", tree_.pass2.string()},
                                     {"raft_weights", tree_.raft_weights.string()}});
  }
  // With first 1001 and count 8 the delivery is plate_001001.exr to plate_001008.exr. The count
  // equals the clip's length, so a pass that returns fewer frames is refused.
  Json named() const {
    return {{"video_path", plate().string()},
            {"mask_path", mask().string()},
            {"prompt", "an empty street"},
            {"output_dir", (dir_.path() / "out").string()},
            {"sample_size", "96x168"},
            {"max_video_length", FRAMES},
            {"delivery", {{"dir", frames().string()}, {"stem", "plate"}, {"first", 1001}, {"count", FRAMES}}}};
  }
  fs::TempDir dir_{"twk-cleanup-wrapper-"};
  runtime::FixtureTree tree_;
};

TEST_F(Wrapper, APreloadedPassDeliversItsFramesAndRelaysItsLinesOnTheCallingThread) {
  VoidHostWrapper wrapper(config());
  EXPECT_TRUE(wrapper.pass2_available());
  wrapper.preload("model_full_load", "96x168");
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> said;
  const std::optional<PassResult> result = wrapper.predict(
      named(),
      [&](long long current, long long total, const std::string& message) {
        // Both callbacks append to `said` without a lock, which holds only while they run on the
        // thread that called predict.
        EXPECT_EQ(std::this_thread::get_id(), caller);
        said.push_back("progress " + std::to_string(current) + "/" + std::to_string(total) + " " + message);
      },
      [&](const std::string& line) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        said.push_back("stage " + line);
      });
  ASSERT_TRUE(result);
  EXPECT_GE(result->elapsed_sec, 0.0);
  // The whole list is compared, so an extra, lost or reordered line fails. The loading stage is
  // reported within the pass even though the model was preloaded.
  EXPECT_EQ(said, (std::vector<std::string>{"stage Loading pipeline (transformer + VAE)", "stage Staging inputs",
                                            "progress 0/4 Starting predict: shot010", "stage Encoding latent (VAE)",
                                            "stage Saving output"}));
  std::size_t delivered = 0;
  for (const auto& entry : stdfs::directory_iterator(frames())) delivered += entry.path().extension() == ".exr";
  EXPECT_EQ(delivered, static_cast<std::size_t>(FRAMES));

  Json missing = named();
  // The same wrapper is used after a good pass, with only the plate's path changed, so the error
  // can come from nothing else.
  missing["video_path"] = (dir_.path() / "none.mp4").string();
  try {
    wrapper.predict(missing, {}, {});
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "video_path not found: " + (dir_.path() / "none.mp4").string());
  }
}

TEST_F(Wrapper, ACallbacksStopComesOutUnchangedAndTheNextPassRunsOnAFreshChild) {
  VoidHostWrapper wrapper(config());
  // The stop is thrown from inside the stage callback, at the first line relayed, and must reach
  // the caller with its own type.
  EXPECT_THROW(wrapper.predict(named(), {}, [](const std::string&) { throw JobCancelledError("shot010", 0); }),
               JobCancelledError);
  EXPECT_EQ(wrapper.child_pid(), std::nullopt);
  EXPECT_EQ(proc_handles::wait_for_ended(1.0), "");
  EXPECT_TRUE(wrapper.predict(named(), {}, {}));
  EXPECT_TRUE(wrapper.child_pid());
}

TEST_F(Wrapper, ACancelMidPassStopsTheChildsTree) {
  VoidHostWrapper wrapper(config());
  wrapper.preload("model_full_load", "96x168");
  const std::optional<pid_t> fresh = wrapper.child_pid();
  ASSERT_TRUE(fresh);
  // Declared outside the try block so that it can still be joined when predict throws; destroying
  // a joinable std::thread ends the program.
  std::thread stopper;
  // The cancel races the rest of the pass, so predict may throw or return; either is accepted, and
  // the checks below look only at the processes.
  try {
    wrapper.predict(named(), {}, [&](const std::string& line) {
      if (line == "Encoding latent (VAE)") stopper = std::thread([&wrapper] { wrapper.cancel(); });
    });
  } catch (const RuntimeError&) {
  }
  if (stopper.joinable()) stopper.join();
  EXPECT_EQ(proc_handles::wait_for_ended(proc_handles::ENDED_WAIT_S), "");
  EXPECT_FALSE(process::is_running(*fresh));
}

TEST_F(Wrapper, AChildCancelledAfterItsReplyOrDeadBetweenCallsGivesWayToAFreshOne) {
  VoidHostWrapper wrapper(config());
  ASSERT_TRUE(wrapper.predict(named(), {}, {}));
  // The first ending goes through the wrapper, the second kills the child behind its back, so the
  // wrapper has to notice the death itself.
  const std::vector<std::function<void(pid_t)>> endings = {[&wrapper](pid_t) { wrapper.cancel(); },
                                                           [](pid_t child) { ::kill(child, SIGKILL); }};
  for (const auto& end : endings) {
    // Read again in each round: the second round ends the child that the first round's predict
    // started.
    const std::optional<pid_t> gone = wrapper.child_pid();
    ASSERT_TRUE(gone);
    end(*gone);
    // Without this wait the next predict could still meet the old child on its way out.
    ASSERT_TRUE(test_support::eventually([&] { return test_support::child_ended(*gone); }));
    EXPECT_TRUE(wrapper.predict(named(), {}, {}));
    EXPECT_NE(wrapper.child_pid(), gone);
  }
}

TEST_F(Wrapper, ACardTooSmallFailsAsOutOfMemoryAndAMissingProgramIsNamed) {
  ::setenv("TARNWICK_SIMULATED_CARD_BYTES", "4096", 1);
  {
    // The inner scope destroys this wrapper before the variable is cleared, so the small card
    // applies to this half of the test alone.
    VoidHostWrapper wrapper(config());
    try {
      wrapper.predict(named(), {}, {});
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(is_oom(e)) << e.what();
    }
  }
  ::unsetenv("TARNWICK_SIMULATED_CARD_BYTES");
  WrapperConfig absent = config();
  // Only the program's path differs from a working configuration, so the failure must name that
  // path.
  absent.void_host = (dir_.path() / "no_such_host").string();
  VoidHostWrapper wrapper(absent);
  try {
    wrapper.preload("model_full_load", "96x168");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("void_host (" + absent.void_host + ") could not start")) << e.what();
  }
}

}  // namespace
}  // namespace twk::app::cleanup_wrapper
