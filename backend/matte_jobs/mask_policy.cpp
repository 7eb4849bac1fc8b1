// Mask policy and mask preprocessing: one canonical form of the clean-up
// options, so the hash, the run request and the summaries ask the same of a mask.

#include <algorithm>

#include "app/image/frame_io.hpp"
#include "app/image/mask_utils.hpp"
#include "app/layer_sources.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {
namespace {

// Reads one clean-up size as a whole number of at least 0. A missing or falsy value gives 0, -3
// gives 0, 2.9 gives 2 and "4" gives 4; text that is no number raises an error from to_int.
long long amount(const Json& opts, std::string_view key) {
  const Json* value = json::find(opts, key);
  if (value == nullptr || !values::truthy(*value)) return 0;
  return std::max(values::to_int(*value), 0LL);
}

}  // namespace

// Gives either null, meaning nothing to clean, or a map with all four keys. Falsy options return
// before the type check, so only a value that asks for something, such as [1], raises the
// TypeError.
Json _normalize_mask_preprocess(const Json& opts) {
  if (!values::truthy(opts)) return nullptr;
  if (!opts.is_object()) {
    throw TypeError("mask preprocess options must be a map, not " + values::repr(opts));
  }
  const long long holes = amount(opts, "holes");
  const long long dots = amount(opts, "dots");
  const long long border = amount(opts, "border");
  const Json* fill = json::find(opts, "fill_all_holes");
  // Judged by truthiness, not by meaning: the text "no" is not empty and therefore switches the
  // fill on.
  const bool fill_all_holes = fill != nullptr && values::truthy(*fill);
  // Checked after clamping, so {"holes": -3} ends as null just like empty options, and requests
  // that ask for nothing share one form.
  if (holes == 0 && dots == 0 && border == 0 && !fill_all_holes) return nullptr;
  // The keys go in one fixed order and unknown ones are dropped, so equal requests also give equal
  // text when dumped.
  return Json{{"holes", holes}, {"dots", dots}, {"border", border}, {"fill_all_holes", fill_all_holes}};
}

void _apply_mask_preprocess_inplace(std::vector<cv::Mat>& masks, const Json& opts) {
  // Takes raw options as well as canonical ones, since normalising a canonical map gives the same
  // map again.
  const Json options = _normalize_mask_preprocess(opts);
  // Returning here leaves each entry with its own pixel buffer, uncopied.
  if (options.is_null()) return;
  const app::mask_utils::PreprocessOptions clean{
      .holes = options["holes"].get<long long>(),
      .dots = options["dots"].get<long long>(),
      .border = options["border"].get<long long>(),
      .fill_all_holes_flag = options["fill_all_holes"].get<bool>()};
  for (cv::Mat& mask : masks) {
    // An empty entry keeps its place in the list, so positions still line up with the frames.
    if (mask.empty()) continue;
    mask = app::mask_utils::apply_input_mask_preprocess(mask, clean);
  }
}

Json _read_edge_light_manifest(const std::string& root_path) {
  return clip_status::read_mask_manifest(root_path);
}

std::string _edge_light_mask_policy_for_clip(const ClipEntry& clip, const Layer* layer) {
  // Decided before the manifest is read, so an external layer is soft even when the manifest is
  // broken or names another policy.
  if (layer != nullptr && app::layer_sources::is_external_source(layer->source)) return "soft";
  const Json manifest = _read_edge_light_manifest(clip.root_path);
  const Json* named = json::find(manifest, "mask_policy");
  // Case is folded but spaces are not trimmed: "SOFT" becomes soft, while " soft" is unknown and
  // falls back to auto.
  const std::string policy = text::lower(named ? values::str(*named) : "");
  const auto& known = app::mask_utils::EDGE_LIGHT_MASK_POLICIES;
  return std::find(known.begin(), known.end(), policy) != known.end() ? policy : "auto";
}

std::optional<cv::Mat> _read_edge_light_mask_image(const std::string& fpath, std::string_view policy,
                                                   std::string_view /*clip_name*/,
                                                   long long /*frame_index*/) {
  // A mask that cannot be read gives no value instead of a blank picture, so the caller can tell
  // it from a mask with nothing in it.
  std::optional<cv::Mat> mask = app::frame_io::read_mask_u8(fpath);
  if (!mask) return std::nullopt;
  return app::mask_utils::apply_edge_light_mask_policy(*mask, policy);
}

}  // namespace twk::matte_jobs::detail
