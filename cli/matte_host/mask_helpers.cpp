// Mask reading and preparation, the sweep of staging files and the review
// frame writer.

#include <fnmatch.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "app/engine_host/messages/matte.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/mask_utils.hpp"
#include "app/image/matte_review/review_maps.hpp"
#include "app/names.hpp"
#include "cli/matte_host/matting_server.hpp"
#include "core/fs.hpp"
#include "core/options.hpp"
#include "core/values.hpp"

namespace twk::matte_host {
namespace {

namespace messages = app::engine_host::messages;

// A size or amount of a map: a missing or false value counts as 0.
long long amount(const Json& value) { return values::truthy(value) ? values::to_int(value) : 0; }

bool non_empty_map(const std::optional<Json>& value) {
  return value && value->is_object() && !value->empty();
}

}  // namespace

cv::Mat detail::read_mask(const stdfs::path& path) {
  std::optional<cv::Mat> mask = app::frame_io::read_mask_u8(path);
  if (!mask) throw EngineError("could not read mask " + path.string());
  return *mask;
}

cv::Mat detail::prepare_mask(cv::Mat mask, const MaskPrep& prep) {
  // The policy decides on the mask as read whether a soft edge stays, so it
  // comes before the threshold; the cleanup counts binary mask pixels.
  if (prep.policy) mask = app::mask_utils::apply_edge_light_mask_policy(mask, values::str(*prep.policy));
  if (prep.threshold) {
    const double threshold = static_cast<double>(values::to_int(*prep.threshold));
    cv::Mat binary;
    cv::threshold(mask, binary, threshold, 255, cv::THRESH_BINARY);
    mask = binary;
  }
  if (non_empty_map(prep.preprocess)) {
    const messages::MaskPreprocess asked =
        options::from_request<messages::MaskPreprocess>(*prep.preprocess, messages::MASK_PREPROCESS);
    mask = app::mask_utils::apply_input_mask_preprocess(mask, {.holes = amount(asked.holes),
                                                               .dots = amount(asked.dots),
                                                               .border = amount(asked.border),
                                                               .fill_all_holes_flag = asked.fill_all_holes});
  }
  if (non_empty_map(prep.morph)) {
    const messages::MaskMorph asked = options::from_request<messages::MaskMorph>(*prep.morph, messages::MASK_MORPH);
    mask = app::mask_utils::apply_mask_morph(mask, amount(asked.erode), amount(asked.dilate));
  }
  return mask;
}

namespace {

// Whether `name` is one of the folder's own frames as the host publishes
// them: seq_name's "<folder name>_<6 digits>.<ext>", of any extension.
bool own_frame(const stdfs::path& folder, const stdfs::path& name) {
  const std::string ext = name.extension().string();
  if (ext.size() < 2) return false;
  return ::fnmatch(app::names::seq_glob(folder, ext.substr(1)).c_str(), name.filename().c_str(), 0) == 0;
}

// Whether `name` is what the host's own writer left of one of the folder's
// frames: a staging name by core/fs's rule for one, or by the old form for a
// PNG one.
bool own_staging(const stdfs::path& folder, const std::string& name) {
  if (const std::optional<stdfs::path> target = fs::staged_target(folder / name)) return own_frame(folder, *target);
  const std::optional<stdfs::path> old = fs::old_staged_target(folder / name);
  return old && name.ends_with(".png") && own_frame(folder, old->filename());
}

}  // namespace

void detail::sweep_staging(const stdfs::path& out_dir,
                    const std::function<void(const std::string&)>& debug) {
  // Only at a run's start does the folder belong to that run alone; a kill is
  // what leaves staging files, and nothing runs after a kill. Only what this
  // host's writer leaves goes: the folder may hold the user's own files.
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(out_dir)) {
    const std::string name = entry.path().filename().string();
    if (!own_staging(out_dir, name)) continue;
    // unlink refuses folders, and one that is gone or cannot go is passed over.
    if (::unlink(entry.path().c_str()) != 0) continue;
    debug("removed staging file from an interrupted run: " + name);
  }
}

void detail::publish_review_frame(long long disk, const stdfs::path& recover_path,
                           const cv::Mat& recovered) {
  // A review frame is read by the application while the publish goes on, so it
  // appears whole or not at all.
  if (!app::matte_review::review_maps::write_recover(recover_path, recovered)) {
    throw EngineError("could not write the review frame " + std::to_string(disk));
  }
}

}  // namespace twk::matte_host
