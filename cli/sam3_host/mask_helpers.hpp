#pragma once
// The host's mask conventions: a model's output as one plane, a mask written
// as a picture of 0 and 255, a published mask cleaned of isolated pixels, and
// a mask's bounding box as fractions of the picture.

#include <array>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace at {
class Tensor;
}

namespace twk::sam3_host {

// Writes a 2-D mask as an 8-bit grey picture in the format of the path's
// extension: booleans as 0/255, 8-bit values unchanged, anything else 255
// strictly above `threshold`. The image library's failure names the path.
void save_binary_mask(const at::Tensor& mask_np, const std::string& output_path, double threshold = 0.5);
void save_binary_mask(const cv::Mat& mask_np, const std::string& output_path, double threshold = 0.5);

// At most two dimensions: a leading axis of length 1 goes, any other leading
// axis keeps only its first element.
at::Tensor _mask_2d(const at::Tensor& mask);

// A stack of masks, (N, 1, ..., H, W), as (N, H, W): the axes after the first go
// while they have length 1. ValueError for a longer one, which a stack of
// single-plane masks never has (squeezing it would change nothing, for ever).
at::Tensor mask_stack(at::Tensor masks);

// The opening of a 0/255 mask by a 3x3 block, with the picture's outside
// counting as background; the very same mask when denoising is off
// (TARNWICK_SAM3_DENOISE_MASK, else the QC settings' "denoise") or the mask
// is empty.
cv::Mat _denoise_mask(const cv::Mat& mask);

// [x1, y1, x2, y2] of the pixels above 128 as fractions of the width and
// height, the end exclusive; none for a mask that is not one 2-D plane, is
// empty or has no foreground.
std::optional<std::array<double, 4>> _mask_norm_bbox(const cv::Mat& mask);

}  // namespace twk::sam3_host
