/*
 * Checks that the clean-up messages mean the same to the wrapper that writes them and the host
 * that reads them. The first test sends filled-in structs through their tables and compares the
 * struct that comes back with the one sent. The second follows one delivery along its whole path:
 * from the job's map through JOB_DELIVERY into a Delivery, then out and back in under the host's
 * keys through DELIVERY.
 */
#include "app/engine_host/messages/void.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/options.hpp"

namespace twk::app::engine_host::messages::cleanup {
namespace {

// A message as the clean-up wrapper writes it, checked against the host's
// reading of it: the same message back, and every key of the table written.
template <class T, std::size_t N>
std::function<void()> trip_of(T message, const Option<T> (&rows)[N]) {
  // The message is copied, while the table is held as a span over its namespace-scope array, which
  // outlives the closure. Returning a plain function lets cases of different message types share
  // one vector.
  return [message, rows = std::span<const Option<T>>(rows)] {
    const Json written = options::to_request<T>(message, rows);
    // The defaulted equality compares every member, so an optional that holds null and comes back
    // empty counts as a difference. The Json is printed on failure to show which side went wrong.
    EXPECT_EQ(options::from_request<T>(written, rows), message) << written.dump();
    std::set<std::string> keys, read;
    for (const auto& [key, value] : written.items()) keys.insert(key);
    for (const Option<T>& row : rows) read.insert(std::string(row.name));
    // Equality of the structs alone would pass for a value left at its default on both sides; this
    // makes the case exercise each optional row as well.
    EXPECT_EQ(keys, read) << "the case leaves a value out";
  };
}

// Every command's message with each of its values given: whatever the
// wrapper writes, the host reads back as the wrapper meant it.
TEST(CleanupMessages, EachCommandsMessageReadsBackAsItWasWritten) {
  // The second settings case holds values as a caller might give them: "12" and "6.5" must come
  // back as strings, because the table only carries them and the host converts later. Its null
  // gpu_memory_mode, like the null delivery switch, must be written as null, since a missing key
  // means something else. JOB_DELIVERY has no case here, being read in the next test.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"the run settings", trip_of(Settings{.pass = "pass2",
                                            .gpu_memory_mode = "model_cpu_offload",
                                            .sample_size = "384x672",
                                            .num_inference_steps = 30,
                                            .guidance_scale = 1.0,
                                            .temporal_window_size = 85,
                                            .max_video_length = 197,
                                            .fps = 24,
                                            .seed = 42},
                                   SETTINGS)},
      {"a null mode kept as given", trip_of(Settings{.pass = "pass1",
                                                     .gpu_memory_mode = nullptr,
                                                     .sample_size = "96x168",
                                                     .num_inference_steps = "12",
                                                     .guidance_scale = "6.5",
                                                     .temporal_window_size = 9,
                                                     .max_video_length = 8,
                                                     .fps = 30.0,
                                                     .seed = -1},
                                            SETTINGS)},
      {"predict", trip_of(PredictRequest{.video_path = "/shot/plate.mp4",
                                         .mask_path = "/shot/quad mask.mp4",
                                         .prompt = "an empty street",
                                         .output_dir = "/shot/out",
                                         .video_name = "shot010_layer_3",
                                         .skip_if_exists = true},
                          PREDICT_REQUEST)},
      {"predict_pass2", trip_of(Pass2Request{.pass1_video_path = "/shot/frames",
                                             .mask_path = "/shot/quadmask.mp4",
                                             .prompt = Json::object({{"bg", "a wall"}}),
                                             .output_dir = "/shot/out2",
                                             .video_name = "shot010_layer_3",
                                             .fps = 25,
                                             .skip_if_exists = true},
                                PASS2_REQUEST)},
      {"a delivery", trip_of(Delivery{.dir = "/shot/frames", .stem = "plate", .first = 1001, .count = 48},
                             DELIVERY)},
      {"the delivery switch, off", trip_of(DumpRaw{.dump_raw_levels = false}, DUMP_RAW)},
      {"the delivery switch given null", trip_of(DumpRaw{.dump_raw_levels = nullptr}, DUMP_RAW)},
  };
  for (const auto& [what, check] : cases) {
    // The expectations sit inside the shared closure, so this trace is what names the failing
    // case.
    SCOPED_TRACE(what);
    check();
  }
}

// The clean-up job hands the wrapper its delivery as a map of its own keys;
// the host reads the same delivery under its request's keys.
TEST(CleanupMessages, TheJobsDeliveryMapReachesTheHostAsTheSameDelivery) {
  // The four values all differ, so two rows bound to each other's members, such as first and
  // count, could not pass unnoticed.
  const Delivery asked{.dir = "/run/frames", .stem = "shot010_void_l3", .first = 1001, .count = 48};
  // Written out by hand rather than by to_request, so that the job's key names are themselves
  // under test.
  const Json job = {{"dir", "/run/frames"}, {"stem", "shot010_void_l3"}, {"first", 1001}, {"count", 48}};
  EXPECT_EQ(options::from_request<Delivery>(job, JOB_DELIVERY), asked);
  // The struct is the bridge between the two sets of names: what came in as "first" goes out as
  // "delivery_first", still 1001.
  const Json sent = options::to_request<Delivery>(asked, DELIVERY);
  // The text pins the host's key names and their order, which a round trip through a single table
  // could not do.
  EXPECT_EQ(json::dumps(sent), R"({"raw_dump_dir": "/run/frames", "delivery_stem": "shot010_void_l3", )"
                               R"("delivery_first": 1001, "delivery_count": 48})");
  EXPECT_EQ(options::from_request<Delivery>(sent, DELIVERY), asked);
  for (const char* key : {"dir", "stem", "first", "count"}) {
    // A fresh copy each time, so that one key alone is missing. Erasing from a shared map would
    // leave "dir" absent in the later turns, and they would throw whatever their own row required.
    Json missing = job;
    missing.erase(key);
    EXPECT_THROW(options::from_request<Delivery>(missing, JOB_DELIVERY), KeyError) << key;
  }
}

}  // namespace
}  // namespace twk::app::engine_host::messages::cleanup
