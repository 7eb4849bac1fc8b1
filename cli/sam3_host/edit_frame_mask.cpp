// edit_frame_mask: a stored frame mask corrected with plus and minus pins by
// the mask-refinement module on the tracker model. The frame's features are
// kept for the last picture edited, so a run of edits of one unchanged frame
// computes them once.

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include <opencv2/imgcodecs.hpp>

#include "app/engine_host/messages/sam3.hpp"
#include "app/engine_host/protocol.hpp"
#include "app/file_identity.hpp"
#include "app/twk_text.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "cli/sam3_host/package.hpp"
#include "cli/sam3_host/request_params.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/options.hpp"
#include "core/text.hpp"
#include "core/values.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {

// The features of one plate picture as its file was when they were computed.
struct MaskEditFeatures {
  std::string image_path;
  std::optional<fs::FileIdentity> file_key;
  models::nn::TensorMap features;
  // The path alone is not enough: when the file key differs, the same path counts as another
  // picture and its features are computed anew.
  bool same_frame(const std::string& path, const std::optional<fs::FileIdentity>& key) const {
    return image_path == path && file_key == key;
  }
};

namespace {

namespace protocol = app::engine_host::protocol;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Null and other falsy values read as no pins, while a non-list or a pin without exactly two
// values throws. [[0.5, 0.25]] gives one pin.
std::vector<Pin> edit_pins_of(const Json& points) {
  std::vector<Pin> pins;
  if (!values::truthy(points)) return pins;
  if (!points.is_array()) throw TypeError("points is a list of pins, not " + values::repr(points));
  for (const Json& pin : points) {
    if (!pin.is_array() || pin.size() != 2) throw ValueError("a pin is a pair [x, y], not " + values::repr(pin));
    pins.push_back({values::to_float(pin[0]), values::to_float(pin[1])});
  }
  return pins;
}

// One label per pin (1 plus, 0 minus); all plus when the labels are missing
// or do not match the pins in number.
std::vector<int> labels_of(const Json& point_labels, std::size_t pin_count) {
  std::vector<int> labels(pin_count, 1);
  if (!point_labels.is_array() || point_labels.size() != pin_count) return labels;
  // Anything but 1 counts as minus, so a label of 2 or -1 reads as 0.
  for (std::size_t i = 0; i < pin_count; ++i) labels[i] = values::to_int(point_labels[i]) == 1 ? 1 : 0;
  return labels;
}

// Decodes the picture for its size as stored, since IMREAD_UNCHANGED applies no EXIF rotation.
// imread returns an empty picture on failure instead of throwing, so the file's existence is what
// separates a missing file from an unreadable one.
std::pair<int, int> picture_size(const std::string& path) {
  const cv::Mat picture = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (picture.empty()) {
    if (!stdfs::exists(path)) throw FileNotFoundError("No such file or directory: " + text::repr(path));
    throw ValueError("cannot identify image file " + text::repr(path));
  }
  return {picture.cols, picture.rows};
}

}  // namespace

// Reads the pins and labels and checks the output path before the model is made resident, so a
// request refused for one of these costs no model load. Failures leave as exceptions, and the
// reply is sent only after the mask is saved.
void SAM3Server::handle_edit_frame_mask(const Json& req_id, const EditMaskRequest& req) {
  const std::string image_path = req.image_path.string();
  const std::vector<Pin> pins = edit_pins_of(req.points);
  const std::vector<int> labels = labels_of(req.point_labels, pins.size());
  check_mask_output_path(req.output_path, "output_path");
  const std::string output_path = req.output_path.string();
  // Taken before ensure_model, so the logged ms includes any time spent making the model resident.
  const Clock::time_point t_call = Clock::now();

  residency_.ensure_model("video_track");
  _respond(protocol::progress(req_id, 0, 1, app::twk_text::tr("Editing the mask...")));
  const auto plate_size = picture_size(image_path);
  const MaskRefineModule& refine = *sam3_package(outside_.component_lookup).sam3_mask_refine;
  // Checked after picture_size, so a request that lacks both the picture and the base mask reports
  // the picture first.
  if (req.base_mask_path.empty()) throw KeyError("base_mask_path");
  const at::Tensor base = refine.load_base_mask(req.base_mask_path.string(), plate_size);
  models::nn::Module* model = residency_.video_model();
  if (model == nullptr) throw RuntimeError("the video predictor holds no tracker model");
  // Read before the features are computed: if the file changes meanwhile, the entry carries the
  // older key, and a later edit that sees a different key computes again.
  const std::optional<fs::FileIdentity> file_key = app::file_identity::file_key(image_path);

  MaskRefineModule::Edited edited;
  {
    // No autograd graph is recorded in this scope; edited is declared outside it because saving
    // and counting come after.
    const c10::InferenceMode inference;
    const MaskEditFeatures* kept = caches_.mask_edit_features();
    if (kept == nullptr || !kept->same_frame(image_path, file_key)) {
      const Clock::time_point start = Clock::now();
      // Replaced only once the new features exist: a failure keeps the old entry.
      auto computed = std::make_shared<MaskEditFeatures>(
          MaskEditFeatures{image_path, file_key, refine.frame_features(model, image_path)});
      caches_.keep_mask_edit_features(std::move(computed));
      debug(fmt::format("edit_frame_mask: frame features of {} computed in {:.0f} ms", text::repr(image_path),
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count()));
    }
    // Asked from the cache again because kept is null or points to the replaced entry when the
    // features were just computed.
    edited = refine.edit_mask(model, &caches_.mask_edit_features()->features, base, pins, labels, nullptr);
  }

  make_parent(stdfs::path(output_path).parent_path());
  save_binary_mask(edited.mask, output_path);
  // Counts pixels that differ in either direction: 30 added and 10 removed make 40, though the
  // mask grew by only 20.
  const long long changed = edited.mask.ne(base).sum().item<std::int64_t>();
  Json applied = Json::array();
  for (const bool flag : edited.applied) applied.push_back(flag);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t_call).count();
  // Logged before the reply, which moves applied away and would leave nothing here to print.
  debug("edit_frame_mask: pins=" + std::to_string(pins.size()) + " applied=" + values::str(applied) +
        " changed_px=" + std::to_string(changed) + " base_px=" + std::to_string(base.sum().item<std::int64_t>()) +
        " ms=" + std::to_string(values::round_to_int(ms)));
  _respond(protocol::response(
      req_id, true, {{"mask_path", path_text(output_path)}, {"applied", std::move(applied)}, {"changed_px", changed}}));
}

}  // namespace twk::sam3_host
