#pragma once
// The Edge Light inference module the matting host's engine drives: a span of
// frames and their masks to one alpha per frame, window by window.
//
// Its one backend is classical and holds no weights: each frame's mask is
// solved in a band EDGE_BAND_PX either side of its edge by the frame's
// colours and a small guided filter (models/band_matte), and across a window
// each alpha's mixed pixels lean on the previous alpha wherever DIS optical
// flow finds the picture still round them, so a still edge does not flicker.
// Working buffers are card memory (models/runtime), so a window too big for
// the card fails with the card's out-of-memory text. Alphas are float32 in
// 0..1.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/image/crop_window.hpp"
#include "app/image/edge_light/window_feed.hpp"
#include "models/runtime/card.hpp"

namespace twk::models::edge_light {

// How many frames the backend turns from canvas alphas into plate alphas at a
// time, reporting its share after each.
inline constexpr long long VAE_DECODE_CHUNK = 4;
// How far from the mask's edge, either side, a frame's solve may move the
// mask: beyond it the core stays 1 and the outside 0.
inline constexpr int EDGE_BAND_PX = 6;
// The weight an alpha's predecessor gets where the picture is still.
inline constexpr double TEMPORAL_WEIGHT = 0.6;
// Flow shorter than this many of the frame's pixels is the flow's own noise on
// a still picture; longer flow within twice the band of a pixel moves it.
inline constexpr double FLOW_STILL_PX = 0.5;

using LoadStatus = std::function<void(const std::string& message, std::optional<double> share)>;

// An accelerated model and its working buffer on the card. This backend has
// none; the engine judges memory by one when a pipeline carries it.
class Accelerator {
 public:
  virtual ~Accelerator() = default;
  // Bytes by buffer name for a window of `n` frames at `width` x `height`.
  virtual std::map<std::string, std::int64_t> needs(long long width, long long height, long long n) const = 0;
  virtual void release_buffer() = 0;
};

struct Pipeline {
  bool accelerated = false;
  long long vae_decode_chunk = VAE_DECODE_CHUNK;
  std::shared_ptr<Accelerator> _accelerator;  // none for the classical backend
  std::string device;
  runtime::CardBlock resident;  // what the pipeline keeps on the card while loaded
};

// The module's one-time set-up (its solver run once on a tiny picture on the
// CPU); touches no card. Later calls return at once.
void prebuild();
bool prebuilt();

// The pipeline on `device` ("cuda": the card layer's card). Reports through
// `status_cb`; its first line says the backend is the classical stand-in and
// names the card. RuntimeError without a card.
std::shared_ptr<Pipeline> load_edge_light(const std::string& device, const LoadStatus& status_cb);

using WindowMap = std::map<long long, app::crop_window::Window>;

// The model-input size (width, height) of a request's windows: the largest
// letterbox input, or box rounded up to the input step, among them.
std::pair<long long, long long> input_size(const WindowMap& windows);
// The picture on a width x height canvas of zeros at its top-left corner (a
// picture of that size as it is); ValueError for one larger than the canvas.
cv::Mat canvas_frame(const cv::Mat& picture, long long width, long long height);

// A run of alphas: entry i belongs to span position start + i.
struct Piece {
  long long start = 0;
  std::vector<cv::Mat> alphas;
};

struct InferenceArgs {
  long long chunk_size = 0;
  long long overlap = 0;
  // A window starts from the previous window's alpha of the frame before it.
  bool mask_feedback = false;
  // The overlapping frames of two windows are cross-faded.
  bool boundary_blend = false;
  std::function<void(double fraction)> on_status;  // the current window's decode share
  std::function<void(long long index, const app::edge_light::window_feed::Span& window)> on_chunk;
  // Used when the feed's frames are at the canvas: each frame's window.
  std::optional<WindowMap> crop_windows;
  std::pair<long long, long long> plate_size;  // height, width
  long long seed = 0;  // the network's noise seed; the classical backend has no noise
};

// Plans the span's windows, hands them to the feed, and for each window calls
// on_chunk, takes its frames and yields its piece: the window's alphas at
// plate size up to where the next window starts (the last window's all, its
// padding past the span included). ValueError for frames of differing sizes.
void run_inference(Pipeline& pipeline, app::edge_light::window_feed::PrefetchFeed& feed,
                   const InferenceArgs& args, const std::function<void(Piece)>& yield);

// One frame's alpha alone: the seeded mask (255 in, 128 unsure, 0 out)
// solved in its edge band, with no window around it.
cv::Mat solve_frame(const cv::Mat& frame, const cv::Mat& mask);

}  // namespace twk::models::edge_light
