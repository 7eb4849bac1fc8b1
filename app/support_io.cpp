/*
 * Writes one object's tracker logits on one frame as a single file, and supplies the folder path
 * and mask digest that belong with such files. A write checks the grid size, builds header and
 * payload in memory, and only then touches the disk, so a size mismatch leaves nothing behind. The
 * digest is stored as the caller gives it.
 */
#include "app/support_io.hpp"

#include <system_error>

#include "app/names.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"

namespace twk::app::support_io {

namespace {
constexpr const char* SUPPORT_DIRNAME = ".support";
}

std::filesystem::path support_dir_for_layer(const std::filesystem::path& sam_dir,
                                            long long layer_id) {
  return sam_dir / names::name("layer", layer_id) / SUPPORT_DIRNAME;
}

std::string mask_digest(int width, int height, std::string_view pixels) {
  // The size is part of the hashed text, since the same six pixels as 2x3 and as 3x2 would
  // otherwise share a digest.
  return hash::sha256_hex(std::to_string(width) + "x" + std::to_string(height) + ":" + std::string(pixels));
}

std::string write_obj_frame(const std::filesystem::path& folder, long long obj_id, long long frame,
                            const ObjFrame& data) {
  // Both factors are widened before multiplying, so a large grid cannot overflow int.
  if (data.logits_f16.size() != static_cast<std::size_t>(data.rows) * static_cast<std::size_t>(data.cols)) {
    throw ValueError("support logits hold " + std::to_string(data.logits_f16.size()) + " values for a " +
                     std::to_string(data.rows) + "x" + std::to_string(data.cols) + " grid");
  }
  const Json header = {{"obj_id", obj_id},
                       {"frame", frame},
                       {"object_score", data.object_score},
                       {"window", data.window},
                       {"plate_size", {data.plate_size.first, data.plate_size.second}},
                       {"session_size", {data.session_size.first, data.session_size.second}},
                       {"run_id", data.run_id},
                       {"digest", data.digest},
                       {"margin_sides", data.margin_sides},
                       {"logits", {{"dtype", "float16"}, {"shape", {data.rows, data.cols}}, {"byteorder", "little"}}}};
  // The first line end closes the header; payload bytes may hold the same value, so a reader must
  // split at the first one only.
  std::string bytes = json::dumps(header) + "\n";
  // Low byte first whatever the host's byte order: 0x3C00 is stored as 00 3C.
  for (const std::uint16_t half : data.logits_f16) {
    bytes.push_back(static_cast<char>(half & 0xff));
    bytes.push_back(static_cast<char>(half >> 8));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw OSError("cannot create the support folder " + folder.string() + ": " + ec.message(), ec);
  const std::string name = names::name("obj", obj_id, {.frame = frame, .ext = "tsup"});
  fs::write_atomic(folder / name, bytes);
  return name;
}

}  // namespace twk::app::support_io
