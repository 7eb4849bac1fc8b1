// Asset discovery and the project clip scan: a project folder opens as its
// clip, with the furthest state that what lies on disk proves.

#include "app/clip/clip_inputs.hpp"
#include "app/clip/matte_transaction.hpp"
#include "app/edge_light/names.hpp"
#include "app/errors.hpp"
#include "app/matte_review/publish.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/clip_status/disk.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::clip_status {

namespace {

using enum ClipStatus;

// Where an imported clip's alpha lay in the older project layout.
constexpr std::string_view LEGACY_ALPHA_DIR = "AlphaHint";

using fs::is_dir;

// Names starting with a dot don't count, so a frames folder holding just a marker such as
// .frames_done is treated as empty and find_assets looks to the source folder instead. A missing
// folder gives false, but one that exists and cannot be listed raises from disk::entries.
bool holds_visible_entry(const stdfs::path& folder) {
  if (!is_dir(folder)) return false;
  for (const std::string& entry : disk::entries(folder)) {
    if (!entry.starts_with('.')) return true;
  }
  return false;
}

// Redundant separators and "." folded, ".." taken back where it can be.
std::string normpath(std::string_view path, twk_paths::Os os) {
  const bool windows = os == twk_paths::Os::Windows;
  const char sep = windows ? '\\' : '/';
  std::string unified(path);
  if (windows) std::replace(unified.begin(), unified.end(), '/', '\\');
  const bool absolute = !unified.empty() && unified.front() == sep;
  std::vector<std::string> parts;
  for (std::string& part : text::split(unified, std::string(1, sep))) {
    if (part.empty() || part == ".") continue;
    // A ".." removes the part before it. With nothing left to remove it is kept in a relative path
    // and dropped in an absolute one: "a/../../b" becomes "../b", while "/../b" becomes "/b".
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (part != ".." || !absolute) {
      parts.push_back(std::move(part));
    }
  }
  std::string out =
      (absolute ? std::string(1, sep) : std::string()) + text::join(parts, std::string(1, sep));
  return out.empty() ? "." : out;
}

}  // namespace

// Compares by text alone: the disk is not asked, so two routes to one folder through a link give
// different keys. Windows keys are also lowered, so "Clip/Frames" and "clip\frames" match there.
std::string detail::path_key(std::string_view path, twk_paths::Os os) {
  const std::string normal = normpath(path, os);
  return os == twk_paths::Os::Windows ? text::lower(normal) : normal;
}

void ClipEntry::find_assets() {
  const stdfs::path root(root_path);
  app::matte_review::recover_clip_reviews(root);

  // An entry can be scanned again, so findings of the last scan are cleared first. A stale alpha
  // left here would make alpha_asset() hide the legacy folder further down.
  input_asset.reset();
  legacy_alpha_asset.reset();
  edge_light_asset.reset();
  mematte_asset.reset();
  mask_asset.reset();
  source_type = "unknown";
  model_input = app::clip_inputs::models_input(root);

  const stdfs::path frames = root / clip_layout::frames_subdir();
  const stdfs::path source = root / clip_layout::SOURCE;
  // Extracted frames win over anything in the source folder. The asset is then a sequence, but
  // source_type comes from _resolve_source_type, so frames taken from a movie can still be
  // reported as "video".
  if (holds_visible_entry(frames)) {
    input_asset = ClipAsset(frames.string(), "sequence");
    source_type = _resolve_source_type();
  } else if (is_dir(source)) {
    std::optional<std::string> movie;
    // The first video in listing order is taken, and that order is up to the file system when the
    // folder holds several.
    for (const std::string& entry : disk::entries(source)) {
      if (project::is_video_file(entry)) {
        movie = (source / entry).string();
        break;
      }
    }
    if (movie) {
      input_asset = ClipAsset(*movie, "video");
      source_type = "video";
    } else if (const std::optional<std::string> external = _resolve_external_sequence()) {
      input_asset = ClipAsset(*external, "sequence");
      source_type = "sequence";
    } else if (state == ERROR) {
      return;
    } else if (const std::optional<std::string> original = _resolve_original_path()) {
      input_asset = ClipAsset(*original, "video");
      source_type = "video";
    } else {
      throw app::ClipScanError("Clip '" + name + "': 'Source' dir has no video.");
    }
  } else if (const std::optional<std::string> external = _resolve_external_sequence()) {
    input_asset = ClipAsset(*external, "sequence");
    source_type = "sequence";
  } else if (state == ERROR) {
    // A referenced sequence that has gone ends in ERROR by a plain return, not an exception, so
    // scan_project_clips still lists the clip. Alphas, masks and the shown name are left unread.
    return;
  } else {
    throw app::ClipScanError("Clip '" + name + "': no Input found.");
  }

  const std::string shown = project::get_display_name(root);
  if (shown != detail::last_component(root_path)) name = shown;

  edge_light_asset =
      detail::first_sequence_asset(root / clip_layout::alpha_subdir(app::edge_light::ENGINE));
  mematte_asset = detail::first_sequence_asset(root / clip_layout::alpha_subdir("mematte"));
  // The older folder is consulted when neither engine above gave an alpha, and it counts once it
  // holds at least one frame.
  if (!alpha_asset() && is_dir(root / LEGACY_ALPHA_DIR)) {
    ClipAsset legacy((root / LEGACY_ALPHA_DIR).string(), "sequence");
    if (legacy.frame_count > 0) legacy_alpha_asset = std::move(legacy);
  }
  const stdfs::path sam = root / clip_layout::sam_subdir();
  if (sam_masks_dir_has_track_masks(sam)) {
    mask_asset = ClipAsset(sam.string(), "sequence");
  } else {
    mask_asset.reset();
  }

  // The range has to be loaded before _resolve_state, which measures the alpha against it.
  in_out_range = project::load_in_out_range(root);
  start_frame = project::load_start_frame(root);
  export_dir = project::load_export_dir(root);

  _resolve_state();

  // Frames of an unfinished import are swapped for their movie, so the clip goes back to
  // EXTRACTING. This is limited to RAW: a clip that already has masks or covering alpha keeps the
  // frames that work was made on.
  if (state == RAW && input_asset && input_asset->asset_type == "sequence" &&
      detail::path_key(input_asset->path) == detail::path_key(frames.string())) {
    if (const std::optional<std::string> movie = _unfinished_video_import(frames.string())) {
      input_asset = ClipAsset(*movie, "video");
      source_type = "video";
      state = EXTRACTING;
    }
  }
}

void ClipEntry::_resolve_state() {
  if (const std::optional<ClipAsset> alpha = alpha_asset()) {
    if (!input_asset) {
      state = READY;
      return;
    }
    // Just the number of frames is compared, not which ones they are. With ten frames and a range
    // of 2 to 5, both ends included, four alpha frames give READY; without the range the same four
    // fall through to the lower states.
    const int required = in_out_range ? in_out_range->frame_count() : input_asset->frame_count;
    if (alpha->frame_count >= required) {
      state = READY;
      return;
    }
    logger()->info("Clip '{}': partial alpha ({}/{}{}), staying at lower state", name,
                   alpha->frame_count, required, in_out_range ? " in/out range" : " total");
  }
  if (mask_asset) {
    state = MASKED;
  } else if (input_asset && input_asset->asset_type == "video") {
    state = EXTRACTING;
  } else {
    state = RAW;
  }
}

std::vector<ClipEntry> scan_project_clips(const std::string& project_dir) {
  if (!project::project_file(project_dir)) {
    throw app::ClipScanError("Not a Tarnwick project (no project file): " + project_dir);
  }
  if (!project::project_has_clip(project_dir)) {
    logger()->info("Scanned project {}: no clip", project_dir);
    return {};
  }
  // Runs before the scan, so that find_assets reads the folders after recovery. It stands outside
  // the try, so its errors reach the caller.
  app::matte_transaction::recover_stale_transactions(project_dir, {.refuse_live = true});
  // The name comes from the normalised path because a trailing separator would otherwise spoil the
  // last component. The root path stays exactly as it was passed.
  ClipEntry clip{.name = detail::last_component(normpath(project_dir, twk_paths::BUILD_OS)),
                 .root_path = project_dir};
  try {
    clip.find_assets();
  } catch (const app::ClipScanError& e) {
    // A clip with no input is an ordinary outcome for a project, so it becomes an empty list and a
    // debug line. Other kinds of exception pass through.
    logger()->debug("{}", e.what());
    return {};
  }
  logger()->info("Scanned project {}: 1 clip", project_dir);
  return {std::move(clip)};
}

}  // namespace twk::clip_status
