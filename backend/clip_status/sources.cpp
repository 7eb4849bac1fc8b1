// Clip source resolution: where a clip's pixels come from, read from the
// project file's clip metadata, the clip's source folder and the video sidecar.

#include "app/clip/ffmpeg_tools.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/jpeg_proxy.hpp"
#include "app/import_recipe.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/clip_status/disk.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::clip_status {

namespace {

using fs::is_dir;
using fs::is_file;

// A folder holding at least one entry, hidden ones included.
bool has_entries(const stdfs::path& folder) {
  std::error_code ec;
  // The order matters: is_empty answers false when it fails, which alone would read as "has
  // entries", so ec is tested after the call and an unreadable folder counts as empty.
  return is_dir(folder) && !stdfs::is_empty(folder, ec) && !ec;
}

// The clip metadata of the project file; none when it is missing or empty.
std::optional<Json> clip_meta(const std::string& root_path) {
  std::optional<Json> meta = project::read_clip_json(root_path);
  // An empty block is reported like a missing one, so callers have a single case to test.
  if (meta && meta->empty()) return std::nullopt;
  return meta;
}

// The "source" block of the clip metadata; an empty object when absent or not
// an object.
Json source_block(const std::optional<Json>& meta) {
  if (!meta) return Json::object();
  const auto it = meta->find("source");
  if (it == meta->end() || !it->is_object()) return Json::object();
  return *it;
}

// A text entry of a block; empty when missing or not a text.
std::string text_entry(const Json& block, std::string_view key) {
  const auto it = block.find(key);
  if (it == block.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

bool ClipEntry::has_video_metadata() const {
  return is_file(stdfs::path(root_path) / clip_layout::VIDEO_METADATA_FILE);
}

std::string ClipEntry::_video_source_transfer() const {
  const Json sidecar = app::ffmpeg_tools::read_video_metadata(root_path);
  if (!sidecar.is_object()) return {};
  const auto probe = sidecar.find("source_probe");
  if (probe == sidecar.end() || !probe->is_object()) return {};
  const auto transfer = probe->find("color_transfer");
  // A null or empty transfer counts as unknown, the same as an absent one.
  if (transfer == probe->end() || !values::truthy(*transfer)) return {};
  // Trimmed and lowered so that a tag such as " Linear " equals the "linear" that
  // should_default_input_linear compares with.
  return text::lower(text::trim(values::str(*transfer)));
}

bool ClipEntry::should_default_input_linear() const {
  if (!input_asset || !input_asset->is_exr_sequence()) return false;
  // Without a sidecar the EXR frames are taken as linear. With one they came from a movie, and its
  // probed transfer decides: "bt709" or no transfer at all gives false.
  return !has_video_metadata() || _video_source_transfer() == "linear";
}

std::optional<std::string> ClipEntry::_resolve_original_path() const {
  const std::optional<Json> meta = clip_meta(root_path);
  if (!meta) return std::nullopt;
  const std::string original = text_entry(source_block(meta), "original_path");
  // A recorded path counts only while the file is still there, so callers get a path that existed
  // a moment ago.
  if (original.empty() || !is_file(original)) return std::nullopt;
  return original;
}

std::optional<std::string> ClipEntry::_clip_movie() const {
  const stdfs::path source = stdfs::path(root_path) / clip_layout::SOURCE;
  // A source folder that cannot be listed holds no movie.
  for (const std::string& entry : disk::try_entries(source).value_or(std::vector<std::string>{})) {
    // The first video name in listing order wins, and a copy in the source folder goes before the
    // recorded original.
    if (project::is_video_file(entry)) return (source / entry).string();
  }
  return _resolve_original_path();
}

std::optional<std::string> ClipEntry::_unfinished_video_import(
    const std::string& frames_dir) const {
  if (_resolve_source_type() != "video") return std::nullopt;
  // The done marker settles the matter, even when a start marker or a recipe is also present.
  if (app::frame_io::has_done_marker(frames_dir)) return std::nullopt;
  const Json meta = clip_meta(root_path).value_or(Json::object());
  // Either sign is enough: an interrupted master in the folder, or an import recipe in the clip
  // metadata. Without both, a missing done marker alone proves nothing.
  if (!app::jpeg_proxy::video_master_interrupted(frames_dir) &&
      !meta.contains(app::import_recipe::CLIP_JSON_KEY)) {
    return std::nullopt;
  }
  // Still none when the movie is gone from both places, as there is then nothing to import again.
  return _clip_movie();
}

std::optional<std::string> ClipEntry::export_plate_dir() const {
  const stdfs::path root(root_path);
  const stdfs::path originals = root / clip_layout::original_subdir();
  // The candidates run from the plate as delivered to the working master. An empty folder is
  // passed over here, so creating it ahead of time does not hide the later ones.
  if (has_entries(originals)) return originals.string();
  const Json source = source_block(clip_meta(root_path));
  if (text_entry(source, "type") == "sequence") {
    const std::string original = text_entry(source, "original_path");
    // Only the folder's existence is asked, not whether it holds frames, unlike the two folders
    // inside the clip.
    if (!original.empty() && is_dir(original)) return original;
    if (!original.empty()) {
      logger()->info(
          "Export plate: original sequence unreachable ({}) for {}, falling back to the PNG "
          "master",
          original, name);
    }
  }
  const stdfs::path master = root / clip_layout::frames_subdir();
  if (has_entries(master)) return master.string();
  // With no frames in the clip's own master folder, frames_dir decides from the clip's chosen
  // input; it may return none.
  return frames_dir({.kind = "master"});
}

std::optional<std::string> ClipEntry::_resolve_external_sequence() {
  const std::optional<Json> meta = clip_meta(root_path);
  if (!meta) return std::nullopt;
  const Json source = source_block(meta);
  if (text_entry(source, "type") != "sequence") return std::nullopt;
  const std::string original = text_entry(source, "original_path");
  // No recorded path is no failure: the clip keeps its state. Only a path that is recorded but
  // gone leads to ERROR below.
  if (original.empty()) return std::nullopt;
  if (is_dir(original)) return original;
  // Assigned directly, not through transition_to, which would throw for a COMPLETE clip since its
  // row has no ERROR. The message and source type are set by hand for the same reason.
  state = ClipStatus::ERROR;
  error_message = "Source folder missing: " + original;
  source_type = "sequence";
  logger()->warn("Clip '{}': external sequence folder no longer exists: {}", name, original);
  return std::nullopt;
}

std::string ClipEntry::_resolve_source_type() const {
  const std::optional<Json> meta = clip_meta(root_path);
  if (!meta) return "unknown";
  const Json source = source_block(meta);
  const std::string type = text_entry(source, "type");
  if (type == "video" || type == "sequence") return type;
  // A missing or unknown type still means video when a file name was recorded: type "movie" with
  // "a.mov" gives "video", without the name "unknown".
  return text_entry(source, "filename").empty() ? "unknown" : "video";
}

}  // namespace twk::clip_status
