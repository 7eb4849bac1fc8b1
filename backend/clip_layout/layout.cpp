// ClipLayout: the per-clip folders as full paths of one root.

#include "app/names.hpp"
#include "app/support_io.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::clip_layout {

// The number format is left to app::names, so the preview and clean-up layer folders, which both
// take their last component from here, cannot drift apart. Layer 4 gives "layer_4".
std::string detail::layer_name(long long layer_id) { return app::names::name("layer", layer_id); }

namespace {

// Prompt-run ids are lower-case hex of 8 to 32 digits; upper case is accepted
// and lands in the lower-case folder.
std::string accepted_run_id(std::string_view run_id) {
  // Trimming comes before the length test, so "  ABCDEF01 " counts as 8 digits and becomes
  // "abcdef01". A space inside the id stays and fails the digit test.
  const std::string id = text::lower(text::trim(run_id));
  // Both length bounds are inclusive, and an empty id fails the lower one. Allowing hex digits
  // alone also keeps slashes and dots out, so an accepted id is exactly one path component.
  const bool valid = id.size() >= 8 && id.size() <= 32 &&
                     id.find_first_not_of("0123456789abcdef") == std::string::npos;
  // The message quotes the id as it was passed in, before trimming and lowering.
  if (!valid) throw ValueError("Invalid SAM prompt run id: " + text::repr(run_id));
  return id;
}

}  // namespace

stdfs::path ClipLayout::source_dir() const { return root_ / SOURCE; }
stdfs::path ClipLayout::frames_dir() const { return root_ / frames_subdir(); }
stdfs::path ClipLayout::proxy_dir() const { return root_ / proxy_subdir(); }
stdfs::path ClipLayout::alpha_root() const { return root_ / ALPHA; }

stdfs::path ClipLayout::alpha_dir(std::string_view engine) const {
  return root_ / alpha_subdir(engine);
}

stdfs::path ClipLayout::alpha_layer_dir(std::string_view engine, long long layer_id) const {
  return root_ / alpha_layer_subdir(engine, layer_id);
}

stdfs::path ClipLayout::review_layer_dir(long long layer_id) const {
  return root_ / review_subdir(layer_id);
}

// Goes through the engine id, so the folder name comes from the registry: "sam" lands in
// alpha/Hard, and the other sam_* paths that start here follow it.
stdfs::path ClipLayout::sam_dir() const { return alpha_dir("sam"); }

stdfs::path ClipLayout::sam_layer_dir(long long layer_id) const {
  return alpha_layer_dir("sam", layer_id);
}

stdfs::path ClipLayout::sam_preview_dir() const { return sam_dir() / PREVIEW; }

stdfs::path ClipLayout::sam_preview_layer_dir(long long layer_id) const {
  return sam_preview_dir() / detail::layer_name(layer_id);
}

stdfs::path ClipLayout::sam_thumbnails_dir() const { return sam_dir() / THUMBNAILS; }
stdfs::path ClipLayout::sam_prompts_dir() const { return sam_dir() / PROMPTS; }

stdfs::path ClipLayout::sam_prompts_run_dir(std::string_view run_id) const {
  return sam_prompts_dir() / accepted_run_id(run_id);
}

stdfs::path ClipLayout::sam_prompt_mask_path(std::string_view run_id, long long layer_id,
                                             long long obj_id, long long disk_frame) const {
  // Resolved first, so a bad run id throws ValueError before a file name is built.
  const stdfs::path run_dir = sam_prompts_run_dir(run_id);
  // Layer, object and frame all go into the name, because the masks of one run share a single flat
  // folder.
  return run_dir / app::names::name("layer", layer_id, "obj", obj_id,
                                    {.frame = disk_frame, .ext = "png"});
}

stdfs::path ClipLayout::sam_support_dir(long long layer_id) const {
  return app::support_io::support_dir_for_layer(sam_dir(), layer_id);
}

stdfs::path ClipLayout::sam_raw_dir() const { return sam_dir() / RAW; }

stdfs::path ClipLayout::sam_raw_obj_dir(long long obj_id) const {
  return sam_raw_dir() / app::names::name("obj", obj_id);
}

stdfs::path ClipLayout::mattes_dir() const { return root_ / MATTES; }

stdfs::path ClipLayout::cleanup_dir(std::string_view kind) const {
  return root_ / cleanup_subdir(kind);
}

stdfs::path ClipLayout::cleanup_layer_dir(std::string_view kind, long long layer_id) const {
  return cleanup_dir(kind) / detail::layer_name(layer_id);
}

}  // namespace twk::clip_layout
