// run_pipeline_job: the stale snapshots settled, the edit lease handed on,
// the snapshot opened over what the job may rewrite, the switch run under the
// brush guard, and the snapshot committed or rolled back by how the job ended.

#include <algorithm>
#include <exception>
#include <tuple>

#include "app/clip/matte_transaction.hpp"
#include "app/clip/soft_matte.hpp"
#include "app/errors.hpp"
#include "app/matte_review/strands_mix.hpp"
#include "app/trimap_brush_work.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/job_router/job_router.hpp"
#include "backend/matte_settings/matte_settings.hpp"
#include "core/log.hpp"

namespace twk::job_router {
namespace {

namespace mt = app::matte_transaction;
namespace tbw = app::trimap_brush_work;
using detail::Params;
using detail::is_set;
using detail::to_integer;
using detail::to_text;

std::shared_ptr<log::Logger> logger() { return log::get(LOGGER_NAME); }

void mark(JobParams& params, std::string_view key) {
  // Values that are not a map, such as null, are replaced by an empty map before the mark is set.
  if (!params.values.is_object()) params.values = Json::object();
  params.values[std::string(key)] = true;
}

// The list of texts under `key`; TypeError naming the key and the value for
// anything else.
std::vector<std::string> texts(std::string_view key, const Json& value) {
  std::vector<std::string> out;
  const auto refuse = [&] {
    return TypeError("job parameter '" + std::string(key) + "' is not a list of paths: " + json::dumps(value));
  };
  // An empty list passes and gives no paths; one element that is not text refuses the whole list.
  if (!value.is_array()) throw refuse();
  for (const Json& item : value) {
    if (!item.is_string()) throw refuse();
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A frame range's first two elements as whole numbers; failures name the key.
std::pair<long long, long long> frame_pair(std::string_view key, const Json& value) {
  // Elements after the second are ignored.
  if (!value.is_array() || value.size() < 2) {
    throw ValueError("job parameter '" + std::string(key) + "' is not a frame range: " + json::dumps(value));
  }
  return {to_integer(key, value[0]), to_integer(key, value[1])};
}

// The largest published smoothing of the selected layers; 0 when none counts.
long long smoothing_reach(const ClipEntry& clip, const SegSession* session, const Json& selected) {
  if (session == nullptr || !selected.is_array() || selected.empty()) return 0;
  long long reach = 0;
  for (const seg_session::Layer& layer : session->layers) {
    // Ids are compared as JSON values, so a selection holding the text "3" does not match layer 3.
    if (std::find(selected.begin(), selected.end(), Json(layer.object_id)) == selected.end()) continue;
    reach = std::max(reach, matte_jobs::published_smoothing(clip, layer));
  }
  return reach;
}

// The job's view of how it ended, read once the switch is done.
bool stopped_flag(const ProgressContext* ctx) { return ctx != nullptr && ctx->is_cancelled(); }

// Steps 8.1 to 8.5: the brush parameters and cancel file on the context, and
// the switch under the brush guard when the job is a fast brush frame.
void run_switch(PipelineService& service, const PipelineJob& job, bool brush) {
  ProgressContext* ctx = job.ctx;
  // A job that is no brush frame sets an empty value, so the context carries no brush parameters
  // into it.
  if (ctx != nullptr) ctx->set_trimap_brush_params(brush ? std::optional<Json>(job.params.values) : std::nullopt);
  const auto body = [&](const std::optional<std::string>& cancel_file) {
    if (ctx != nullptr) ctx->set_trimap_cancel_file(cancel_file);
    detail::_run_pipeline_job_impl(service, job);
  };
  // A fast brush frame gets its cancel file from the guard; other jobs run the same body with
  // none.
  if (brush) {
    tbw::interruptible_request(ctx, job.params.values, body);
  } else {
    body(std::nullopt);
  }
}

}  // namespace

namespace detail {

// Widens a snapshot to what a matte job may rewrite beyond its listed outputs: for each layer
// whose alpha folder is in the list, its soft matte review folder is added as well. The given
// entries stay first and in order.
std::pair<std::vector<std::string>, std::optional<std::vector<std::string>>> _with_soft_rollback(
    const ClipEntry& clip, const SegSession* session, const std::vector<std::string>& rels,
    const std::optional<std::vector<std::string>>& folders) {
  std::vector<std::string> out = rels;
  const stdfs::path root(clip.root_path);
  std::vector<std::string> spelled;
  // Paths are normalised so that "a/./b" and "a/b" compare equal to the layer's folder spelled by
  // clip_layout.
  for (const std::string& rel : rels) spelled.push_back(stdfs::path(rel).lexically_normal().generic_string());
  if (session != nullptr) {
    for (const seg_session::Layer& layer : session->layers) {
      const long long oid = layer.object_id;
      if (oid < 1) continue;
      const std::string alpha = clip_layout::alpha_layer_subdir("mematte", oid);
      if (std::find(spelled.begin(), spelled.end(), alpha) == spelled.end()) continue;
      const std::optional<app::soft_matte::Soft> source =
          app::soft_matte::source_of(root, oid, {.alpha_dir = layer.alpha_dir});
      if (!source || source->review_dir.empty()) continue;
      std::error_code ec;
      if (!stdfs::is_directory(source->review_dir, ec)) continue;
      // Both paths are resolved through symbolic links before being compared; otherwise a linked
      // clip root could make an inner folder look like an outer one.
      const stdfs::path review = stdfs::canonical(source->review_dir, ec);
      const stdfs::path real_root = stdfs::canonical(root, ec);
      if (ec) continue;
      const stdfs::path rel = review.lexically_relative(real_root);
      // A review folder outside the clip root is left out, since the snapshot's entries are
      // relative to that root.
      if (rel.empty() || *rel.begin() == "..") continue;
      out.push_back(rel.generic_string());
    }
  }
  std::optional<std::vector<std::string>> more;
  // An absent folder list stays absent and is not turned into a list of the extra folders alone.
  if (folders) {
    more = *folders;
    for (const stdfs::path& folder : app::matte_review::strands_mix::rollback_folders()) {
      more->push_back(folder.string());
    }
  }
  return {std::move(out), std::move(more)};
}

}  // namespace detail

void run_pipeline_job(PipelineService& service, const PipelineJob& job) {
  JobParams& params = job.params;
  ProgressContext* ctx = job.ctx;
  // Snapshots left by earlier runs are settled before this job can open its own, even if the job
  // then turns out to be superseded.
  mt::recover_stale_transactions(job.clip.root_path);

  const Params p(params.values);
  if (p.flag(tbw::SUPERSEDED)) {
    mark(params, EDIT_SUPERSEDED);
    return;
  }
  const std::shared_ptr<app::edit_history::EditLease> lease = params.edit_lease;
  if (lease) {
    // A lease that has already lapsed ends the job before a snapshot is opened or any work is run.
    if (!lease->current()) {
      mark(params, EDIT_SUPERSEDED);
      return;
    }
    if (ctx != nullptr) {
      ctx->set_edit_lease(lease);
      const Json frames = p.given("_matte_regenerate_frames");
      std::optional<std::vector<long long>> seeds;
      if (is_set(frames)) {
        const auto [first, last] = frame_pair("_matte_regenerate_frames", frames);
        seeds.emplace();
        // Both ends are included, so [10, 12] seeds 10, 11 and 12.
        for (long long f = first; f <= last; ++f) seeds->push_back(f);
      }
      ctx->set_edit_seed_frames(std::move(seeds));
    }
  }

  const JobType jt = detail::job_type_of(job.job_type);
  const bool whole_matte_run = jt == JobType::EDGE_LIGHT_ALPHA || jt == JobType::MEMATTE_ALPHA;
  // A cancelled whole-matte run keeps the frames it finished. With a lease or a frame range it is
  // an edit of existing output, so a cancel has to restore what was there.
  const bool keep_on_cancel = whole_matte_run && !lease && !p.flag("_matte_regenerate_frames");
  const bool track = jt == JobType::SAM3_TRACK && to_text(p.with_default("track_mode", "continue")) == "retrack";

  std::vector<std::string> rels;
  std::optional<std::vector<std::string>> folders;
  Json snapshot_frames;
  if (track) {
    std::vector<long long> layer_ids;
    if (job.session != nullptr) {
      for (const seg_session::Layer& layer : job.session->layers) layer_ids.push_back(layer.object_id);
    }
    // A retrack takes its outputs from the session's layers, not from job parameters, and names no
    // frames, so the snapshot is not limited to a range.
    rels = mt::previous_track_outputs(job.clip.root_path, layer_ids);
  } else {
    if (p.flag("_matte_regenerate_rels")) rels = texts("_matte_regenerate_rels", p.given("_matte_regenerate_rels"));
    const Json given_folders = p.given("_matte_regenerate_folders");
    if (!given_folders.is_null()) folders = texts("_matte_regenerate_folders", given_folders);
    snapshot_frames = p.given("_matte_regenerate_frames");
  }

  std::unique_ptr<mt::MatteRegenerateTransaction> tx;
  const bool regenerate = to_text(p.with_default("matte_mode", "continue")) == "regenerate";
  // Without outputs to protect, or in a mode that does not regenerate, no snapshot is opened and
  // whatever the job wrote stays, however it ends.
  if (!rels.empty() && (track || regenerate)) {
    std::optional<mt::FrameRange> frames;
    if (is_set(snapshot_frames)) frames = frame_pair("_matte_regenerate_frames", snapshot_frames);
    if (!track && frames && jt == JobType::MEMATTE_ALPHA) {
      std::tie(rels, folders) = detail::_with_soft_rollback(job.clip, job.session, rels, folders);
      const long long reach = smoothing_reach(job.clip, job.session, p.given("selected_layer_ids"));
      // Smoothing lets a changed frame affect its neighbours, so the snapshot is widened on both
      // sides: frames 40 to 50 with a reach of 3 become 37 to 53. A fast brush frame keeps its own
      // range.
      if (reach != 0 && !p.flag(tbw::FAST_FRAME)) frames = mt::FrameRange{frames->first - reach, frames->second + reach};
    }
    tx = std::make_unique<mt::MatteRegenerateTransaction>(
        job.clip.root_path, rels, to_text(p.with_default("_matte_transaction_id", "job")),
        mt::TransactionOptions{.frames = frames, .folders = folders});
    // The snapshot has to be complete before the switch starts writing.
    tx->begin();
  }

  std::exception_ptr failure;
  // The failure is held rather than handled here, so that the snapshot is settled before the
  // caller sees the exception.
  try {
    run_switch(service, job, p.flag(tbw::FAST_FRAME));
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    if (!tx) return;
    const bool cancelled = stopped_flag(ctx);
    // A cancel can end the switch without an exception, so it is checked on this path too. A
    // lapsed lease rolls back even when the job finished.
    if ((cancelled && !keep_on_cancel) || (lease && !lease->current())) {
      tx->rollback();
      if (track) mark(params, TRACK_ROLLED_BACK);
      if (lease) mark(params, EDIT_SUPERSEDED);
    } else if (lease) {
      // The commit is handed to the lease to run, so an edit is published through its lease and
      // not directly.
      lease->publish([&] { tx->commit(); });
    } else {
      tx->commit();
    }
    return;
  }

  bool superseded = false;
  // The held exception is thrown again just to learn its type; a superseded edit ends differently
  // from a real failure.
  try {
    std::rethrow_exception(failure);
  } catch (const app::SupersededEdit&) {
    superseded = true;
  } catch (...) {
  }
  if (tx) {
    try {
      bool stopped = false;
      try {
        std::rethrow_exception(failure);
      } catch (const app::JobCancelledError&) {
        stopped = true;
      } catch (...) {
        // Another kind of error still counts as a stop when the context says cancelled, since a
        // cancel may surface as some other exception.
        stopped = stopped_flag(ctx);
      }
      // Only a stopped whole-matte run keeps its partial result; a real failure puts the old
      // output back.
      if (keep_on_cancel && stopped) {
        tx->commit();
      } else {
        tx->rollback();
        if (track) mark(params, TRACK_ROLLED_BACK);
      }
    } catch (const std::exception& rollback_error) {
      logger()->error("Failed to settle matte output after regenerate error: {}", rollback_error.what());
      // A superseded edit would normally return quietly and hide that the old output was not
      // restored, so this case throws, with the settling error nested inside. For other failures
      // the log entry is enough, as the original exception still follows.
      if (superseded) {
        std::throw_with_nested(RuntimeError("Superseded edit could not be rolled back; recovery snapshot retained"));
      }
    }
  }
  // Being superseded is a normal end: the caller reads it from the mark and gets no exception.
  if (superseded) {
    mark(params, EDIT_SUPERSEDED);
    return;
  }
  // The original exception goes on unchanged, after the snapshot was settled or the attempt
  // logged.
  std::rethrow_exception(failure);
}

}  // namespace twk::job_router
