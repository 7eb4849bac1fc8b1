#pragma once
// A layer's outputs: which engine results and which Review fix exist on disk
// for one layer, and the deletes that remove one of them, a layer's reviews or
// one cleanup run only after proving that the target may go, plus the reset of
// the clip's SAM working area.
//
// A delete answers true only when the disk shows its target gone afterwards (a
// target in use counts once it has left its place). Every refusal is a logged
// warning and false, never an exception; links are never followed or removed.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/clip/deletion.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace twk::seg_session {
class Layer;
}

namespace twk::layer_results {

namespace stdfs = std::filesystem;

// The name under which the Review fix stands among a layer's result folders.
inline constexpr std::string_view REVIEW_FIX_SOURCE = clip_layout::REVIEW_FIX;

// ---- Listing ----

// One result of a layer.
struct OutputRow {
  std::string source;
  std::string label;     // what an operator reads
  std::string dir_name;  // the engine's alpha folder, or REVIEW_FIX_SOURCE
  int frame_count = 0;   // at least 1
  std::string path;      // the layer's folder; for the Review fix, its review folder

  Json to_dict() const;
  bool operator==(const OutputRow&) const = default;
};

// The layer's engine results in registry order, then its Review fix. `object_id`
// is anything that converts to a whole number (3, "3"). With a layer record, an
// engine folder counts only when its identity stamp is this layer's.
std::vector<OutputRow> scan_layer_results(const stdfs::path& clip_root, const Json& object_id,
                                          const seg_session::Layer* layer = nullptr);

// The name an operator reads for a result folder; the folder name itself when
// no rule knows it.
std::string output_label_for_dir(std::string_view dir_name);

// ---- Deletes ----

struct DeleteOptions {
  const seg_session::Layer* layer = nullptr;
  std::optional<stdfs::path> trash_root;  // none or empty: the clip's trash
  std::optional<std::string> clip_name;   // whose jobs the job gate counts
};

// Removes one engine's folder of one layer; `dir_name` must be exactly an
// engine's alpha folder ("alpha/Pre_Soft") or REVIEW_FIX_SOURCE, which removes
// the layer's reviews. `live_uids` are the live layers' uids; `jobs` the running
// jobs (pass empty collections when there are none).
bool delete_layer_output(const stdfs::path& clip_root, const Json& object_id,
                         std::string_view dir_name, const std::vector<std::string>& live_uids,
                         const std::vector<app::deletion::RunningJob>& jobs,
                         const DeleteOptions& options = {});

// Removes what the layer's reviews produced, in every review folder it has.
bool delete_review_output(const stdfs::path& clip_root, const Json& object_id,
                          const std::vector<std::string>& live_uids,
                          const std::vector<app::deletion::RunningJob>& jobs,
                          const DeleteOptions& options = {});

// Removes one cleanup run folder ("cleanup/<kind folder>/layer_N/vNNN").
bool delete_cleanup_run(const stdfs::path& clip_root, const stdfs::path& run_dir,
                        const std::vector<app::deletion::RunningJob>& jobs,
                        const DeleteOptions& options = {});

// Clears the clip's SAM folder of its transient and per-layer artefacts (and
// the mask manifest when it announces a tracked sequence), keeping the folder;
// best effort. Returns how many entries went, a tree counting once.
int wipe_sam_working_area(const stdfs::path& clip_root);

namespace detail {

// The layer results' log channel.
std::shared_ptr<log::Logger> logger();

// One row per runnable engine, in registry order.
struct OutputSource {
  std::string engine;
  std::string source;
  std::string dir_name;
  std::string format;
};
const std::vector<OutputSource>& OUTPUT_SOURCES();
// Source to label where they differ.
inline constexpr std::pair<std::string_view, std::string_view> SOURCE_LABELS[] = {
    {"Fix", clip_layout::REVIEW_FIX_LABEL}};
const std::set<std::string>& DELETABLE_OUTPUT_DIRS();

std::optional<OutputRow> review_fix_output(const stdfs::path& root, long long object_id,
                                          const seg_session::Layer* layer);
int count_frames(const stdfs::path& d);

// Whether the layer may delete `target` under the clip root, and why.
std::pair<bool, std::string> output_target_allowed(const stdfs::path& clip_root,
                                                   const stdfs::path& target,
                                                   const app::deletion::LayerFootprint& footprint,
                                                   const std::set<std::string>& live_uids);
// The layer number a folder or file name carries.
std::optional<long long> layer_of(std::string_view name);

// The key under which two spellings of one review folder are the same folder.
std::string review_dir_key(const stdfs::path& folder, twk_paths::Os os = twk_paths::BUILD_OS);

}  // namespace detail

}  // namespace twk::layer_results
