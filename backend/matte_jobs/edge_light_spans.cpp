// The Edge Light run's spans on the host: a layer's crop plan (made once per
// run), the request of one span, the bar inside a layer's section, the host's
// pieces of a span, and the request announced to follow a span.

#include <fmt/format.h>

#include "app/frame_naming.hpp"
#include "app/twk_text.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/edge_light_run.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {
namespace {

// Copies positions lo to hi with both ends included, so lo = 3 and hi = 5 give three items.
// Nothing is checked: the caller must pass 0 <= lo <= hi < size.
template <class T>
std::vector<T> slice(const std::vector<T>& items, long long lo, long long hi) {
  return std::vector<T>(items.begin() + lo, items.begin() + hi + 1);
}

}  // namespace

// The cache key is the layer's position alone; on a hit `cand` and `rec` are not looked at, so a
// position must mean the same layer for the whole run. The returned reference stays valid while
// later layers are added, because inserting into a std::map does not move its entries.
const CropPlan& EdgeLightRun::_layer_crop(long long position, const EdgeLightCandidate& cand,
                                          const EdgeLightAnalysis& rec) {
  if (const auto cached = crop_cache.find(position); cached != crop_cache.end()) return cached->second;
  CropPlan plan;
  const std::string label = app::twk_text::tr(
      "Layer {index}/{count} ({name})",
      {{"index", std::to_string(position + 1)}, {"count", std::to_string(candidate_count)}, {"name", cand.layer->name}},
      "{index} of {count} is the layer's place in this run; {name} is the layer's name.");
  plan.crop = _edge_light_windows_for(
      rec.summary, {plate_height, plate_width},
      {.status = [notes = plan.notes](const std::string& text) { notes->push_back(text); },
       .label = label,
       .layer = cand.layer,
       .indices = array_indices.value_or(std::vector<long long>{})});
  return crop_cache.emplace(position, std::move(plan)).first->second;
}

HostRunArgs EdgeLightRun::_span_request(const EdgeLightCandidate& cand, const EdgeLightAnalysis& rec,
                                        const std::optional<LetterboxCrop>& crop, long long lo, long long hi) const {
  // Three states reach the host: no list when the layer has no plan, an empty entry for a position
  // the plan lacks, and a window otherwise. Each position in lo to hi adds exactly one entry,
  // which keeps the list aligned with the frame and mask names cut from the same range.
  std::optional<std::vector<std::optional<app::crop_window::Window>>> windows;
  if (crop) {
    windows.emplace();
    for (long long position = lo; position <= hi; ++position) {
      const auto window = crop->find(position);
      windows->push_back(window == crop->end() ? std::nullopt
                                               : std::optional<app::crop_window::Window>(window->second));
    }
  }
  // `model_asset` must be set by now, as it is read without a test. The lowered flag is the
  // candidate's, so one layer can run lowered while others do not.
  return {.frames_dir = model_asset->path,
          .frame_names = slice(frame_names, lo, hi),
          .out_dir = cand.alpha_dir,
          .plate_size = Json::array({plate_height, plate_width}),
          .crop_windows = std::move(windows),
          .decode = read_options,
          .masks_dir = cand.mask_dir.string(),
          .mask_names = slice(rec.mask_names, lo, hi),
          .mask_preprocess = _normalize_mask_preprocess(mask_preprocess),
          .mask_policy = cand.mask_policy,
          .mask_morph = mask_morph,
          .lower_to_fit = cand.lowered};
}

void EdgeLightRun::_span_progress(long long done, long long base) const {
  bar->set_in_section(static_cast<double>(base + done));
}

void EdgeLightRun::_on_piece(const Json& data, long long lo, PassMarks& marks, const LayerPieces& layer) const {
  // The marks get every piece, even one that is not an object and is ignored below.
  marks.piece(data);
  if (!data.is_object()) return;
  if (const Json* lowered = json::find(data, "lowered_to"); lowered != nullptr && values::truthy(*lowered)) {
    std::vector<long long> size;
    for (const Json& side : *lowered) size.push_back(values::to_int(side));
    *layer.fed = size;
    logger()->info("Soft matte input lowered to {} to fit the card", text::tuple_text(size));
  }
  const Json* written = json::find(data, "written");
  if (written == nullptr || !values::truthy(*written)) return;
  if (!written->is_array()) throw TypeError("the host's written frames are no list: " + values::repr(*written));
  for (const Json& entry : *written) {
    // The host counts from the start of the span and the run from its first frame: with lo = 10,
    // entry 2 is position 12. The range test must come before the name lookup, which does no
    // checking of its own.
    const long long position = lo + values::to_int(entry);
    if (position < 0 || position >= static_cast<long long>(frame_names.size())) {
      throw IndexError(fmt::format("the host reported position {} written, and the run has {} frames", position,
                                   frame_names.size()));
    }
    // A name without a frame number has no disk to record and is passed over.
    if (const auto disk = app::frame_naming::parse_disk_number(frame_names[static_cast<std::size_t>(position)])) {
      layer.done->insert(*disk);
    }
  }
  try {
    // The marker is rewritten from the whole set, not just this piece, and the set's order makes
    // the list ascending. Only file errors are caught below, so a full disk costs the record but
    // not the run; other errors still reach the caller.
    const std::vector<Json> done(layer.done->begin(), layer.done->end());
    _edge_light_write_marker(layer.dir, _edge_light_progress_marker(layer.cand->marker_fields(), done));
  } catch (const OSError& error) {
    logger()->warn("Edge Light: could not record the frames done in {}: {}", layer.dir.string(), error.what());
  } catch (const stdfs::filesystem_error& error) {
    logger()->warn("Edge Light: could not record the frames done in {}: {}", layer.dir.string(), error.what());
  }
}

Json EdgeLightRun::_announce(long long position, const EdgeLightCandidate& cand, const EdgeLightAnalysis& rec,
                             const std::optional<LetterboxCrop>& crop, const std::vector<Span>& spans,
                             long long hole) {
  // As `hole` is 1-based, it doubles as the index of the following span: after span 1 of three
  // comes spans[1].
  if (hole < static_cast<long long>(spans.size())) {
    const auto [lo, hi] = spans[static_cast<std::size_t>(hole)];
    return _host_run_request(_span_request(cand, rec, crop, lo, hi));
  }
  if (ahead == nullptr) return nullptr;
  const auto next = ahead->ready_next();
  // Nothing is announced when no next layer is ready, when its masks are all empty, or when all
  // its frames are already covered.
  if (!next || !next->second || next->second->spans.empty()) return nullptr;
  const EdgeLightCandidate& next_cand = *next->first;
  const EdgeLightAnalysis& next_rec = *next->second;
  // `crop` belongs to the current layer, so the next one needs its own plan. It is cached under
  // position + 1, where that layer's own turn finds it together with its notes.
  const CropPlan& plan = _layer_crop(position + 1, next_cand, next_rec);
  const auto [lo, hi] = next_rec.spans.front();
  return _host_run_request(_span_request(next_cand, next_rec, plan.crop, lo, hi));
}

}  // namespace twk::matte_jobs::detail
