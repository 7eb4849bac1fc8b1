#include "models/edge_light/inference.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "app/edge_light/sizes.hpp"
#include "core/errors.hpp"
#include "models/band_matte/band_matte.hpp"

namespace twk::models::edge_light {
namespace {

namespace crop_window = app::crop_window;
namespace feed_ns = app::edge_light::window_feed;

// The flow is worked out on frames no longer than this: telling where the
// picture is still needs the motion, not the detail.
constexpr int FLOW_LONG_SIDE = 640;
// What the pipeline keeps on the card while loaded: the solver's state.
constexpr std::size_t RESIDENT_BYTES = std::size_t{16} << 20;

std::atomic<bool> set_up{false};

// The seeded mask solved into `alpha` (float, the guide's size). The band is
// EDGE_BAND_PX either side of the mask's edge (less on a thin figure), and
// the seed's grey where it has one: beyond it the mask's core is exactly 1 and its outside 0. Inside
// it the frame's colours decide (models/band_matte), and where they cannot
// tell, the mask does.
void solve_into(const cv::Mat& guide, const cv::Mat& mask, cv::Mat& alpha) {
  if (mask.size() != guide.size()) {
    throw ValueError(fmt::format("Edge Light needs a mask of the frame's size: frame ({}, {}), mask ({}, {})",
                                 guide.rows, guide.cols, mask.rows, mask.cols));
  }
  cv::Mat mask8 = mask;
  if (mask.depth() != CV_8U || mask.channels() != 1) {
    cv::Mat grey = mask;
    if (mask.channels() > 1) cv::cvtColor(mask, grey, cv::COLOR_BGR2GRAY);
    const double scale = grey.depth() == CV_16U ? 255.0 / 65535.0 : (grey.depth() == CV_32F ? 255.0 : 1.0);
    grey.convertTo(mask8, CV_8U, scale);
  }
  const cv::Mat on = mask8 > 127;
  const cv::Mat unsure = (mask8 > 0) & (mask8 < 255);
  // A figure thin against the band keeps a solid core.
  const int band = std::min(EDGE_BAND_PX, band_matte::widest_band(mask8));
  const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * band + 1, 2 * band + 1));
  cv::Mat core;
  cv::Mat reach;
  cv::erode(on, core, disc);
  cv::dilate(on, reach, disc);
  cv::Mat trimap(mask8.size(), CV_8UC1, cv::Scalar(0));
  trimap.setTo(128, reach | unsure);
  trimap.setTo(255, core & ~unsure);
  band_matte::solve(guide, trimap, mask8, alpha);
}

cv::Mat grey_small(const cv::Mat& guide) {
  const double scale = std::min(1.0, static_cast<double>(FLOW_LONG_SIDE) / std::max(guide.cols, guide.rows));
  cv::Mat grey;
  cv::cvtColor(guide, grey, cv::COLOR_BGR2GRAY);
  cv::Mat small;
  cv::resize(grey, small, cv::Size(), scale, scale, cv::INTER_AREA);
  cv::Mat grey8;
  small.convertTo(grey8, CV_8U, 255.0);
  return grey8;
}

// The frame before and its alpha, which the next frame's alpha leans on.
struct Prior {
  cv::Mat grey;   // flow-sized
  cv::Mat alpha;  // the frame's size
};

// The pixels of the frame (255) round which the picture is still: no flow of
// FLOW_STILL_PX of the frame's pixels or more within twice the band.
cv::Mat still_round(const cv::Mat& flow, cv::Size frame) {
  const double flow_px = static_cast<double>(flow.cols) / frame.width;  // a frame pixel at the flow's size
  const double least = FLOW_STILL_PX * flow_px;
  cv::Mat moving(flow.size(), CV_8UC1);
  for (int y = 0; y < flow.rows; ++y) {
    const auto* f = flow.ptr<cv::Point2f>(y);
    auto* m = moving.ptr<unsigned char>(y);
    for (int x = 0; x < flow.cols; ++x) m[x] = f[x].dot(f[x]) >= least * least ? 255 : 0;
  }
  const int reach = static_cast<int>(std::ceil(2.0 * EDGE_BAND_PX * flow_px));
  cv::dilate(moving, moving, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * reach + 1, 2 * reach + 1)));
  cv::Mat still;
  cv::resize(~moving, still, frame, 0, 0, cv::INTER_NEAREST);
  return still;
}

// `alpha` blended with the prior's alpha wherever the picture is still round
// the pixel. Only there: where a figure moves, the frame before's alpha is its
// edge elsewhere, and even warped along the flow it is a fraction of a pixel
// off (the flow is least sure at the figure's edge, just where the alpha
// changes), so leaning on it blurs the edge more than it steadies it. Only
// what the frame's own solve left mixed leans: a pixel it decided (0 or 1)
// stays as it is, so the lean never brings back what this frame removed.
void lean_on(const Prior& prior, const cv::Mat& grey, cv::Mat& alpha, cv::DISOpticalFlow& dis) {
  if (prior.alpha.size() != alpha.size() || prior.grey.size() != grey.size()) return;
  cv::Mat flow;
  dis.calc(grey, prior.grey, flow);
  const cv::Mat mixed = (alpha > 0.0F) & (alpha < 1.0F);
  cv::Mat blended;
  cv::addWeighted(prior.alpha, TEMPORAL_WEIGHT, alpha, 1.0 - TEMPORAL_WEIGHT, 0.0, blended);
  blended.copyTo(alpha, still_round(flow, alpha.size()) & mixed);
}

// The size (width, height) a window's cut has before it goes on the canvas.
cv::Size own_size(const crop_window::Window& window) {
  if (const auto* letterbox = std::get_if<crop_window::LetterboxCropWindow>(&window)) {
    return {static_cast<int>(letterbox->width), static_cast<int>(letterbox->height)};
  }
  const crop_window::CropWindow& box = crop_window::box(window);
  return {static_cast<int>(box.width()), static_cast<int>(box.height())};
}

// One window's pictures on the card: the guides, then the alphas.
struct WindowBuffers {
  runtime::CardBlock block;
  std::vector<cv::Mat> guides;
  std::vector<cv::Mat> alphas;

  WindowBuffers(cv::Size size, std::size_t frames) {
    const std::size_t pixels = static_cast<std::size_t>(size.area());
    block = runtime::allocate(frames * pixels * 4 * sizeof(float));
    auto* bytes = static_cast<unsigned char*>(block.data());
    for (std::size_t i = 0; i < frames; ++i) {
      guides.emplace_back(size, CV_32FC3, bytes + i * pixels * 3 * sizeof(float));
      alphas.emplace_back(size, CV_32FC1, bytes + (frames * 3 + i) * pixels * sizeof(float));
    }
  }
};

}  // namespace

void prebuild() {
  static std::once_flag once;
  std::call_once(once, [] {
    cv::Mat tiny(16, 16, CV_8UC3, cv::Scalar(40, 80, 120));
    cv::Mat mask = cv::Mat::zeros(16, 16, CV_8UC1);
    mask(cv::Rect(4, 4, 8, 8)).setTo(255);
    (void)solve_frame(tiny, mask);
    set_up = true;
  });
}

bool prebuilt() { return set_up; }

std::shared_ptr<Pipeline> load_edge_light(const std::string& device, const LoadStatus& status_cb) {
  const auto say = [&](const std::string& message, std::optional<double> share) {
    if (status_cb) status_cb(message, share);
  };
  if (!runtime::device_present()) throw RuntimeError("Edge Light has no card to load onto");
  const std::string card = runtime::card_name();
  say("Edge Light stand-in: classical, no weights (guided filter and DIS flow) on " + card, 0.0);
  prebuild();
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->device = device;
  pipeline->resident = runtime::allocate(RESIDENT_BYTES);
  say("Edge Light stand-in ready on " + card, 1.0);
  return pipeline;
}

std::pair<long long, long long> input_size(const WindowMap& windows) {
  long long width = 0;
  long long height = 0;
  for (const auto& [index, window] : windows) {
    const cv::Size own = own_size(window);
    width = std::max(width, app::edge_light::round_up(own.width, app::edge_light::INPUT_STEP));
    height = std::max(height, app::edge_light::round_up(own.height, app::edge_light::INPUT_STEP));
  }
  return {width, height};
}

cv::Mat canvas_frame(const cv::Mat& picture, long long width, long long height) {
  if (picture.cols == width && picture.rows == height) return picture;
  if (picture.cols > width || picture.rows > height) {
    throw ValueError(fmt::format("a {}x{} picture does not fit a {}x{} canvas", picture.cols, picture.rows, width,
                                 height));
  }
  cv::Mat canvas = cv::Mat::zeros(static_cast<int>(height), static_cast<int>(width), picture.type());
  picture.copyTo(canvas(cv::Rect(0, 0, picture.cols, picture.rows)));
  return canvas;
}

cv::Mat solve_frame(const cv::Mat& frame, const cv::Mat& mask) {
  cv::Mat guide;
  band_matte::to_guide(frame, guide);
  cv::Mat alpha;
  solve_into(guide, mask, alpha);
  return alpha;
}

void run_inference(Pipeline& pipeline, feed_ns::PrefetchFeed& feed, const InferenceArgs& args,
                   const std::function<void(Piece)>& yield) {
  const long long total = feed.total();
  const long long grain = std::max(pipeline.vae_decode_chunk, 1LL);
  const std::vector<app::edge_light::PlannedWindow> plan =
      app::edge_light::plan_windows(total, args.chunk_size, args.overlap, grain);
  std::vector<feed_ns::Span> spans;
  for (const auto& window : plan) spans.push_back({window.start, window.end});
  feed.start(spans);

  const bool windowed = args.crop_windows && feed.frames_at_canvas();
  const auto [plate_h, plate_w] = args.plate_size;
  // The size of the cut at a span position (the padding past the span has
  // the last frame's).
  const auto own_at = [&](long long position) {
    return own_size(args.crop_windows->at(std::min(position, total - 1)));
  };
  const auto to_plate = [&](const cv::Mat& alpha, long long position) -> cv::Mat {
    if (!windowed) return alpha.clone();
    const crop_window::Window& window = args.crop_windows->at(std::min(position, total - 1));
    const cv::Size own = own_size(window);
    return crop_window::paste(window, alpha(cv::Rect(0, 0, own.width, own.height)), plate_h, plate_w);
  };

  cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
  std::optional<Prior> carried;             // the frame before the next window, with mask_feedback
  std::map<long long, cv::Mat> held;        // overlap alphas the next window cross-fades with
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const app::edge_light::PlannedWindow& window = plan[k];
    if (args.on_chunk) args.on_chunk(static_cast<long long>(k), spans[k]);
    std::vector<feed_ns::FeedFrame> frames = feed.take(k);
    const bool last = k + 1 == plan.size();
    const long long next_start = last ? window.start + window.model_length : plan[k + 1].start;
    const std::size_t n = static_cast<std::size_t>(window.model_length);
    while (frames.size() < n) frames.push_back(frames.back());  // padding past the span's end

    const cv::Size size = frames.front().frame.size();
    const cv::Rect whole(0, 0, size.width, size.height);
    WindowBuffers buffers(size, n);
    std::optional<Prior> prior = args.mask_feedback ? std::move(carried) : std::nullopt;
    carried.reset();
    const long long overlapped = static_cast<long long>(held.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (frames[i].frame.size() != size) {
        throw ValueError(fmt::format("frame {} is {}x{}, the window's frames {}x{}", window.start + static_cast<long long>(i),
                                     frames[i].frame.cols, frames[i].frame.rows, size.width, size.height));
      }
    }
    // Each frame's own solve needs nothing of the others: side by side. Only
    // the lean on the frame before runs in order.
    std::vector<cv::Mat> greys(n);
    std::vector<std::exception_ptr> failures(n);
    cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& range) {
      for (int j = range.start; j < range.end; ++j) {
        const auto i = static_cast<std::size_t>(j);
        try {
          band_matte::to_guide(frames[i].frame, buffers.guides[i]);
          // Only the cut's own pixels are picture: the canvas around them is
          // no background to take colours from.
          const cv::Rect picture = windowed ? cv::Rect(cv::Point(0, 0), own_at(window.start + j)) & whole
                                            : whole;
          const cv::Mat mask = canvas_frame(frames[i].mask, size.width, size.height);
          cv::Mat solved;
          solve_into(buffers.guides[i](picture), mask(picture), solved);
          buffers.alphas[i].setTo(0.0F);
          solved.copyTo(buffers.alphas[i](picture));
          greys[i] = grey_small(buffers.guides[i]);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
    });
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const long long position = window.start + static_cast<long long>(i);
      cv::Mat& alpha = buffers.alphas[i];
      const cv::Mat& grey = greys[i];
      if (prior) lean_on(*prior, grey, alpha, *dis);
      if (const auto it = held.find(position); it != held.end()) {
        if (args.boundary_blend) {
          const double t = static_cast<double>(i + 1) / static_cast<double>(overlapped + 1);
          cv::addWeighted(it->second, 1.0 - t, alpha, t, 0.0, alpha);
        }
        held.erase(it);
      }
      prior = Prior{grey, alpha.clone()};
      if (!last && position >= next_start) held[position] = alpha.clone();
      if (!last && position == next_start - 1) carried = prior;
    }

    Piece piece{window.start, {}};
    const long long count = next_start - window.start;
    for (long long i = 0; i < count; ++i) {
      piece.alphas.push_back(to_plate(buffers.alphas[static_cast<std::size_t>(i)], window.start + i));
      if ((i + 1) % grain == 0 || i + 1 == count) {
        if (args.on_status) args.on_status(static_cast<double>(i + 1) / static_cast<double>(count));
      }
    }
    yield(std::move(piece));
  }
}

}  // namespace twk::models::edge_light
