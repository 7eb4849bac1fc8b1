#pragma once
// The job dispatch: the one way a GPU job of the application, from the desktop
// or from a farm worker, becomes a call of the pipeline service. It settles
// what an interrupted earlier job left in the clip, hands the job's edit lease
// to its context, snapshots the earlier output a job may rewrite, runs the
// job-type switch under the brush guard, and keeps or restores the snapshot by
// how the job ended. Everything runs on the calling thread.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/edit_history.hpp"
#include "app/job_queue.hpp"
#include "app/progress_context.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::job_router {

namespace stdfs = std::filesystem;
using app::job_queue::JobType;
using app::progress_context::ProgressContext;
using clip_status::ClipEntry;
using seg_session::SegSession;

// The module's logger name.
inline constexpr std::string_view LOGGER_NAME = "backend.job_router";

// The keys the dispatch writes into the job's parameters for the caller, only
// ever as true: a retrack's output was rolled back, so the earlier track is
// what the clip holds; the job's edit did not take effect.
inline constexpr std::string_view TRACK_ROLLED_BACK = "_track_rolled_back";
inline constexpr std::string_view EDIT_SUPERSEDED = "_edit_superseded";


// ---- The pipeline service

// One argument of a service call: a value, or one of the job's own objects
// (null for a job without a session or a context).
using Arg = std::variant<Json, ClipEntry*, SegSession*, ProgressContext*>;

// One call of a service method: its positional arguments and its named ones,
// each in call order. An argument the dispatch leaves out is not among them;
// one it passes as null is there with a null value.
struct ServiceCall {
  std::string method;
  std::vector<Arg> args;
  std::vector<std::pair<std::string, Arg>> kwargs;

  // The named argument `name`; KeyError naming it when the call has none.
  const Arg& kwarg(std::string_view name) const;
  bool has_kwarg(std::string_view name) const;
  bool operator==(const ServiceCall&) const = default;
};

// The pipeline service the dispatch calls: the application's VorlaneService,
// or any object with its methods.
class PipelineService {
 public:
  virtual ~PipelineService() = default;
  // Runs the method; its result. The dispatch reads only merge_layers' (the
  // id of the merged layer); a method's failures reach the dispatch unchanged.
  virtual Json call(const ServiceCall& call) = 0;
};

// ---- A job

// The job's parameters: one flat map of values, and the one entry that is no
// value, the edit lease under "_edit_lease".
struct JobParams {
  Json values = Json::object();
  std::shared_ptr<app::edit_history::EditLease> edit_lease;  // none: no lease
};

// A member of JobType, or a member's value ("mematte_alpha").
using JobTypeValue = std::variant<JobType, std::string>;

struct PipelineJob {
  JobTypeValue job_type;
  ClipEntry& clip;
  SegSession* session = nullptr;
  JobParams& params;  // the dispatch writes its two keys into its values
  ProgressContext* ctx = nullptr;
};

// Runs one job of a routed type on `service`, inside a snapshot of the output
// it may rewrite. A failure of the job reaches the caller unchanged after the
// snapshot is settled, except SupersededEdit, which ends the call normally
// with EDIT_SUPERSEDED set.
void run_pipeline_job(PipelineService& service, const PipelineJob& job);

namespace detail {

// The clean-up settings a clean-up job hands on to run_void_cleanup unchanged
// when present, in this order.
inline constexpr std::array<std::string_view, 17> VOID_KEYS = {
    "dilate_px",         "fps",           "gpu_memory_mode",      "sample_size",
    "num_inference_steps", "guidance_scale", "temporal_window_size", "max_video_length",
    "seed",              "grow_edge_px",  "fill_missing_masks",   "crop_to_layer",
    "dump_raw_levels",   "enable_pass2",  "pass2_min_frames",     "pass2_guidance_scale",
    "pass2_num_inference_steps"};
// The picture extensions _count_frames counts (names compared in lower case).
inline constexpr std::array<std::string_view, 4> FRAME_EXTENSIONS = {".png", ".jpg", ".jpeg", ".exr"};

// The job-type switch: one call of the service with the arguments the job's
// type and parameters give. Every refusal and every conversion comes before
// the call.
void _run_pipeline_job_impl(PipelineService& service, const PipelineJob& job);

// The entries of `frames_dir` whose name ends with one of FRAME_EXTENSIONS,
// counted by name; 0 when the folder cannot be listed.
long long _count_frames(const stdfs::path& frames_dir);

// The snapshot of a scoped MEMatte run, widened: the review folders of the
// Soft mattes of the layers whose MEMatte alpha folder is among `rels`
// (clip-relative, forward slashes; a folder outside the clip is passed over),
// and, when `folders` is given, the strands mix's rollback folders after them.
std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>> _with_soft_rollback(
    const ClipEntry& clip, const SegSession* session, const std::vector<std::string>& rels,
    const std::optional<std::vector<std::string>>& folders);

// The member a job type names; ValueError "'<value>' is not a valid JobType".
JobType job_type_of(const JobTypeValue& value);

// ---- The value rules every parameter is read by

// A value is set when present and none of null, false, 0, "", [] and {}.
bool is_set(const Json& value);
// Whole number by truncation of a number, or of decimal text; its ValueError
// or TypeError names the key and the value.
long long to_integer(std::string_view key, const Json& value);
// Floating-point number of a number or of a number's text; failures as above.
double to_number(std::string_view key, const Json& value);
// The text form of a value (a text as it is, null as "None", true as "True").
std::string to_text(const Json& value);

// The job's parameter map, read without being changed.
class Params {
 public:
  explicit Params(const Json& values) : values_(values) {}
  bool present(std::string_view key) const;
  // The value; null when absent.
  Json given(std::string_view key) const;
  // The value; `fallback` only when absent (a key present with null keeps null).
  Json with_default(std::string_view key, Json fallback) const;
  // The value; KeyError naming the key when absent.
  Json required(std::string_view key) const;
  // The value when it is set, else `fallback`.
  Json when_set(std::string_view key, Json fallback) const;
  // Whether the value is set.
  bool flag(std::string_view key) const { return is_set(given(key)); }
  const Json& values() const { return values_; }

 private:
  const Json& values_;
};

}  // namespace detail
}  // namespace twk::job_router
