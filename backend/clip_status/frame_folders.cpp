// Working frame folders: which folder the viewer and the models read, and the
// model-frame contract of the master (8-bit PNG frames and no other images).

#include "app/clip/clip_inputs.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/jpeg_proxy.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/clip_status/disk.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::clip_status {

namespace {

using fs::is_dir;

// The clip's own plate as a sequence folder on disk; null otherwise.
const ClipAsset* plate_folder(const std::optional<ClipAsset>& input) {
  // The pointer returned leads into the caller's optional, so it holds just as long as that asset
  // is not reset or replaced.
  if (!input || input->asset_type != "sequence" || !is_dir(input->path)) return nullptr;
  return &*input;
}

// The first `count` names joined with ", ".
std::string sample(const std::vector<std::string>& names, std::size_t count = 3) {
  // The smaller of the two counts keeps the end iterator inside the list. Five names give the
  // first three, with nothing to mark the rest.
  return text::join(
      {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(count, names.size()))},
      ", ");
}

// The regular image files of the folder in listing order. A folder that cannot
// be listed raises, naming it.
std::vector<std::string> image_files(const std::string& folder) {
  std::vector<std::string> names = disk::entries(folder);
  // The name is tested first, then the disk, so a subfolder called "x.png" is not taken for a
  // frame.
  std::erase_if(names, [&](const std::string& name) {
    return !project::is_image_file(name) || !fs::is_file(stdfs::path(folder) / name);
  });
  return names;
}

}  // namespace

// Any kind other than "master" means the viewer proxy. Without a plate folder on disk the answer
// is null, even when another input was chosen for the models.
std::optional<std::string> ClipEntry::frames_dir(const FramesDirOptions& options) const {
  const ClipAsset* plate = plate_folder(input_asset);
  if (plate == nullptr) return std::nullopt;
  const bool master = options.kind == "master";
  if (model_input) {
    const stdfs::path folder = master ? app::clip_inputs::frames_dir(root_path, *model_input)
                                      : app::clip_inputs::proxy_dir(root_path, *model_input);
    // A chosen input's folders are looked up and not built, so a proxy that does not exist yet
    // gives null.
    if (!is_dir(folder.string())) return std::nullopt;
    return folder.string();
  }
  if (master) return plate->path;
  // The proxy is built on demand, so this call can take long and reports through on_progress. An
  // empty result or an exception is logged and ends in null; the master is not handed out in its
  // place.
  try {
    const bool built = app::jpeg_proxy::ensure_jpeg_proxy(
        app::jpeg_proxy::ClipProxyOptions{.clip_root = root_path,
                                          .source = plate->path,
                                          .frame_number_start = start_frame,
                                          .on_progress = options.on_progress});
    if (built) return (stdfs::path(root_path) / clip_layout::proxy_subdir()).string();
    logger()->error(
        "frames_dir: viewer proxy came back empty for {}; refusing to expose the model master {} "
        "to the viewer",
        name, plate->path);
  } catch (const std::exception& e) {
    logger()->warn("frames_dir: viewer proxy build failed: {}", e.what());
  }
  return std::nullopt;
}

// With no choice made, the clip's own input is returned as it is, which may be a movie or nothing.
// A choice that cannot be resolved raises instead of quietly falling back to that input.
std::optional<ClipAsset> ClipEntry::model_asset() const {
  if (!model_input) return input_asset;
  const std::optional<std::string> master = frames_dir({.kind = "master"});
  if (!master) {
    throw RuntimeError("Clip '" + name + "': the input chosen for the models (" + *model_input +
                       ") is missing on disk. Choose another input in the Artefacts tab.");
  }
  return ClipAsset(*master, "sequence");
}

std::optional<std::string> ClipEntry::model_frames_dir() const {
  const std::optional<std::string> folder = frames_dir({.kind = "master"});
  if (!folder || !is_dir(*folder)) return std::nullopt;
  std::vector<std::string> pngs;
  std::vector<std::string> others;
  // Sorted by extension in any letter case, so "A.PNG" counts as PNG. A single image of another
  // type is enough to break the contract.
  for (std::string& image : image_files(*folder)) {
    (text::lower(image).ends_with(".png") ? pngs : others).push_back(std::move(image));
  }
  if (pngs.empty() || !others.empty()) {
    throw RuntimeError("Clip '" + name +
                       "' violates the model-frame contract: expected only PNG files in " +
                       *folder + " (" + (others.empty() ? "no PNG frames" : sample(others)) +
                       "). Re-import the clip to build source/frames, or choose another input in "
                       "the Artefacts tab.");
  }
  // A marker that is valid for the present number of PNGs spares opening each file. Otherwise the
  // bit depth of every frame is read, and the offending ones are collected so the message can name
  // some.
  if (!app::frame_io::png8_contract_marker_valid(*folder, static_cast<int>(pngs.size()))) {
    std::vector<std::string> not_eight_bit;
    for (const std::string& png : pngs) {
      if (app::frame_io::png_file_bit_depth(stdfs::path(*folder) / png) != 8) {
        not_eight_bit.push_back(png);
      }
    }
    if (!not_eight_bit.empty()) {
      throw RuntimeError("Clip '" + name +
                         "' violates the model-frame contract: source/frames must contain only "
                         "8-bit PNG files (" +
                         sample(not_eight_bit) +
                         "). Re-import the clip to rebuild the PNG8 source, or choose another "
                         "input in the Artefacts tab.");
    }
  }
  return folder;
}

bool ClipEntry::proxy_build_pending() const {
  // A movie or a missing plate has no frames to build from, so nothing is pending. Asking does not
  // start a build; frames_dir does that.
  if (plate_folder(input_asset) == nullptr) return false;
  return !app::jpeg_proxy::proxy_ready(root_path);
}

}  // namespace twk::clip_status
