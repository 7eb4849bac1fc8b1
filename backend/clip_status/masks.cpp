// Mask readiness: the mask manifest, layer folders in number order, the one
// sequence that stands for an engine's folder, and whether a clip's masks can
// feed matting. Masks are judged by name alone; nothing here opens a frame.

#include <algorithm>

#include "app/json_state.hpp"
#include "app/names.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/clip_status/disk.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::clip_status {

namespace names = app::names;

namespace {

using fs::is_dir;

bool is_mask_frame(std::string_view name) {
  return name.size() >= 4 && text::lower(name.substr(name.size() - 4)) == ".png" &&
         names::parse_trailing(name).has_value();
}

bool holds_a_mask(const stdfs::path& directory) {
  const auto entries = disk::try_entries(directory);
  return entries && std::any_of(entries->begin(), entries->end(), is_mask_frame);
}

// Both separators as "/", trailing "/" removed.
std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Whether the asset path names a SAM folder: one called "sam", or one ending in
// the layout's SAM folder.
bool is_sam_folder(const std::string& path) {
  const std::string asset = forward_slashes(path);
  const std::string sam = text::trim(forward_slashes(clip_layout::sam_subdir()), "/");
  return text::lower(detail::last_component(asset, twk_paths::Os::Posix)) == "sam" ||
         asset.ends_with("/" + sam);
}

}  // namespace

Json read_mask_manifest(const stdfs::path& root_path) {
  try {
    const std::optional<Json> doc = app::json_state::read(root_path / MASK_TRACK_MANIFEST);
    if (doc && doc->is_object()) return *doc;
  } catch (const app::json_state::UnreadableJSON&) {
  }
  return Json::object();
}

bool mask_sequence_is_edge_light_ready(const stdfs::path& root_path) {
  const Json manifest = read_mask_manifest(root_path);
  const auto source = manifest.find("source");
  if (source == manifest.end() || !source->is_string()) return false;
  const auto& text = source->get_ref<const std::string&>();
  return std::find(TRACKED_MASK_MANIFEST_SOURCES.begin(), TRACKED_MASK_MANIFEST_SOURCES.end(),
                   text) != TRACKED_MASK_MANIFEST_SOURCES.end();
}

std::vector<std::string> detail::sorted_layer_dirs(const stdfs::path& parent) {
  std::vector<std::pair<long long, std::string>> layers;
  for (std::string& entry : disk::try_entries(parent).value_or(std::vector<std::string>{})) {
    const std::optional<long long> number = names::parse_tag(entry, "layer");
    if (number && is_dir(parent / entry)) layers.emplace_back(*number, std::move(entry));
  }
  std::stable_sort(layers.begin(), layers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(layers.size());
  for (auto& layer : layers) out.push_back(std::move(layer.second));
  return out;
}

std::optional<ClipAsset> detail::first_sequence_asset(const stdfs::path& engine_dir) {
  if (!is_dir(engine_dir)) return std::nullopt;
  for (const std::string& layer : sorted_layer_dirs(engine_dir)) {
    ClipAsset asset((engine_dir / layer).string(), "sequence");
    if (asset.frame_count > 0) return asset;
  }
  ClipAsset flat(engine_dir.string(), "sequence");
  if (flat.frame_count > 0) return flat;
  return std::nullopt;
}

bool sam_masks_dir_has_track_masks(const stdfs::path& masks_dir) {
  if (masks_dir.empty() || !is_dir(masks_dir)) return false;
  // Listed once: flat mask frames first, then the layer folders one level down.
  const auto entries = disk::try_entries(masks_dir);
  if (!entries) return false;
  if (std::any_of(entries->begin(), entries->end(), is_mask_frame)) return true;
  return std::any_of(entries->begin(), entries->end(), [&](const std::string& entry) {
    return names::parse_tag(entry, "layer") && is_dir(masks_dir / entry) &&
           holds_a_mask(masks_dir / entry);
  });
}

bool detail::consumable_matting_masks(const std::string& root,
                                      const std::optional<ClipAsset>& mask_asset) {
  if (!root.empty() && mask_sequence_is_edge_light_ready(root)) return true;
  if (!root.empty() &&
      sam_masks_dir_has_track_masks(stdfs::path(root) / clip_layout::sam_subdir())) {
    return true;
  }
  if (!mask_asset || mask_asset->path.empty()) return false;
  const std::string& path = mask_asset->path;
  // A SAM folder is judged by its masks alone, whatever frames it counts.
  if (is_dir(path) && is_sam_folder(path)) return sam_masks_dir_has_track_masks(path);
  if (mask_asset->asset_type == "sequence") return mask_asset->frame_count > 0;
  return fs::is_file(path);
}

}  // namespace twk::clip_status
