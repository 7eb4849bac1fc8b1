/*
 * Turns a mask into a trimap or into a seed mask with a grey edge, and keeps the scale record of a
 * hint picture. Both builders threshold the mask at 127, form a band by erosion and dilation, then
 * paint in sequence, so a later setTo overrides an earlier one. Pixels where the support mask is
 * neither clearly on nor clearly off widen the band; those pictures come through a SupportReader,
 * which caches them. Support or hint pictures that cannot be used are skipped and reported in the
 * status text returned with the picture.
 */
#include "app/image/adaptive_trimap.hpp"

#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "app/image/frame_io.hpp"
#include "app/json_state.hpp"
#include "app/trimap.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/values.hpp"

namespace twk::app::adaptive_trimap {
namespace {

// A missing key and a null value both give the fallback; a number with a fraction is refused, not
// rounded.
int option(const Json& map, std::string_view key, int fallback) {
  const Json* value = json::find(map, key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_number_integer()) {
    throw TypeError("adaptive_trimap " + std::string(key) + " must be a whole number, not " + json::dumps(*value));
  }
  return value->get<int>();
}

// The odd side gives the element a centre pixel: radius 3 makes 7 x 7.
cv::Mat disc(int radius) {
  return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
}

// A radius of zero or less returns a copy, so the result does not share pixels with the input. By
// OpenCV's default border, a mask touching the picture's edge is not eroded from that side.
cv::Mat eroded(const cv::Mat& on, int px) {
  if (px <= 0) return on.clone();
  cv::Mat out;
  cv::erode(on, out, disc(px));
  return out;
}

cv::Mat dilated(const cv::Mat& on, int px) {
  if (px <= 0) return on.clone();
  cv::Mat out;
  cv::dilate(on, out, disc(px));
  return out;
}

}  // namespace

// A bare true turns the builder on with the default numbers. The engine's name does not affect the
// result.
Options options_for_engine(std::string_view /*engine*/, const std::optional<Json>& value) {
  Options options;
  if (!value || value->is_null()) return options;
  if (value->is_boolean()) {
    options.on = value->get<bool>();
    return options;
  }
  if (!value->is_object()) {
    throw TypeError("adaptive_trimap must be null, a truth value or a map, not " + json::dumps(*value));
  }
  // Even an empty map turns the builder on; keys it lacks keep the defaults set in Options.
  options.on = true;
  options.thin_erode_px = option(*value, "thin_erode_px", options.thin_erode_px);
  options.unsure_low = option(*value, "unsure_low", options.unsure_low);
  options.unsure_high = option(*value, "unsure_high", options.unsure_high);
  options.unsure_widen_px = option(*value, "unsure_widen_px", options.unsure_widen_px);
  return options;
}

bool takes_hint(std::string_view engine) { return engine == "mematte"; }

Json normalize_options(const Json& value) {
  if (value.is_null() || value.is_boolean()) return Json{{"hint", false}};
  if (!value.is_object()) {
    throw TypeError("adaptive_trimap must be null, a truth value or a map, not " + json::dumps(value));
  }
  // Copying the map first lets its other keys pass through unchanged; only the hint is rewritten
  // as a plain truth value.
  Json options = value;
  const Json* hint = json::find(value, "hint");
  options["hint"] = hint != nullptr && values::truthy(*hint);
  return options;
}

// The lock is released while a file is decoded, so a slow read does not hold up other threads. Two
// threads missing the same path may both decode it; emplace keeps the first result and both return
// that one. A failed read is cached too. Returned pictures share their pixels with the cache, so
// callers must not write into them.
std::optional<cv::Mat> SupportReader::read(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (const auto it = read_.find(path); it != read_.end()) return it->second;
  }
  std::optional<cv::Mat> picture = frame_io::read_mask_u8(path);
  std::lock_guard lock(mutex_);
  return read_.emplace(path, std::move(picture)).first->second;
}

cv::Mat fixed_trimap(const cv::Mat& mask, int erode_px, int dilate_px) {
  const cv::Mat on = mask > 127;
  cv::Mat trimap(mask.size(), CV_8UC1, cv::Scalar(trimap::BACKGROUND));
  // The dilation covers the eroded core as well, so the foreground must be painted after it. With
  // a straight edge where the mask starts at column 20 and 8 px both ways, columns 12 to 27 are
  // unknown and foreground starts at 28.
  trimap.setTo(trimap::UNKNOWN, dilated(on, dilate_px));
  trimap.setTo(trimap::FOREGROUND, eroded(on, erode_px));
  return trimap;
}

Built trimap_for_mask(const cv::Mat& mask, const std::optional<std::filesystem::path>& mask_path,
                      const std::optional<std::filesystem::path>& hint_path, int erode_px, int dilate_px,
                      const Options& options, SupportReader& reader,
                      const std::optional<crop_window::Window>& /*window*/, bool build_fallback) {
  // When off, neither the support nor the hint is read.
  if (!options.on) {
    return {build_fallback ? fixed_trimap(mask, erode_px, dilate_px) : cv::Mat(),
            "Fixed fallback: adaptive trimap off"};
  }
  const cv::Mat on = mask > 127;
  cv::Mat trimap = fixed_trimap(mask, erode_px, dilate_px);
  std::string status = fmt::format("Adaptive trimap: erode {} px, dilate {} px", erode_px, dilate_px);

  // Parts an opening by the erosion removes are thinner than the band: their
  // core comes from the narrow erosion instead.
  const cv::Mat thick = dilated(eroded(on, erode_px), erode_px);
  const cv::Mat thin_core = eroded(on & ~thick, options.thin_erode_px) & ~thick;
  if (const int thin = cv::countNonZero(thin_core); thin > 0) {
    trimap.setTo(trimap::FOREGROUND, thin_core);
    status += fmt::format("; narrowed on {} thin px", thin);
  }

  if (mask_path) {
    // A support picture of another size is left out like an unreadable one, with the same status.
    if (const std::optional<cv::Mat> support = reader.read(*mask_path);
        support && support->size() == mask.size()) {
      // Both limits are exclusive: with the defaults, 33 to 222 is unsure, while 32 and 223 are
      // sure.
      const cv::Mat unsure = (*support > options.unsure_low) & (*support < options.unsure_high);
      const int count = cv::countNonZero(unsure);
      if (count > 0) {
        // Painted after both cores, so an unsure track turns foreground back into unknown.
        trimap.setTo(trimap::UNKNOWN, dilated(unsure, options.unsure_widen_px));
        status += fmt::format("; widened at {} unsure px of {}", count, mask_path->filename().string());
      } else {
        status += "; sure track " + mask_path->filename().string();
      }
    } else {
      status += "; support " + mask_path->filename().string() + " unreadable";
    }
  }
  if (hint_path) {
    if (const std::optional<cv::Mat> hint = reader.read(*hint_path); hint && hint->size() == mask.size()) {
      // The core is taken after the widening, so the hint spares only the foreground still left.
      // It can turn background into unknown at a distance from the mask.
      const cv::Mat core = trimap == trimap::FOREGROUND;
      trimap.setTo(trimap::UNKNOWN, (*hint > 0) & ~core);
      status += "; hint " + hint_path->filename().string();
    } else {
      status += "; hint " + hint_path->filename().string() + " unreadable";
    }
  }
  return {trimap, status};
}

Seeded grey_band_seed_for_mask(const cv::Mat& mask, const std::optional<std::filesystem::path>& mask_path,
                               const Options& options, SupportReader& reader) {
  // The returned picture shares its pixels with the caller's mask.
  if (!options.on) return {mask, "Seed off: adaptive trimap off"};
  const cv::Mat on = mask > 127;
  // For a mask starting at column 20, the band covers columns 17 to 22, three on either side of
  // the edge.
  cv::Mat band = dilated(on, GREY_BAND_PX) & ~eroded(on, GREY_BAND_PX);
  std::string status = fmt::format("Grey band seed: {} px", GREY_BAND_PX);
  if (mask_path) {
    if (const std::optional<cv::Mat> support = reader.read(*mask_path);
        support && support->size() == mask.size()) {
      const cv::Mat unsure = (*support > options.unsure_low) & (*support < options.unsure_high);
      const int count = cv::countNonZero(unsure);
      if (count > 0) {
        band |= dilated(unsure, options.unsure_widen_px);
        status += fmt::format("; widened at {} unsure px of {}", count, mask_path->filename().string());
      } else {
        status += "; sure track " + mask_path->filename().string();
      }
    } else {
      status += "; support " + mask_path->filename().string() + " unreadable";
    }
  }
  cv::Mat seeded(mask.size(), CV_8UC1, cv::Scalar(0));
  seeded.setTo(255, on);
  // The band goes last because it overlaps the inside of the mask.
  seeded.setTo(trimap::UNKNOWN, band);
  return {seeded, status};
}

void record_hint_scale(const std::filesystem::path& folder, double scale) {
  // The finite test is needed for NaN, which a comparison with zero alone would let through.
  if (!std::isfinite(scale) || scale <= 0.0) {
    throw ValueError("The hint scale must be a positive number, not " + json::dumps(Json(scale)));
  }
  fs::write_atomic(folder / HINT_SCALE_FILE, json::dumps(Json{{"scale", scale}}));
}

std::optional<double> read_hint_scale(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / HINT_SCALE_FILE;
  Json record;
  try {
    std::optional<Json> stored = json_state::read(path);
    // No record is an ordinary case and gives no warning, unlike a damaged one.
    if (!stored) return std::nullopt;
    record = std::move(*stored);
  } catch (const Error& e) {
    log::get("app.adaptive_trimap")->warn("The hint scale record {} cannot be read: {}", path.string(), e.what());
    return std::nullopt;
  }
  const Json* scale = record.is_object() ? json::find(record, "scale") : nullptr;
  // A missing or non-numeric scale becomes 0.0, so the one check below covers it along with zero
  // and negative values.
  const double value = scale != nullptr && scale->is_number() ? scale->get<double>() : 0.0;
  if (!std::isfinite(value) || value <= 0.0) {
    log::get("app.adaptive_trimap")->warn("The hint scale record {} holds no positive scale", path.string());
    return std::nullopt;
  }
  return value;
}

}  // namespace twk::app::adaptive_trimap
