// Layer selection and the folder of each layer's hard masks.

#include "app/clip/layer_masks.hpp"
#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/values.hpp"

namespace twk::matte_jobs::detail {
namespace {

// The part of `path` below `folder`; none when it does not lie inside it.
std::optional<stdfs::path> below(const stdfs::path& path, const stdfs::path& folder) {
  // Both paths are normalised as text, without touching the disk. `alpha/Hard/layer_1` below
  // `alpha/Hard` gives `layer_1`, while a sibling folder gives a path starting with `..` and is
  // refused.
  const stdfs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

// Passing the session on is what lets a selected folder id stand for the layers inside it.
std::vector<Layer*> _matting_input_layers(SegSession& session,
                                          const std::optional<std::vector<Json>>& selected_layer_ids) {
  return _filter_selected_layers(seg_session::layers_on_plate(session), selected_layer_ids, &session);
}

std::vector<Layer*> _filter_selected_layers(std::vector<Layer*> layers,
                                            const std::optional<std::vector<Json>>& selected_layer_ids,
                                            SegSession* session) {
  // No selection at all means every layer handed in, whereas a selection that is present but empty
  // is an error.
  if (!selected_layer_ids) return layers;
  if (selected_layer_ids->empty()) {
    throw app::VorlaneError(
        "No layer selected. Select the layer you want to work on and run again.");
  }
  std::set<long long> wanted;
  bool expanded = false;
  if (session != nullptr) {
    try {
      wanted = session->expand_selection(*selected_layer_ids);
      expanded = true;
    } catch (const std::exception&) {
      // A selection that cannot be widened is used as given.
    }
  }
  if (!expanded) {
    // Reached only when there was no session or widening threw, and `wanted` is still empty in
    // both cases.
    for (const Json& id : *selected_layer_ids) wanted.insert(values::to_int(id));
  }
  std::vector<Layer*> chosen;
  // Walking the layers rather than the ids keeps the order of `layers` and takes a layer once
  // however often it was picked. With layers 1, 3, 4 and ids 4, 4, 1 the result is 1, 4; an id
  // without a layer drops out silently.
  for (Layer* layer : layers) {
    if (wanted.contains(layer->object_id)) chosen.push_back(layer);
  }
  return chosen;
}

// Asks the resolver first, then falls back to a folder under `masks_root` stamped with this
// layer's uid. With neither, it returns an `.unowned_` path instead of failing, so callers must
// not take a returned path as proof that masks exist.
stdfs::path _resolved_layer_mask_dir(const ClipEntry& clip, const Layer& layer,
                                     const stdfs::path& masks_root,
                                     std::optional<long long> start_frame) {
  // `value_or` keeps an explicit 0; only an absent start frame falls back to the clip's.
  const long long start = start_frame.value_or(clip.start_frame);
  const stdfs::path root(clip.root_path);
  const std::optional<stdfs::path> found =
      app::layer_masks::resolve_layer_mask_dir(root, layer.object_id, layer.masks_dir(), start);
  const auto owned = [&](const stdfs::path& folder) {
    return app::layer_artifacts::artifact_identity_matches(folder, layer.artifact_uid, "sam");
  };
  if (found) {
    const stdfs::path sam = root / clip_layout::sam_subdir();
    // The resolver answers under the clip's own folder, so for a different masks root the same
    // relative path is tried there. That copy wins only when its stamp matches the layer;
    // otherwise the resolver's folder stands.
    if (masks_root.lexically_normal() != sam.lexically_normal()) {
      if (const auto relative = below(*found, sam)) {
        const stdfs::path copy = masks_root / *relative;
        if (owned(copy)) return copy;
      }
    }
    return *found;
  }
  const std::string folder = app::names::name("layer", layer.object_id);
  const stdfs::path tracked = masks_root / folder;
  if (owned(tracked)) return tracked;
  // Another layer's folder under a reused number is never handed to this one.
  return masks_root / (".unowned_" + folder);
}

// Builds the error and returns it; throwing is left to the caller.
app::VorlaneError _no_masks_error(std::string_view engine, const stdfs::path& masks_root) {
  return app::VorlaneError(std::string(engine) + ": no non-empty masks found under " +
                                   masks_root.string() +
                                   " - nothing to matte. Track the layers first, or check that "
                                   "the masks are on the storage this machine reads.");
}

}  // namespace twk::matte_jobs::detail
