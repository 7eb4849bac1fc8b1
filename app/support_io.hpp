#pragma once
// Stands for the application's support module `support_io`: where the tracker's
// side files of a layer's published track live.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace twk::app::support_io {

// The folder of a propagation's output folder that holds its support files.
inline constexpr std::string_view TRANSPORT_SUBDIR = ".tracker_support";

// The tracker-logits side folder of one layer's track. It lies inside the
// layer's own mask folder, so it goes wherever the layer goes.
std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            long long layer_id);

// The SHA-256 (hex) of a published mask: of the text "<width>x<height>:"
// followed by its rows of 8-bit pixels.
std::string mask_digest(int width, int height, std::string_view pixels);

// One object's tracker evidence on one frame.
struct ObjFrame {
  int rows = 0;                        // the logits grid
  int cols = 0;
  std::vector<std::uint16_t> logits_f16;  // IEEE half floats, row by row
  double object_score = 0;             // the presence logit
  std::array<long long, 4> window{};   // x0, y0, x1, y1 in plate pixels, inclusive
  std::pair<int, int> plate_size;      // (width, height)
  std::pair<int, int> session_size;    // what the tracker saw
  std::string run_id;
  std::string digest;                  // mask_digest of the published mask
  std::array<bool, 4> margin_sides{};  // left, top, right, bottom
};

// Writes the support file of `obj_id` on `frame` into `folder` (made when
// missing), whole or not at all, and answers its name ("obj_<id>_<frame>.tsup").
// The file is one line of JSON (the fields above but the logits, and
// "logits": {"dtype": "float16", "shape": [rows, cols], "byteorder": "little"}),
// a line end, then the rows*cols half floats as raw little-endian bytes.
std::string write_obj_frame(const std::filesystem::path& folder, long long obj_id, long long frame,
                            const ObjFrame& data);

}  // namespace twk::app::support_io
