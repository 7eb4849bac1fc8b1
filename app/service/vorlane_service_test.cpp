/*
 * Exercises the service from the outside: which plate files it picks for a clip, how a running job
 * shows in its queue, and how `call` answers a method name with loosely typed named values. Each
 * test builds its own service around the same host program, so no queue state passes from one to
 * the next. The dispatch tests expect a refusal by type or exact text, with clips whose root
 * folder does not exist.
 */
#include "app/service/vorlane_service.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "core/fs.hpp"
#include "tests/support/build_paths.hpp"

namespace twk::app::service {
namespace {

TEST(VorlaneService, SelectedSequenceFilesAreTheModelFramesInsideTheInOutRange) {
  fs::TempDir dir;
  const stdfs::path plate = dir.path() / "plate";
  stdfs::create_directories(plate);
  // Neither creation order nor plain text order gives the expected list: as text, f_10.png would
  // come before f_2.png. notes.txt must be left out.
  for (const char* name : {"f_10.png", "f_2.png", "f_1.png", "f_3.png", "notes.txt"}) {
    // One byte of text is no PNG, so the choice has to be made without decoding the frames.
    std::ofstream(plate / name) << "x";
  }
  VorlaneService service({.matte_host = twk::test_support::built_program("matte_host")});
  clip_status::ClipEntry clip{.name = "Shot 7", .root_path = dir.path().string()};
  // A clip without an input asset gives an empty list, not an error.
  EXPECT_TRUE(service._selected_sequence_files(clip).empty());
  clip.input_asset = clip_status::ClipAsset(plate.string(), "sequence");
  EXPECT_EQ(service._selected_sequence_files(clip),
            (std::vector<std::string>{"f_1.png", "f_2.png", "f_3.png", "f_10.png"}));
  // The range counts positions in the sorted list from 0, both ends included: 1 to 2 of f_1, f_2,
  // f_3, f_10 is f_2 and f_3. Read as the numbers in the names it would give f_1 and f_2.
  clip.in_out_range = clip_status::InOutRange{1, 2};
  EXPECT_EQ(service._selected_sequence_files(clip), (std::vector<std::string>{"f_2.png", "f_3.png"}));
}

TEST(VorlaneService, TheJobRunsAsTheQueuesCurrentJob) {
  VorlaneService service({.matte_host = twk::test_support::built_program("matte_host")});
  std::optional<job_queue::Job> seen;
  // The job is current only while its body runs, so the body takes a copy to check afterwards.
  service.run_job({job_queue::JobType::MEMATTE_ALPHA, {{"layer_id", 3}}},
                  [&] { seen = service._job_queue()->current_job(); });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->params["layer_id"], 3);
  EXPECT_FALSE(service._job_queue()->current_job());
}

TEST(VorlaneService, TheDispatchsCallOfAMethodThisBuildHasNoneOfIsRefusedNamingIt) {
  VorlaneService service({.matte_host = twk::test_support::built_program("matte_host")});
  clip_status::ClipEntry clip{.name = "Shot 7", .root_path = "/nonexistent"};
  // The names come from the service's own list, so the test follows that list when it changes.
  for (const std::string_view method : VorlaneService::NOT_BUILT) {
    try {
      service.call({.method = std::string(method), .args = {}, .kwargs = {{"clip", &clip}}});
      ADD_FAILURE() << method;
    } catch (const VorlaneError& e) {
      EXPECT_EQ(e.what(), "VorlaneService." + std::string(method) + " is not available in this build");
    }
  }
  // A name the service does not know at all is refused with the same error type.
  EXPECT_THROW(service.call({.method = "run_anything", .args = {}, .kwargs = {}}), VorlaneError);
  // A named argument the clean-up job does not take is a call error, before any work.
  EXPECT_THROW(service.call({.method = "run_void_cleanup",
                             .args = {},
                             .kwargs = {{"clip", &clip}, {"layer_id", Json(3)}, {"strength", Json(2)}}}),
               TypeError);
}

TEST(VorlaneService, TheDispatchsNamedValuesAreReadAsTheEntryPointsOptionsBeforeAnyWork) {
  VorlaneService service({.matte_host = twk::test_support::built_program("matte_host")});
  clip_status::ClipEntry clip{.name = "Shot 7", .root_path = "/nonexistent"};
  seg_session::SegSession session;
  // A typed null, so that `ctx` holds a ProgressContext pointer and not a bare nullptr.
  progress_context::ProgressContext* const no_ctx = nullptr;
  // Three kinds of refusal: a JSON value of the wrong kind, a pointer where a value is due, and a
  // name the method does not take. `overlap` is known to the edge-light method but not to the
  // MEMatte one.
  const std::vector<std::pair<job_router::ServiceCall, std::string>> refusals = {
      {{.method = "run_mematte", .args = {}, .kwargs = {{"clip", &clip}, {"ctx", no_ctx}, {"matte_mode", Json(3)}}},
       "'matte_mode' must be a string, not int"},
      {{.method = "run_per_object_edge_light",
        .args = {},
        .kwargs = {{"clip", &clip}, {"session", &session}, {"ctx", no_ctx}, {"overlap", &clip}}},
       "VorlaneService.run_per_object_edge_light: 'overlap' is no value"},
      {{.method = "run_per_object_mematte",
        .args = {},
        .kwargs = {{"clip", &clip}, {"session", &session}, {"ctx", no_ctx}, {"overlap", Json(1)}}},
       "run_per_object_mematte() got an unexpected keyword argument 'overlap'"},
  };
  for (const auto& [call, text] : refusals) {
    try {
      service.call(call);
      ADD_FAILURE() << text;
    } catch (const TypeError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

}  // namespace
}  // namespace twk::app::service
