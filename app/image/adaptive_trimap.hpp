#pragma once
// Stands for the application's adaptive trimap module: the trimap of a mask,
// its unknown band fitted to the mask and to how sure the track was.
//
// Options (the load's "adaptive_trimap" value): null or false turns the
// builder off; a map turns it on, with these keys, each optional:
//   "thin_erode_px"  the erosion kept where the mask is thinner than the band's
//                    erosion (default 1): there the band narrows, so thin
//                    parts keep a foreground core
//   "unsure_low", "unsure_high"  a support (track) mask pixel between these
//                    values (defaults 32 and 223) marks an unsure track
//   "unsure_widen_px"  how far the unknown band widens around unsure track
//                    pixels (default 4)
//   "hint"           whether a job hands the engine the layer's Edge Light
//                    result as the hint (default false); the jobs read it
// Other keys are not read. A hint picture's non-zero pixels join the unknown
// band outside the foreground core.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <opencv2/core.hpp>

#include "app/image/crop_window.hpp"
#include "core/json.hpp"

namespace twk::app::adaptive_trimap {

struct Options {
  bool on = false;
  int thin_erode_px = 1;
  int unsure_low = 32;
  int unsure_high = 223;
  int unsure_widen_px = 4;
};

// The options of `engine` for the load's value; TypeError naming the value
// for one that is neither null, a truth value nor a map, and for option values
// that are no whole numbers.
Options options_for_engine(std::string_view engine, const std::optional<Json>& value);

// The engine whose owned result of a layer is the hint of another engine's trimap.
inline constexpr std::string_view HINT_ENGINE = "edge_light";

// Whether the engine's trimaps take a hint (MEMatte's do).
bool takes_hint(std::string_view engine);

// The options as a map with "hint" by its truth (false when absent); only
// {"hint": false} for null or a truth value. TypeError naming any other kind.
Json normalize_options(const Json& value);

// The support and hint pictures of one run, each read once; any thread may ask.
class SupportReader {
 public:
  // The picture as one 8-bit channel, or none when it cannot be read.
  std::optional<cv::Mat> read(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::optional<cv::Mat>> read_;  // mutex_
};

// The fixed band: eroded by `erode_px` is FOREGROUND, outside the dilation by
// `dilate_px` is 0, between is UNKNOWN (mask pixels above 127 count).
cv::Mat fixed_trimap(const cv::Mat& mask, int erode_px, int dilate_px);

struct Built {
  cv::Mat trimap;  // plate-sized; empty for a fixed fallback not built
  std::string status;
};

// The trimap of a plate-sized mask. Off: the status "Fixed fallback: adaptive
// trimap off" and, only with `build_fallback`, the fixed band. On: the fixed
// band narrowed where the mask is thinner than the erosion, widened around an
// unsure track in the support mask, and joined by the hint; the status names
// what was used ("Adaptive trimap: erode 8 px, dilate 8 px; ..."). A support
// or hint path that cannot be read is left out and the status says so.
Built trimap_for_mask(const cv::Mat& mask, const std::optional<std::filesystem::path>& mask_path,
                      const std::optional<std::filesystem::path>& hint_path, int erode_px, int dilate_px,
                      const Options& options, SupportReader& reader,
                      const std::optional<crop_window::Window>& window, bool build_fallback);

// The width of the grey band a seed draws on either side of a mask's edge.
inline constexpr int GREY_BAND_PX = 3;

struct Seeded {
  cv::Mat mask;  // 255 inside, 0 outside, 128 on the grey band
  std::string status;
};

// The mask seeded for a video-matting model: the mask's edge (pixels above 127
// are inside) drawn as a grey band GREY_BAND_PX wide either side, widened by
// the options' unsure_widen_px around an unsure track in the support mask at
// `mask_path`. Off: the mask as it is with the status "Seed off: adaptive
// trimap off". The status names what was used; an unreadable support mask is
// left out and the status says so.
Seeded grey_band_seed_for_mask(const cv::Mat& mask, const std::optional<std::filesystem::path>& mask_path,
                               const Options& options, SupportReader& reader);

// ---- The hint's scale
// An Edge Light layer pass may work at a lowered scale of the plate; the scale
// its alpha was made at is kept beside that alpha, so a trimap that takes the
// alpha as its hint knows how coarse the hint's edges are.

// The record's file name in the alpha folder (hidden from frame listings).
inline constexpr std::string_view HINT_SCALE_FILE = ".hint_scale.json";

// Records `scale` for the alpha in `folder`, replacing an earlier record, the
// file written whole. ValueError naming the value for a scale that is not a
// positive finite number; OSError naming the file when it cannot be written.
void record_hint_scale(const std::filesystem::path& folder, double scale);

// The scale recorded for the alpha in `folder`; none without a record. A
// record that cannot be read or holds no positive number counts as none, with
// a warning naming the file.
std::optional<double> read_hint_scale(const std::filesystem::path& folder);

}  // namespace twk::app::adaptive_trimap
