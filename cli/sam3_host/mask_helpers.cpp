/*
 * Brings masks into the shapes the host works with, cleans them, measures them and writes them as
 * grey pictures. Both save overloads reduce their input to one 8-bit plane and share a single
 * writer, so failed writes surface as the same error type. Denoising consults the environment and
 * then the settings on every call, so a change takes effect without a restart. Several helpers
 * return their input or a view of it when there is nothing to do, so callers must not assume a
 * fresh buffer.
 */
#include "cli/sam3_host/mask_helpers.hpp"

#include <ATen/ATen.h>

#include <cstdlib>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli/sam3_host/qc_settings.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::sam3_host {
namespace {

// OpenCV reports failure either by throwing or by returning false; both become an OSError that
// names the path.
void write_grey(const cv::Mat& grey, const std::string& output_path) {
  bool written = false;
  try {
    written = cv::imwrite(output_path, grey);
  } catch (const cv::Exception& e) {
    throw OSError("cannot write the mask " + text::repr(output_path) + ": " + e.what());
  }
  if (!written) throw OSError("cannot write the mask " + text::repr(output_path));
}

// Whether the switches leave denoising on.
bool denoise_on() {
  const char* raw = std::getenv("TARNWICK_SAM3_DENOISE_MASK");
  const std::string value = text::lower(text::trim(raw ? raw : ""));
  if (value == "0" || value == "off" || value == "false" || value == "no") return false;
  if (value == "1" || value == "on" || value == "true" || value == "yes") return true;
  const Json settings = _qc_experiment_mode();
  const auto found = settings.find("denoise");
  return found == settings.end() || values::truthy(*found);
}

}  // namespace

void save_binary_mask(const at::Tensor& mask_np, const std::string& output_path, double threshold) {
  // The Mat below wraps a raw pointer and assumes packed rows, hence host memory and a contiguous
  // layout.
  const at::Tensor mask = mask_np.cpu().contiguous();
  if (mask.dim() != 2) {
    throw ValueError("a mask to write has two dimensions, not " + std::to_string(mask.dim()) + " (" +
                     text::repr(output_path) + ")");
  }
  at::Tensor grey;
  if (mask.scalar_type() == at::kBool) {
    // Converting from bool allocates a new tensor, so the in-place multiplication cannot alter the
    // caller's mask.
    grey = mask.to(at::kByte).mul_(255);
  } else if (mask.scalar_type() == at::kByte) {
    // Bytes are written as they are and the threshold is ignored: a 0/1 mask gives a picture of 0
    // and 1.
    grey = mask;
  } else {
    // NaN compares false, so it stays background.
    grey = mask.to(at::kDouble).gt(threshold).to(at::kByte).mul_(255);
  }
  // The Mat only borrows the pixels; grey must stay alive until the write is done.
  const cv::Mat picture(static_cast<int>(grey.size(0)), static_cast<int>(grey.size(1)), CV_8UC1, grey.data_ptr());
  write_grey(picture, output_path);
}

void save_binary_mask(const cv::Mat& mask_np, const std::string& output_path, double threshold) {
  if (mask_np.channels() != 1 || mask_np.dims != 2) {
    throw ValueError("a mask to write is one 2-D plane (" + text::repr(output_path) + ")");
  }
  if (mask_np.depth() == CV_8U) return write_grey(mask_np, output_path);
  cv::Mat values;
  mask_np.convertTo(values, CV_64F);
  // An OpenCV comparison yields 255 or 0 in 8 bits, so no scaling is needed.
  cv::Mat grey = values > threshold;
  write_grey(grey, output_path);
}

// Takes the first entry of each leading axis; the result is a view that shares storage with the
// input.
at::Tensor _mask_2d(const at::Tensor& mask) {
  at::Tensor plane = mask;
  while (plane.dim() > 2) plane = plane.size(0) == 1 ? plane.squeeze(0) : plane.select(0, 0);
  return plane;
}

at::Tensor mask_stack(at::Tensor masks) {
  while (masks.dim() > 3) {
    if (masks.size(1) != 1) {
      throw ValueError("cannot remove an axis of size " + std::to_string(masks.size(1)) + " from a stack of masks");
    }
    masks = masks.squeeze(1);
  }
  return masks;
}

cv::Mat _denoise_mask(const cv::Mat& mask) {
  if (!denoise_on()) return mask;
  double largest = 0;
  cv::minMaxLoc(mask, nullptr, &largest);
  if (largest == 0) return mask;
  cv::Mat opened;
  // The zero border makes the outside count as background. OpenCV's default border would not erode
  // from the edge, so thin strips along it would remain.
  cv::morphologyEx(mask, opened, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U), cv::Point(-1, -1), 1,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
  return opened;
}

std::optional<std::array<double, 4>> _mask_norm_bbox(const cv::Mat& mask) {
  if (mask.dims != 2 || mask.channels() != 1 || mask.empty()) return std::nullopt;
  cv::Mat values;
  mask.convertTo(values, CV_64F);
  const cv::Mat foreground = values > 128;
  const cv::Rect box = cv::boundingRect(foreground);
  // With no pixel above 128 the bounding rectangle is empty, which is reported as no box.
  if (box.area() == 0) return std::nullopt;
  const double width = mask.cols;
  // Ends are exclusive: columns 10 to 19 of a mask 100 wide give 0.1 and 0.2.
  const double height = mask.rows;
  return std::array<double, 4>{box.x / width, box.y / height, (box.x + box.width) / width,
                               (box.y + box.height) / height};
}

}  // namespace twk::sam3_host
