/*
 * Checks that the segmentation messages survive the trip through their options tables, with no
 * host running. A message is written to Json, read into a fresh struct by the same table and
 * written again; the two Json values must agree and carry the table's full set of keys. A second
 * test pins the exact text sent when values stand at their defaults. The tables under test are the
 * ones the sender and the host share, so a row added, renamed or given another default shows up
 * here.
 */
#include "app/engine_host/messages/sam3.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/options.hpp"

namespace twk::app::engine_host::messages::sam3 {
namespace {

// A message written, read back as the host reads it and written again.
struct RoundTrip {
  // The two writings are what gets compared, because the message structs define no equality of
  // their own.
  Json written;
  Json again;
  std::set<std::string> keys;  // every key its table reads
};

template <class T>
RoundTrip round_trip(const T& message, std::span<const Option<T>> table) {
  // The sender's half. The other members start empty here and are filled below, since the second
  // writing has to start from this one.
  RoundTrip trip{.written = options::to_request(message, table)};
  // The host's half, then the sender's again. The struct in between is built from the Json alone,
  // so a value lost or changed in reading shows as a difference between the two writings.
  trip.again = options::to_request(options::from_request<T>(trip.written, table), table);
  // A set, because a table may read one key into two members: PROPAGATE_REQUEST has 16 rows but 15
  // keys, start_frame_index filling both anchor_given and start_frame_index.
  for (const Option<T>& row : table) trip.keys.insert(std::string(row.name));
  return trip;
}

// Hides the message's type behind one function type, so that cases of different structs fit in one
// vector. type_identity_t keeps the table out of template deduction: T comes from the message
// alone, and the plain array then converts to a span. Without it the call would not compile, as a
// span's element type is not deduced from an array.
template <class T>
std::function<RoundTrip()> trip_of(T message, std::type_identity_t<std::span<const Option<T>>> table) {
  // The message is copied into the closure, as the caller's is a temporary. The span is only a
  // view, which holds because the tables are namespace-scope constants that outlive the test.
  return [message, table] { return round_trip<T>(message, table); };
}

// Every command's message with each of its values away from its default:
// whatever the sender writes, the host reads back as the sender meant it.
TEST(Sam3Messages, EachCommandsMessageReadsBackAsItWasWritten) {
  // Two points, shared by the add_prompt, interactive and edit cases; each of those gives two
  // labels to match.
  const Json points = Json::array({Json::array({0.25, 0.5}), Json::array({0.75, 0.5})});
  // An optional value must differ from its default or its key is not written. For a Json member
  // that defaults to null, false is enough, as with frame_margin; an optional<Json> holding null
  // also counts as given, as with remove_object's session_id. The thresholds 0.3, 0.2 and 0.4 must
  // therefore stay different from DEFAULT_DETECTION_THRESHOLD. Values must also lie within their
  // row's range, so labels are 0 or 1. SessionRequest appears twice because its two tables read
  // different keys: obj_id belongs to remove_object's, release_frames to the other.
  const std::vector<std::pair<std::string, std::function<RoundTrip()>>> cases = {
      {"load_model", trip_of(LoadModelRequest{.mode = "video_track",
                                              .max_num_objects = 4,
                                              .output_prob_thresh = 0.25,
                                              .prepare_tower_plan = true},
                             LOAD_MODEL_REQUEST)},
      {"warmup", trip_of(WarmupRequest{.preheat_weights = false}, WARMUP_REQUEST)},
      {"segment_frame", trip_of(SegmentRequest{.image_path = "/plates/a b.png",
                                               .prompt = "red cup",
                                               .threshold = 0.3,
                                               .mask_threshold = 0.7,
                                               .output_path = "/out/m.png"},
                                SEGMENT_REQUEST)},
      {"segment_frame_multi", trip_of(SegmentMultiRequest{.image_path = "/plates/a.png",
                                                          .prompt = "cup",
                                                          .threshold = 0.2,
                                                          .mask_threshold = 0.6,
                                                          .output_dir = "/out",
                                                          .frame_index = 12},
                                      SEGMENT_MULTI_REQUEST)},
      {"start_video_session", trip_of(StartSessionRequest{.input_dir = "/frames",
                                                          .offload_video_to_cpu = true,
                                                          .trim_past_non_cond_mem = true,
                                                          .crop_input = {{"x0", 4}, {"y0", 8}},
                                                          .frame_margin = false,
                                                          .frames_key = "plate-7",
                                                          .keep_features = true,
                                                          .shared_memory = true,
                                                          .crop_windows = Json::array({Json::array({0, 0, 9, 9})}),
                                                          .crop_plate = Json::array({64, 48})},
                                      START_SESSION_REQUEST)},
      {"close_video_session", trip_of(SessionRequest{.session_id = "s1", .release_frames = false},
                                      SESSION_REQUEST)},
      {"remove_object", trip_of(SessionRequest{.session_id = nullptr, .obj_id = 3}, REMOVE_OBJECT_REQUEST)},
      {"add_prompt", trip_of(AddPromptRequest{.session_id = "s1",
                                              .frame_index = 4,
                                              .obj_id = 9,
                                              .texts = Json::array({"cup"}),
                                              .points = points,
                                              .point_labels = Json::array({1, 0}),
                                              .output_path = "/out/p.png",
                                              .mask_path = "/masks/k.png",
                                              .clear_old_points = false},
                             ADD_PROMPT_REQUEST)},
      {"propagate", trip_of(PropagateRequest{.session_id = "s1",
                                             .output_dir = "/out/layer_1",
                                             .forward_only = true,
                                             .backward_only = true,
                                             .start_frame = 2,
                                             .end_frame = 30,
                                             .start_frame_index = 5,
                                             .frame_offset = 1001,
                                             .run_id = "run-3",
                                             .vram_guard_enabled = false,
                                             .vram_guard_min_free_gb = 1.5,
                                             .vram_guard_reserved_ratio = 0.8,
                                             .vram_guard_samples = 2,
                                             .refine_cond_frames = false,
                                             .keep_cond_frames = Json::array({3})},
                            PROPAGATE_REQUEST)},
      {"segment_frame_interactive", trip_of(InteractiveRequest{.image_path = "/plates/a.png",
                                                               .points_in = points,
                                                               .point_labels = Json::array({1, 1}),
                                                               .box_in = Json::array({1, 2, 30, 40}),
                                                               .text = "cup",
                                                               .threshold = 0.4,
                                                               .want_instances = true,
                                                               .correction = true,
                                                               .reference_mask_path = "/masks/r.png",
                                                               .output_path = "/out/i.png",
                                                               .mask_path = "/masks/m.png",
                                                               .detail_level = 2,
                                                               .box_level = 1,
                                                               .point_levels = Json::array({1, 2}),
                                                               .crop_overscan = 0.1,
                                                               .frame_margin = true},
                                            INTERACTIVE_REQUEST)},
      {"edit_frame_mask", trip_of(EditMaskRequest{.image_path = "/plates/a.png",
                                                  .points = points,
                                                  .point_labels = Json::array({0, 1}),
                                                  .output_path = "/out/e.png",
                                                  .base_mask_path = "/masks/b.png"},
                                  EDIT_MASK_REQUEST)},
  };
  for (const auto& [command, trip_for] : cases) {
    // The checks below are shared by every case, so the trace is what tells which command failed.
    SCOPED_TRACE(command);
    const RoundTrip trip = trip_for();
    // Catches a value the reader drops or alters. It cannot see a key that was never written,
    // since both writings would lack it alike; the comparison of keys below covers that.
    EXPECT_EQ(trip.again, trip.written);
    std::set<std::string> written;
    for (const auto& [key, value] : trip.written.items()) written.insert(key);
    // An optional row added to a table without a value in its case here fails at this line. For
    // propagate the doubled start_frame_index counts once on both sides: only one of its two
    // members is set, to 5, yet the key must be present.
    EXPECT_EQ(written, trip.keys) << "the case leaves a value at its default";
  }
}

// A value at its default is left out, as the host reads a left-out key; one
// the host must be given is written however it stands.
TEST(Sam3Messages, TheSenderWritesOnlyWhatDiffersFromTheHostsDefaults) {
  // The first case leaves out frame_offset, given as 0 but equal to its default, and keeps
  // start_frame_index at -1, which its row allows as it has no range; the untouched anchor_given,
  // on the same key, must not displace it. The session case drops release_frames because true is
  // its default. The last two start from empty structs, so just the Need::Key rows remain:
  // frame_index as null, and the two paths and the prompt as empty strings, while both thresholds
  // are left out.
  const std::vector<std::pair<Json, std::string>> cases = {
      {options::to_request(
           PropagateRequest{.session_id = "s1", .output_dir = "/out", .start_frame_index = -1, .frame_offset = 0},
           PROPAGATE_REQUEST),
       R"({"session_id": "s1", "output_dir": "/out", "start_frame_index": -1})"},
      {options::to_request(StartSessionRequest{.input_dir = "/frames", .frame_margin = true}, START_SESSION_REQUEST),
       R"({"input_dir": "/frames", "frame_margin": true})"},
      {options::to_request(SessionRequest{.session_id = "s1"}, SESSION_REQUEST), R"({"session_id": "s1"})"},
      {options::to_request(AddPromptRequest{}, ADD_PROMPT_REQUEST), R"({"frame_index": null})"},
      {options::to_request(SegmentRequest{}, SEGMENT_REQUEST),
       R"({"image_path": "", "prompt": "", "output_path": ""})"},
  };
  // Compared as text, so the order of the keys is pinned along with their values: it follows the
  // table's rows, not the alphabet, as image_path, prompt, output_path shows.
  for (const auto& [params, text] : cases) EXPECT_EQ(json::dumps(params), text);
}

}  // namespace
}  // namespace twk::app::engine_host::messages::sam3
