#pragma once
// The session's picture work: layer card thumbnails, and the anchor masks a
// keyframe keeps and a layer's crop box is measured from. It stands apart from
// seg_session so that the session records, and every library and Python module
// that reads them, load no image library: the records keep their pictures as
// plain seg_session::Picture values, which this module turns into cv::Mat and
// back.

#include <memory>
#include <optional>
#include <opencv2/core.hpp>
#include <string_view>

#include "backend/seg_session/seg_session.hpp"

namespace twk::session_pictures {

using seg_session::Keyframe;
using seg_session::Layer;
using seg_session::LayerRef;
using seg_session::Picture;
using seg_session::SegSession;

// ---- records' pictures

// The picture a record keeps of `mat`: its size, element type and pixels, copied.
Picture to_picture(const cv::Mat& mat);
// A cv::Mat with its own copy of the picture's pixels; ValueError when the
// pixels do not fill the picture's size.
cv::Mat to_mat(const Picture& picture);

// ---- layer card thumbnails

struct Thumbnails {
  cv::Mat crop;  // 8-bit RGBA: the plate around the object, clear off the mask
  cv::Mat mask;  // 8-bit RGB: the silhouette in the layer colour on black
};

// Crop and mask thumbnails of the layer's object on one frame: `frame` 8-bit
// RGB, `mask` 8-bit single channel of the same size (foreground above 127).
// None when there is nothing to show or the pictures cannot be made.
std::optional<Thumbnails> generate_thumbnails(const Layer& layer, const cv::Mat& frame,
                                              const cv::Mat& mask, cv::Size size = {78, 54});

// ---- anchor masks and crop boxes

// Keeps `mask_np` as the mask cache of the layer's keyframe at `frame_index`
// (`keyframe`, or the one found or made there) and records the crop box its
// foreground spans; false for a mask without foreground, an unknown layer or
// an unchanged box.
bool record_anchor_mask(SegSession& session, LayerRef layer, long long frame_index,
                        const cv::Mat& mask_np, std::shared_ptr<Keyframe> keyframe = nullptr);
// The crop box of `frame_index` measured again from `mask_np`; with no
// foreground there the frame's box is removed. False when nothing changed.
bool restore_frame_crop_box(SegSession& session, LayerRef layer, long long frame_index,
                            const cv::Mat& mask_np = cv::Mat());

namespace detail {

// `img` zoomed to cover the canvas (but never past twice the fitting scale),
// centre-cut and centred on a blank canvas of exactly `size`; `mode` "RGBA"
// or "RGB" (channels in that order).
cv::Mat _fit_thumb(const cv::Mat& img, cv::Size size, std::string_view mode);

// Sets the layer's crop box at `frame_index` to the foreground's bounds as
// plate fractions; false when there is none or it cannot be measured.
bool _record_mask_crop_box(SegSession& session, const Layer& layer, long long frame_index,
                           const cv::Mat& mask_np);

}  // namespace detail
}  // namespace twk::session_pictures
