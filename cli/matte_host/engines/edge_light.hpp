#pragma once
// The Edge Light engine: a span of frames matted window by window through the
// Edge Light inference module (models/edge_light), its frames prepared ahead
// (seeded, cut to their windows and put on the model-input canvas), its alpha
// frames published piece by piece while the next window runs, and the next
// request's first window read ahead while its last window runs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "app/edge_light/names.hpp"
#include "app/engine_host/messages/matte.hpp"
#include "app/image/adaptive_trimap.hpp"
#include "cli/matte_host/engines/engine.hpp"
#include "models/edge_light/inference.hpp"

namespace twk::matte_host {

inline constexpr std::string_view EDGE_LIGHT_NO_CARD_TEXT =
    "Edge Light needs a CUDA GPU and this machine has none available";
inline constexpr std::string_view LOWER_BEFORE_LOAD_TEXT = "a lower resolution is worked out once the weights are in";
inline constexpr std::string_view LOWER_WITHOUT_PLANS_TEXT =
    "a lower resolution is worked out from the TensorRT plans, and this machine runs Edge Light without them";
inline constexpr std::string_view LOWER_SIZES_TEXT = "a lower resolution needs one input size, the windows name ";
inline constexpr std::string_view NOTHING_FITS_TEXT =
    "not enough video memory for Edge Light even at its lowest resolution";

// One frame as the preparation leaves it for the run.
struct EdgeLightPrepared {
  cv::Mat frame;  // on the model-input canvas when the request is cut
  cv::Mat mask;   // cut to the window when the request is cut, never on the canvas
  std::optional<std::string> status;  // the seed's, when seeding ran
};

namespace detail {
// The decode position a share of the window first..last names: the last of
// the frames decoded, rounding half to even, never before the window's first.
long long decoded_position(long long first, long long last, double fraction);
}  // namespace detail

class EdgeLightEngine : public Engine {
 public:
  static constexpr std::string_view NAME = app::edge_light::ENGINE;
  // The run settings taken from the load parameters, in this order.
  using WindowMap = models::edge_light::WindowMap;

  std::string_view name() const override { return NAME; }
  EngineTraits traits() const override {
    return {.PREPARE_IS_PURE = true,
            .TAKES_FRAME_COUNT = true,
            .READS_AHEAD = true,
            .REPORTS_PIECES = true,
            .TAKES_SUPPORT_MASKS = true};
  }

  bool has_take_settings() const override { return true; }
  void take_settings(const Json& params) override;
  bool has_frames_ahead() const override { return true; }
  long long frames_ahead(long long total) override;

  // The window map of a request's window descriptions (null counts as none)
  // and whether every position has a window. EngineError naming the position
  // of a description that is no crop-window form.
  static std::pair<WindowMap, bool> _windows(const Json& crop_windows);
  // The frames per window of a span; KeyError without the "overlap" knob,
  // EngineError before the load.
  long long _window(long long total) const;
  // The longest model length among the span's planned windows.
  long long _model_frames(long long total) const;

  Json load(const Json& params) override;
  void unload() override;
  bool loaded() const override { return _current_pipeline() != nullptr; }
  bool has_prebuild() const override { return true; }
  void prebuild(const Json& params) override;
  bool has_on_load_status() const override { return true; }
  bool has_lowered_windows() const override { return true; }
  Lowered lowered_windows(const Json& crop_windows, long long frame_count) override;
  bool has_memory_preflight() const override { return true; }
  Json memory_preflight(long long width, long long height, long long total) override;

  bool has_frame_preparer() const override { return true; }
  Prepare frame_preparer(const EngineKwargs& kwargs, const std::optional<CropKwargs>& crop) override;
  bool has_run() const override { return true; }
  long long run(const RunArgs& args) override;

  // What the fields hold now; each is replaced whole, so any thread may ask.
  std::shared_ptr<models::edge_light::Pipeline> _current_pipeline() const;
  app::engine_host::messages::EdgeLightLoad settings() const;  // the adaptive trimap's as adaptive() gives it
  Json knobs() const;                                           // the knobs given, as the load sent them
  std::optional<app::adaptive_trimap::Options> adaptive() const;
  std::optional<std::int64_t> room() const;

 private:
  // The need of a window at a size: the largest of the accelerator's figures.
  static std::int64_t need_of(const models::edge_light::Accelerator& accelerator, long long width, long long height,
                              long long n);
  static std::int64_t measured_room(std::int64_t free_bytes);

  mutable std::mutex mutex_;
  std::shared_ptr<models::edge_light::Pipeline> _pipeline;        // mutex_
  app::engine_host::messages::EdgeLightLoad _settings;            // mutex_
  std::optional<app::adaptive_trimap::Options> _adaptive;          // mutex_
  std::optional<std::int64_t> _room;                               // mutex_
};

}  // namespace twk::matte_host
