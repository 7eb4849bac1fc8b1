#pragma once
// Stands for the application's matte-review paths module: where a layer's
// reviews lie and the names of what a review leaves in its folder.
//
// A review folder is the layer's own folder under the clip's "review" folder
// ("review/layer_3"), or, in projects from before that folder, the engine run
// folder the review was made from ("alpha/Pre_Soft/layer_3").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace twk::app::matte_review {

namespace stdfs = std::filesystem;

// What a review leaves in its folder besides its result (the clip layout's
// REVIEW_FIX, from which the layer's Soft matte is composed):
// an old project's repair copy,
inline constexpr std::string_view RECOVER_DIR_NAME = ".review_recover";
// the export's composed copy of the Soft,
inline constexpr std::string_view SOFT_EXPORT_DIR_NAME = ".soft_export";
// and the review's sidecar; a review is published once it is there.
inline constexpr std::string_view SIDECAR_NAME = "review.json";
// Staging folders of a review that did not finish: "<STAGE_PREFIX><token>".
inline constexpr std::string_view STAGE_PREFIX = ".review_stage-";

// The engine run folders of the layer ("<root>/alpha/<engine folder>/layer_<N>")
// that hold a review, in name order; then, for a layer bound to an alpha folder
// of its own (`bound_alpha_dir`, absolute or relative to the root), that folder
// when it holds a review.
std::vector<stdfs::path> owned_review_dirs(
    const stdfs::path& root, long long layer_id,
    const std::optional<std::string>& bound_alpha_dir = std::nullopt);

// Whose review folder `folder` is, from its place below `root`: (layer number,
// clip_layout::REVIEW) for "review/layer_N"; (layer number, the engine's folder name) for
// "alpha/<engine folder>/layer_N"; (none, "") for anything else.
std::pair<std::optional<long long>, std::string> fix_dir_owner(const stdfs::path& folder,
                                                               const stdfs::path& root);

// The staging folders directly in `folder`, in name order.
std::vector<stdfs::path> leftover_stage_dirs(const stdfs::path& folder);

// The layer's review folder: "review/layer_<N>" when it is there, else the
// first of its owned review folders; none when the layer has no review.
std::optional<stdfs::path> review_dir_for_layer(
    const stdfs::path& root, long long layer_id,
    const std::optional<std::string>& bound_alpha_dir = std::nullopt);

// What a review's sidecar says of the review's result.
struct ReviewTarget {
  // The temporal smoothing the published result was made with, as stored (0
  // when the sidecar names none).
  Json temporal_smoothing = 0;
};
struct ReviewReport {
  std::optional<ReviewTarget> target;  // none when the sidecar holds no "target" map
  // The folders the result's strands mix was made from, as stored: "mematte"
  // and "edge_light", each absolute or relative to the clip root.
  Json sources = Json::object();
};
// The review's sidecar of `folder`; none when it is missing, unreadable or no map.
std::optional<ReviewReport> load_report(const stdfs::path& folder);

}  // namespace twk::app::matte_review
