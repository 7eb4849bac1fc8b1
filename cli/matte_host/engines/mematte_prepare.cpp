// The MEMatte engine's frame preparation: each frame's trimap (kept, adaptive
// or none for the processor to make), the operator's marks and the cut to the
// frame's crop window, ahead of the model and off its thread.

#include <array>

#include <fmt/format.h>

#include "app/image/trimap_mark_pictures.hpp"
#include "app/names.hpp"
#include "cli/matte_host/engines/mematte.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"

namespace twk::matte_host {
namespace {

namespace crop_window = app::crop_window;

// A list entry as text; empty for a missing list, an index past its end, or
// an empty or null entry.
std::string entry_of(const std::optional<Json>& list, long long index) {
  if (!list || !list->is_array() || index >= static_cast<long long>(list->size())) return {};
  const Json& entry = (*list)[static_cast<std::size_t>(index)];
  if (entry.is_null()) return {};
  return values::str(entry);
}

std::string shape_text(const cv::Mat& picture) { return text::tuple_text(std::array{picture.rows, picture.cols}); }

// None means the whole frame, either because the run has no crop or because this frame's entry is
// null. A list too short for the index is an error instead, so a missing window is not mistaken
// for a full frame.
std::optional<crop_window::Window> window_of(const std::optional<CropKwargs>& crop, long long index) {
  if (!crop) return std::nullopt;
  const Json& windows = crop->crop_windows;
  if (!windows.is_array() || index >= static_cast<long long>(windows.size())) {
    throw EngineError("Missing crop window for frame index " + std::to_string(index));
  }
  const Json& entry = windows[static_cast<std::size_t>(index)];
  if (entry.is_null()) return std::nullopt;
  try {
    return crop_window::window_from_json(entry);
  } catch (const Error&) {
    throw EngineError(fmt::format("the crop window of frame index {} is not a window: {}", index,
                                  json::dumps(entry)));
  }
}

}  // namespace

Prepare MEMatteEngine::frame_preparer(const EngineKwargs& kwargs, const std::optional<CropKwargs>& crop) {
  if (_proc == nullptr) throw EngineError("run before load");
  // Shared ownership lets each copy of the returned callable use the same reader and keeps it
  // alive as long as one of them exists.
  auto reader = std::make_shared<app::adaptive_trimap::SupportReader>();
  // A plain pointer: the callable must not be used after unload, or after a load that changes the
  // variant, since both destroy the processor. Its band widths are read anew for each frame, while
  // the adaptive options are a copy fixed here.
  const models::mematte::MEMatteProcessor* proc = _proc.get();
  const app::adaptive_trimap::Options adaptive = _adaptive;

  // Both helpers copy kwargs, as they run long after the caller's reference may have ended.
  const auto kept_for = [kwargs](long long index, cv::Size shape) -> std::optional<cv::Mat> {
    const std::string entry = entry_of(kwargs.trimap_bases, index);
    if (entry.empty()) return std::nullopt;
    return app::trimap_marks::read_kept_trimap(entry, shape);
  };
  const auto marks_for = [kwargs](long long index, const std::string& name,
                                  const cv::Mat& mask) -> std::optional<cv::Mat> {
    if (!kwargs.marks_dir) return std::nullopt;
    const std::string entry = entry_of(kwargs.mark_names, index);
    if (entry.empty()) return std::nullopt;
    std::optional<cv::Mat> marks = app::trimap_marks::read_marks_map(*kwargs.marks_dir / entry);
    if (!marks) throw EngineError("the trimap marks map for " + name + " could not be read");
    // The map must match the full plate, because it is cut with the same window as the frame and
    // mask further down.
    if (marks->size() != mask.size()) {
      throw EngineError("the trimap marks map for " + name + " is " + shape_text(*marks) + ", the plate " +
                        shape_text(mask));
    }
    return marks;
  };

  return [=](long long index, const std::string& name, const cv::Mat& frame,
             const std::optional<cv::Mat>& given_mask) -> std::any {
    if (!given_mask) throw EngineError("MEMatte needs a mask for " + name);
    const cv::Mat& mask = *given_mask;
    const std::optional<crop_window::Window> window = window_of(crop, index);
    std::optional<stdfs::path> hint;
    const std::optional<stdfs::path> support =
        _support_mask_path(kwargs.support_masks_dir, kwargs.support_mask_names, index);
    if (support) {
      // The hint is looked up by the number at the end of the support mask's name, so a support
      // name without one leaves the frame with no hint.
      const std::optional<long long> number = app::names::parse_trailing(support->filename().string());
      if (kwargs.hint_dir && number) {
        hint = *kwargs.hint_dir / app::names::seq_name(*kwargs.hint_dir, *number, "png");
      }
    }
    MEMattePrepared prepared;
    // A kept trimap wins over building one; the adaptive builder runs only when none could be
    // read.
    if (std::optional<cv::Mat> kept = kept_for(index, mask.size())) {
      prepared.trimap = std::move(kept);
      prepared.status = std::string(app::trimap_marks::KEPT_STATUS);
    } else {
      app::adaptive_trimap::Built built = app::adaptive_trimap::trimap_for_mask(
          mask, support, hint, static_cast<int>(proc->_trimap_erode_px), static_cast<int>(proc->_trimap_dilate_px),
          adaptive, *reader, window, /*build_fallback=*/false);
      prepared.status = std::move(built.status);
      // The status prefix is the only sign of a fixed fallback here. The trimap then stays empty,
      // which tells the run to have the processor make it, so this text must match the builder's.
      if (!prepared.status.starts_with("Fixed fallback:")) prepared.trimap = std::move(built.trimap);
    }
    prepared.marks = marks_for(index, name, mask);
    if (prepared.marks) {
      // The comparison gives an 8-bit map: a mask value of 127 becomes 0 and 128 becomes 255. It
      // is made only when there is a trimap to go with it.
      const std::optional<cv::Mat> carried =
          prepared.trimap ? std::optional<cv::Mat>(mask > 127) : std::nullopt;
      // Done before the cut, while marks, trimap and mask all still have the plate's size.
      prepared.marks = app::trimap_marks::settle_carried_background(*prepared.marks, prepared.trimap, carried);
    }
    prepared.window = window;
    // These assignments share pixels with the caller's pictures, so without a window, writing into
    // them in place would change the originals.
    prepared.frame = frame;
    prepared.mask = mask;
    // Everything is cut by the one window so that the pictures stay aligned pixel for pixel. A
    // trimap left empty is later made from the cut mask.
    if (window) {
      if (prepared.trimap) prepared.trimap = crop_window::crop(*window, *prepared.trimap);
      prepared.frame = crop_window::crop(*window, frame);
      prepared.mask = crop_window::crop(*window, mask);
      if (prepared.marks) prepared.marks = crop_window::crop(*window, *prepared.marks);
    }
    return prepared;
  };
}

}  // namespace twk::matte_host
