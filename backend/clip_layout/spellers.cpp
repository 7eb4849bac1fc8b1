// Folder names of a clip root: relative spellers, full-path spellers and the
// clean-up kind lookups.

#include <algorithm>

#include "app/export_versioning.hpp"
#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "launcher/twk_paths.hpp"

namespace twk::clip_layout {

namespace {

// Exact match on the kind. The caller chooses what a miss means; cleanup_subdir falls back to the
// text it was given.
std::optional<std::string_view> cleanup_folder_of(std::string_view kind) {
  for (const auto& [k, folder] : CLEANUP_KINDS) {
    if (k == kind) return folder;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// The `first` flag, rather than a test for empty output, keeps the separator after an empty first
// part: "" and "a" give "/a". Empty parts are kept, so callers must leave out what they do not
// want.
std::string rel(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return out;
}

}  // namespace detail

using detail::rel;

// A name without a row, or a row without a folder, is used as the folder itself. Case counts:
// "sam" gives "alpha/Hard" but "SAM" gives "alpha/SAM".
std::string alpha_subdir(std::string_view engine) {
  const EngineRow* row = detail::engine_row(engine);
  const std::string folder = row && row->folder ? *row->folder : std::string(engine);
  return rel({ALPHA, folder});
}

std::string alpha_layer_subdir(std::string_view engine, long long layer_id) {
  return rel({alpha_subdir(engine), detail::layer_name(layer_id)});
}

std::string alpha_layer_subdir(std::string_view engine, std::string_view layer_id) {
  // Text that is not a whole number raises ValueError here, before a name is built.
  return alpha_layer_subdir(engine, values::to_int(layer_id));
}

std::string merge_staging_subdir(std::optional<std::string_view> token) {
  // An empty token is treated as none; joined as a part it would leave a trailing slash.
  if (!token || token->empty()) return rel({ALPHA, MERGE_STAGING});
  return rel({ALPHA, MERGE_STAGING, *token});
}

std::string sam3_subsets_subdir() { return rel({ALPHA, ".sam3_subsets"}); }
// Goes through the engine table, so the raw, preview and thumbnail folders below, and
// clip_root_of_sam_dir, follow the folder in the "sam" row.
std::string sam_subdir() { return alpha_subdir("sam"); }
std::string sam_raw_subdir() { return rel({sam_subdir(), RAW}); }
std::string sam_preview_subdir() { return rel({sam_subdir(), PREVIEW}); }
std::string sam_thumbnails_subdir() { return rel({sam_subdir(), THUMBNAILS}); }
std::string hard_mask_cache_subdir() { return rel({ALPHA, "cache", "hard"}); }

std::string review_subdir(std::optional<long long> layer_id) {
  // Only a missing id means the parent folder. Layer 0 is a layer like any other and gives
  // "review/layer_0".
  if (!layer_id) return std::string(REVIEW);
  return rel({REVIEW, detail::layer_name(*layer_id)});
}

// A folder at the clip root, apart from the "cleanup/edge_extend" that cleanup_subdir gives for
// the kind of the same name.
std::string edge_extend_subdir(std::optional<long long> layer_id) {
  if (!layer_id) return std::string(EDGE_EXTEND);
  return rel({EDGE_EXTEND, detail::layer_name(*layer_id)});
}

std::string cleanup_subdir(std::string_view kind) {
  // An unknown kind passes through as a folder name, so "corridorkey" and its folder "K" both give
  // "cleanup/K".
  return rel({CLEANUP, cleanup_folder_of(kind).value_or(kind)});
}

// The version is padded to three digits and grows beyond them: 1 gives "v001", 1000 gives "v1000".
std::string cleanup_run_subdir(std::string_view kind, long long layer_id, long long version) {
  return rel({cleanup_subdir(kind), detail::layer_name(layer_id),
              app::export_versioning::version_tag(version)});
}

std::string cleanup_run_subdir(std::string_view kind, long long layer_id,
                               std::string_view version) {
  return cleanup_run_subdir(kind, layer_id, values::to_int(version));
}

std::string inputs_subdir() { return std::string(SOURCE); }
std::string input_subdir(std::string_view input_id) { return rel({SOURCE, input_id}); }
std::string input_frames_subdir(std::string_view input_id) {
  return rel({SOURCE, input_id, "frames"});
}
std::string input_proxy_subdir(std::string_view input_id) {
  return rel({SOURCE, input_id, "proxy"});
}
std::string frames_subdir() { return input_frames_subdir(ORIGINAL_INPUT); }
std::string proxy_subdir() { return input_proxy_subdir(ORIGINAL_INPUT); }
std::string original_subdir() { return rel({SOURCE, "original"}); }

// `rel_name` is relative to the clip root and already includes the service folder. With `make`
// set, only that folder is created, not the file or any deeper folder, and a missing root raises
// instead of being remade.
stdfs::path in_service(const stdfs::path& root, std::string_view rel_name, bool make) {
  if (make) twk_paths::service_dir(root);
  return root / rel_name;
}

stdfs::path cache_dir(const stdfs::path& root) { return root / CACHE; }
stdfs::path trimap_flow_dir(const stdfs::path& root) { return cache_dir(root) / "trimap_dis"; }
stdfs::path smooth_flow_dir(const stdfs::path& root) { return cache_dir(root) / "smooth_dis"; }

// Walks up by counting parts, not by comparing names. With "alpha/Hard" as two levels,
// "/clips/a/alpha/Hard" has four parts, and the first two are put back under "/" to give
// "/clips/a".
stdfs::path clip_root_of_sam_dir(const stdfs::path& sam_dir) {
  const std::size_t levels = text::split(sam_subdir(), "/").size();
  // Whole parts only, as a path reads: "a//b/./c/" has the parts a, b, c.
  std::vector<stdfs::path> parts;
  for (const stdfs::path& part : sam_dir.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.size() < levels) {
    throw IndexError("sam_dir " + text::repr(sam_dir.string()) + " is no clip's " + sam_subdir() +
                     " folder: it has " + std::to_string(parts.size()) + " part(s), not " + std::to_string(levels) +
                     " or more");
  }
  stdfs::path root = sam_dir.root_path();
  // Written as a sum because the sizes are unsigned and a subtraction could wrap.
  for (std::size_t i = 0; i + levels < parts.size(); ++i) root /= parts[i];
  // A relative "alpha/Hard" leaves nothing, so the clip root is the current folder.
  return root.empty() ? stdfs::path(".") : root;
}

stdfs::path mematte_view_dir(const stdfs::path& alpha_layer_dir, std::string_view kind) {
  if (std::find(MEMATTE_KEPT_PICTURES.begin(), MEMATTE_KEPT_PICTURES.end(), kind) ==
      MEMATTE_KEPT_PICTURES.end()) {
    throw ValueError("unknown MEMatte picture " + text::repr(kind));
  }
  return alpha_layer_dir / kind;
}

// The reverse of the kind-to-folder lookup. Text that is no known folder comes back unchanged, so
// a kind such as "void" stays "void".
std::string cleanup_kind_of_folder(std::string_view folder) {
  for (const auto& [kind, kind_folder] : CLEANUP_KINDS) {
    if (kind_folder == folder) return std::string(kind);
  }
  return std::string(folder);
}

// Unlike the folder lookups, an unknown kind is an error here. The names passed over are gathered
// on the way, so after a miss the message lists the whole table in order.
std::string cleanup_delivery_kind(std::string_view kind) {
  std::vector<std::string> known;
  for (const auto& [k, delivery] : CLEANUP_DELIVERY) {
    if (k == kind) return std::string(delivery);
    known.push_back(text::repr(k));
  }
  throw ValueError("unknown cleanup kind " + text::repr(kind) + " (known: (" +
                   text::join(known, ", ") + "))");
}

}  // namespace twk::clip_layout
