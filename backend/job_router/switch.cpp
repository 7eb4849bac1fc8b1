// The job-type switch: from a job's type and flat parameters to one call of
// the pipeline service with named arguments, every value converted first.

#include <cctype>

#include "app/auto_enhance.hpp"
#include "app/edge_light/sizes.hpp"
#include "app/errors.hpp"
#include "app/image/matte_review/follow_r.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/memory_preflight.hpp"
#include "app/pipeline_corridorkey.hpp"
#include "app/trimap_marks.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/job_router/job_router.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/values.hpp"

namespace twk::job_router::detail {
namespace {

using Kwargs = std::vector<std::pair<std::string, Arg>>;
namespace jq = app::job_queue;
namespace ts = app::temporal_smoothing;

// The values every branch may read, in the order they are read.
struct Common {
  // True when the job's flag is set in any accepted form, so 1 counts as well; an absent key means
  // false.
  bool per_object;
  // Handed on as the job gave it, null when absent, and not compared with the session's layers.
  Json selected_layer_ids;
  Json mask_pp;
  Json roll;
  std::string matte_mode;
};

// Runs for each job type before the branch is chosen, though only edge_light and mematte receive
// the result. The members are filled in the order they are declared, so matte_mode is converted
// last. matte_review does not use this matte_mode: it reads the key itself and falls back to
// "regenerate" instead of "continue".
Common common_values(const Params& p) {
  return {.per_object = is_set(p.with_default("per_object", false)),
          .selected_layer_ids = p.given("selected_layer_ids"),
          .mask_pp = p.given("mask_preprocess"),
          .roll = p.given("highlight_rolloff"),
          .matte_mode = to_text(p.with_default("matte_mode", "continue"))};
}

// Sends named arguments only and drops the service's answer. A call that needs positional
// arguments or the answer, such as merge_layers, goes through service.call directly.
void call(PipelineService& service, std::string method, Kwargs kwargs) {
  service.call({.method = std::move(method), .args = {}, .kwargs = std::move(kwargs)});
}

// The smoothing radius under ts::PARAM, clamped; failures name the key.
long long clamped_radius(const Json& radius) {
  // A lambda, so the value is rendered only once a conversion has failed.
  const auto text = [&] {
    return "job parameter '" + std::string(ts::PARAM) + "' is not a smoothing radius: " + values::repr(radius);
  };
  try {
    return ts::clamp_radius(radius);
  } catch (const TypeError&) {
    // Thrown again as the same kind, so a caller that tells TypeError from ValueError still can;
    // other failures pass through unchanged.
    throw TypeError(text());
  } catch (const ValueError&) {
    throw ValueError(text());
  }
}

// Hands back at least one id, which lets the callers take front() without a check. The order of
// the job's list is kept: layer_ids [4, 2] gives 4 then 2, and a single layer_id 3 gives [3].
std::vector<long long> named_layers(const Params& p, const std::string& missing) {
  std::vector<long long> ids = jq::named_layer_ids(p.values());
  if (ids.empty()) throw ValueError(missing);
  return ids;
}

void track(PipelineService& service, const PipelineJob& job, const Params& p) {
  // Checked first, so no frames are counted for a job without a session.
  if (job.session == nullptr) throw ValueError("SAM3_TRACK requires a segmentation session");
  const std::optional<std::string> frames_dir = job.clip.model_frames_dir();
  if (!frames_dir || frames_dir->empty()) throw ValueError("SAM3_TRACK requires a PNG model-frame sequence");
  const std::string masks_base_dir = (stdfs::path(job.clip.root_path) / clip_layout::sam_subdir()).string();
  // when_set takes an empty text or a null as unset, so both become 0 here, while "12" becomes 12.
  long long total_frames = to_integer("total_frames", p.when_set("total_frames", 0));
  // A total of 0 or less is replaced by the number of pictures in the frames folder, so -4 with
  // three pictures goes out as 3. A folder that cannot be opened leaves 0.
  if (total_frames <= 0) total_frames = _count_frames(*frames_dir);
  Kwargs kwargs{{"session", job.session},
                {"frames_dir", Json(*frames_dir)},
                {"masks_base_dir", Json(masks_base_dir)},
                {"total_frames", Json(total_frames)},
                {"ctx", job.ctx}};
  kwargs.emplace_back("threshold", Json(to_number("threshold", p.with_default("threshold", 0.5))));
  // Taken from the clip; a start_frame in the job's map is not read.
  kwargs.emplace_back("start_frame", Json(job.clip.start_frame));
  kwargs.emplace_back("track_direction", Json(to_text(p.with_default("track_direction", "bidirectional"))));
  kwargs.emplace_back("track_mode", Json(to_text(p.with_default("track_mode", "continue"))));
  kwargs.emplace_back("two_pass_crop", Json(is_set(p.with_default("two_pass_crop", true))));
  // This switch and frame_margin are fixed: a job that sends shared_memory false still runs with
  // true, since neither key is read from the map.
  kwargs.emplace_back("shared_memory", Json(true));
  kwargs.emplace_back("frame_margin", Json(true));
  call(service, "track_segmentation_layers", std::move(kwargs));
}

void edge_light_run(PipelineService& service, const PipelineJob& job, const Params& p, const Common& c,
                    long long overlap, long long r_erode, long long r_dilate) {
  // An absent key gives null, which does not equal the keyer value, so a job that names no first
  // pass takes the per-object run below.
  if (p.given(app::auto_enhance::FIRST_PASS_PARAM) == Json(app::auto_enhance::KEYER)) {
    Kwargs kwargs{{"clip", &job.clip},
                  {"session", job.session},
                  {"ctx", job.ctx},
                  {"selected_layer_ids", c.selected_layer_ids},
                  {"matte_mode", Json(c.matte_mode)}};
    const std::string_view trust = app::auto_enhance::HINT_TRUST_PARAM;
    // There is no default here: a keyer job without the key ends in KeyError 'hint_trust'. The
    // value goes out under another name, hint_quality. The read-ahead may already be running by
    // now, so edge_light's catch block has to cover this conversion too.
    kwargs.emplace_back("hint_quality", Json(to_number(trust, p.required(trust))));
    kwargs.emplace_back("hint_mode", p.with_default("hint_mode", "all"));
    call(service, "run_corridorkey_first_pass", std::move(kwargs));
    return;
  }
  // The overlap and the two radii reach only this run, but edge_light converts them beforehand, so
  // a bad r_erode refuses a keyer job as well.
  call(service, "run_per_object_edge_light",
       {{"clip", &job.clip},
        {"session", job.session},
        {"ctx", job.ctx},
        {"overlap", Json(overlap)},
        {"mask_preprocess", c.mask_pp},
        {"highlight_rolloff", c.roll},
        {"selected_layer_ids", c.selected_layer_ids},
        {"r_erode", Json(r_erode)},
        {"r_dilate", Json(r_dilate)},
        {"matte_mode", Json(c.matte_mode)},
        {"adaptive_trimap", p.given("adaptive_trimap")},
        {"lower_to_fit", Json(p.flag(app::edge_light::LOWER_TO_FIT_PARAM))},
        {"memory_preflight", Json(p.flag(app::memory_preflight::PREFLIGHT_PARAM))}});
}

void edge_light(PipelineService& service, const PipelineJob& job, const Params& p, const Common& c) {
  // A fraction is cut, so 2.7 becomes 2. A text that is no number is refused here, before a
  // missing session is noticed.
  const long long r_erode = to_integer("r_erode", p.with_default("r_erode", 0));
  const long long r_dilate = to_integer("r_dilate", p.with_default("r_dilate", 0));
  if (!c.per_object || job.session == nullptr) {
    throw app::VorlaneError(
        "Edge Light runs per layer. This job carries no segmentation session, so there is nothing to matte -- "
        "select the layers to enhance in the Objects panel and run again.");
  }
  // The caller sets the windows' overlap; a job of one's own that leaves it
  // out runs with the application's default.
  const long long overlap = to_integer("_overlap", p.with_default("_overlap", app::edge_light::DEFAULT_OVERLAP));
  // Kept as given, because start_smooth_flow receives the unclamped value: "2" goes out as the
  // text "2". The clamped radius only decides whether smoothing is on.
  const Json radius = p.given(ts::PARAM);
  const bool smoothing = clamped_radius(radius) > ts::OFF;
  if (smoothing) {
    // Stands outside the try block, so a failure of this call itself is not followed by
    // drop_smooth_flow.
    service.call({.method = "start_smooth_flow",
                  .args = {&job.clip, job.session, c.selected_layer_ids, radius},
                  .kwargs = {}});
  }
  try {
    edge_light_run(service, job, p, c, overlap, r_erode, r_dilate);
  } catch (...) {
    // The run's smoothing stage takes the read-ahead over only when it ends well.
    if (smoothing) service.call({.method = "drop_smooth_flow", .args = {&job.clip}, .kwargs = {}});
    // Passes on the run's own failure, a cancellation included. When drop_smooth_flow throws, this
    // line is not reached and that failure goes to the caller instead.
    throw;
  }
}

// Takes the per-layer run when the job asks for it and carries a session, and the whole-clip run
// otherwise. Unlike in edge_light, a missing session is no error here.
void mematte(PipelineService& service, const PipelineJob& job, const Params& p, const Common& c) {
  // Checked here so that a value that does not convert is named with its key.
  for (const std::string_view key : {"trimap_erode_px", "trimap_dilate_px", "max_internal_size"}) {
    // The converted number is thrown away; the value that goes out comes from
    // mematte_run_arguments below.
    if (p.present(key)) to_integer(key, p.given(key));
  }
  // Fills in the keys the job leaves out, so the required() lookups below find them, and "3" for
  // trimap_erode_px goes out as 3.
  const Json mem_values = matte_jobs::mematte_run_arguments(p.values());
  const Params mem(mem_values);
  Kwargs kwargs{{"clip", &job.clip}};
  const bool per_layer = c.per_object && job.session != nullptr;
  if (per_layer) kwargs.emplace_back("session", job.session);
  kwargs.emplace_back("ctx", job.ctx);
  for (const std::string_view key : {"model_variant", "trimap_erode_px", "trimap_dilate_px", "max_internal_size"}) {
    kwargs.emplace_back(std::string(key), mem.required(key));
  }
  kwargs.emplace_back("mask_preprocess", c.mask_pp);
  kwargs.emplace_back("highlight_rolloff", c.roll);
  if (!per_layer) {
    kwargs.emplace_back("matte_mode", Json(c.matte_mode));
    // Read from the job's own map, so "auto" goes out as "auto" and an absent key as null. The
    // per-layer run takes the value from mematte_run_arguments instead.
    kwargs.emplace_back("adaptive_trimap", p.given("adaptive_trimap"));
    call(service, "run_mematte", std::move(kwargs));
    return;
  }
  kwargs.emplace_back("selected_layer_ids", c.selected_layer_ids);
  kwargs.emplace_back("matte_mode", Json(c.matte_mode));
  kwargs.emplace_back("adaptive_trimap", mem.required("adaptive_trimap"));
  kwargs.emplace_back("trimap_keep_base", Json(p.flag(app::trimap_marks::KEEP_BASE_OPTION)));
  kwargs.emplace_back("trimap_local_margin", p.given(app::trimap_marks::LOCAL_MARGIN_OPTION));
  kwargs.emplace_back("follow_r", Json(p.flag(app::matte_review::follow_r::FOLLOW_PARAM)));
  kwargs.emplace_back("temporal_smoothing", p.given(ts::PARAM));
  kwargs.emplace_back("regenerate_only", p.given("_matte_regenerate_only"));
  call(service, "run_per_object_mematte", std::move(kwargs));
}

// The clean-up works on one layer id. With a session and several layers the service merges them
// first and its answer becomes the id: layer_ids [4, 2] and an answer of 9 give layer_id 9 with
// source_layer_ids [4, 2]. Without a session nothing is merged and the first layer, 4, is used.
void cleanup(PipelineService& service, const PipelineJob& job, const Params& p, JobType jt) {
  const std::vector<long long> layer_ids = named_layers(p, std::string(jq::value(jt)) + ": missing layer_id");
  Json layer_id = layer_ids.front();
  if (job.session != nullptr && layer_ids.size() > 1) {
    // The answer must be a whole number: to_integer below checks it, by which time the merge has
    // already been done.
    layer_id = service.call({.method = "merge_layers",
                             .args = {&job.clip, job.session, Json(layer_ids)},
                             .kwargs = {{"purpose", Json("cleanup")}}});
  }
  Kwargs kwargs{{"clip", &job.clip},
                {"ctx", job.ctx},
                {"session", job.session},
                {"layer_id", Json(to_integer("layer_id", layer_id))},
                {"source_layer_ids", Json(layer_ids)},
                {"prompt", p.with_default("prompt", "")}};
  // An absent key is left out rather than sent as null, while a key present with null, such as
  // seed, is sent as null. Job keys that this function does not look up go no further.
  for (const std::string_view key : VOID_KEYS) {
    if (p.present(key)) kwargs.emplace_back(std::string(key), p.given(key));
  }
  call(service, "run_void_cleanup", std::move(kwargs));
}

// Works on the first named layer only; further ids in layer_ids are ignored.
void edge_extend(PipelineService& service, const PipelineJob& job, const Params& p) {
  const std::vector<long long> layer_ids = named_layers(p, "Edge Fix: missing layer_id");
  Kwargs kwargs{{"clip", &job.clip}, {"ctx", job.ctx}, {"session", job.session}, {"layer_id", Json(layer_ids.front())}};
  kwargs.emplace_back("extend_px", Json(to_integer("extend_px", p.with_default("extend_px", 0))));
  kwargs.emplace_back("plate_encoding", Json(to_text(p.with_default("plate_encoding", "linear"))));
  kwargs.emplace_back("rebuild_edge", Json(to_number("rebuild_edge", p.with_default("rebuild_edge", 0.0))));
  kwargs.emplace_back("edge_shift", Json(to_number("edge_shift", p.with_default("edge_shift", 0.0))));
  // A job without this key ends in KeyError 'edge_slice' before the service is called. soft_shift
  // and soft_from are required too but looked up later, so the first one missing in this order is
  // reported. A number is turned into text, 3 into "3".
  kwargs.emplace_back("edge_slice", Json(to_text(p.required("edge_slice"))));
  kwargs.emplace_back("rim_join", Json(to_text(p.with_default("rim_join", "crossfade"))));
  kwargs.emplace_back("soft_shift", Json(to_number("soft_shift", p.required("soft_shift"))));
  kwargs.emplace_back("soft_from", Json(to_number("soft_from", p.required("soft_from"))));
  kwargs.emplace_back("despill", p.given("despill"));
  call(service, "run_edge_extend", std::move(kwargs));
}

void corridorkey(PipelineService& service, const PipelineJob& job, const Params& p) {
  namespace ck = app::pipeline_corridorkey;
  const std::vector<long long> layer_ids = named_layers(p, "CorridorKey: missing layer_id");
  const std::string_view trust = app::auto_enhance::HINT_TRUST_PARAM;
  Kwargs kwargs{{"clip", &job.clip}, {"ctx", job.ctx}, {"session", job.session}, {"layer_id", Json(layer_ids.front())}};
  kwargs.emplace_back("hint_mode", Json(to_text(p.with_default("hint_mode", ck::HINT_DEFAULT))));
  // The same key as in the keyer first pass, but optional here.
  kwargs.emplace_back("hint_quality", Json(to_number(trust, p.with_default(trust, ck::HINT_QUALITY_DEFAULT))));
  kwargs.emplace_back("despill_strength",
                      Json(to_number("despill_strength", p.with_default("despill_strength", ck::DESPILL_DEFAULT))));
  kwargs.emplace_back("window", Json(to_integer("window", p.with_default("window", ck::WINDOW_AUTO))));
  call(service, "run_corridorkey", std::move(kwargs));
}

void matte_review(PipelineService& service, const PipelineJob& job, const Params& p) {
  const std::vector<long long> layer_ids = named_layers(p, "Review: missing layer_id");
  // engine and matte_mode are read with when_set, so an empty text takes the default just as an
  // absent key does. t_first and t_last go out unconverted, null when absent.
  call(service, "run_matte_review",
       {{"clip", &job.clip},
        {"ctx", job.ctx},
        {"session", job.session},
        {"layer_id", Json(layer_ids.front())},
        {"engine", Json(to_text(p.when_set("engine", "sam")))},
        {"whole_shot", Json(is_set(p.with_default("whole_shot", false)))},
        {"t_first", p.given("t_first")},
        {"t_last", p.given("t_last")},
        {"matte_mode", Json(to_text(p.when_set("matte_mode", "regenerate")))}});
}

}  // namespace

// A member passes through as it is; a text is looked up by value, so "corridorkey" finds its
// member and "bogus" ends in ValueError.
JobType job_type_of(const JobTypeValue& value) {
  if (const auto* member = std::get_if<JobType>(&value)) return *member;
  return jq::job_type(std::get<std::string>(value));
}

// Judges directory entries by the end of their name alone, so a folder named f.png counts too.
// Subfolders are not entered, and a folder that cannot be opened gives 0 rather than an exception.
long long _count_frames(const stdfs::path& frames_dir) {
  long long count = 0;
  std::error_code ec;
  stdfs::directory_iterator it(frames_dir, ec);
  if (ec) return 0;
  // The error_code form of increment keeps a read error from throwing; the count reached so far is
  // returned.
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char first.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string_view ext : FRAME_EXTENSIONS) {
      // The size test comes first because the subtraction would wrap around for a name shorter
      // than the ending. A five-letter name and a four-letter ending are compared from position 1.
      if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// The type is settled first, so an unknown one is refused before a parameter is read. The branches
// then convert what they need and call the service, and its failures pass straight through to the
// caller.
void _run_pipeline_job_impl(PipelineService& service, const PipelineJob& job) {
  const JobType jt = job_type_of(job.job_type);
  const Params p(job.params.values);
  const Common c = common_values(p);
  switch (jt) {
    case JobType::SAM3_TRACK:
      return track(service, job, p);
    case JobType::EDGE_LIGHT_ALPHA:
      return edge_light(service, job, p, c);
    case JobType::MEMATTE_ALPHA:
      return mematte(service, job, p, c);
    case JobType::VOID_CLEANUP:
      return cleanup(service, job, p, jt);
    case JobType::EDGE_EXTEND:
      return edge_extend(service, job, p);
    case JobType::CORRIDORKEY:
      return corridorkey(service, job, p);
    case JobType::MATTE_REVIEW:
      return matte_review(service, job, p);
    // Valid types without a branch end here, sam3_keyframe for one. A member added to JobType
    // therefore fails at run time until it gets a case above.
    default:
      throw NotImplementedError("run_pipeline_job: job_type '" + std::string(jq::value(jt)) +
                                "' not yet wired into the unified dispatch (still handled locally by the worker).");
  }
}

}  // namespace twk::job_router::detail
