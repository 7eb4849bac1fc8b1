// The noise-warp package's replaceable names: the scatter-add of an image,
// the progress bar and the optical-flow estimator.

#include <ATen/ATen.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "core/errors.hpp"
#include "models/void/models.hpp"

namespace twk::models::void_runtime {
namespace {

// (3, H, W) floats in [0, 1] as an 8-bit grey picture.
cv::Mat grey_of(const Tensor& frame) {
  if (frame.dim() != 3 || frame.size(0) != 3) throw ValueError("a flow frame is (3, H, W)");
  const Tensor bytes =
      frame.detach().to(at::kCPU).to(at::kFloat).clamp(0, 1).mul(255).round().to(at::kByte).permute({1, 2, 0})
          .contiguous();
  const cv::Mat rgb(static_cast<int>(bytes.size(0)), static_cast<int>(bytes.size(1)), CV_8UC3, bytes.data_ptr());
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

}  // namespace

RaftOpticalFlow::RaftOpticalFlow(std::optional<std::string> device_, std::string version_)
    : version(std::move(version_)), device(std::move(device_)) {}

Tensor RaftOpticalFlow::flow(const Tensor& from, const Tensor& to) const {
  cv::Mat flow;
  cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(grey_of(from), grey_of(to), flow);
  const Tensor held = at::from_blob(flow.data, {flow.rows, flow.cols, 2}, at::kFloat);
  return held.permute({2, 0, 1}).clone();
}

Tensor own_torch_scatter_add_image(const Tensor& image, const Tensor& x, const Tensor& y, std::int64_t height,
                                   std::int64_t width) {
  if (image.dim() != 3 || x.sizes() != image.sizes().slice(1) || y.sizes() != x.sizes()) {
    throw ValueError("torch_scatter_add_image takes an image (C, H, W) and positions x, y (H, W)");
  }
  const Tensor column = x.floor().to(at::kLong).flatten();
  const Tensor row = y.floor().to(at::kLong).flatten();
  const Tensor inside = ((column >= 0) & (column < width) & (row >= 0) & (row < height)).nonzero().flatten();
  const Tensor target = (row * width + column).index_select(0, inside);
  const Tensor source = image.reshape({image.size(0), -1}).index_select(1, inside);
  Tensor canvas = at::zeros({image.size(0), height * width}, image.options());
  canvas.index_add_(1, target, source);
  return canvas.view({image.size(0), height, width});
}

NoiseWarpPackage& rp() {
  static NoiseWarpPackage package{
      .torch_scatter_add_image = &own_torch_scatter_add_image,
      .tqdm = [](std::int64_t /*total*/) { return std::function<void()>([] {}); },
      .raft_optical_flow = [](const std::optional<std::string>& device, const std::string& version) {
        return std::make_unique<RaftOpticalFlow>(device, version);
      }};
  return package;
}

}  // namespace twk::models::void_runtime
