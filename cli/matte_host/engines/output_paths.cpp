/*
 * Builds the path a frame's alpha is written to and the path its support mask is read from.
 */
#include "app/frame_naming.hpp"
#include "app/names.hpp"
#include "cli/matte_host/engines/engine.hpp"
#include "core/values.hpp"

namespace twk::matte_host {

stdfs::path _alpha_out_path(const stdfs::path& out_dir, std::string_view frame_name,
                            std::string_view ext) {
  std::optional<long long> number = app::names::parse_trailing(frame_name);
  if (!number) number = app::frame_naming::parse_disk_number(frame_name);
  // Numbered frames are named after the folder: plate_001001.png written to layer_1 becomes
  // layer_1_001001.png.
  if (number) return out_dir / app::names::seq_name(out_dir, *number, ext);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // Without a number the frame keeps its stem. Leading dots were stripped from `ext`, so "png" and
  // ".png" give the same name.
  return out_dir / (stdfs::path(std::string(frame_name)).stem().string() + "." + std::string(ext));
}

std::optional<stdfs::path> _support_mask_path(const std::optional<stdfs::path>& support_masks_dir,
                                              const std::optional<Json>& support_mask_names,
                                              long long index) {
  if (!support_masks_dir || !support_mask_names || !support_mask_names->is_array()) {
    return std::nullopt;
  }
  // A list shorter than the shot is allowed: later frames have no mask. The sign is checked before
  // the cast, which would turn -1 into a huge index.
  if (index < 0 || index >= static_cast<long long>(support_mask_names->size())) return std::nullopt;
  const Json& entry = (*support_mask_names)[static_cast<std::size_t>(index)];
  if (entry.is_null() || (entry.is_string() && entry.get_ref<const std::string&>().empty())) {
    return std::nullopt;
  }
  return *support_masks_dir / values::str(entry);
}

}  // namespace twk::matte_host
