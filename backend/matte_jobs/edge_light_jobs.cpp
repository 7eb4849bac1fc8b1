// The per-object Edge Light run: its set-up, the gathering that skips layers
// whose marker still matches, each layer's pass on the host span by span, and
// the completion that lets a later run skip the layer.

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/auto_enhance.hpp"
#include "app/continue_plan.hpp"
#include "app/edge_light/names.hpp"
#include "app/engine_host/messages/matte.hpp"
#include "app/frame_naming.hpp"
#include "app/image/adaptive_trimap.hpp"
#include "app/image/frame_io.hpp"
#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "app/progress_texts.hpp"
#include "app/twk_text.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/edge_light_run.hpp"
#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "backend/matte_jobs/run_marks.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

using app::VorlaneError;
using app::net_localize::Location;
using clip_status::ClipAsset;
using detail::AnalysisRecord;
using detail::CandidatePtr;
using detail::EdgeLightAnalysis;
using detail::EdgeLightCandidate;
using detail::EdgeLightRun;

namespace {

namespace el = app::edge_light;
namespace messages = app::engine_host::messages;
namespace naming = app::frame_naming;

const std::string ENGINE(el::ENGINE);
const std::string LABEL(el::LABEL);

std::string layer_folder(const Layer& layer) { return app::names::name("layer", layer.object_id); }

bool continuing(const EdgeLightRun& run) { return run.run_mode == app::run_mode::CONTINUE; }

// The adaptive options in the form the engine's load takes: false when off.
Json adaptive_json(const app::adaptive_trimap::Options& options) {
  if (!options.on) return false;
  return Json{{"thin_erode_px", options.thin_erode_px},
              {"unsure_low", options.unsure_low},
              {"unsure_high", options.unsure_high},
              {"unsure_widen_px", options.unsure_widen_px}};
}

// ---- Gathering and the skip decision

struct Gathered {
  std::vector<CandidatePtr> candidates;
  std::vector<Layer*> skipped;
};

// Collects the settings whose hashes decide whether a layer's marker still matches. The run's
// overlap, decode_chunk and frame_names must be set by now, and frame_names must not be empty,
// since its first and last names are read. A new key alters the hashed object for every layer it
// is added to.
Json hash_params_of(const EdgeLightRun& run, const EdgeLightRunOptions& o, const std::string& policy) {
  const Json preprocess = detail::_normalize_mask_preprocess(o.mask_preprocess);
  Json params{{"scope", "layer"},
              {"overlap", run.overlap},
              {"mask_preprocess", preprocess.is_null() ? Json::object() : preprocess},
              {"morph", {{"erode", o.r_erode}, {"dilate", o.r_dilate}}},
              {"mask_policy", policy},
              {"num_frames", run.frame_names.size()},
              {"first_input", run.frame_names.front()},
              {"last_input", run.frame_names.back()}};
  // The crop and decode_grain keys are added only when they differ from the plain case, so a run
  // with default settings hashes an object without them.
  if (const Json crop = detail::_edge_light_crop_hash_params(); !crop.empty()) params["crop"] = crop;
  if (run.decode_chunk != el::DEFAULT_VAE_DECODE_CHUNK) params["decode_grain"] = run.decode_chunk;
  return params;
}

// The marker's per-frame fingerprints; an empty map when it has none.
Json recorded_frames(const std::optional<Json>& marker) {
  const Json* frames = marker ? json::find(*marker, "mask_frames") : nullptr;
  return frames != nullptr && frames->is_object() ? *frames : Json::object();
}

// No marker, or a marker without a state, counts as not in progress.
bool in_progress(const std::optional<Json>& marker) {
  const Json* state = marker ? json::find(*marker, "state") : nullptr;
  return state != nullptr && *state == app::auto_enhance::FIRST_PASS_IN_PROGRESS;
}

// One layer's candidate, or none when its marker says it is up to date.
CandidatePtr gather_layer(EdgeLightRun& run, const EdgeLightRunOptions& o, Layer& layer,
                          const std::function<void()>& start_load) {
  const std::string policy = detail::_edge_light_mask_policy_for_clip(*run.clip, &layer);
  logger()->info("Object {} ({}): Edge Light mask policy={}", layer.object_id, layer.name, policy);
  // This field is shared by the whole run and overwritten for each layer, which is why the
  // candidate takes its own copy in mask_dir at the end.
  run.layer_mask_dir = detail::_resolved_layer_mask_dir(*run.clip, layer, run.masks_root);
  auto cand = std::make_shared<EdgeLightCandidate>();
  cand->layer = &layer;
  cand->alpha_dir = run.output_root / layer_folder(layer);
  cand->hash_params = hash_params_of(run, o, policy);
  // Has to come before the loop below, since _layer_mask_path numbers the masks from it.
  run.start_frame = run.clip->start_frame;
  for (const std::string& name : run.frame_names) cand->paths.push_back(run._layer_mask_path(name));
  cand->frame_fps = detail::_edge_light_frame_fingerprints(cand->paths);
  const std::optional<Json> marker = detail::_edge_light_read_marker(cand->alpha_dir);
  // A layer is lowered when the run asks for it or when its marker says it stays so. The test sees
  // hash_params without the lowered flag; the flag is added next, and only then are the hashes
  // taken, so a lowered layer and a full one hash different objects.
  cand->lowered = run.lower_to_fit || detail::_edge_light_stays_lowered(marker, cand->hash_params, cand->frame_fps);
  if (cand->lowered) cand->hash_params[std::string(detail::EDGE_LIGHT_LOWER_TO_FIT)] = true;
  cand->params_hash = detail::_edge_light_params_hash(cand->hash_params);
  cand->settings_hash = detail::_edge_light_settings_hash(cand->hash_params);
  cand->mask_fp = detail::_edge_light_path_fingerprint(run.layer_mask_dir);

  // Only a continued run may skip a layer here; any other mode makes it a candidate again even if
  // the marker matches.
  if (continuing(run) && detail::_edge_light_marker_matches(marker, cand->params_hash, cand->mask_fp)) {
    logger()->info("Object {} ({}): alpha up-to-date (marker match), skipped", layer.object_id, layer.name);
    return nullptr;
  }
  // When the settings are no longer current, changed stays unset and no old fingerprints are
  // carried over, which makes a layer with a marker stale below.
  const bool current = detail::_edge_light_marker_params_current(marker, cand->params_hash, cand->settings_hash);
  const Json recorded = recorded_frames(marker);
  std::optional<std::set<std::string>> changed;
  if (current) {
    changed = detail::_edge_light_changed_mask_frames(*marker, cand->frame_fps);
    if (changed) {
      std::set<std::string> own;
      for (const stdfs::path& path : cand->paths) own.insert(path.filename().string());
      // Edits to masks outside this run's frames are dropped from the set, so they do not make the
      // layer stale.
      std::erase_if(*changed, [&](const std::string& name) { return !own.contains(name); });
    }
    for (const auto& [name, print] : recorded.items()) {
      // Fingerprints recorded for frames this run does not cover are carried along, so the new
      // marker can still hold them.
      if (!cand->frame_fps.contains(name)) cand->kept_frame_fps[name] = print;
    }
  }
  // Stale means there is a marker but its alpha can't be kept: the settings differ, the comparison
  // gave no answer, or at least one of this run's masks was edited. A layer without a marker is
  // not stale, so a continued run counts the frames it finds on disk as covered.
  cand->stale = marker && (!changed || !changed->empty());
  if (current && in_progress(marker)) {
    // The set is created even if the marker has no done list. An empty set means no file on disk
    // is trusted, whereas an unset one means there is no such limit.
    cand->trusted.emplace();
    if (const Json* done = json::find(*marker, "done"); done != nullptr && done->is_array()) {
      for (const Json& disk : *done) cand->trusted->insert(values::to_int(disk));
    }
  }
  // A stale layer with any mask has its whole coverage computed, so the engine will be needed and
  // its loading is asked for without waiting for the other layers to be gathered.
  if (cand->stale) start_load();
  if (marker && changed) {
    // Clamped at zero because the run may cover fewer frames than the marker recorded: 120 masks
    // against 100 give 20 added, 80 against 100 give 0.
    const long long added = std::max(static_cast<long long>(cand->frame_fps.size()) -
                                         static_cast<long long>(recorded.size()), 0LL);
    logger()->info("Object {} ({}): {} mask(s) edited, {} added since the alpha was made", layer.object_id,
                   layer.name, changed->size(), added);
  }
  cand->mask_dir = run.layer_mask_dir;
  cand->mask_policy = policy;
  return cand;
}

// Candidates keep the order of the layers. Their place in this list is the position that the bar's
// plan, the crops and the status label use later on.
Gathered gather(EdgeLightRun& run, const EdgeLightRunOptions& o, const std::vector<Layer*>& layers,
                const std::function<void()>& start_load) {
  Gathered gathered;
  for (Layer* layer : layers) {
    if (CandidatePtr cand = gather_layer(run, o, *layer, start_load)) {
      gathered.candidates.push_back(std::move(cand));
    } else {
      gathered.skipped.push_back(layer);
    }
  }
  return gathered;
}

// ---- One layer's pass

struct Outcome {
  long long attempted = 0;  // layers whose analysis found a non-empty mask
  bool computed = false;    // a layer had spans to compute
};

// Takes one candidate at a time through its pass. It holds references to the run, the outcome and
// the plan, so these must outlive it; run_passes keeps them alive for the whole loop.
struct Pass {
  MattingPipelinesMixin& jobs;
  EdgeLightRun& run;
  Location& loc;
  Outcome& outcome;
  std::vector<long long>& plan;  // the bar's frames per candidate

  // Replaces one candidate's estimate with its real count and sums the plan anew. With a plan of
  // 100 and 100, setting the first to 40 makes the bar's total 140.
  void set_plan(long long position, long long frames) {
    plan[static_cast<std::size_t>(position)] = frames;
    long long total = 0;
    for (const long long entry : plan) total += entry;
    run.bar->set_total(static_cast<double>(total));
  }

  // Removes the earlier alpha frames of the run's frames, so a fresh run's
  // overlapping windows never blend with them; a file that will not go stays.
  void clear_for_fresh_run(const stdfs::path& alpha_dir) const {
    std::set<long long> disks;
    for (const std::string& name : run.frame_names) {
      if (const auto disk = naming::parse_disk_number(name)) disks.insert(*disk);
    }
    std::error_code error;
    // The error_code forms end the loop quietly if the folder can't be opened or read further, so
    // clearing is best effort and does not fail the run.
    for (stdfs::directory_iterator it(alpha_dir, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      const std::string lowered = text::lower(name);
      // The ending is compared in lower case, so .PNG is cleared too. Files of other kinds, and
      // images without one of this run's frame numbers, stay in the folder.
      if (!lowered.ends_with(".png") && !lowered.ends_with(".jpg") && !lowered.ends_with(".jpeg")) continue;
      const auto disk = naming::parse_disk_number(name);
      if (!disk || !disks.contains(*disk)) continue;
      std::error_code ignored;
      stdfs::remove(it->path(), ignored);
    }
  }

  // The hint scale of the layer's windows, as the host fed them.
  void record_hint(const stdfs::path& alpha_dir, const detail::LetterboxCrop& crop,
                   const detail::LayerPieces& pieces) const {
    // Starts from the largest scale among the windows and corrects it by what the host fed: a
    // scale of 1.0 with a widest window of 1000 and a first fed value of 500 is recorded as 0.5.
    // Without fed sizes the crop's own scale is kept.
    double scale = 0.0;
    long long widest = 0;
    for (const auto& [position, window] : crop) {
      scale = std::max(scale, window.scale);
      widest = std::max(widest, window.width);
    }
    if (const auto& fed = *pieces.fed; fed && !fed->empty()) {
      scale *= widest == 0 ? 1.0 : static_cast<double>(fed->front()) / static_cast<double>(widest);
    }
    app::adaptive_trimap::record_hint_scale(alpha_dir, scale);
  }

  // Runs one hole on the host and returns the frames it wrote. Holes count from 1, so the span is
  // read at hole - 1. The written argument is the total of the earlier holes, which lets the
  // progress go on from there instead of starting again at zero.
  long long run_span(long long position, const CandidatePtr& cand, const std::shared_ptr<EdgeLightAnalysis>& rec,
                     const std::optional<detail::LetterboxCrop>& crop, const detail::LayerPieces& pieces,
                     long long hole, long long written) {
    const Layer& layer = *cand->layer;
    const auto [lo, hi] = rec->spans[static_cast<std::size_t>(hole - 1)];
    Json indices = Json::array();
    for (long long i = lo; i <= hi; ++i) {
      // One entry per frame of the span either way; without array indices each is null, so the
      // list still lines up with the positions from lo to hi.
      indices.push_back(run.array_indices ? Json((*run.array_indices)[static_cast<std::size_t>(i)]) : Json(nullptr));
    }
    auto marks = std::make_shared<detail::PassMarks>(*run.ctx, layer.object_id, indices);
    EdgeLightRun& state = run;
    const long long base = written;
    detail::HostRunCall call{
        .ctx = run.ctx,
        .clip_name = run.clip->name,
        .request = run._span_request(*cand, *rec, crop, lo, hi),
        .engine = run.engine_params,
        .progress = [&state, base](long long done, long long) { state._span_progress(done, base); },
        .read_ahead = [&state, position, cand, rec, crop, hole] {
          // Because hole counts from 1, the same number used as an index into rec->spans points at
          // the span after the current one. The callback holds its own shared pointers to the
          // candidate and the analysis, which keeps both alive for as long as the callback exists.
          return state._announce(position, *cand, *rec, crop, rec->spans, hole);
        },
        .on_piece = [&state, lo, marks, pieces](const Json& data) { state._on_piece(data, lo, *marks, pieces); }};
    long long wrote = 0;
    try {
      wrote = jobs._edge_light_on_host(call);
    } catch (...) {
      // The marks are ended on failure and cancel as well as on success, and the exception goes on
      // to the caller unchanged.
      marks->end();
      throw;
    }
    marks->end();
    return wrote;
  }

  // Takes one layer from analysis to completion. The order matters: frames beyond coverage go
  // first, then the memory preflight, the progress marker, the clearing of old frames, the spans
  // on the host, and last the completion marker. The record is moved from, so the caller can't use
  // it afterwards.
  void operator()(long long position, const CandidatePtr& cand, AnalysisRecord& record) {
    ProgressContext& ctx = *run.ctx;
    Layer& layer = *cand->layer;
    ctx.check_cancel();
    // Comes before the test for an empty record, so a layer whose masks were all emptied also
    // loses its leftover frames.
    detail::_drop_beyond_coverage(cand->alpha_dir, cand->beyond);
    if (!record) {
      logger()->info("Object {} ({}): all masks empty, skipping", layer.object_id, layer.name);
      // Takes the layer's estimated frames out of the bar, which otherwise could not reach its
      // end.
      set_plan(position, 0);
      return;
    }
    // Held by a shared pointer because the host call's callbacks keep a hold on it beyond this
    // scope's locals.
    const auto rec = std::make_shared<EdgeLightAnalysis>(std::move(*record));
    ++outcome.attempted;
    // Runs before the marker is replaced and the old frames are cleared, so an exception from the
    // preflight leaves the pass before either happens. A layer already lowered, or one with
    // nothing to compute, has no need of it.
    if (!rec->spans.empty() && !cand->lowered && run.memory_preflight) {
      const detail::CropPlan& plan_of = run._layer_crop(position, *cand, *rec);
      if (plan_of.crop && !plan_of.crop->empty()) {
        jobs._preflight_edge_light_layer(ctx, *cand, *rec, *plan_of.crop, run.engine_params);
      }
    }
    set_plan(position, rec->planned);
    const stdfs::path alpha_dir = cand->alpha_dir;
    stdfs::create_directories(alpha_dir);
    const std::vector<detail::Span> spans = rec->spans;
    if (!spans.empty()) {
      const std::vector<Json> kept(rec->kept_disks.begin(), rec->kept_disks.end());
      // Written before any frame changes. If the run stops midway, the next gathering finds the
      // layer in progress and trusts only the frames listed as done. For a fresh run the kept list
      // is empty, so old frames still lying in the folder are not taken for new ones.
      detail::_edge_light_write_marker(alpha_dir, detail::_edge_light_progress_marker(cand->marker_fields(), kept));
    }
    // A continued run must not clear, since the frames it keeps are in this same folder.
    if (run.overlap > 0 && !continuing(run)) clear_for_fresh_run(alpha_dir);
    const long long first = rec->first;
    const long long last = rec->last;
    // Happens only on a continued run whose frames are all there. The folder is synced only if the
    // first pass record was in fact finished here; otherwise nothing in it needs publishing.
    if (spans.empty()) {
      if (app::auto_enhance::finish_first_pass_record(alpha_dir, cand->mask_fp)) {
        loc.sync(clip_layout::alpha_layer_subdir(ENGINE, layer.object_id));
      }
      logger()->info("Object {} ({}): already covered, skipping", layer.object_id, layer.name);
      return;
    }
    outcome.computed = true;
    const long long planned = rec->planned;
    run.bar->section(static_cast<double>(planned));
    // Asked for again here because the preflight branch above may not have run.
    const detail::CropPlan& crop_plan = run._layer_crop(position, *cand, *rec);
    for (const std::string& note : *crop_plan.notes) ctx.status(note);
    logger()->info("Object {} ({}): coverage frames [{}..{}], {} frame(s) to compute", layer.object_id, layer.name,
                   first, last, planned);
    // Positions become disk numbers for the warning; a name without a number falls back to its
    // position.
    const auto disk_at = [&](long long i) {
      return naming::parse_disk_number(run.frame_names[static_cast<std::size_t>(i)]).value_or(i);
    };
    detail::_warn_partial_coverage(&ctx, layer,
                                   {.requested = static_cast<long long>(run.frame_names.size()),
                                    .planned = planned,
                                    .first_disk = disk_at(first),
                                    .last_disk = disk_at(last)});
    const std::string label = app::twk_text::tr(
        "Layer {index}/{count} ({name})",
        {{"index", std::to_string(position + 1)}, {"count", std::to_string(run.candidate_count)}, {"name", layer.name}},
        "{index} of {count} is the layer's place in this run; {name} is the layer's name.");
    long long written = 0;
    // The host callback gets a copy of pieces, but done and fed sit behind pointers, so what is
    // stored through the copy can be read here after each hole.
    detail::LayerPieces pieces{.cand = cand, .dir = alpha_dir};
    pieces.done->insert(rec->kept_disks.begin(), rec->kept_disks.end());
    const std::optional<detail::LetterboxCrop> crop = crop_plan.crop;
    for (long long hole = 1; hole <= static_cast<long long>(spans.size()); ++hole) {
      ctx.check_cancel();
      logger()->info("Edge Light {} - hole {}/{}", label, hole, spans.size());
      ctx.status(std::string(app::progress_texts::SOFT_EDGE));
      // Sums up the holes: if the first writes 5 frames, the second is started with 5 as its base.
      written += run_span(position, cand, rec, crop, pieces, hole, written);
      const bool added = std::any_of(pieces.done->begin(), pieces.done->end(),
                                     [&](long long disk) { return !rec->kept_disks.contains(disk); });
      // Recorded after each hole rather than once at the end, so a run stopped between holes
      // already has the hint scale for the frames it made. Either sign of new frames is enough,
      // the written count or a disk number that was not kept from before.
      if (crop && !crop->empty() && (written != 0 || added)) record_hint(alpha_dir, *crop, pieces);
    }
    logger()->info("Object {} ({}): {} alpha frames written", layer.object_id, layer.name, written);
    run.bar->finish_section();
    // Last chance to stop before complete, so a cancel seen here leaves the layer without a
    // completion marker.
    ctx.check_cancel();
    complete(*cand, *rec, written);
  }

  // ---- Completion and publication

  void complete(const EdgeLightCandidate& cand, const EdgeLightAnalysis& rec, long long written) {
    const Layer& layer = *cand.layer;
    bool whole = true;
    if (continuing(run)) {
      const std::set<long long> covered =
          app::continue_plan::alpha_coverage(cand.alpha_dir, 0, 0, detail::MAX_DISK_NUMBER);
      for (long long i = rec.first; i <= rec.last && whole; ++i) {
        const auto disk = naming::parse_disk_number(run.frame_names[static_cast<std::size_t>(i)]);
        // A frame name without a number can't be matched to a file, so it counts as a gap and ends
        // the check.
        whole = disk && covered.contains(*disk);
      }
    }
    if (whole) {
      const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      // The hashes and fingerprints are those taken while gathering, not read again now, so a mask
      // edited during the pass will show as changed to a later run. The coverage pair holds
      // positions in frame_names, not disk numbers.
      Json marker{{"scope", "layer"},
                  {"layer_uid", layer.artifact_uid},
                  {"model_artifact_uid", app::layer_artifacts::model_artifact_uid(layer.artifact_uid, ENGINE)},
                  {"coverage", Json::array({rec.first, rec.last})},
                  {"params_hash", cand.params_hash},
                  {"settings_hash", cand.settings_hash},
                  {"window_policy", detail::EDGE_LIGHT_WINDOW_POLICY},
                  {"mask_fingerprint", cand.mask_fp},
                  {"mask_frames", detail::_edge_light_mask_frames(cand.marker_fields())},
                  {"frames_written", written},
                  {"completed_at", now}};
      // Gathering reads the marker to learn whether the layer stays lowered, so the flag has to be
      // kept with the result.
      if (cand.lowered) marker[std::string(detail::EDGE_LIGHT_LOWER_TO_FIT)] = true;
      detail::_edge_light_write_marker(cand.alpha_dir, marker);
      app::layer_artifacts::stamp_artifact_identity(cand.alpha_dir, layer.artifact_uid, layer.object_id, ENGINE);
    } else {
      logger()->info("Object {} ({}): still incomplete after continue -- no completion marker written",
                     layer.object_id, layer.name);
    }
    // Synced whether whole or not, so the frames of an incomplete layer reach the clip too and a
    // later continue can build on them.
    loc.sync(clip_layout::alpha_layer_subdir(ENGINE, layer.object_id));
  }
};

std::string clip_text(const ClipEntry& clip) { return "Clip '" + clip.name + "'"; }

// Tests that the asset exists before its type is read; anything but an image sequence is refused,
// as the run works on numbered frame files.
void check_edge_light_clip(const ClipEntry& clip) {
  if (!clip.input_asset) throw VorlaneError(clip_text(clip) + " missing input asset");
  if (clip.input_asset->asset_type != "sequence") {
    throw VorlaneError("Per-object Edge Light requires an extracted image sequence");
  }
}

// The engine's load parameters: the overlap and seed, and the adaptive
// trimap's options when the run gives them.
Json edge_light_engine_params(const EdgeLightRunOptions& o, long long overlap) {
  // Three cases reach the engine: no options given leaves the field at its default, options
  // switched off send false, and options switched on send their values.
  messages::EdgeLightLoad load{.overlap = overlap, .seed = el::EDGE_LIGHT_SEED};
  if (!o.adaptive_trimap.is_null()) {
    load.adaptive_trimap = adaptive_json(app::adaptive_trimap::options_for_engine(ENGINE, o.adaptive_trimap));
  }
  return options::to_request<messages::EdgeLightLoad>(load, messages::EDGE_LIGHT_LOAD);
}

// The clip's model frames at their local path, the run's frame names and the
// plate's size from its first frame.
void read_plate(EdgeLightRun& run, Location& loc, const ClipEntry& clip, const MattingPipelinesHost& service) {
  const ClipAsset model = *clip_status::model_asset_of(clip);
  const std::string local = loc.input(model.path).string();
  // The clip's own asset is kept when the path is already local; otherwise a new one with the same
  // type points at the local copy.
  run.model_asset = local == model.path ? model : ClipAsset(local, model.asset_type);
  run.frame_names = service._selected_sequence_files(clip);
  // Later code takes the first and last names without asking, so an empty list has to end the run
  // here.
  if (run.frame_names.empty()) throw VorlaneError(clip_text(clip) + " has no input frames");
  const std::optional<cv::Mat> plate = app::frame_io::read_cv_image(
      (stdfs::path(run.model_asset->path) / run.frame_names.front()).string(), cv::IMREAD_UNCHANGED);
  if (!plate) throw VorlaneError(clip_text(clip) + ": could not read " + run.frame_names.front());
  // Only the size is taken from this image, and the first frame's size stands for the whole
  // sequence.
  run.plate_height = plate->rows;
  run.plate_width = plate->cols;
}

// Tells how many layers were skipped as up to date and how many remain.
void report_gathered(EdgeLightRun& run, ProgressContext& ctx, const Gathered& gathered) {
  if (!gathered.skipped.empty()) {
    logger()->info("Per-object Edge Light: {} layer(s) skipped (alpha up-to-date)", gathered.skipped.size());
  }
  // The label of each layer shows this count, so it has to be set before the passes begin.
  run.candidate_count = static_cast<long long>(gathered.candidates.size());
  if (!gathered.skipped.empty() && run.candidate_count != 0) {
    ctx.status(app::progress_texts::layers_to_compute(run.candidate_count, static_cast<long long>(gathered.skipped.size())));
  }
}

// How the host reads the frames and cleans the masks.
void set_read_options(EdgeLightRun& run, const EdgeLightRunOptions& o) {
  // Reads the local model asset, so read_plate must have run.
  const bool exr = run.model_asset->is_exr_sequence();
  run.read_options = Json{{"as_float32", true},
                          {"gamma_correct_exr", exr},
                          {"is_exr_sequence", exr},
                          {"highlight_rolloff", o.highlight_rolloff}};
  run.mask_preprocess = o.mask_preprocess;
  run.erode = o.r_erode;
  run.dilate = o.r_dilate;
  // Left unset when both amounts are zero, so the absence of the field means no morph.
  if (o.r_erode != 0 || o.r_dilate != 0) run.mask_morph = Json{{"erode", o.r_erode}, {"dilate", o.r_dilate}};
}

// The bar's frames per candidate (each its masks' count until its plan is
// known), with the bar opened over their sum.
std::vector<long long> open_bar(EdgeLightRun& run, ProgressContext& ctx, const Gathered& gathered) {
  // The number of distinct mask fingerprints serves as the first estimate, since the analyses have
  // not been made yet. Entries are in candidate order, which set_plan relies on when it replaces
  // them by position.
  std::vector<long long> plan;
  long long units = 0;
  for (const CandidatePtr& cand : gathered.candidates) {
    plan.push_back(static_cast<long long>(cand->frame_fps.size()));
    units += plan.back();
  }
  run.bar = &ctx.bar(static_cast<double>(units));
  return plan;
}

// Each candidate's pass in order, its analysis read ahead.
Outcome run_passes(MattingPipelinesMixin& jobs, const std::shared_ptr<EdgeLightRun>& run, Location& loc,
                   const Gathered& gathered, std::vector<long long>& plan) {
  Outcome outcome;
  Pass pass{jobs, *run, loc, outcome, plan};
  detail::_layers_ahead<CandidatePtr, AnalysisRecord>(
      gathered.candidates,
      [run](const CandidatePtr& cand, const detail::EdgeLightAhead::StopTest& should_stop) {
        // This lambda runs on the read-ahead thread and so holds the run by shared pointer, while
        // the consuming one below may use plain references to this function's locals.
        return run->_analyse(*cand, should_stop);
      },
      [&](detail::EdgeLightAhead& ahead) {
        // The run points at the read-ahead only while the passes consume it; the pointer is
        // cleared after the loop.
        run->ahead = &ahead;
        long long position = 0;
        while (auto pair = ahead.next()) pass(position++, pair->first, pair->second);
      });
  run->ahead = nullptr;
  return outcome;
}

// What the passes leave to say: no layer attempted is up to date (or the run
// has no masks), a continued run that computed nothing says so. False when
// nothing was computed and the results are not synced.
bool passes_synced(const EdgeLightRun& run, ProgressContext& ctx, const Gathered& gathered, const Outcome& outcome) {
  // With nothing attempted there are two endings. If no layer was skipped and none had frames
  // beyond coverage, the run has no masks and fails. Otherwise it reports up to date and still
  // asks for a sync, because frames beyond coverage may have been dropped from the output.
  if (outcome.attempted == 0) {
    const bool beyond = std::any_of(gathered.candidates.begin(), gathered.candidates.end(),
                                    [](const CandidatePtr& cand) { return !cand->beyond.empty(); });
    if (gathered.skipped.empty() && !beyond) throw detail::_no_masks_error(LABEL, run.masks_root);
    ctx.status(std::string(app::progress_texts::UP_TO_DATE));
  } else if (continuing(run) && !outcome.computed) {
    ctx.status(app::progress_texts::nothing_to_continue(app::run_mode::REDO_MATTE_HINT));
    logger()->info("Per-object Edge Light: all layers already covered");
    return false;
  }
  return true;
}

// Points the clip's Edge Light asset at the first layer's folder and makes
// the clip READY; a refused transition is a warning.
void publish_edge_light_asset(ClipEntry& clip, const EdgeLightRun& run, const Layer& first, ProgressContext& ctx) {
  // Assigned before the transition, so the clip keeps its new asset even if the status change is
  // refused. The path is under the clip's own alpha_root, not the output folder used during the
  // run.
  clip.edge_light_asset = ClipAsset((run.alpha_root / layer_folder(first)).string(), "sequence");
  try {
    clip.transition_to(clip_status::ClipStatus::READY);
  } catch (const std::exception& error) {
    ctx.warn(app::twk_text::tr("State transition after the soft edge: {error}", {{"error", error.what()}},
                               "{error} is the error's own text."));
  }
}

}  // namespace

// Returns the number of layers taken into the run, not of frames written: skipped and empty layers
// count too, and 0 means there was no layer to process. Failures come out as exceptions.
long long MattingPipelinesMixin::run_per_object_edge_light(ClipEntry& clip, SegSession& session,
                                                           const EdgeLightRunOptions& o) {
  std::unique_ptr<ProgressContext> own_ctx;
  ProgressContext* ctx = app::progress_context::run_context(
      o.ctx, own_ctx, {.clip_name = clip.name, .pipeline_name = LABEL, .service = &service_._get_matting_service()});
  check_edge_light_clip(clip);
  // Shared with the read-ahead thread, which may outlive the run after a stop.
  auto run = std::make_shared<EdgeLightRun>();
  run->clip = &clip;
  run->ctx = ctx;
  run->decode_chunk = el::vae_decode_chunk();
  run->overlap = el::validate_overlap(o.overlap);
  run->lower_to_fit = o.lower_to_fit;
  run->memory_preflight = o.memory_preflight;
  const std::vector<Layer*> layers = detail::_matting_input_layers(session, o.selected_layer_ids);
  if (layers.empty()) {
    ctx->warn(app::twk_text::tr("No visible layers to process"));
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  const stdfs::path root(clip.root_path);
  const stdfs::path sam = root / clip_layout::sam_subdir();
  // Checked before the artifact folders are prepared, so a clip without track masks is refused
  // before they are touched.
  if (!clip_status::sam_masks_dir_has_track_masks(sam.string())) throw detail::_no_masks_error(LABEL, sam);
  run->engine_params = edge_light_engine_params(o, run->overlap);
  const std::string alpha_rel = clip_layout::alpha_subdir(ENGINE);
  run->alpha_root = root / alpha_rel;
  // Prepared here in the clip's own folder and once more below in the output folder, since the two
  // may be different places.
  for (const Layer* layer : layers) {
    app::layer_artifacts::prepare_layer_artifact_dir(run->alpha_root / layer_folder(*layer), layer->artifact_uid,
                                                     ENGINE);
  }
  ctx->check_cancel();

  bool nothing_computed = false;
  {
    app::matting_service::LoadingAhead loading = _engine_loading_ahead(ENGINE, run->engine_params, o.matte_mode, ctx);
    // Handed down to the gathering, which calls it at the first sign that a layer has to be
    // computed.
    const std::function<void()> start_load = loading.asker();
    app::net_localize::localized_clip_io(root, {}, [&](Location& loc) {
      run->output_root = loc.output_dir(alpha_rel, /*seed=*/true);
      for (const Layer* layer : layers) {
        app::layer_artifacts::prepare_layer_artifact_dir(run->output_root / layer_folder(*layer),
                                                         layer->artifact_uid, ENGINE);
      }
      run->masks_root = loc.input_dir(clip_layout::sam_subdir());
      // Gathering needs the frame names for its mask paths and hash parameters, so the plate is
      // read first.
      read_plate(*run, loc, clip, service_);
      ctx->check_cancel();
      logger()->info("Per-object Edge Light: {} objects x {} frames -> {} total passes", layers.size(),
                     run->frame_names.size(), layers.size() * run->frame_names.size());

      // Must be set before gather, which tests it to decide whether a matching marker may skip a
      // layer.
      run->run_mode = normalize_matte_mode(o.matte_mode);
      ctx->status(std::string(app::progress_texts::GATHERING_MASKS));
      const Gathered gathered = gather(*run, o, layers, start_load);
      report_gathered(*run, *ctx, gathered);
      // Comes after gathering, which takes its values from the options directly, but before the
      // passes, whose analysis reads the mask settings from the run.
      set_read_options(*run, o);
      std::vector<long long> plan = open_bar(*run, *ctx, gathered);
      run->array_indices = detail::_array_indices_for(run->frame_names, clip);

      const Outcome outcome = run_passes(*this, run, loc, gathered, plan);
      // When a continued run computed nothing, the final sync is left out and the clip's asset and
      // status are not touched; the layer count is still returned.
      nothing_computed = !passes_synced(*run, *ctx, gathered, outcome);
      if (!nothing_computed) loc.sync(alpha_rel);
    });
  }
  const long long count = static_cast<long long>(layers.size());
  if (nothing_computed) return count;

  publish_edge_light_asset(clip, *run, *layers.front(), *ctx);
  const double seconds = clock::seconds_since(started);
  logger()->info("Per-object Edge Light complete for '{}': {} objects in {:.1f}s", clip.name, count, seconds);
  return count;
}

}  // namespace twk::matte_jobs
