// Anchor masks: the mask a keyframe keeps, and the crop box of its frame
// measured from the mask's foreground.

#include <exception>
#include <map>

#include "app/image/crop_window.hpp"
#include "backend/session_pictures/session_pictures.hpp"

namespace twk::session_pictures {

// A false return does not mean nothing was stored: the mask cache is replaced before the crop box
// is compared, so the same mask given twice returns false the second time but is still kept.
bool record_anchor_mask(SegSession& session, LayerRef ref, long long frame_index, const cv::Mat& mask_np,
                        std::shared_ptr<Keyframe> keyframe) {
  if (mask_np.empty() || !app::crop_window::mask_has_foreground(mask_np)) return false;
  Layer* layer = session._resolve(ref);
  if (!layer) return false;
  // The id is read out first because creating a keyframe works on the session; the layer is then
  // looked up afresh by id, so nothing depends on this pointer staying valid.
  const long long layer_id = layer->object_id;
  if (!keyframe) keyframe = session.get_or_create_keyframe_for_layer(*layer, frame_index);
  if (!keyframe) return false;
  keyframe->mask_cache = to_picture(mask_np);
  const Layer* stored = session.get_layer(layer_id);
  return stored && detail::_record_mask_crop_box(session, *stored, frame_index, mask_np);
}

bool restore_frame_crop_box(SegSession& session, LayerRef ref, long long frame_index,
                            const cv::Mat& mask_np) {
  Layer* layer = session._resolve(ref);
  if (!layer) return false;
  if (!mask_np.empty() && app::crop_window::mask_has_foreground(mask_np)) {
    return detail::_record_mask_crop_box(session, *layer, frame_index, mask_np);
  }
  if (!layer->crop_boxes.contains(frame_index)) return false;
  // The setter takes the layer's boxes as one JSON value, so the remaining ones are gathered in a
  // copy and the layer's own map is left for the session to change.
  std::map<long long, seg_session::Rect> rest = layer->crop_boxes;
  rest.erase(frame_index);
  return session.set_layer_crop_boxes(layer->object_id, seg_session::detail::crop_boxes_json(rest));
}

namespace detail {

bool _record_mask_crop_box(SegSession& session, const Layer& layer, long long frame_index,
                           const cv::Mat& mask_np) {
  try {
    const auto bounds = app::crop_window::mask_bbox(mask_np);
    if (!bounds) return false;
    const double height = mask_np.rows;
    const double width = mask_np.cols;
    if (width <= 0 || height <= 0) return false;
    const auto& [left, top, right, bottom] = *bounds;
    // The bounds are inclusive pixel positions, hence the + 1 on the far edges. Foreground columns
    // 480 to 1439 of 1920 give 0.25 and 1440 / 1920 = 0.75, and a single pixel still gets a box
    // with a width.
    const Json box = Json::array({static_cast<double>(left) / width,
                                  static_cast<double>(top) / height,
                                  static_cast<double>(right + 1) / width,
                                  static_cast<double>(bottom + 1) / height});
    // Only this frame's [frame, box] pair is passed.
    return session.update_layer_crop_boxes(layer.object_id,
                                           Json::array({Json::array({frame_index, box})}));
  } catch (const std::exception& e) {
    seg_session::logger()->debug("anchor crop box failed: {}", e.what());
    return false;
  }
}

}  // namespace detail
}  // namespace twk::session_pictures
