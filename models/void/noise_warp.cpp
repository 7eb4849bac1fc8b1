// The noise-warp package: its replaceable names (the scatter-add of an image,
// the progress bar, the optical-flow estimator's class and the warp itself)
// and its own warp along DIS flow.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/errors.hpp"
#include "models/void/flow_estimator.hpp"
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

// The frames as (3, H, W) floats in [0, 1], scaled by `scale` (bilinear, on
// the 8-bit levels) and cut to a multiple of `cell` on each side, made one
// at a time as the warp reaches them: the clip as floats would be four
// times its 8-bit size.
class FlowFrames {
 public:
  FlowFrames(const Tensor& video, double scale, std::int64_t cell)
      : video_(video.to(at::kCPU).to(at::kByte).contiguous()),
        height_(static_cast<std::int64_t>(std::lround(static_cast<double>(video.size(1)) * scale))),
        width_(static_cast<std::int64_t>(std::lround(static_cast<double>(video.size(2)) * scale))),
        cut_h_(height_ / cell * cell),
        cut_w_(width_ / cell * cell) {
    if (cut_h_ < 1 || cut_w_ < 1) throw ValueError("get_noise_from_video: the frames are too small for the latent grid");
  }

  std::int64_t count() const { return video_.size(0); }
  std::int64_t height() const { return cut_h_; }
  std::int64_t width() const { return cut_w_; }

  Tensor at(std::int64_t t) const {
    const cv::Mat rgb(static_cast<int>(video_.size(1)), static_cast<int>(video_.size(2)), CV_8UC3,
                      video_[t].data_ptr());
    cv::Mat scaled = rgb;
    if (height_ != video_.size(1) || width_ != video_.size(2)) {
      cv::resize(rgb, scaled, {static_cast<int>(width_), static_cast<int>(height_)}, 0, 0, cv::INTER_LINEAR);
    }
    Tensor planes = at::empty({3, cut_h_, cut_w_});
    std::vector<cv::Mat> into;
    for (std::int64_t c = 0; c < 3; ++c) {
      into.emplace_back(static_cast<int>(cut_h_), static_cast<int>(cut_w_), CV_32F, planes[c].data_ptr());
    }
    cv::Mat floats;
    scaled(cv::Rect(0, 0, static_cast<int>(cut_w_), static_cast<int>(cut_h_))).convertTo(floats, CV_32FC3, 1.0 / 255.0);
    cv::split(floats, into);
    return planes;
  }

 private:
  Tensor video_;
  std::int64_t height_;
  std::int64_t width_;
  std::int64_t cut_h_;
  std::int64_t cut_w_;
};

// Channel c of (C, H, W) noise summed over cell x cell blocks, divided by
// `cell` so each sum of unit Gaussians keeps unit deviation, into channel c
// of a (H / cell, W / cell, C) half-float frame.
void sum_down_channel(const float* noise, std::int64_t height, std::int64_t width, std::int64_t cell,
                      at::Half* into, std::int64_t c, std::int64_t channels) {
  const std::int64_t rows = height / cell, columns = width / cell;
  const float scale = 1.0f / static_cast<float>(cell);
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < columns; ++j) {
      float sum = 0;
      for (std::int64_t y = i * cell; y < (i + 1) * cell; ++y) {
        const float* row = noise + y * width + j * cell;
        for (std::int64_t x = 0; x < cell; ++x) sum += row[x];
      }
      into[(i * columns + j) * channels + c] = static_cast<at::Half>(sum * scale);
    }
  }
}

// Every channel of (C, H, W) noise summed down into a (H / cell, W / cell, C) half-float frame.
void sum_down(const Tensor& noise, std::int64_t cell, const Tensor& into) {
  const std::int64_t channels = noise.size(0), height = noise.size(1), width = noise.size(2);
  const float* from = noise.data_ptr<float>();
  at::Half* out = into.data_ptr<at::Half>();
  cv::parallel_for_(cv::Range(0, static_cast<int>(channels)), [&](const cv::Range& range) {
    for (int c = range.start; c < range.end; ++c) {
      sum_down_channel(from + c * height * width, height, width, cell, out, c, channels);
    }
  });
}

// torch_scatter_add_image of a float image, pixel after pixel in order, as
// the tensor runtime's index_add adds them (so the sums are the same to the
// bit), without its cost for every pixel of every channel; the channels are
// added side by side.
Tensor float_scatter_add(const Tensor& image, const Tensor& column, const Tensor& row, std::int64_t height,
                         std::int64_t width) {
  const Tensor source = image.contiguous();
  const std::int64_t channels = source.size(0);
  const std::int64_t pixels = column.numel();
  Tensor canvas = at::zeros({channels, height, width}, at::kFloat);
  const float* from = source.data_ptr<float>();
  float* into = canvas.data_ptr<float>();
  const std::int64_t* columns = column.data_ptr<std::int64_t>();
  const std::int64_t* rows = row.data_ptr<std::int64_t>();
  cv::parallel_for_(cv::Range(0, static_cast<int>(channels)), [&](const cv::Range& range) {
    for (std::int64_t c = range.start; c < range.end; ++c) {
      const float* plane = from + c * pixels;
      float* out = into + c * height * width;
      for (std::int64_t p = 0; p < pixels; ++p) {
        if (columns[p] < 0 || columns[p] >= width || rows[p] < 0 || rows[p] >= height) continue;
        out[rows[p] * width + columns[p]] += plane[p];
      }
    }
  });
  return canvas;
}

// The flows of a batch of steps are found side by side on the free cores:
// each step's flow needs only its two frames, while the noise it carries
// needs the step before, so only the carrying runs in order.
constexpr std::int64_t FLOW_BATCH = 16;

// The flows from frame t to t + 1 for t in [first, last), each frame made
// once, side by side.
std::vector<Tensor> flows_from(const FlowFrames& frames, const RaftOpticalFlow& raft, std::int64_t first,
                               std::int64_t last) {
  std::vector<Tensor> pictures(static_cast<std::size_t>(last - first + 1));
  cv::parallel_for_(cv::Range(0, static_cast<int>(pictures.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) pictures[static_cast<std::size_t>(i)] = frames.at(first + i);
  });
  std::vector<Tensor> flows(static_cast<std::size_t>(last - first));
  cv::parallel_for_(cv::Range(0, static_cast<int>(flows.size())), [&](const cv::Range& steps) {
    for (int i = steps.start; i < steps.end; ++i) {
      const auto at = static_cast<std::size_t>(i);
      flows[at] = raft.flow(pictures[at], pictures[at + 1]).contiguous();
    }
  });
  return flows;
}

// Where each cell of the (H, W) grid lands along a (2, H, W) flow: its
// centre moved by the flow, written into `x` and `y`.
void landing(const Tensor& flow, const Tensor& x, const Tensor& y) {
  const std::int64_t height = x.size(0), width = x.size(1);
  const float* fx = flow.data_ptr<float>();
  const float* fy = fx + height * width;
  float* xs = x.data_ptr<float>();
  float* ys = y.data_ptr<float>();
  for (std::int64_t r = 0; r < height; ++r) {
    for (std::int64_t c = 0; c < width; ++c) {
      const std::int64_t p = r * width + c;
      xs[p] = static_cast<float>(c) + 0.5f + fx[p];
      ys[p] = static_cast<float>(r) + 0.5f + fy[p];
    }
  }
}

// The carried noise of one channel: where a cell was reached, the sum of
// what landed on it over the root of how many landed; elsewhere the next of
// `fresh`; then brought to zero mean and unit deviation.
void carry_channel(const float* sum, const float* reached, const float* fresh, float* out, std::int64_t cells) {
  double total = 0;
  for (std::int64_t p = 0, k = 0; p < cells; ++p) {
    out[p] = reached[p] > 0 ? sum[p] / std::sqrt(std::max(reached[p], 1.0f)) : fresh[k++];
    total += out[p];
  }
  const double mean = total / static_cast<double>(cells);
  double squares = 0;
  for (std::int64_t p = 0; p < cells; ++p) squares += (out[p] - mean) * (out[p] - mean);
  const double deviation = std::max(std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(cells - 1, 1))), 1e-6);
  for (std::int64_t p = 0; p < cells; ++p) out[p] = static_cast<float>((out[p] - mean) / deviation);
}

// The noise carried one step along `flow` into `next` (C, H, W): the cells
// nothing reached are drawn afresh from the tensor runtime's generator, all
// of a step at once, so the noise is the same on any number of threads.
void carry(const Tensor& noise, const Tensor& flow, const Tensor& x, const Tensor& y, const Tensor& ones,
           const Tensor& next) {
  const std::int64_t channels = noise.size(0), height = noise.size(1), width = noise.size(2);
  landing(flow, x, y);
  const Tensor sum = rp().torch_scatter_add_image(noise, x, y, height, width).to(at::kFloat).contiguous();
  const Tensor reached = rp().torch_scatter_add_image(ones, x, y, height, width).to(at::kFloat).contiguous();
  const float* counts = reached.data_ptr<float>();
  const std::int64_t cells = height * width;
  const auto unreached = static_cast<std::int64_t>(std::count(counts, counts + cells, 0.0f));
  const Tensor fresh = at::randn({channels, std::max<std::int64_t>(unreached, 1)});
  const float* sums = sum.data_ptr<float>();
  const float* drawn = fresh.data_ptr<float>();
  float* out = next.data_ptr<float>();
  cv::parallel_for_(cv::Range(0, static_cast<int>(channels)), [&](const cv::Range& range) {
    for (std::int64_t c = range.start; c < range.end; ++c) {
      carry_channel(sums + c * cells, counts, drawn + c * fresh.size(1), out + c * cells, cells);
    }
  });
}

}  // namespace

OneTensorThread::OneTensorThread() : kept_(at::get_num_threads()) { at::set_num_threads(1); }

OneTensorThread::~OneTensorThread() { at::set_num_threads(kept_); }

RaftOpticalFlow::RaftOpticalFlow(std::optional<std::string> device_, std::string version_)
    : version(std::move(version_)), device(std::move(device_)) {}

Tensor RaftOpticalFlow::flow(const Tensor& from, const Tensor& to) const {
  const cv::Mat a = grey_of(from), b = grey_of(to);
  cv::Mat flow;
  kept_estimator(a.size(), cv::DISOpticalFlow::PRESET_MEDIUM).calc(a, b, flow);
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
  if (image.scalar_type() == at::kFloat) return float_scatter_add(image, column, row, height, width);
  const Tensor inside = ((column >= 0) & (column < width) & (row >= 0) & (row < height)).nonzero().flatten();
  const Tensor target = (row * width + column).index_select(0, inside);
  const Tensor source = image.reshape({image.size(0), -1}).index_select(1, inside);
  Tensor canvas = at::zeros({image.size(0), height * width}, image.options());
  canvas.index_add_(1, target, source);
  return canvas.view({image.size(0), height, width});
}

NoiseWarpResult own_get_noise_from_video(const Tensor& video, const NoiseFromVideo& options) {
  if (video.dim() != 4 || video.size(3) != 3 || video.size(0) < 1) {
    throw ValueError("get_noise_from_video takes frames (N, H, W, 3)");
  }
  if (options.resize_flow <= 0 || options.downscale_factor <= 0 || options.resize_frames <= 0 ||
      options.noise_channels <= 0) {
    throw ValueError("get_noise_from_video: the scales and the channel count must be positive");
  }
  const OneTensorThread one_thread;
  // The noise is carried on the flow's grid and summed down to the latent grid.
  const std::int64_t cell = std::max<std::int64_t>(1, options.downscale_factor / options.resize_flow);
  const FlowFrames frames(video, options.resize_frames, cell);
  const std::int64_t height = frames.height();
  const std::int64_t width = frames.width();
  const std::unique_ptr<RaftOpticalFlow> raft = rp().raft_optical_flow->construct(options.device, "large");

  Tensor noise = at::randn({options.noise_channels, height, width});
  Tensor next = at::empty_like(noise);
  const std::int64_t count = frames.count();
  // Each frame's latent noise goes straight into the result: a long shot's
  // frames are never held twice over.
  Tensor latent = at::empty({count, height / cell, width / cell, options.noise_channels}, at::kHalf);
  sum_down(noise, cell, latent[0]);
  const std::function<void()> draw = rp().tqdm(count - 1);
  const Tensor x = at::empty({height, width});
  const Tensor y = at::empty({height, width});
  const Tensor ones = at::ones({1, height, width});
  std::vector<Tensor> flows;
  for (std::int64_t t = 0; t + 1 < count; ++t) {
    draw();
    if (t % FLOW_BATCH == 0) flows = flows_from(frames, *raft, t, std::min(count - 1, t + FLOW_BATCH));
    carry(noise, flows[static_cast<std::size_t>(t % FLOW_BATCH)], x, y, ones, next);
    std::swap(noise, next);
    sum_down(noise, cell, latent[t + 1]);
  }
  return {.numpy_noises = latent};
}

NoiseWarpPackage& rp() {
  static NoiseWarpPackage package{
      .torch_scatter_add_image = &own_torch_scatter_add_image,
      .tqdm = [](std::int64_t /*total*/) { return std::function<void()>([] {}); },
      .raft_optical_flow = std::make_shared<const RaftClass>(RaftClass{
          .name = "RaftOpticalFlow",
          .base = nullptr,
          .construct = [](const std::optional<std::string>& device, const std::string& version) {
            return std::make_unique<RaftOpticalFlow>(device, version);
          }}),
      .get_noise_from_video = &own_get_noise_from_video};
  return package;
}

}  // namespace twk::models::void_runtime
