#pragma once
// Stands for the application's temporal smoothing module, as far as the
// matting host runs it: a layer's MEMatte alpha averaged in time along the
// plate's optical flow, one target frame at a time.
//
// The layer request, a map:
//   "mematte_dir"  the MEMatte folder; frame d's alpha is the file seq_name
//                  gives that folder for d ("png")
//   "targets"      the disk numbers to smooth, in the order worked
//   "radius"       neighbours on each side averaged in (whole number, default 1)
//   "size"         [height, width] the flow and the averaging work at
//   "plates"       {"<disk>": plate picture}, for every frame read
//   "cache_dir"    where flow pairs are kept (trimap_mark_local_flow's cache
//                  naming), computed when missing
//   "rect"         optional [x0, y0, x1, y1], inclusive: only these pixels
//                  change; the whole frame when absent
//   "mattes"       optional: the disks that hold an alpha; when absent, every
//                  neighbour whose alpha file is there
//   "painted"      optional {"<disk>": marks map}: a neighbour is averaged into a
//                  pixel only where it holds the same mark as the target
// Other entries ("pairs", "cancel_file", ...) are not read here.
//
// Each target's smoothed copy goes, 16-bit, into smoothed_dir(mematte_dir)
// under the name seq_name gives that folder for its disk.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::temporal_smoothing {

inline std::filesystem::path smoothed_dir(const std::filesystem::path& mematte_dir) {
  return mematte_dir / "smoothed";
}

using Check = std::function<void()>;
using Progress = std::function<void(long long done, long long total)>;

// Smooths the request's targets; the number of frames written. `device`
// "cuda" keeps the averaging buffers in card memory (the card's failure when
// it has no room), "cpu" in host memory. After every target, `progress`, then
// `check`, whose throw ends the work (the frames written stay).
long long run_layer(const Json& request, std::string_view device, const Check& check,
                    const Progress& progress);

}  // namespace twk::app::temporal_smoothing
