// The per-object trimap run: every layer with masks matted on the host in one
// request, its progress recorded beside it so a continued run resumes where
// this one stopped, published, and followed by R and smoothing. Nothing in the
// loop is specific to one engine; the caller binds the engine and its host run.

#include <algorithm>
#include <chrono>
#include <tuple>

#include <opencv2/imgcodecs.hpp>

#include "app/clip/layer_masks.hpp"
#include "app/frame_naming.hpp"
#include "app/image/adaptive_trimap.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/refine_source.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/image/trimap_mark_pictures.hpp"
#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "app/progress_texts.hpp"
#include "app/result_age.hpp"
#include "app/run_settings.hpp"
#include "app/twk_text.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/host_run.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "backend/matte_jobs/run_marks.hpp"
#include "backend/matte_jobs/stages.hpp"
#include "backend/matte_jobs/trimap_run.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/clock.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs {

using app::VorlaneError;
using app::matte_review::follow_r::FollowR;
using app::net_localize::Location;
using app::twk_text::tr;
using clip_status::ClipAsset;
using detail::TrimapAnalysis;
using detail::TrimapCandidate;
using detail::TrimapProgress;
using detail::TrimapRun;
using detail::TrimapRunOptions;
using PlateSize = std::pair<long long, long long>;

namespace {

using Lease = std::shared_ptr<app::edit_history::EditLease>;

// The clip field an engine's run publishes into.
std::optional<ClipAsset>& asset_field(ClipEntry& clip, std::string_view attr) {
  // Returns a reference, so publish_trimap_asset can assign through it. check_trimap_clip calls it
  // early and discards the result, just to have an unknown name throw before the run starts.
  if (attr == "mematte_asset") return clip.mematte_asset;
  if (attr == "edge_light_asset") return clip.edge_light_asset;
  throw ValueError("no clip asset field " + values::repr(Json(std::string(attr))));
}

// The asset at its local path, or itself when the location keeps it in place.
ClipAsset localized(Location& loc, const ClipAsset& asset) {
  // The path is compared after the location has resolved it; when it moved, a new asset is built
  // with the same type, so later checks such as is_exr_sequence still see the type of the
  // original.
  const std::string local = loc.input(asset.path).string();
  if (local == asset.path) return asset;
  return ClipAsset(local, asset.asset_type);
}

// Joins the parameters into one log line: entries a: 1 and b: 2 read "a=1, b=2". The separator is
// added before an entry once the text has content, so none trails.
std::string params_text(const Json& params) {
  std::string out;
  for (const auto& [key, value] : params.items()) {
    if (!out.empty()) out += ", ";
    out += key + "=" + values::str(value);
  }
  return out;
}

// The folders of a layer seeded into an edit's working copy: the layer's
// alpha folder and each picture kind kept beside it or made by a run, once.
std::vector<std::string> seed_folders(std::string_view engine, const std::vector<Layer*>& layers) {
  std::vector<std::string_view> kinds = {""};
  const auto add = [&kinds](std::string_view kind) {
    // A kind named in both the kept and the run list is taken once, at its first place; without
    // this test its folder would be seeded twice.
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  };
  for (const auto kind : clip_layout::MEMATTE_KEPT_PICTURES) add(kind);
  for (const auto kind : clip_layout::MEMATTE_RUN_PICTURES) add(kind);
  std::vector<std::string> folders;
  for (const Layer* layer : layers) {
    const std::string folder = clip_layout::alpha_layer_subdir(engine, layer->object_id);
    // One path per layer and kind: two layers with four kinds give eight folders, grouped by
    // layer.
    for (const auto kind : kinds) folders.push_back(kind.empty() ? folder : folder + "/" + std::string(kind));
  }
  return folders;
}

// Names that carry no disk number are dropped, so the result can be shorter than names and must
// not be indexed side by side with them. Where the places have to match, windows_for keeps an
// optional per name instead.
std::vector<long long> disks_of(const std::vector<std::string>& names) {
  std::vector<long long> disks;
  for (const auto& name : names) {
    if (const auto disk = app::frame_naming::parse_disk_number(name)) disks.push_back(*disk);
  }
  return disks;
}

// What one layer's pass holds from the making of its marks to the end of its
// host request: on a failure or a stop its pass marks end, its follower is
// abandoned and its marks folder removed, before the failure goes on.
struct LayerHold {
  // These three are filled one after another in plan_and_pass, so a failure can find some of them
  // still unset; the clean-up below tests for that before it touches them.
  std::optional<detail::RunMarks> marks;
  std::unique_ptr<FollowR> follower;
  std::unique_ptr<detail::PassMarks> pass_marks;

  // Shared by the failure path and by after_host, which ends the marks once the layer's later
  // stages are over.
  void end_marks() {
    if (pass_marks) pass_marks->end();
  }
  // Does nothing for a layer without a follower. after_host calls it too, when publishing the
  // layer's alpha fails.
  void abandon(const Layer& layer) {
    if (!follower) return;
    follower->abandon();
    logger()->info("Object {} ({}): the pass did not end; R behind it abandoned", layer.object_id, layer.name);
  }
  // The failure's clean-up; its own failures never replace the failure passing.
  void fail(const Layer& layer) noexcept {
    // The marks, the follower and the folder are handled in separate steps, so that an error in
    // ending the marks is logged and the follower behind the pass is still told to stop.
    try {
      end_marks();
    } catch (const std::exception& error) {
      logger()->warn("Object {} ({}): the timeline window was not ended: {}", layer.object_id, layer.name,
                     error.what());
    }
    try {
      abandon(layer);
    } catch (const std::exception& error) {
      logger()->warn("Object {} ({}): R behind the pass not abandoned: {}", layer.object_id, layer.name,
                     error.what());
    }
    if (marks) marks->discard();
  }
};

// Closes the gate once the read-ahead that reaches through it has closed.
struct GateCloser {
  std::shared_ptr<detail::RunGate> gate;
  ~GateCloser() { gate->close(); }
};

using Ahead = detail::LayersAhead<std::shared_ptr<TrimapCandidate>, std::optional<TrimapAnalysis>>;

// The job-thread side of one run: the values every layer shares and the
// layer steps, run in order by the loop.
class TrimapPass {
 public:
  // The jobs, clip, session, context, options, location and progress are held by reference or
  // pointer and must outlive the pass. The run is shared instead, because the read-ahead holds it
  // as well.
  TrimapPass(MattingPipelinesMixin& jobs, ClipEntry& clip, SegSession& session, ProgressContext& ctx,
             const TrimapRunOptions& o, std::shared_ptr<TrimapRun> run, Location& loc, long long radius,
             ClipAsset model, stdfs::path alpha_root, std::vector<std::shared_ptr<TrimapCandidate>> cands,
             TrimapProgress& progress)
      : jobs_(jobs), clip_(clip), session_(session), ctx_(ctx), o_(o), run_(std::move(run)), loc_(loc),
        radius_(radius), lease_(ctx.edit_lease()), model_(std::move(model)), alpha_root_(std::move(alpha_root)),
        cands_(std::move(cands)), progress_(&progress) {}

  // Height comes first, then width, the same order as plate_size in the host request.
  PlateSize size() const { return {run_->h_img, run_->w_img}; }

  // Each candidate's turn in order, its analysis read ahead.
  void loop() {
    // Declared before the read-ahead, so it is destroyed after it: locals go in reverse order.
    // Swapped, the gate would close while an analysis could still be reaching through it.
    GateCloser closer{run_->gate};
    const std::shared_ptr<const TrimapRun> run = run_;
    // The analysis captures the shared run and not this pass, so the read-ahead depends on the
    // run's fixed values and the candidate it is given. fix_run_values must therefore have been
    // called before the loop starts.
    Ahead ahead(cands_, [run](const std::shared_ptr<TrimapCandidate>& cand, const Ahead::StopTest& should_stop) {
      return run->_analyse(*cand, should_stop);
    });
    ahead.start();
    std::size_t index = 0;
    // The index advances for skipped candidates too, because progress weights and the "layer 2/5"
    // texts go by the place in cands_. The second value is empty for a layer whose masks are all
    // empty.
    while (auto next = ahead.next()) {
      layer_turn(index++, *next->first, next->second);
    }
  }

  // The stages of the layers found covered while following R, after the loop.
  void covered_stages();

  // Counts the layers that have an analysis, including those already covered. This is the number
  // the whole run returns when it publishes.
  long long with_masks = 0;
  // The first layer counted in with_masks, in candidate order; the clip's asset field is pointed
  // at its folder.
  Layer* first_active = nullptr;
  // Set once a layer has frames to compute. pass_published uses it to tell a run that did work
  // from one that found the layers covered.
  bool computed = false;

 private:
  void layer_turn(std::size_t index, TrimapCandidate& cand, const std::optional<TrimapAnalysis>& analysis);
  void beyond_stages(TrimapCandidate& cand);
  // What one layer's host pass sends, per pass frame.
  struct Pass {
    // names, mask_names and windows run in parallel, one entry per frame of the pass; disks can be
    // shorter.
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> mask_names;
    std::vector<long long> disks;  // of the names that tell one
    std::vector<std::optional<app::crop_window::Window>> windows;
    bool streamed = false;  // the follower reads the pass's own frames as they come
  };

  void plan_and_pass(std::size_t index, TrimapCandidate& cand, const TrimapAnalysis& analysis);
  std::vector<std::optional<app::crop_window::Window>> windows_for(std::size_t index, const TrimapCandidate& cand,
                                                                   const std::vector<std::string>& names,
                                                                   const MaskSummary& summary, const LayerHold& hold);
  std::unique_ptr<FollowR> follower_for(Layer& layer, const std::vector<long long>& disks,
                                        const stdfs::path& alpha_dir);
  // The records before, the host run, the records after; the frames written.
  long long host_pass(const TrimapCandidate& cand, const Pass& pass, LayerHold& hold);
  void after_host(std::size_t index, TrimapCandidate& cand, LayerHold& hold, const std::vector<long long>& disks,
                  long long n, long long written);
  void stages_after(std::size_t index, Layer& layer, LayerHold& hold, const std::vector<long long>& disks,
                    long long n);

  MattingPipelinesMixin& jobs_;
  ClipEntry& clip_;
  SegSession& session_;
  ProgressContext& ctx_;
  const TrimapRunOptions& o_;
  std::shared_ptr<TrimapRun> run_;
  Location& loc_;
  // The smoothing radius for a run that R follows; it is 0 in a run without follow_r, where the
  // published smoothing is looked up per layer instead.
  long long radius_;
  Lease lease_;
  ClipAsset model_;
  stdfs::path alpha_root_;
  std::vector<std::shared_ptr<TrimapCandidate>> cands_;
  TrimapProgress* progress_;
  // Layers with nothing left to matte while R is followed, each with the frame count that sizes
  // its progress; covered_stages works through them after the loop.
  std::vector<std::pair<Layer*, long long>> covered_;
};

void TrimapPass::layer_turn(std::size_t index, TrimapCandidate& cand, const std::optional<TrimapAnalysis>& analysis) {
  Layer& layer = *cand.layer;
  // A stop is noticed between layers here, before the next one has created or emptied anything.
  ctx_.check_cancel();
  // Comes before the test for an analysis, since a layer whose masks are all empty can still have
  // frames beyond its coverage that need emptying.
  if (o_.follow_r) beyond_stages(cand);
  if (!analysis) {
    logger()->info("Object {} ({}): all masks empty, skipping", layer.object_id, layer.name);
    // A plan of 0 frames and 0 units replaces the estimate the bar was opened with for this layer.
    progress_->_plan(index, 0, 0);
    return;
  }
  ++with_masks;
  if (first_active == nullptr) first_active = &layer;
  plan_and_pass(index, cand, *analysis);
}

// Empties the alpha frames beyond the masks' coverage, then brings smoothing and R in line with
// them. When no frame was written, both are left alone.
void TrimapPass::beyond_stages(TrimapCandidate& cand) {
  const std::vector<std::string> written =
      detail::_empty_beyond_coverage(cand.alpha_dir, cand.beyond.value_or(std::vector<std::string>{}), size());
  if (written.empty()) return;
  std::vector<long long> disks = disks_of(written);
  const std::vector<long long> smoothed =
      jobs_._smooth_layer(clip_, session_, *cand.layer, radius_, disks, size(), ctx_);
  // The list smoothing reports replaces the emptied frames, so R is remade for what smoothing
  // rewrote; an empty list leaves the emptied frames as the ones to remake.
  if (!smoothed.empty()) disks = smoothed;
  detail::_remake_r(clip_, *cand.layer, disks, ctx_, lease_);
}

// Plans one layer and runs its host pass: the frames to do are collected, marks, windows and
// follower are prepared, the host runs, and after_host publishes. A failure up to the end of the
// host run goes through LayerHold::fail; later ones are handled in after_host.
void TrimapPass::plan_and_pass(std::size_t index, TrimapCandidate& cand, const TrimapAnalysis& analysis) {
  Layer& layer = *cand.layer;
  stdfs::create_directories(cand.alpha_dir);
  const std::vector<long long>& todo = analysis.todo;
  if (todo.empty()) {
    logger()->info("Object {} ({}): already covered, skipping", layer.object_id, layer.name);
    // A covered layer still costs its smoothing and R stages when the run has them: 100 masks on
    // disk in a run of 3 stages plan 100 * 2 = 200 units. With one stage the count is 0.
    const long long covered = progress_->stages() > 1 ? cand.on_disk : 0;
    progress_->_plan(index, 0, covered * (progress_->stages() - 1));
    if (o_.follow_r) covered_.emplace_back(&layer, covered);
    return;
  }
  const auto n = static_cast<long long>(todo.size());
  // The units one frame of this layer takes on the bar. 40 frames at a weight of 5 plan 200 units,
  // and the section opened below has the same length.
  const long long weight = progress_->weight(index);
  progress_->_plan(index, n, n * weight);
  computed = true;

  Pass pass;
  for (const long long position : todo) {
    pass.names.push_back(run_->input_names.at(static_cast<std::size_t>(position)));
    pass.mask_names.push_back(analysis.mask_names.at(static_cast<std::size_t>(position)));
  }
  pass.disks = disks_of(pass.names);
  progress_->bar().section(static_cast<double>(n * weight));

  // Lives outside the try, so the handler can clean it up on a failure and after_host can go on
  // using its follower and pass marks on success.
  LayerHold hold;
  long long written = 0;
  try {
    hold.marks = detail::_trimap_marks_for_run(session_, layer, o_.engine, pass.names, clip_, size(),
                                               {.alpha_dir = cand.alpha_dir, .keep_base = o_.keep_trimap_base});
    detail::_keep_hand_areas(session_, layer, o_.engine, pass.names, clip_, size(), cand.alpha_dir);
    pass.windows = windows_for(index, cand, pass.names, analysis.summary.sliced(todo), hold);
    logger()->info("Object {} ({}): coverage frames [{}..{}], {} to compute", layer.object_id, layer.name,
                   analysis.first, analysis.last, n);
    // Turns a position into the disk number shown in the coverage message; a name without one
    // shows as 0.
    const auto disk_at = [this](long long position) {
      return app::frame_naming::parse_disk_number(run_->input_names.at(static_cast<std::size_t>(position)))
          .value_or(0);
    };
    detail::_warn_partial_coverage(&ctx_, layer,
                                   {.requested = static_cast<long long>(run_->input_names.size()),
                                    .planned = n,
                                    .first_disk = disk_at(analysis.first),
                                    .last_disk = disk_at(analysis.last)});
    logger()->info("MEMatte layer {}/{} ({})", index + 1, cands_.size(), layer.name);
    ctx_.status(std::string(app::progress_texts::FINE_DETAIL));

    hold.follower = follower_for(layer, pass.disks, cand.alpha_dir);
    // Starts the flow for the smoothing that stages_after will do with the same published radius.
    // It is left out when R is followed, and for a fast frame, which stages_after publishes
    // without smoothing.
    if (!o_.follow_r && !detail::_fast_frame(ctx_)) {
      jobs_._start_flow_beside_run(clip_, layer, published_smoothing(clip_, layer), pass.disks, size());
    }
    // Streaming requires a follower that has not refused and that reads the very folder the host
    // writes. The paths are made absolute and normalised first, so "a/./b" and "a/b" match; a
    // follower reading another folder would be told of frames it cannot find there.
    pass.streamed = hold.follower && !hold.follower->refusal() &&
                    stdfs::absolute(cand.alpha_dir).lexically_normal() ==
                        stdfs::absolute(hold.follower->mematte_dir()).lexically_normal();
    const std::optional<std::vector<long long>> indices = detail::_array_indices_for(pass.names, clip_);
    Json index_list = Json::array();
    if (indices && !indices->empty()) {
      for (const long long i : *indices) index_list.push_back(i);
    } else {
      // Without array indices the list holds one null per frame, so three frames give three nulls
      // and the pass marks still know the length of the pass.
      for (std::size_t k = 0; k < pass.names.size(); ++k) index_list.push_back(nullptr);
    }
    // Created after the preparation and right before the host run; a failure before this line
    // leaves nothing to end.
    hold.pass_marks = std::make_unique<detail::PassMarks>(ctx_, layer.object_id, index_list);
    hold.pass_marks->span();

    written = host_pass(cand, pass, hold);
  } catch (...) {
    // fail logs its own errors, so the bare throw below passes on the failure that stopped the
    // pass.
    hold.fail(layer);
    throw;
  }
  // The host request was the reader of the marks folder, so it goes before publishing. after_host
  // runs outside the try above and does its own clean-up.
  if (hold.marks) hold.marks->discard();
  after_host(index, cand, hold, pass.disks, n, written);
}

// Builds one optional window per name in two steps: crops around the layer's mask where the layer
// uses them, then, with a local margin and marks, the windows _mark_windows derives from those. An
// empty entry means no window for that frame.
std::vector<std::optional<app::crop_window::Window>> TrimapPass::windows_for(std::size_t index,
                                                                              const TrimapCandidate& cand,
                                                                              const std::vector<std::string>& names,
                                                                              const MaskSummary& summary,
                                                                              const LayerHold& hold) {
  Layer& layer = *cand.layer;
  std::optional<std::map<long long, app::crop_window::CropWindow>> crops;
  if (app::refine_source::uses_layer_crop(run_->keyed_masks.contains(layer.object_id))) {
    const std::string label =
        tr("Layer {index}/{count} ({name})",
           {{"index", std::to_string(index + 1)}, {"count", std::to_string(cands_.size())}, {"name", layer.name}},
           "{index} of {count} is the layer's place in this run; {name} is the layer's name.");
    crops = detail::_crop_windows_for(
        summary, {run_->h_img, run_->w_img},
        {.status = [this](const std::string& text) { ctx_.status(text); },
         .label = label,
         .layer = &layer,
         .indices = detail::_array_indices_for(names, clip_).value_or(std::vector<long long>{})});
  }
  std::vector<std::optional<app::crop_window::Window>> windows(names.size());
  if (crops && !crops->empty()) {
    // The crops are keyed by place in names, not by disk number: crops for 0 and 2 out of three
    // names leave windows[1] empty.
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (const auto it = crops->find(static_cast<long long>(k)); it != crops->end()) windows[k] = it->second;
    }
  }
  // With no margin set or no marks made for this pass, the crop windows stand as they are.
  if (!o_.local_margin || !hold.marks) return windows;
  // Keeps an empty entry for a name without a disk number, so that the list stays in step with
  // windows; disks_of would close the gap and shift the rest.
  std::vector<std::optional<long long>> disks;
  for (const auto& name : names) disks.push_back(app::frame_naming::parse_disk_number(name));
  const double margin = app::trimap_marks::local_margin_pixels(*o_.local_margin, size());
  return detail::_mark_windows(windows, *hold.marks, size(),
                               {.margin_px = margin, .label = layer.name, .alpha_dir = cand.alpha_dir, .disks = disks});
}

// Chooses what makes R behind the host pass: a follower of this run when follow_r is set, else one
// that carries the layer's R along. A null result is allowed, and stages_after then makes R in a
// later step.
std::unique_ptr<FollowR> TrimapPass::follower_for(Layer& layer, const std::vector<long long>& disks,
                                                  const stdfs::path& alpha_dir) {
  if (o_.follow_r) {
    // With smoothing, R is made after it instead.
    if (radius_ != 0) return nullptr;
    // The range the follower is to expect, from lowest to highest disk: disks 12, 10 and 15 give
    // 10 to 15. It stays unset for an empty list, where minmax_element has no element to point at.
    std::optional<std::pair<long long, long long>> expected;
    if (!disks.empty()) {
      const auto [low, high] = std::minmax_element(disks.begin(), disks.end());
      expected.emplace(*low, *high);
    }
    return detail::_follow_r_for(clip_, session_, layer, normalize_matte_mode(o_.matte_mode), ctx_,
                                 {.expected = expected});
  }
  return detail::_carry_r_for(clip_, session_, layer, ctx_, lease_, disks, alpha_dir);
}

// Runs the host request between two writes of the layer's progress record. The first lists the
// frames the run means to do, the second adds those it did, which lets a continued run with the
// same options pick up the list.
long long TrimapPass::host_pass(const TrimapCandidate& cand, const Pass& pass, LayerHold& hold) {
  const bool recording = !o_.record_options.is_null();
  std::map<long long, std::int64_t> before;
  // Taken before the host writes anything: record_done tells new frames from old ones by comparing
  // file times against this snapshot.
  if (recording) before = app::result_age::folder_times(cand.alpha_dir);
  // Read before the write further down replaces it with this run's record.
  const std::optional<Json> record = app::run_settings::progress(cand.alpha_dir, o_.engine);
  const bool continuing = normalize_matte_mode(o_.matte_mode) == app::run_mode::CONTINUE;
  const bool has_record = record && record->is_object() && !record->empty();
  const Json* recorded_options = has_record ? json::find(*record, "options") : nullptr;
  // The old record counts when it is not empty, this run records too, and the options match. A
  // record without an options entry is compared as an empty object.
  const bool same_recipe =
      has_record && recording &&
      detail::_same_recipe(recorded_options ? *recorded_options : Json::object(), o_.record_options);
  std::set<long long> done;
  std::set<long long> frames(pass.disks.begin(), pass.disks.end());
  // A continued run adds to the old lists. With 1 and 2 recorded as done out of frames 1 to 5, a
  // pass over 3, 4 and 5 starts with done 1, 2 and frames 1 to 5. In other modes, or with changed
  // options, the lists start afresh.
  if (continuing && same_recipe) {
    const auto add = [&record](std::string_view key, std::set<long long>& into) {
      const Json* entries = json::find(*record, key);
      if (entries == nullptr || !entries->is_array()) return;
      for (const Json& disk : *entries) into.insert(values::to_int(disk));
    };
    add("done", done);
    add("frames", frames);
  }
  // Written ahead of the host run, so a run that breaks off without reaching record_done still
  // leaves its options and planned frames beside the layer.
  if (recording) app::run_settings::write_progress(cand.alpha_dir, o_.engine, o_.record_options, done, frames);

  TrimapProgress::FramesDone frames_done;
  if (pass.streamed) {
    // Holds a plain pointer to the follower. The follower belongs to hold, which plan_and_pass
    // keeps until the host run has returned.
    frames_done = [follower = hold.follower.get()](const std::vector<long long>& disks) {
      follower->frames_done(disks);
    };
  }
  const bool exr = model_.is_exr_sequence();
  // The names, mask names and windows go out as parallel lists, and the decode options come from
  // the model frames' type: an EXR sequence sets both EXR flags.
  detail::HostRunCall call{
      .ctx = &ctx_,
      .clip_name = clip_.name,
      .request = {.frames_dir = model_.path,
                  .frame_names = pass.names,
                  .out_dir = cand.alpha_dir,
                  .plate_size = Json::array({run_->h_img, run_->w_img}),
                  .crop_windows = pass.windows,
                  .decode = {{"as_float32", true},
                             {"gamma_correct_exr", exr},
                             {"is_exr_sequence", exr},
                             {"highlight_rolloff", o_.highlight_rolloff}},
                  .masks_dir = cand.mask_dir.string(),
                  .mask_names = pass.mask_names,
                  .hint_dir = cand.hint_dir,
                  .mask_preprocess = detail::_normalize_mask_preprocess(o_.mask_preprocess),
                  .local_margin = o_.local_margin},
      .engine = o_.engine_params,
      .progress = progress_->_progress(pass.names, hold.pass_marks.get(), frames_done)};
  // The marks folder, mark names and trimap bases are sent together, and left at their defaults
  // for a pass without marks.
  if (hold.marks) {
    call.request.marks_dir = hold.marks->folder;
    call.request.mark_names = hold.marks->names;
    call.request.trimap_bases = hold.marks->bases;
  }
  // Done: the frames this pass wrote anew.
  const auto record_done = [&] {
    if (!recording) return;
    const std::map<long long, std::int64_t> now = app::result_age::folder_times(cand.alpha_dir);
    // A frame counts as done when its file is new or its time has changed. If disk 10 had time 500
    // before and still has it, while disk 11 has appeared, 11 is added and 10 is not. A frame with
    // no file is passed over.
    for (const long long disk : pass.disks) {
      const auto it = now.find(disk);
      if (it == now.end()) continue;
      const auto was = before.find(disk);
      if (was == before.end() || was->second != it->second) done.insert(disk);
    }
    app::run_settings::write_progress(cand.alpha_dir, o_.engine, o_.record_options, done, frames);
  };
  long long written = 0;
  try {
    // A cancelled run updates the record before the stop goes on. Other failures pass straight
    // through and leave the record as it was written ahead of the run.
    written = o_.host_run(call);
  } catch (const app::JobCancelledError&) {
    // A stop keeps the frames written before it: the record says which, as
    // the stop's message counts them.
    record_done();
    throw;
  }
  record_done();
  return written;
}

// Takes the layer from written frames to a finished result: publish the alpha, run the smoothing
// and R stages, end the pass marks, then record the settings. The settings come last, so they are
// not written for a layer whose stages failed.
void TrimapPass::after_host(std::size_t index, TrimapCandidate& cand, LayerHold& hold,
                            const std::vector<long long>& disks, long long n, long long written) {
  Layer& layer = *cand.layer;
  try {
    logger()->info("Object {} ({}): {} alpha frames written", layer.object_id, layer.name, written);
    // Added before the bar is moved, because the calls below pass frames_behind on and it has to
    // include this layer's frames.
    progress_->add_frames_behind(n);
    progress_->bar().set_in_section(static_cast<double>(n * progress_->frame_units()), progress_->frames_behind());
    if (progress_->stages() == 1) ctx_.status(std::string(app::progress_texts::SAVING_RESULT));
    try {
      // When publishing fails, the follower is abandoned at once: it would otherwise be left
      // waiting behind a pass whose result did not arrive.
      jobs_._publish_layer_alpha(loc_, layer, o_.engine, alpha_root_);
    } catch (...) {
      hold.abandon(layer);
      throw;
    }
    stages_after(index, layer, hold, disks, n);
    // With one stage the section is closed here, after whichever path stages_after took. With
    // three stages, stages_after closes it itself.
    if (progress_->stages() == 1) progress_->bar().finish_section(progress_->frames_behind());
  } catch (...) {
    try {
      // An error while ending the marks is logged, so that the failure already on its way reaches
      // the caller unchanged.
      hold.end_marks();
    } catch (const std::exception& error) {
      logger()->warn("Object {} ({}): the timeline window was not ended: {}", layer.object_id, layer.name,
                     error.what());
    }
    throw;
  }
  hold.end_marks();
  if (o_.record_options.is_null()) return;
  try {
    // The matte is already published at this point, so a file error costs a warning and not the
    // run.
    app::run_settings::write(cand.alpha_dir, o_.engine, o_.record_options);
  } catch (const OSError& error) {
    ctx_.warn(tr("{engine}: the run's settings were not recorded beside layer {layer} ({error})",
                 {{"engine", o_.label}, {"layer", layer.name}, {"error", error.what()}},
                 "{engine} is a model's name; {layer} a layer's name; {error} the error's own text."));
  }
}

// Finishes smoothing and R for a matted layer in one of four ways: complete the follower that ran
// behind the pass, smooth and then follow R, publish a single brush frame, or renew the smoothing
// and R the clip already has. The order of the tests matters, since a follower means R is already
// under way.
void TrimapPass::stages_after(std::size_t index, Layer& layer, LayerHold& hold, const std::vector<long long>& disks,
                              long long n) {
  // Where the bar stands once the frames are matted and synced. With 10 frames, 4 units per frame
  // and 1 sync unit it is 10 * 5 = 50, and the later relays start from there.
  const long long synced = n * (progress_->frame_units() + detail::MEMATTE_SYNC_UNITS);
  if (progress_->stages() == 1) {
    progress_->bar().set_in_section(static_cast<double>(synced), progress_->frames_behind());
  }
  detail::PassMarks* marks = hold.pass_marks.get();
  if (hold.follower) {
    detail::_finish_follow(*hold.follower, layer, ctx_, progress_->relay(synced, n * detail::MEMATTE_R_UNITS));
    return;
  }
  if (o_.follow_r) {
    // No disk list is passed, so smoothing is not narrowed to this pass's frames. The follower is
    // created after it, with the same radius, because R is to be made from the smoothed result.
    jobs_._smooth_layer(clip_, session_, layer, radius_, std::nullopt, size(), ctx_,
                        {.progress = TrimapProgress::_ticked(progress_->_stage_progress(n, 1), marks)});
    auto follower = detail::_follow_r_for(clip_, session_, layer, normalize_matte_mode(o_.matte_mode), ctx_,
                                          {.temporal_smoothing = radius_});
    detail::_finish_follow(*follower, layer, ctx_, TrimapProgress::_ticked(progress_->_stage_progress(n, 2), marks));
    progress_->bar().finish_section();
    return;
  }
  if (detail::_fast_frame(ctx_)) {
    // A fast frame is published by itself and returns here, ahead of the smoothing and R work
    // below.
    jobs_._publish_brush_frame(clip_, layer, disks, ctx_, lease_);
    return;
  }
  // Uses the radius the layer was published with; radius_ is 0 on this path because follow_r is
  // off.
  const long long published = published_smoothing(clip_, layer);
  // Units per frame for smoothing and for R. With n = 10, synced = 50, pre = 2 and post = 3,
  // smoothing is given 20 units from 50, and R 30 units from 70.
  const auto [pre, post] = progress_->tail(index);
  const long long smooth_span = n * pre;
  const auto smooth_relay = progress_->relay(synced, smooth_span);
  const auto r_relay = progress_->relay(synced + smooth_span, n * post);
  std::vector<long long> disks_done = disks;
  std::unique_ptr<FollowR> r_job;
  if (published != 0) {
    // May be null, in which case smoothing runs without a listener and R is remade after it. When
    // present, it is told of the frames as smoothing finishes them.
    r_job = jobs_._r_behind_smoothing(clip_, session_, layer, published, disks, ctx_, lease_);
    detail::SmoothCallbacks callbacks{.progress = smooth_relay};
    if (r_job) {
      callbacks.frames_done = [job = r_job.get()](const std::vector<long long>& d) { job->frames_done(d); };
    }
    std::vector<long long> smoothed;
    try {
      smoothed = jobs_._smooth_layer(clip_, session_, layer, published, disks, size(), ctx_, callbacks);
    } catch (...) {
      // With smoothing broken off, the frames this job waits for will not come, so it is told to
      // give up before the failure goes on.
      if (r_job) r_job->abandon();
      throw;
    }
    // R has to be remade for the frames smoothing reports as well as it can tell; when it reports
    // none, the pass's own disks remain.
    if (!smoothed.empty()) disks_done = smoothed;
  }
  if (r_job) {
    detail::_finish_follow(*r_job, layer, ctx_, r_relay);
  } else {
    detail::_remake_r(clip_, layer, disks_done, ctx_, lease_, r_relay);
  }
}

void TrimapPass::covered_stages() {
  for (const auto& [layer, covered] : covered_) {
    // The section leaves out the matting stage, which these layers skip: 100 covered frames in a
    // run of 3 stages open 200 units, 100 for smoothing and 100 for R.
    progress_->bar().section(static_cast<double>(covered * (progress_->stages() - 1)));
    if (radius_ != 0) {
      // The offset of -covered takes the skipped matting stage off again. For 100 frames,
      // smoothing then starts at 0 of the section instead of 100, and R at 100 instead of 200.
      jobs_._smooth_layer(clip_, session_, *layer, radius_, std::nullopt, size(), ctx_,
                          {.progress = progress_->_stage_progress(covered, 1, -covered)});
    }
    auto follower = detail::_follow_r_for(clip_, session_, *layer, normalize_matte_mode(o_.matte_mode), ctx_,
                                          {.temporal_smoothing = radius_});
    // A count of 0, as in a run of one stage, gets an empty progress callback because the section
    // has no units to fill.
    detail::_finish_follow(*follower, *layer, ctx_,
                           covered != 0 ? progress_->_stage_progress(covered, 2, -covered) : Progress{});
    progress_->bar().finish_section();
    if (!o_.record_options.is_null()) {
      app::run_settings::write(run_->alpha_server / app::names::name("layer", layer->object_id), o_.engine,
                               o_.record_options);
    }
  }
}

// Refuses a clip the run cannot matte, before anything runs: no field to
// publish into, no input asset, or an input that is no image sequence.
void check_trimap_clip(ClipEntry& clip, const TrimapRunOptions& o) {
  // Called for its exception alone: an asset name with no field behind it stops the run before
  // folders are prepared or masks are looked up.
  asset_field(clip, o.asset_attr);
  if (!clip.input_asset) throw VorlaneError("Clip '" + clip.name + "' missing input asset for " + o.label);
  if (clip.input_asset->asset_type != "sequence") {
    throw VorlaneError("Per-object " + o.label + " requires an extracted image sequence");
  }
}

// Finds each layer's keyed masks; the error of a clip with neither keyed mask
// pictures nor track masks.
void find_keyed_masks(TrimapRun& run, const stdfs::path& root, const std::vector<Layer*>& layers,
                      const TrimapRunOptions& o) {
  for (const Layer* layer : layers) {
    // A layer without a keyed folder gets no entry in the map, and trimap_candidate takes that
    // absence as the sign to use the track masks.
    if (auto keyed = app::refine_source::keyed_mask_dir(root, layer->object_id)) {
      run.keyed_masks.emplace(layer->object_id, std::move(*keyed));
    }
  }
  const stdfs::path sam_root = root / clip_layout::sam_subdir();
  // One keyed folder with a mask picture, or track masks for the clip, is enough to go on. A
  // single layer without masks is not an error here; the loop skips it when its analysis comes
  // back empty.
  const bool keyed_pictures = std::any_of(run.keyed_masks.begin(), run.keyed_masks.end(), [](const auto& entry) {
    return app::layer_masks::dir_has_mask_pngs(entry.second);
  });
  if (!keyed_pictures && !clip_status::sam_masks_dir_has_track_masks(sam_root)) {
    throw detail::_no_masks_error(o.label, sam_root);
  }
}

// How the run's results are published: under an edit's lease into a working
// copy seeded with the layers' folders, else into the layers' folders made
// ready in the clip's own storage.
app::net_localize::LocalizeOptions publication_options(ProgressContext& ctx, const TrimapRunOptions& o,
                                                       const std::vector<Layer*>& layers,
                                                       const stdfs::path& alpha_server) {
  // Under a lease the clip's own layer folders are not prepared here, since the edit works in a
  // seeded copy. The caller prepares the folders of the working copy in both cases.
  if (const Lease lease = ctx.edit_lease()) {
    return {.publication_lease = lease, .seed_frames = ctx.edit_seed_frames(), .seed_folders = seed_folders(o.engine, layers)};
  }
  for (const Layer* layer : layers) {
    app::layer_artifacts::prepare_layer_artifact_dir(alpha_server / app::names::name("layer", layer->object_id),
                                                     layer->artifact_uid, o.engine);
  }
  return {};
}

// The clip's model frames at their local path: the run's input names and the
// plate's size from its first frame.
ClipAsset read_plate(Location& loc, const ClipEntry& clip, const TrimapRunOptions& o,
                     const MattingPipelinesHost& service, TrimapRun& run) {
  // Also fills run.input_names, run.h_img and run.w_img, so it has to come before the candidates
  // are built and before the pass asks for the plate's size.
  const std::optional<ClipAsset> asset = clip_status::model_asset_of(clip);
  if (!asset) throw VorlaneError("Clip '" + clip.name + "' missing input asset for " + o.label);
  ClipAsset model = localized(loc, *asset);
  run.input_names = service._selected_sequence_files(clip);
  if (run.input_names.empty()) throw VorlaneError("Clip '" + clip.name + "' has no input frames for " + o.label);
  // The size of the first selected frame stands for the whole sequence; the other frames are not
  // measured.
  const std::string first_frame = (stdfs::path(model.path) / run.input_names.front()).string();
  // The size probe is tried first, and the frame is read in full when the probe gives no answer.
  // Both ways store height and width in that order: rows go to h_img and cols to w_img.
  if (const auto probed = app::frame_io::probe_image_size(first_frame)) {
    std::tie(run.h_img, run.w_img) = *probed;
    return model;
  }
  const std::optional<cv::Mat> image = app::frame_io::read_cv_image(first_frame, cv::IMREAD_UNCHANGED);
  if (!image) throw VorlaneError("Clip '" + clip.name + "': could not read " + run.input_names.front());
  run.h_img = image->rows;
  run.w_img = image->cols;
  return model;
}

// The engine whose owned result the run takes as a hint; none when the
// engine takes no hint or its adaptive trimap asks for none.
std::optional<std::string> hint_engine_of(const TrimapRunOptions& o) {
  // An engine that takes no hint ends the question before its parameters are read. A missing
  // adaptive_trimap entry is normalised from null, and a result without a "hint" entry counts as
  // false.
  if (!app::adaptive_trimap::takes_hint(o.engine)) return std::nullopt;
  const Json* adaptive = o.engine_params.is_object() ? json::find(o.engine_params, "adaptive_trimap") : nullptr;
  const Json options = app::adaptive_trimap::normalize_options(adaptive ? *adaptive : Json(nullptr));
  if (!values::truthy(options.value("hint", Json(false)))) return std::nullopt;
  return std::string(app::adaptive_trimap::HINT_ENGINE);
}

// How many of the paths the folder lists; none counted when it cannot be listed.
long long listed_count(const stdfs::path& folder, const std::vector<stdfs::path>& paths) {
  std::set<std::string> listed;
  std::error_code ec;
  // Lists the folder once instead of asking for each path. The error_code forms keep a folder that
  // does not exist from throwing.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    listed.insert(it->path().filename().string());
  }
  // An error partway through the listing also gives 0, not the part counted so far.
  if (ec) return 0;
  long long count = 0;
  // Compares file names alone, so the paths are expected to lie in this folder: with a.png, b.png
  // and c.png asked for and a.png and c.png listed, the count is 2.
  for (const auto& path : paths) count += listed.contains(path.filename().string());
  return count;
}

// What the candidates of one run are made from.
struct CandidateSources {
  // Holds references throughout, so it must not outlive the caller's values; the run builds it,
  // makes the candidates from it and lets it go in the same scope.
  const ClipEntry& clip;
  const TrimapRun& run;
  Location& loc;
  const stdfs::path& sam_local;   // the track masks in the working copy
  const stdfs::path& alpha_root;  // the engine's alpha folder in the working copy
  const std::optional<std::string>& hint_engine;
};

// The layer's candidate: where its masks and hint lie, one mask path per
// input name, how many of them exist, and its alpha folder.
std::shared_ptr<TrimapCandidate> trimap_candidate(Layer* layer, const CandidateSources& src) {
  const TrimapRun& run = src.run;
  const stdfs::path root(src.clip.root_path);
  auto cand = std::make_shared<TrimapCandidate>();
  cand->layer = layer;
  cand->object_id = layer->object_id;
  cand->name = layer->name;
  stdfs::path source;
  // Keyed masks take precedence over track masks. In both cases mask_age_dir is set apart from
  // mask_dir, which is passed through the location below and may be a local path.
  if (const auto keyed = run.keyed_masks.find(layer->object_id); keyed != run.keyed_masks.end()) {
    source = keyed->second;
    cand->mask_age_dir = keyed->second;
  } else {
    source = detail::_resolved_layer_mask_dir(src.clip, *layer, src.sam_local, run.sf);
    cand->mask_age_dir = app::layer_masks::mask_age_dir(root, layer->object_id, layer->masks_dir());
  }
  cand->mask_dir = src.loc.input(source);
  if (src.hint_engine) {
    const auto owned = app::layer_masks::owned_engine_result(root, layer->artifact_uid, layer->object_id, *src.hint_engine);
    // A layer without an owned result of the hint engine goes on without a hint; this is logged
    // and is not an error.
    if (owned) cand->hint_dir = src.loc.input(*owned);
    logger()->info("Object {} ({}): {} hint {}", layer->object_id, layer->name, *src.hint_engine,
                   owned ? "from " + cand->hint_dir->string() : std::string("absent (no owned result)"));
  }
  // Each input name gets one path, so paths stays in step with input_names. The name gives an
  // array index, and the index with the clip's start frame gives the disk number in the mask's
  // file name; a name without an index uses 0.
  for (const auto& name : run.input_names) {
    const long long index = app::frame_naming::parse_array_index(name, run.sf).value_or(0);
    cand->paths.push_back(cand->mask_dir /
                          app::names::seq_name(cand->mask_dir, app::frame_naming::to_disk_number(index, run.sf), "png"));
  }
  // The number of mask files found serves as the layer's first progress estimate and, for a
  // covered layer in a run of three stages, as its frame count.
  cand->on_disk = listed_count(cand->mask_dir, cand->paths);
  cand->alpha_dir = src.alpha_root / app::names::name("layer", layer->object_id);
  return cand;
}

// Fixes the values the analysis reads ahead.
void fix_run_values(TrimapRun& run, const ClipEntry& clip, SegSession& session, ProgressContext& ctx,
                    const TrimapRunOptions& o, const stdfs::path& alpha_server) {
  run.clip = clip;
  // The session and the context are kept as pointers, so both must outlive the run.
  run.session = &session;
  run.ctx = &ctx;
  run.mask_preprocess = o.mask_preprocess;
  run.alpha_server = alpha_server;
  run.matte_mode = o.matte_mode;
  run.engine = o.engine;
  run.record_options = o.record_options;
  run.regenerate_only = o.regenerate_only;
  run.keep_trimap_base = o.keep_trimap_base;
  run.local_margin = o.local_margin;
}

// The run's bar, opened with each candidate's estimate; R and smoothing are
// stages of their own when they follow with a radius.
TrimapProgress trimap_progress(const ClipEntry& clip, ProgressContext& ctx, const TrimapRunOptions& o, long long radius,
                               const std::vector<std::shared_ptr<TrimapCandidate>>& cands) {
  // The three stages are matting, smoothing and R. With one stage, the work after matting is
  // folded into each layer's weight through its tail instead.
  const long long stages = o.follow_r && radius != 0 ? 3 : 1;
  std::vector<long long> on_disk;
  std::vector<std::pair<long long, long long>> tails;
  for (const auto& cand : cands) {
    on_disk.push_back(cand->on_disk);
    // One pair per candidate in the same order as cands, since the bar looks both lists up by the
    // candidate's index.
    tails.push_back(stages == 1 ? detail::_one_stage_tail(clip, *cand->layer, ctx) : std::pair<long long, long long>{0, 0});
  }
  return TrimapProgress(ctx, stages, on_disk, tails);
}

// A pass that matted nothing: the layers left beyond their masks' coverage
// are synced when R follows, else the run has no masks; a pass that computed
// nothing says why. True when the pass's results are to be published.
bool pass_published(const TrimapPass& pass, const TrimapRunOptions& o, ProgressContext& ctx, Location& loc,
                    const std::vector<std::shared_ptr<TrimapCandidate>>& cands, const stdfs::path& sam_local) {
  const std::string alpha_rel = clip_layout::alpha_subdir(o.engine);
  // No layer had an analysis. Frames emptied beyond the coverage are still synced when R follows,
  // but false is returned, so the clip's asset field and status stay as they are.
  if (pass.with_masks == 0) {
    const bool beyond = o.follow_r && std::any_of(cands.begin(), cands.end(), [](const auto& cand) {
                          return cand->beyond && !cand->beyond->empty();
                        });
    if (!beyond) throw detail::_no_masks_error(o.label, sam_local);
    loc.sync(alpha_rel);
    return false;
  }
  if (!pass.computed) {
    // With the trimap base kept, a single candidate with unchanged frames is enough to report that
    // nothing changed; otherwise the status says there was nothing to continue.
    const bool unchanged = o.keep_trimap_base && std::any_of(cands.begin(), cands.end(), [](const auto& cand) {
                             return cand->unchanged.value_or(0) != 0;
                           });
    if (unchanged) {
      ctx.status(std::string(app::progress_texts::NOTHING_CHANGED));
      logger()->info("Per-object {}: trimap unchanged on every frame of the run", o.label);
    } else {
      ctx.status(app::progress_texts::nothing_to_continue(app::run_mode::REDO_MATTE_HINT));
      logger()->info("Per-object {}: all layers already covered", o.label);
    }
    return false;
  }
  loc.sync(alpha_rel);
  return true;
}

// Points the clip's field at the first matted layer's folder and makes the
// clip READY; a refused transition is a warning.
void publish_trimap_asset(ClipEntry& clip, const TrimapRunOptions& o, const stdfs::path& alpha_server,
                          const Layer& first_active, ProgressContext& ctx) {
  // The path is built from the clip's own storage, not from the working copy the pass wrote to.
  asset_field(clip, o.asset_attr) =
      ClipAsset((alpha_server / app::names::name("layer", first_active.object_id)).string(), "sequence");
  try {
    // The asset field is set before this, so a refused transition leaves the new result in place.
    clip.transition_to(clip_status::ClipStatus::READY);
  } catch (const std::exception& error) {
    ctx.warn(tr("State transition after per-object {engine}: {error}", {{"engine", o.label}, {"error", error.what()}},
                "{engine} is a model's name; {error} the error's own text."));
  }
}

}  // namespace

// Runs the whole job: check the clip, choose the layers, find their masks, then matte them in a
// localized working copy and publish. Returns the number of layers with masks, or 0 when there are
// no layers or nothing was matted; a clip that cannot be matted throws.
long long MattingPipelinesMixin::_run_per_object_trimap(ClipEntry& clip, SegSession& session, ProgressContext& ctx,
                                                        const TrimapRunOptions& o) {
  check_trimap_clip(clip, o);
  const std::vector<Layer*> layers = detail::_matting_input_layers(session, o.selected_layer_ids);
  if (layers.empty()) {
    ctx.warn(tr("No visible layers to process"));
    return 0;
  }
  const auto started = std::chrono::steady_clock::now();
  // The requested smoothing counts only when R follows; without follow_r the radius is 0, which
  // also keeps the progress at one stage.
  const long long radius = o.follow_r ? app::temporal_smoothing::clamp_radius(o.temporal_smoothing) : 0;
  const stdfs::path root(clip.root_path);

  auto run = std::make_shared<TrimapRun>();
  // Comes before the folders are prepared and the engine starts loading, so a clip without masks
  // fails before that work is done.
  find_keyed_masks(*run, root, layers, o);
  logger()->info("Per-object {} for '{}': {}", o.label, clip.name, params_text(o.engine_params));
  ctx.check_cancel();

  const std::string alpha_rel = clip_layout::alpha_subdir(o.engine);
  const stdfs::path alpha_server = root / alpha_rel;
  const app::net_localize::LocalizeOptions publication = publication_options(ctx, o, layers, alpha_server);

  long long with_masks = 0;
  Layer* first_active = nullptr;
  bool finished = false;
  {
    // Begins loading the engine while the frames and masks are still being gathered. The block
    // around it ends the loading handle before the clip's asset is published.
    app::matting_service::LoadingAhead loading = _engine_loading_ahead(o.engine, o.engine_params, o.matte_mode, &ctx);
    app::net_localize::localized_clip_io(root, publication, [&](Location& loc) {
      const stdfs::path alpha_root = loc.output_dir(alpha_rel);
      for (const Layer* layer : layers) {
        // Prepares the layer folders under the output root the pass writes to, before candidates
        // are pointed at them.
        app::layer_artifacts::prepare_layer_artifact_dir(alpha_root / app::names::name("layer", layer->object_id),
                                                         layer->artifact_uid, o.engine);
      }
      const stdfs::path sam_local = loc.input_dir(clip_layout::sam_subdir());
      const ClipAsset model = read_plate(loc, clip, o, service_, *run);
      ctx.check_cancel();
      logger()->info("Per-object {}: {} objects x {} frames", o.label, layers.size(), run->input_names.size());
      ctx.status(std::string(app::progress_texts::GATHERING_MASKS));
      // Must be set before the candidates are made, because the start frame decides which mask
      // file belongs to each input name.
      run->sf = clip.start_frame;

      const std::optional<std::string> hint_engine = hint_engine_of(o);
      const CandidateSources sources{clip, *run, loc, sam_local, alpha_root, hint_engine};
      std::vector<std::shared_ptr<TrimapCandidate>> cands;
      for (Layer* layer : layers) cands.push_back(trimap_candidate(layer, sources));
      fix_run_values(*run, clip, session, ctx, o, alpha_server);
      // Lives in this scope together with the pass, which keeps a pointer to it.
      TrimapProgress progress = trimap_progress(clip, ctx, o, radius, cands);

      TrimapPass pass(*this, clip, session, ctx, o, run, loc, radius, model, alpha_root, cands, progress);
      pass.loop();
      // Runs after the loop, which fills the list of covered layers, and before the sync in
      // pass_published.
      pass.covered_stages();
      // Copied out because the pass ends with this callback, while the asset is published after
      // it.
      with_masks = pass.with_masks;
      first_active = pass.first_active;
      finished = pass_published(pass, o, ctx, loc, cands, sam_local);
    });
  }
  // Past this line at least one layer had an analysis, so first_active is not null when it is
  // dereferenced below.
  if (!finished) return 0;

  publish_trimap_asset(clip, o, alpha_server, *first_active, ctx);
  const double seconds = clock::seconds_since(started);
  logger()->info("Per-object {} complete for '{}': {} objects in {:.1f}s", o.label, clip.name, with_masks, seconds);
  return with_masks;
}

}  // namespace twk::matte_jobs
