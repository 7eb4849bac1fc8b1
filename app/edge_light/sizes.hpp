#pragma once
// Stands for the sizes module of the application's Edge Light engine package:
// the run-request key of the lower resolution, the letterbox input of a box,
// and the window arithmetic of a span that the engine and the matting jobs
// share (window lengths, the planned windows, the temporal settings, and the
// lower input size that fits the card).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace twk::app::edge_light {

// The run-request key that asks an engine to run at a lower input size so the
// span fits the card.
inline constexpr std::string_view LOWER_TO_FIT_PARAM = "lower_to_fit";

// The model works on inputs whose sides are multiples of INPUT_STEP; a box is
// scaled up until its short side reaches MIN_INPUT_SHORT_SIDE and down until
// its long side is at most MAX_INPUT_LONG_SIDE.
inline constexpr long long INPUT_STEP = 32;
inline constexpr double MIN_INPUT_SHORT_SIDE = 400.0;
inline constexpr double MAX_INPUT_LONG_SIDE = 2048.0;

// The lowest input the lower resolution goes down to: below this short side
// the matte loses the detail the model is there for.
inline constexpr long long LOWEST_INPUT_SHORT_SIDE = 256;

// The job's defaults: the frames each window overlaps the one before, the
// network's noise seed, and the frames the network decodes at a time (the
// grain a window's length is rounded to).
inline constexpr long long DEFAULT_OVERLAP = 2;
inline constexpr long long EDGE_LIGHT_SEED = 42;
inline constexpr long long DEFAULT_VAE_DECODE_CHUNK = 4;

// The longest window of a pipeline without and with its accelerated model.
inline constexpr long long WINDOW_CEILING = 8;
inline constexpr long long ACCELERATED_WINDOW_CEILING = 16;

// A temporal setting the model cannot run with; the text says which and why.
class SettingsError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "SettingsError"; }
};

// The input a box of `width` x `height` pixels is fitted into, and the factor
// the box is scaled by to fill it (before the sides are rounded up to the step).
struct ModelInput {
  long long width = 0;
  long long height = 0;
  double scale = 1.0;
};

inline long long round_up(long long value, long long step) {
  return step <= 1 ? value : (value + step - 1) / step * step;
}

inline ModelInput model_input(long long width, long long height) {
  const double w = static_cast<double>(std::max(width, 1LL));
  const double h = static_cast<double>(std::max(height, 1LL));
  double scale = std::max(1.0, MIN_INPUT_SHORT_SIDE / std::min(w, h));
  scale = std::min(scale, MAX_INPUT_LONG_SIDE / std::max(w, h));
  auto stepped = [](double side) {
    const auto whole = static_cast<long long>(std::ceil(side));
    return std::max(round_up(whole, INPUT_STEP), INPUT_STEP);
  };
  return {stepped(w * scale), stepped(h * scale), scale};
}

inline long long window_ceiling(bool accelerated) {
  return accelerated ? ACCELERATED_WINDOW_CEILING : WINDOW_CEILING;
}

// The decode chunk the jobs hash and run with: DEFAULT_VAE_DECODE_CHUNK unless
// set. A process-wide setting.
inline std::atomic<long long>& vae_decode_chunk_setting() {
  static std::atomic<long long> chunk{DEFAULT_VAE_DECODE_CHUNK};
  return chunk;
}
inline long long vae_decode_chunk() { return vae_decode_chunk_setting().load(); }
inline void set_vae_decode_chunk(long long chunk) { vae_decode_chunk_setting().store(chunk); }

// The overlap a job may run with: 0 up to one frame short of the shortest
// window ceiling, so every window keeps a new frame on any card.
inline long long validate_overlap(long long overlap) {
  if (overlap < 0 || overlap >= WINDOW_CEILING) {
    throw SettingsError("the Edge Light overlap must be 0 to " + std::to_string(WINDOW_CEILING - 1) +
                        " frames, not " + std::to_string(overlap));
  }
  return overlap;
}

// The frames per window for a span of `total`: the span itself up to the
// ceiling, on whole decode grains, and never so short that the overlap would
// leave it no new frame (a short span's window runs past its end, padded).
inline long long window_length(long long total, long long ceiling, long long overlap, long long grain = 1) {
  const long long top = std::max(ceiling, 1LL);
  long long length = std::min(round_up(std::clamp(total, 1LL, top), std::max(grain, 1LL)), top);
  return std::max(length, std::min(overlap + 1, top));
}

// One window of a span: positions [start, end), `end` possibly past the
// span's last frame; the model is given `model_length` frames, the window's
// frames inside the span padded up to whole `pad_to` grains.
struct PlannedWindow {
  long long start = 0;
  long long end = 0;
  long long model_length = 0;
  bool operator==(const PlannedWindow&) const = default;
};

// Windows of `length` frames, each starting `overlap` frames before the
// previous one ends, until one reaches the span's end. None for an empty span.
inline std::vector<PlannedWindow> plan_windows(long long total, long long length, long long overlap,
                                               long long pad_to = 1) {
  if (length - overlap < 1 || overlap < 0) {
    throw SettingsError("windows of " + std::to_string(length) + " frames cannot overlap by " +
                        std::to_string(overlap));
  }
  std::vector<PlannedWindow> windows;
  for (long long start = 0; start < total; start += length - overlap) {
    const long long inside = std::min(length, total - start);
    windows.push_back({start, start + length, std::min(round_up(inside, std::max(pad_to, 1LL)), length)});
    if (start + length >= total) break;
  }
  return windows;
}

// The chunk size and overlap to run with, as given when the model can run them.
inline std::pair<long long, long long> validate_temporal_settings(long long chunk, long long overlap,
                                                                  long long decode_chunk) {
  if (decode_chunk < 1) throw SettingsError("the decode chunk must be at least 1, not " + std::to_string(decode_chunk));
  if (chunk < 1) throw SettingsError("a window must hold at least 1 frame, not " + std::to_string(chunk));
  if (overlap < 0) throw SettingsError("the overlap must be 0 frames or more, not " + std::to_string(overlap));
  if (overlap >= chunk) {
    throw SettingsError("an overlap of " + std::to_string(overlap) + " frames leaves no new frame in a window of " +
                        std::to_string(chunk));
  }
  return {chunk, overlap};
}

// Bytes a window of `n` frames needs at an input of `width` x `height`.
using Need = std::function<std::int64_t(long long width, long long height, long long n)>;

// The largest input below `width` x `height` (same shape, sides on the input
// step, short side lowered a step at a time down to LOWEST_INPUT_SHORT_SIDE)
// whose window of `length` frames needs at most `room`; none when not even
// the lowest does.
inline std::optional<std::pair<long long, long long>> fit_input(long long width, long long height, long long length,
                                                                std::int64_t room, const Need& need) {
  const long long shorter = std::max(std::min(width, height), 1LL);
  for (long long side = (shorter - 1) / INPUT_STEP * INPUT_STEP; side >= LOWEST_INPUT_SHORT_SIDE; side -= INPUT_STEP) {
    const double scale = static_cast<double>(side) / static_cast<double>(shorter);
    const auto stepped = [&](long long full) {
      const auto scaled = static_cast<long long>(std::floor(static_cast<double>(full) * scale));
      return std::max(scaled / INPUT_STEP * INPUT_STEP, INPUT_STEP);
    };
    const long long w = stepped(width);
    const long long h = stepped(height);
    if (need(w, h, length) <= room) return std::pair{w, h};
  }
  return std::nullopt;
}

}  // namespace twk::app::edge_light
