#pragma once
// The clip as every job sees it: the record ClipEntry with its assets, in/out
// range, source and processing state, rebuilt from a project folder after a
// restart; which frame folder the viewer and the models read; and whether the
// clip's masks can feed matting.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/frame_naming.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/project/project.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/progress.hpp"

namespace twk::clip_status {

namespace stdfs = std::filesystem;
using project::InOutRange;

// ---- Mask manifest ----

// The clip's mask manifest, relative to the clip root. The application writes it
// when it makes or imports a mask sequence; "source" says where the sequence
// came from and "mask_policy" is the Edge Light mask policy.
inline constexpr std::string_view MASK_TRACK_MANIFEST = clip_layout::MASK_MANIFEST_FILE;

// The manifest sources that announce a dense mask sequence (one mask per frame).
inline constexpr std::array<std::string_view, 2> TRACKED_MASK_MANIFEST_SOURCES = {
    "imported", "sam3_interactive"};

// The manifest as a JSON object; an empty object when it is missing, cannot be
// parsed or is not an object. Other failures of the read reach the caller.
Json read_mask_manifest(const stdfs::path& root_path);

// The manifest's "source" is exactly one of TRACKED_MASK_MANIFEST_SOURCES.
bool mask_sequence_is_edge_light_ready(const stdfs::path& root_path);

// The module's logger, "backend.clip_status".
std::shared_ptr<log::Logger> logger();

// ---- Clip state ----

// Where a clip stands on its way from import to finished mattes.
enum class ClipStatus { EXTRACTING, RAW, MASKED, READY, COMPLETE, ERROR };

inline constexpr std::array<ClipStatus, 6> CLIP_STATUSES = {
    ClipStatus::EXTRACTING, ClipStatus::RAW,      ClipStatus::MASKED,
    ClipStatus::READY,      ClipStatus::COMPLETE, ClipStatus::ERROR};

// A state's value: its own name ("READY").
std::string_view value(ClipStatus state);
// The state of a value; ValueError naming the text for any other.
ClipStatus clip_status_from(std::string_view value);

// Whether the table of allowed moves lets `from` move to `to` (a state never
// "moves" to itself through the table; transition_to treats that as no change).
bool transition_allowed(ClipStatus from, ClipStatus to);

// ---- Assets ----

// A frame source of a clip: a folder of image frames ("sequence") or a movie
// file ("video"), with its frame count, worked out when the asset is made.
struct ClipAsset {
  std::string path;
  std::string asset_type;
  int frame_count = 0;

  // A "sequence" counts the image files of its folder (0 when it is not a
  // folder); a "video" reads the movie's frame count, keeping `frame_count`
  // when the movie does not open; any other type keeps it.
  ClipAsset(std::string path, std::string asset_type, int frame_count = 0);

  // The names of the sequence's image files in natural order; empty for a
  // movie or a missing folder.
  std::vector<std::string> get_frame_files() const;
  // A sequence whose first frame in natural order is an EXR file.
  bool is_exr_sequence() const;

  bool operator==(const ClipAsset&) const = default;
};

// ---- The clip record ----

namespace detail {
// The text after the last separator: "/", and "\\" too under the Windows rules.
std::string last_component(std::string_view path, twk_paths::Os os = twk_paths::BUILD_OS);
// The form in which two paths compare: redundant separators and up-level
// references folded; under the Windows rules backslashes and lower case.
std::string path_key(std::string_view path, twk_paths::Os os = twk_paths::BUILD_OS);
}  // namespace detail

struct FramesDirOptions {
  std::string kind = "proxy";  // "master" selects the master; anything else the proxy
  Progress on_progress;        // the proxy rebuild's progress
};

// One project's clip; the project folder is the clip root. Built with
// designated initialisers: name and root_path, then any further field.
struct ClipEntry {
  std::string name;
  std::string root_path;
  ClipStatus state = ClipStatus::RAW;
  std::optional<ClipAsset> input_asset;
  std::optional<ClipAsset> edge_light_asset;
  std::optional<ClipAsset> mematte_asset;
  std::optional<ClipAsset> legacy_alpha_asset;
  std::optional<ClipAsset> mask_asset;
  std::optional<InOutRange> in_out_range;  // none: the whole clip
  long long start_frame = app::frame_naming::DEFAULT_START_FRAME;
  std::optional<std::string> export_dir;  // none: the clip root
  std::string source_type = "unknown";    // "video", "sequence" or "unknown"
  std::vector<std::string> warnings;
  std::optional<std::string> error_message;
  double extraction_progress = 0.0;
  long long extraction_total = 0;
  std::optional<std::string> model_input;  // none: the clip's own plate

  bool operator==(const ClipEntry&) const = default;

  // The Edge Light alpha, else the MEMatte one, else the legacy one.
  std::optional<ClipAsset> alpha_asset() const;
  // The last component of root_path; it does not follow the shown name.
  std::string folder_name() const;

  // Moves along the table of allowed moves; asking for the current state changes
  // nothing. InvalidStateTransitionError naming the clip and both states for a
  // refused move, which leaves the record as it was. Leaving for any state but
  // ERROR clears error_message.
  void transition_to(ClipStatus new_state);
  // Moves to ERROR and records the message (nothing recorded when refused).
  void set_error(const std::string& message);

  // -- Working frame folders --

  // The chosen input's master or proxy folder; none when it is missing. For the
  // clip's own plate a proxy request brings the proxy up to date first and never
  // answers the master.
  std::optional<std::string> frames_dir(const FramesDirOptions& options = {}) const;
  // The chosen input as an asset. RuntimeError when a chosen added input is gone.
  std::optional<ClipAsset> model_asset() const;
  // The master after checking it holds 8-bit PNG frames and no other images;
  // RuntimeError naming the remedy when it does not.
  std::optional<std::string> model_frames_dir() const;
  // Whether a proxy request would rebuild the clip's own proxy; opens no frame.
  bool proxy_build_pending() const;

  // -- Source resolution --

  // Whether the clip root holds the movie's metadata sidecar.
  bool has_video_metadata() const;
  // Whether the input should be read as linear light: an EXR input whose movie
  // (when there is one) reports a linear transfer.
  bool should_default_input_linear() const;
  // The untouched plate for a final EXR export, else the master.
  std::optional<std::string> export_plate_dir() const;
  std::string _video_source_transfer() const;
  std::optional<std::string> _resolve_original_path() const;
  std::optional<std::string> _unfinished_video_import(const std::string& frames_dir) const;
  std::optional<std::string> _clip_movie() const;
  // An image sequence referenced in place; a vanished folder puts the clip in ERROR.
  std::optional<std::string> _resolve_external_sequence();
  std::string _resolve_source_type() const;

  // -- Asset discovery --

  // Rebuilds the record from the disk and sets the furthest state the assets
  // prove. ClipScanError when no input can be found.
  void find_assets();
  void _resolve_state();
};

// The frames a model is fed: the record's model_asset() when it has one, else
// its input_asset, else none.
template <class C>
std::optional<ClipAsset> model_asset_of(const C& clip) {
  if constexpr (requires { clip.model_asset(); }) {
    return clip.model_asset();
  } else if constexpr (requires { clip.input_asset; }) {
    return clip.input_asset;
  } else {
    return std::nullopt;
  }
}

// ---- Mask readiness ----

namespace detail {
// The names of the layer folders directly in `parent`, by layer number.
std::vector<std::string> sorted_layer_dirs(const stdfs::path& parent);
// The lowest-numbered layer folder with frames, else flat frames, else none.
std::optional<ClipAsset> first_sequence_asset(const stdfs::path& engine_dir);
// The test of clip_has_consumable_matting_masks on a clip's root and mask asset.
bool consumable_matting_masks(const std::string& root, const std::optional<ClipAsset>& mask_asset);
}  // namespace detail

// Whether the folder holds mask frames ("<any>_<frame>.png") directly or in a
// layer folder one level down; file-system errors count as none.
bool sam_masks_dir_has_track_masks(const stdfs::path& masks_dir);

// Whether the clip holds masks the matting engines can read: a tracked mask
// manifest, track masks in the SAM folder, or a mask asset with frames. Takes a
// ClipEntry or any object with `root_path` and `mask_asset`; null for no clip.
template <class C>
bool clip_has_consumable_matting_masks(const C* clip) {
  if (clip == nullptr) return false;
  std::string root;
  if constexpr (requires { clip->root_path; }) root = clip->root_path;
  std::optional<ClipAsset> mask;
  if constexpr (requires { clip->mask_asset; }) mask = clip->mask_asset;
  return detail::consumable_matting_masks(root, mask);
}

// ---- Project clip scan ----

// The project's clip as a list of none or one record; ClipScanError for a
// folder without a project file.
std::vector<ClipEntry> scan_project_clips(const std::string& project_dir);

}  // namespace twk::clip_status
