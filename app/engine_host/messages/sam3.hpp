#pragma once
// The segmentation host's messages: for each command that takes parameters,
// the struct its params read into and the options table that reads them
// (options::from_request, in the host) and writes them (options::to_request,
// in the sender). A table's order is the order of the host's refusals. The
// other commands take no parameters, but for configure, whose params are the
// model's settings as they stand.

#include <filesystem>
#include <optional>
#include <string>

#include "app/sam3_prompt_plan.hpp"
#include "core/json.hpp"
#include "core/options.hpp"

namespace twk::app::engine_host::messages::sam3 {

namespace stdfs = std::filesystem;
using options::Need;
using options::Option;

// Scores, probabilities and the thresholds that cut them.
inline constexpr options::Range PROBABILITY{.low = 0, .high = 1};
// A frame's number, local or on the plate: none comes before the first.
inline constexpr options::Range FRAME_NUMBER{.low = 0, .whole = true};
// A pin's label: 1 a plus pin, 0 a minus pin.
inline constexpr options::Range PIN_LABEL{.low = 0, .high = 1, .whole = true, .each = true};

// load_model: each value as sent, checked by the host; null: left out.
struct LoadModelRequest {
  Json mode;
  Json max_num_objects;
  Json output_prob_thresh;
  bool prepare_tower_plan = false;
};

inline constexpr Option<LoadModelRequest> LOAD_MODEL_REQUEST[] = {
    {"mode", &LoadModelRequest::mode},
    {"max_num_objects", &LoadModelRequest::max_num_objects},
    {"output_prob_thresh", &LoadModelRequest::output_prob_thresh},
    {"prepare_tower_plan", &LoadModelRequest::prepare_tower_plan},
};

struct WarmupRequest {
  bool preheat_weights = true;
};

inline constexpr Option<WarmupRequest> WARMUP_REQUEST[] = {{"preheat_weights", &WarmupRequest::preheat_weights}};

struct SegmentRequest {
  stdfs::path image_path;
  std::string prompt;
  Json threshold = app::sam3_prompt_plan::DEFAULT_DETECTION_THRESHOLD;
  Json mask_threshold = 0.5;
  stdfs::path output_path;
};

inline constexpr Option<SegmentRequest> SEGMENT_REQUEST[] = {
    {"image_path", &SegmentRequest::image_path, Need::Key},
    {"prompt", &SegmentRequest::prompt, Need::Key},
    {"threshold", &SegmentRequest::threshold},
    {"mask_threshold", &SegmentRequest::mask_threshold, Need::Nothing, PROBABILITY},
    {"output_path", &SegmentRequest::output_path, Need::Key},
};

struct SegmentMultiRequest {
  stdfs::path image_path;
  std::string prompt;
  Json threshold = app::sam3_prompt_plan::DEFAULT_DETECTION_THRESHOLD;
  Json mask_threshold = 0.5;
  stdfs::path output_dir;
  Json frame_index = 0;
};

inline constexpr Option<SegmentMultiRequest> SEGMENT_MULTI_REQUEST[] = {
    {"image_path", &SegmentMultiRequest::image_path, Need::Key},
    {"prompt", &SegmentMultiRequest::prompt, Need::Key},
    {"threshold", &SegmentMultiRequest::threshold},
    {"mask_threshold", &SegmentMultiRequest::mask_threshold, Need::Nothing, PROBABILITY},
    {"output_dir", &SegmentMultiRequest::output_dir, Need::Key},
    {"frame_index", &SegmentMultiRequest::frame_index, Need::Nothing, FRAME_NUMBER},
};

struct StartSessionRequest {
  stdfs::path input_dir;
  Json offload_video_to_cpu = false;
  bool trim_past_non_cond_mem = false;
  Json crop_input;
  Json frame_margin;
  std::optional<std::string> frames_key;
  bool keep_features = false;
  bool shared_memory = false;
  // A frame's window on the plate per frame, and the plate's size; the host
  // checks them against the frames it finds. Null or empty: no crop.
  Json crop_windows;
  Json crop_plate;
};

inline constexpr Option<StartSessionRequest> START_SESSION_REQUEST[] = {
    {"input_dir", &StartSessionRequest::input_dir, Need::Key},
    {"offload_video_to_cpu", &StartSessionRequest::offload_video_to_cpu},
    {"trim_past_non_cond_mem", &StartSessionRequest::trim_past_non_cond_mem},
    {"crop_input", &StartSessionRequest::crop_input},
    {"frame_margin", &StartSessionRequest::frame_margin},
    {"frames_key", &StartSessionRequest::frames_key},
    {"keep_features", &StartSessionRequest::keep_features},
    {"shared_memory", &StartSessionRequest::shared_memory},
    {"crop_windows", &StartSessionRequest::crop_windows},
    {"crop_plate", &StartSessionRequest::crop_plate},
};

// A session command's parameters: reset takes the session, close the session
// and release_frames, remove_object the session and its obj_id (null too).
struct SessionRequest {
  std::optional<Json> session_id;
  bool release_frames = true;
  std::optional<Json> obj_id;
};

inline constexpr Option<SessionRequest> SESSION_REQUEST[] = {
    {"session_id", &SessionRequest::session_id},
    {"release_frames", &SessionRequest::release_frames},
};

inline constexpr Option<SessionRequest> REMOVE_OBJECT_REQUEST[] = {
    {"session_id", &SessionRequest::session_id},
    {"obj_id", &SessionRequest::obj_id, Need::Key},
};

struct AddPromptRequest {
  std::optional<Json> session_id;  // a null given names no session
  Json frame_index;
  Json obj_id;  // null: none
  Json texts;
  Json points;
  Json point_labels;
  std::optional<stdfs::path> output_path;
  std::optional<stdfs::path> mask_path;
  bool clear_old_points = true;
};

inline constexpr Option<AddPromptRequest> ADD_PROMPT_REQUEST[] = {
    {"session_id", &AddPromptRequest::session_id},
    {"frame_index", &AddPromptRequest::frame_index, Need::Key},
    {"obj_id", &AddPromptRequest::obj_id},
    {"texts", &AddPromptRequest::texts},
    {"points", &AddPromptRequest::points},
    {"point_labels", &AddPromptRequest::point_labels, Need::Nothing, PIN_LABEL},
    {"output_path", &AddPromptRequest::output_path},
    {"mask_path", &AddPromptRequest::mask_path},
    {"clear_old_points", &AddPromptRequest::clear_old_points},
};

// The parameters of a propagation, read before anything is refused.
struct PropagateRequest {
  Json session_id;  // the active session when the request names none
  stdfs::path output_dir;  // empty when not given; made when given
  bool forward_only = false;
  bool backward_only = false;
  std::optional<long long> start_frame;
  std::optional<long long> end_frame;
  Json anchor_given;  // the anchor as the request gives it
  std::optional<long long> start_frame_index;
  long long frame_offset = 0;
  std::optional<std::string> run_id;
  // The card-memory guard's settings as given, checked when the guard is
  // built: a null given is refused, a missing one takes the host's default.
  std::optional<Json> vram_guard_enabled;
  std::optional<Json> vram_guard_min_free_gb;
  std::optional<Json> vram_guard_reserved_ratio;
  std::optional<Json> vram_guard_samples;
  // The keyframes' pass after the walk: declined by a false or null given;
  // keep_cond_frames lists the keyframes whose stored masks stay as they are.
  std::optional<Json> refine_cond_frames;
  Json keep_cond_frames;

  std::optional<std::string> output_folder() const {
    return output_dir.empty() ? std::nullopt : std::optional<std::string>(output_dir.string());
  }
  std::string support_run_id() const { return run_id.value_or(""); }
};

// start_frame_index is read twice: as given, and as a frame number.
inline constexpr Option<PropagateRequest> PROPAGATE_REQUEST[] = {
    {"session_id", &PropagateRequest::session_id},
    {"output_dir", &PropagateRequest::output_dir},
    {"forward_only", &PropagateRequest::forward_only},
    {"backward_only", &PropagateRequest::backward_only},
    {"start_frame", &PropagateRequest::start_frame, Need::Nothing, FRAME_NUMBER},
    {"end_frame", &PropagateRequest::end_frame, Need::Nothing, FRAME_NUMBER},
    {"start_frame_index", &PropagateRequest::anchor_given},
    {"start_frame_index", &PropagateRequest::start_frame_index},
    {"frame_offset", &PropagateRequest::frame_offset, Need::Nothing, FRAME_NUMBER},
    {"run_id", &PropagateRequest::run_id},
    {"vram_guard_enabled", &PropagateRequest::vram_guard_enabled},
    {"vram_guard_min_free_gb", &PropagateRequest::vram_guard_min_free_gb},
    {"vram_guard_reserved_ratio", &PropagateRequest::vram_guard_reserved_ratio},
    {"vram_guard_samples", &PropagateRequest::vram_guard_samples},
    {"refine_cond_frames", &PropagateRequest::refine_cond_frames},
    {"keep_cond_frames", &PropagateRequest::keep_cond_frames},
};

// The request's parameters, read in the table's order so that a missing
// required one fails before any model work.
struct InteractiveRequest {
  stdfs::path image_path;
  Json points_in;
  Json point_labels;
  Json box_in;
  Json text;
  Json threshold = app::sam3_prompt_plan::DEFAULT_DETECTION_THRESHOLD;
  bool want_instances = false;
  bool correction = false;
  std::optional<stdfs::path> reference_mask_path;
  stdfs::path output_path;
  std::optional<stdfs::path> mask_path;
  Json detail_level;
  Json box_level;
  Json point_levels;
  Json crop_overscan;
  Json frame_margin;
};

inline constexpr Option<InteractiveRequest> INTERACTIVE_REQUEST[] = {
    {"image_path", &InteractiveRequest::image_path, Need::Key},
    {"points", &InteractiveRequest::points_in},
    {"point_labels", &InteractiveRequest::point_labels, Need::Nothing, PIN_LABEL},
    {"box", &InteractiveRequest::box_in},
    {"text", &InteractiveRequest::text},
    {"threshold", &InteractiveRequest::threshold},
    {"want_instances", &InteractiveRequest::want_instances},
    {"correction", &InteractiveRequest::correction},
    {"reference_mask_path", &InteractiveRequest::reference_mask_path},
    {"output_path", &InteractiveRequest::output_path, Need::Key},
    {"mask_path", &InteractiveRequest::mask_path},
    {"detail_level", &InteractiveRequest::detail_level},
    {"box_level", &InteractiveRequest::box_level},
    {"point_levels", &InteractiveRequest::point_levels},
    {"crop_overscan", &InteractiveRequest::crop_overscan},
    {"frame_margin", &InteractiveRequest::frame_margin},
};

struct EditMaskRequest {
  stdfs::path image_path;
  Json points;
  Json point_labels;
  stdfs::path output_path;
  // A value that names no place is refused before any work; a missing one is
  // only found where it is read, after the progress event.
  stdfs::path base_mask_path;
};

inline constexpr Option<EditMaskRequest> EDIT_MASK_REQUEST[] = {
    {"image_path", &EditMaskRequest::image_path, Need::Key},
    {"points", &EditMaskRequest::points},
    {"point_labels", &EditMaskRequest::point_labels, Need::Nothing, PIN_LABEL},
    {"output_path", &EditMaskRequest::output_path, Need::Key},
    {"base_mask_path", &EditMaskRequest::base_mask_path},
};

}  // namespace twk::app::engine_host::messages::sam3
