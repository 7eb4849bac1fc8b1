#pragma once
// The clip folder layout: the name of every folder and file inside a clip's root
// (the project folder), the registry of the engines whose alpha results a clip
// holds, their palette and Nuke colours, the cleanup run versions, and the table
// of declared folders that classifies any path inside a clip by ownership. Every
// reader and writer asks this module instead of joining names itself.
//
// Relative names join their parts with "/" and have no leading or trailing "/";
// they are joined onto a clip root unchanged.

#include <array>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/edge_light/names.hpp"
#include "launcher/twk_paths.hpp"

namespace twk::clip_layout {

namespace stdfs = std::filesystem;

// ---- Folder and file names of a clip root ----

inline constexpr std::string_view SOURCE = "source";
inline constexpr std::string_view ALPHA = "alpha";
inline constexpr std::string_view REVIEW = "review";
inline constexpr std::string_view EDGE_EXTEND = "edge_extend";
inline constexpr std::string_view CLEANUP = "cleanup";
inline constexpr std::string_view MATTES = "Mattes";
inline constexpr std::string_view SERVICE = twk_paths::SERVICE_DIRNAME;
inline constexpr std::string_view CACHE = ".tarnwick/cache";
inline constexpr std::string_view VIDEO_METADATA_FILE = ".tarnwick/video_metadata.json";
inline constexpr std::string_view MASK_MANIFEST_FILE = ".tarnwick/mask_manifest.json";
inline constexpr std::string_view EXPORT_VERSIONS_FILE = ".tarnwick/export_versions.json";
inline constexpr std::string_view NUKE_EXPORTS_FILE = ".tarnwick/nuke_exports.json";
// The input chosen for the models: {"input": "<id>"}.
inline constexpr std::string_view MODELS_INPUT_FILE = ".tarnwick/models_input.json";
inline constexpr std::string_view TRASH = ".tarnwick/trash";
inline constexpr std::string_view ORIGINAL_INPUT = "plate_1";
inline constexpr std::string_view MERGE_STAGING = ".merge_staging";
inline constexpr std::string_view RAW = "_raw";
inline constexpr std::string_view INFLIGHT = "_inflight";
inline constexpr std::string_view PROMPTS = "prompts";
inline constexpr std::string_view PREVIEW = ".preview";
inline constexpr std::string_view THUMBNAILS = ".thumbnails";
inline constexpr std::string_view AUTO_MASKS = ".auto_masks";
inline constexpr std::string_view FOREIGN = ".tarnwick_foreign";
inline constexpr std::string_view PROJECTS_TRASH = ".tarnwick_trash";
inline constexpr std::string_view CLEANUP_RUNS_SEEN = ".runs_seen";

namespace detail {
constexpr bool in_service_folder(std::string_view rel) {
  return rel.size() > SERVICE.size() && rel.substr(0, SERVICE.size()) == SERVICE &&
         rel[SERVICE.size()] == '/';
}
}  // namespace detail
static_assert(detail::in_service_folder(CACHE) && detail::in_service_folder(TRASH) &&
              detail::in_service_folder(VIDEO_METADATA_FILE) &&
              detail::in_service_folder(MASK_MANIFEST_FILE) &&
              detail::in_service_folder(EXPORT_VERSIONS_FILE) &&
              detail::in_service_folder(NUKE_EXPORTS_FILE) &&
              detail::in_service_folder(MODELS_INPUT_FILE));

// The picture kinds kept beside a layer's MEMatte alpha, and those a run writes.
inline constexpr std::string_view MEMATTE_VIEW_TRIMAP = "trimap";
inline constexpr std::string_view MEMATTE_TRIMAP_BASE = "trimap_base";
inline constexpr std::string_view MEMATTE_CARRIED_MARKS = "trimap_carried";
inline constexpr std::string_view MEMATTE_HAND_MARKS = "trimap_hand";
inline constexpr std::string_view MEMATTE_SMOOTHED = "smoothed";
inline constexpr std::array<std::string_view, 1> MEMATTE_VIEWS = {MEMATTE_VIEW_TRIMAP};
inline constexpr std::array<std::string_view, 4> MEMATTE_KEPT_PICTURES = {
    MEMATTE_VIEW_TRIMAP, MEMATTE_TRIMAP_BASE, MEMATTE_CARRIED_MARKS, MEMATTE_HAND_MARKS};
inline constexpr std::array<std::string_view, 4> MEMATTE_RUN_PICTURES = {
    MEMATTE_VIEW_TRIMAP, MEMATTE_TRIMAP_BASE, MEMATTE_HAND_MARKS, MEMATTE_SMOOTHED};

// ---- Alpha-engine registry ----

// An engine has an id (stored in records), a label (what an operator reads) and a
// folder under "alpha". Absent fields read as: folder = the id, fmt = "png",
// spectrum = no colour, runs = true, kept = false.
struct EngineRow {
  std::string label;
  std::optional<std::string> folder;
  std::optional<std::string> fmt;
  std::optional<std::string> spectrum;  // palette token of the layer card
  std::optional<bool> runs;             // an operator can run it
  std::optional<bool> kept;             // retired, but old projects hold its results
};

// Engine id and row, in registry order.
using EngineTable = std::vector<std::pair<std::string, EngineRow>>;

// The registry: "ma2", "edge_light", "mematte", "sam", "inverted".
const EngineTable& ALPHA_ENGINES();

// The runnable engines whose alpha is not packed into the exported mattes.
inline constexpr std::array<std::string_view, 2> NOT_EXPORTED_ENGINE_IDS = {
    app::edge_light::ENGINE, "mematte"};

// The Review repair: an alpha source that is not an engine.
inline constexpr std::string_view REVIEW_FIX = ".review_fix";
inline constexpr std::string_view REVIEW_FIX_LABEL = "Review fix";

// Clean-up kind to its folder under "cleanup", and to how a run's frames are
// delivered ("patch": a hole fill over the plate; "foreground": an element over it).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> CLEANUP_KINDS = {{
    {"void", "Cleanup"},
    {"edge_extend", "edge_extend"},
    {"corridorkey", "K"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> CLEANUP_DELIVERY = {{
    {"void", "patch"},
    {"edge_extend", "foreground"},
    {"corridorkey", "foreground"},
}};

// Every registered alpha engine id, in registry order.
std::vector<std::string> alpha_engine_ids();
// The row's `runs`, looked up by the id in lower case; true without a row.
bool engine_runs(std::string_view engine);
// The retired engines whose results are still kept and listed.
std::vector<std::string> kept_retired_engine_ids();
// The engines that still run (engine_runs), in registry order.
std::vector<std::string> runnable_engine_ids();
// The runnable engines whose alpha goes into the exported mattes.
std::vector<std::string> export_alpha_engine_ids();
// Preference order for the one result that stands for a layer: "sam" last.
std::vector<std::string> representative_engine_ids();
// The folder of each clean-up kind under "cleanup", in table order.
std::vector<std::string> cleanup_subdirs();
// REVIEW_FIX_LABEL for REVIEW_FIX, else the row's label, else the argument.
std::string label_for(std::string_view engine);
// The engine id whose label is `label`; none for an unknown label.
std::optional<std::string> id_for_label(std::string_view label);
// The file extension of the engine's alpha frames ("png" unless its row says otherwise).
std::string fmt_for(std::string_view engine);

namespace detail {
// A layer's folder name as the layer naming rules spell it.
std::string layer_name(long long layer_id);
// The row of an exact id; null without one.
const EngineRow* engine_row(std::string_view engine);
// The engine that an id, a label or a folder path ending in an engine's folder
// ("alpha\\Pre_Soft\\") names; none when it names none.
std::optional<std::string> engine_id_from_token(std::optional<std::string_view> token);
}  // namespace detail

namespace testing {
// Registry edits for tests of what must follow a changed registry.
void add_alpha_engine(std::string id, EngineRow row);
void remove_alpha_engine(std::string_view id);
}  // namespace testing

// ---- Palette and Nuke colours ----

// Palette token to its factory-default colour of the dark theme.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> SPECTRUM_HEX = {{
    {"SPECTRUM_RED", "#FF6A5A"},
    {"SPECTRUM_ORANGE", "#FFA04A"},
    {"SPECTRUM_YELLOW", "#F5D650"},
    {"SPECTRUM_GREEN", "#72D87C"},
    {"SPECTRUM_CYAN", "#5CDDE8"},
    {"SPECTRUM_BLUE", "#5C9BFF"},
    {"SPECTRUM_VIOLET", "#B78BFF"},
}};

// Engines are named by id, label or folder path.
std::optional<std::string> spectrum_token_for(std::optional<std::string_view> engine);
// The engine's palette colour; empty text when it has none.
std::string spectrum_hex_for(std::optional<std::string_view> engine);
// A token's colour as a Nuke tile colour; empty text for an unknown token.
std::string nuke_hex_for_token(std::optional<std::string_view> token);
// The engine's palette colour as a Nuke tile colour; empty text when it has none.
std::string spectrum_hex_for_nuke(std::optional<std::string_view> engine);

namespace detail {
inline constexpr double NUKE_S_GAIN = 1.15;
inline constexpr double NUKE_S_FLOOR = 0.58;
inline constexpr double NUKE_S_CAP = 0.78;
inline constexpr double NUKE_V_CAP = 0.84;

struct Rgb {
  double r;
  double g;
  double b;
};
// "#RRGGBB" (blanks and leading "#" ignored) as fractions; ValueError when malformed.
Rgb parse_hex(std::string_view hx);
std::string format_hex(double r, double g, double b);
// Same hue, saturation pulled into [0.58, 0.78], brightness capped at 0.84.
std::string punch_hex_for_nuke(std::string_view hex_color);
}  // namespace detail

// ---- Relative spellers ----

// The engine's alpha folder, "alpha/<the row's folder, else the id>".
std::string alpha_subdir(std::string_view engine);
// One layer's folder in the engine's alpha folder: "alpha/<folder>/layer_N".
std::string alpha_layer_subdir(std::string_view engine, long long layer_id);
// A layer id given as decimal text ("3") is read as its number.
std::string alpha_layer_subdir(std::string_view engine, std::string_view layer_id);
// "alpha/.merge_staging", or one merge run's folder inside it.
std::string merge_staging_subdir(std::optional<std::string_view> token = std::nullopt);
// The segmenter's frame-subset links, "alpha/.sam3_subsets".
std::string sam3_subsets_subdir();
// The SAM mask folder, "alpha/Hard".
std::string sam_subdir();
// The per-object masks of the segmenter, "alpha/Hard/_raw".
std::string sam_raw_subdir();
// The interactive previews, "alpha/Hard/.preview".
std::string sam_preview_subdir();
// The layer thumbnails, "alpha/Hard/.thumbnails".
std::string sam_thumbnails_subdir();
// The materialised hard masks, "alpha/cache/hard".
std::string hard_mask_cache_subdir();
// "review", or one layer's review folder in it.
std::string review_subdir(std::optional<long long> layer_id = std::nullopt);
// "edge_extend", or one layer's folder in it.
std::string edge_extend_subdir(std::optional<long long> layer_id = std::nullopt);
// "cleanup/" and the kind's folder, or the kind itself when it is not a known kind.
std::string cleanup_subdir(std::string_view kind);
// One cleanup run: "cleanup/Cleanup/layer_1/v001".
std::string cleanup_run_subdir(std::string_view kind, long long layer_id, long long version);
// A version given as decimal text is read as its number.
std::string cleanup_run_subdir(std::string_view kind, long long layer_id, std::string_view version);
// The folder of the clip's inputs, "source".
std::string inputs_subdir();
// One input's folder, "source/<input_id>".
std::string input_subdir(std::string_view input_id);
// One input's frames, "source/<input_id>/frames".
std::string input_frames_subdir(std::string_view input_id);
// One input's proxy frames, "source/<input_id>/proxy".
std::string input_proxy_subdir(std::string_view input_id);
// The original input's frames (the PNG8 master), "source/plate_1/frames".
std::string frames_subdir();
// The original input's JPEG proxy, "source/plate_1/proxy".
std::string proxy_subdir();
// The copied originals of an imported sequence, "source/original".
std::string original_subdir();

namespace detail {
// The parts joined with "/", nothing trimmed.
std::string rel(std::initializer_list<std::string_view> parts);
}  // namespace detail

// ---- Full-path spellers ----

// The root joined with a service name (a ".tarnwick/..." constant). With `make`,
// first makes the hidden service folder (never the root) for a writer.
stdfs::path in_service(const stdfs::path& root, std::string_view rel, bool make = false);
// The clip's cache folder, "<root>/.tarnwick/cache".
stdfs::path cache_dir(const stdfs::path& root);
// The trimap marks' optical-flow cache, "trimap_dis" in the cache folder.
stdfs::path trimap_flow_dir(const stdfs::path& root);
// The temporal smoothing's optical-flow cache, "smooth_dis" in the cache folder.
stdfs::path smooth_flow_dir(const stdfs::path& root);
// The clip root above a SAM mask folder; IndexError when the path is too short.
stdfs::path clip_root_of_sam_dir(const stdfs::path& sam_dir);
// One kept MEMatte picture folder of a layer; ValueError for other kinds.
stdfs::path mematte_view_dir(const stdfs::path& alpha_layer_dir, std::string_view kind);

// ---- Clean-up kind lookups ----

// The kind whose folder is exactly `folder`; else the name unchanged.
std::string cleanup_kind_of_folder(std::string_view folder);
// "patch" or "foreground". ValueError for a kind the table does not hold: a
// misspelled kind must never be merged over the plate as if it were a hole fill.
std::string cleanup_delivery_kind(std::string_view kind);

// ---- Cleanup run versions ----
// A layer folder of a clean-up kind (cleanup/<kind folder>/layer_N) holds one
// version folder per kept run (v001, v002 ...) and the marker ".runs_seen" with
// the highest version ever claimed there. Run numbers are never reused: older
// Nuke scripts still point at a deleted run's path.

// The version the next run of this layer would get; writes nothing.
long long next_cleanup_run(const stdfs::path& layer_dir);
// Takes the next version and records it in the marker. Claims on one layer folder
// are serialised across threads and processes by a lock file in the folder. When
// the folder cannot be written the claim logs a warning and still returns the
// version. The version folder is the caller's to make.
long long claim_cleanup_run(const stdfs::path& layer_dir);

inline constexpr std::string_view CLEANUP_RUNS_LOCK = ".runs_seen.lock";

namespace detail {
// (version, folder) of every version folder, in listing order; empty when the
// layer folder does not exist. OSError when it exists but cannot be listed.
std::vector<std::pair<long long, stdfs::path>> cleanup_run_versions(const stdfs::path& layer_dir);
// The largest marker read. Anyone may leave anything where the marker lies, so
// only a regular file (links followed) within this limit is read; anything else
// counts as unreadable, with a warning naming it, and is never replaced.
inline constexpr std::uint64_t RUNS_SEEN_LIMIT = 4096;
// The marker's number; 0 when missing, unreadable, malformed or negative.
long long cleanup_runs_seen(const stdfs::path& layer_dir);
}  // namespace detail

// ---- Clip layout object ----

// Full paths of the per-clip folders of one root. Computes paths only: nothing is
// read or made on disk. The root is taken as given (a relative root gives
// relative paths).
class ClipLayout {
 public:
  explicit ClipLayout(stdfs::path root) : root_(std::move(root)) {}

  const stdfs::path& root() const noexcept { return root_; }

  // The clip's source folder.
  stdfs::path source_dir() const;
  // The original input's frames (the PNG8 master).
  stdfs::path frames_dir() const;
  // The original input's JPEG proxy.
  stdfs::path proxy_dir() const;
  // The folder of every engine's alpha, "alpha".
  stdfs::path alpha_root() const;
  // The engine's alpha folder.
  stdfs::path alpha_dir(std::string_view engine) const;
  // One layer's folder in the engine's alpha folder.
  stdfs::path alpha_layer_dir(std::string_view engine, long long layer_id) const;
  // One layer's review folder.
  stdfs::path review_layer_dir(long long layer_id) const;
  // The SAM mask folder, "alpha/Hard".
  stdfs::path sam_dir() const;
  // One layer's tracked SAM masks.
  stdfs::path sam_layer_dir(long long layer_id) const;
  // The interactive previews' folder.
  stdfs::path sam_preview_dir() const;
  // Interactive previews go here, never into the layer's tracked folder, which
  // the continue planner reads as the frames a track produced.
  stdfs::path sam_preview_layer_dir(long long layer_id) const;
  // The layer thumbnails' folder.
  stdfs::path sam_thumbnails_dir() const;
  // The folder of the prompt runs' masks.
  stdfs::path sam_prompts_dir() const;
  // One prompt run's folder. The run id is trimmed and lower-cased and must be 8
  // to 32 hex digits; ValueError "Invalid SAM prompt run id: '<as given>'".
  stdfs::path sam_prompts_run_dir(std::string_view run_id) const;
  // One approved prompt mask of a prompt run, named by layer, object and disk frame.
  stdfs::path sam_prompt_mask_path(std::string_view run_id, long long layer_id, long long obj_id,
                                   long long disk_frame) const;
  // One layer's support masks.
  stdfs::path sam_support_dir(long long layer_id) const;
  // The per-object masks of the segmenter.
  stdfs::path sam_raw_dir() const;
  // One segmenter object's masks.
  stdfs::path sam_raw_obj_dir(long long obj_id) const;
  // The exported mattes, "Mattes".
  stdfs::path mattes_dir() const;
  // The clean-up kind's folder.
  stdfs::path cleanup_dir(std::string_view kind) const;
  // One layer's folder of the clean-up kind, holding its run versions.
  stdfs::path cleanup_layer_dir(std::string_view kind, long long layer_id) const;

 private:
  stdfs::path root_;
};

// ---- Containers and classification ----

// Ownership classes.
inline constexpr std::string_view LAYER_KEYED = "layer-keyed";
inline constexpr std::string_view RUN_KEYED = "run-keyed";
inline constexpr std::string_view CLIP_TRANSIENT = "clip-transient";
inline constexpr std::string_view SOURCE_CLASS = "source";
inline constexpr std::string_view DELIVERY = "delivery";
inline constexpr std::string_view QUARANTINE = "quarantine";
inline constexpr std::string_view TRASH_CLASS = "trash";
inline constexpr std::string_view OUT_OF_SCOPE = "out-of-scope";

// How a container is divided by key.
inline constexpr std::string_view CHILD_DIR = "dir";
inline constexpr std::string_view CHILD_FILE = "file";
inline constexpr std::string_view CHILD_RUN = "run";

// One declared folder of a clip and who owns what inside it. Rows are compared by
// identity.
struct Container {
  std::string rel;  // relative to the clip root
  std::string cls;  // ownership class
  std::optional<std::string> child;
  std::optional<std::string> tag;     // "layer" or "obj": the key naming the entries
  std::optional<std::string> engine;  // the producer of the folder's results
  std::string note;
  bool partial = false;

  std::size_t depth() const;
  // "<Container alpha/Hard/_raw layer-keyed>"
  std::string text() const;
};

using ContainerTable = std::vector<Container>;

// The table of declared folders. The same table is handed to every caller until
// the engine registry or the clean-up kinds change; it is never changed.
std::shared_ptr<const ContainerTable> containers();

// The container a path relative to the clip root belongs to (either slash
// separates parts; slashes at both ends are ignored): the deepest matching row,
// the earlier one on a tie. None when no row covers the path. The row shares
// ownership of its table.
std::shared_ptr<const Container> classify(std::string_view rel);

}  // namespace twk::clip_layout
