// Publishing one object's mask of one frame (support file, picture, then the
// frame_mask message), and the tracker's evidence behind it: the object's
// low-resolution logits and presence score, kept as a support file.

#include <ATen/ATen.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "app/engine_host/protocol.hpp"
#include "app/names.hpp"
#include "app/support_io.hpp"
#include "cli/sam3_host/crop_windows.hpp"
#include "cli/sam3_host/mask_helpers.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "models/runtime/torch/tensors.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
namespace protocol = app::engine_host::protocol;
namespace fm = app::frame_margin;
namespace stdfs = std::filesystem;

// Gives a detached float32 copy or view in host memory with its elements laid out row by row.
// picture_of reads the raw pointer as CV_32F, so it relies on all of these conversions having been
// done.
at::Tensor host_floats(const at::Tensor& tensor) {
  return models::runtime::tensors::to_device(tensor.detach(), "cpu").to(at::kFloat).contiguous();
}

// Needs a two-dimensional, contiguous float tensor on the CPU; size(0) becomes the rows and
// size(1) the columns. The cv::Mat header only borrows the tensor's memory, so the clone is what
// lets the picture outlive the tensor.
cv::Mat picture_of(const at::Tensor& plane) {
  return cv::Mat(static_cast<int>(plane.size(0)), static_cast<int>(plane.size(1)), CV_32F,
                 const_cast<void*>(plane.data_ptr()))
      .clone();
}

// A missing key and an undefined tensor both come back as null, so callers have one case to test.
// The pointer points into the entry and is good only while that entry lives unchanged.
const at::Tensor* field_of(const sam3::OutputEntry& entry, const char* name) {
  const auto found = entry.find(name);
  return found == entry.end() || !found->second.defined() ? nullptr : &found->second;
}

// Rounds by scaling: 0.98765432 at 4 places becomes 9876.5432, then 9877, then 0.9877. Exact
// halves follow the current rounding mode, which by default goes to the even neighbour.
double rounded(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::nearbyint(value * scale) / scale;
}

}  // namespace

// Pairs plane i, score i and the id the tracker gives for index i. Absent tensors, no tracker or a
// failing object count give an empty result instead of an exception, since this evidence is
// optional to publishing.
SupportSources SAM3Server::_support_rows_from_entry(const sam3::TrackerModel* tracker,
                                                    const sam3::TrackingState& sam2_state,
                                                    const at::Tensor* pred_masks, const at::Tensor* scores) const {
  SupportSources rows;
  if (pred_masks == nullptr || scores == nullptr || !pred_masks->defined() || !scores->defined()) return rows;
  // Dimensions between the object axis and the plane are dropped by taking their first element, so
  // (N, 1, H, W) becomes (N, H, W).
  at::Tensor logits = host_floats(*pred_masks);
  while (logits.dim() > 3) logits = logits.select(1, 0);
  // A bare plane counts as one object, so the loop below can index by object in every case.
  if (logits.dim() == 2) logits = logits.unsqueeze(0);
  const at::Tensor flat = host_floats(*scores).flatten();
  long long objects = 0;
  try {
    if (tracker == nullptr) return rows;
    objects = tracker->_get_obj_num(sam2_state);
  } catch (const std::exception&) {
    return rows;
  }
  const long long count = logits.size(0);
  // Rows are matched by position alone. If the three counts differ, no row can be tied to an id
  // with certainty, so the whole frame is skipped rather than filed under a wrong object.
  if (objects != count || flat.size(0) != count) {
    debug(fmt::format("support capture: rows and ids disagree ({} masks, {} scores, {} objects) -- skipping the frame",
                      count, flat.size(0), objects));
    return rows;
  }
  for (long long i = 0; i < count; ++i) {
    long long obj_id = 0;
    // An index without an id costs only its own row; the other objects keep theirs.
    try {
      obj_id = tracker->_obj_idx_to_id(sam2_state, i);
    } catch (const std::exception&) {
      continue;
    }
    rows[obj_id] = SupportRow{picture_of(logits[i].contiguous()), flat[i].item<double>()};
  }
  return rows;
}

// Gathers one frame's rows over all tracking states of the session. If two states hold the same
// object id, the later one replaces the earlier.
SupportSources SAM3Server::_frame_support_sources(sam3::InferenceState* inf_state, long long frame_idx) const {
  SupportSources merged;
  const sam3::TrackerModel* tracker = residency_.tracker_model();
  if (tracker == nullptr || inf_state == nullptr) return merged;
  for (const auto& state : inf_state->sam2_inference_states) {
    if (!state || !state->output_dict) continue;
    const sam3::OutputDict& dict = *state->output_dict;
    // Conditioning outputs take precedence. A key that is present but holds a null entry is
    // treated like a missing one, so the other map is still tried.
    auto entry = dict.cond_frame_outputs.find(frame_idx);
    if (entry == dict.cond_frame_outputs.end() || !entry->second) {
      entry = dict.non_cond_frame_outputs.find(frame_idx);
      if (entry == dict.non_cond_frame_outputs.end() || !entry->second) continue;
    }
    for (auto& [obj_id, row] : _support_rows_from_entry(tracker, *state, field_of(*entry->second, "pred_masks"),
                                                        field_of(*entry->second, "object_score_logits"))) {
      merged[obj_id] = std::move(row);
    }
  }
  return merged;
}

// Every failure derived from std::exception ends in a debug line and an empty result, so the mask
// itself can still be published. emit_frame goes to the file writer, while local_frame_idx finds
// the crop window and margin.
std::optional<std::pair<std::string, std::string>> SAM3Server::_write_obj_support(
    const std::string& output_dir, long long obj_id, long long emit_frame, long long local_frame_idx,
    const SupportRow& source, const cv::Mat& binary_mask, const std::string& run_id) const {
  try {
    namespace support_io = app::support_io;
    const int height = binary_mask.rows;
    const int width = binary_mask.cols;
    Margin margin = detail::FRAME_MARGIN;
    std::optional<std::array<long long, 4>> window;
    PixelSize session_size;
    if (detail::CROP_WINDOWS && detail::CROP_PLATE_SIZE) {
      const auto found = detail::CROP_WINDOWS->find(static_cast<int>(local_frame_idx));
      if (found != detail::CROP_WINDOWS->end()) {
        const CropWindow& w = found->second;
        window = std::array<long long, 4>{w.x0, w.y0, w.x1, w.y1};
        session_size = detail::CROP_INPUT ? *detail::CROP_INPUT : PixelSize{width, height};
        margin = _crop_margin(static_cast<int>(local_frame_idx));
      }
    }
    // A session without crops, or a frame that has no window of its own, is recorded as the whole
    // plate. Corners are inclusive: a 1920x1080 mask gives {0, 0, 1919, 1079}. The margin then
    // stays the session's frame margin set above.
    if (!window) {
      window = std::array<long long, 4>{0, 0, width - 1, height - 1};
      session_size = detail::FRAME_MARGIN.padded_size(width, height);
    }
    // The digest reads the pixels as a single run of total() bytes. That needs rows without gaps
    // between them and one byte per pixel, so a mask with padded rows is cloned first.
    const cv::Mat pixels = binary_mask.isContinuous() ? binary_mask : binary_mask.clone();
    const std::string digest = support_io::mask_digest(
        width, height, std::string_view(reinterpret_cast<const char*>(pixels.data), pixels.total()));
    cv::Mat logits = fm::grid_cut(source.logits, margin);
    cv::Mat half;
    // The conversion fills a freshly allocated, continuous matrix, so the range from ptr() to
    // ptr() + total() below covers all rows. The 16-bit integers carry the half-float bits
    // unchanged.
    logits.convertTo(half, CV_16F);
    support_io::ObjFrame data{.rows = half.rows,
                              .cols = half.cols,
                              .logits_f16 = std::vector<std::uint16_t>(half.ptr<std::uint16_t>(),
                                                                       half.ptr<std::uint16_t>() + half.total()),
                              .object_score = source.score,
                              .window = *window,
                              .plate_size = {width, height},
                              .session_size = session_size,
                              .run_id = run_id,
                              .digest = digest,
                              .margin_sides = {margin.left > 0, margin.top > 0, margin.right > 0, margin.bottom > 0}};
    const std::string name = support_io::write_obj_frame(stdfs::path(output_dir) / support_io::TRANSPORT_SUBDIR,
                                                         obj_id, emit_frame, data);
    return std::make_pair(name, digest);
  } catch (const Error& e) {
    debug(fmt::format("support capture failed for obj {} frame {}: {}: {}", obj_id, emit_frame, e.kind(), e.what()));
  } catch (const cv::Exception& e) {
    // cv::Exception derives from std::exception, so this handler has to stand before the general
    // one.
    debug(fmt::format("support capture failed for obj {} frame {}: error: {}", obj_id, emit_frame, e.what()));
  } catch (const std::exception& e) {
    debug(fmt::format("support capture failed for obj {} frame {}: {}: {}", obj_id, emit_frame, kind_of(e),
                      e.what()));
  }
  return std::nullopt;
}

// The support file is written before the message is built, so the message names it only when the
// write succeeded. frame_idx is the session's own index, used for crop mapping; orig_frame_idx is
// the one that names files and is reported.
void SAM3Server::_publish_obj_mask(const Json& req_id, const std::optional<std::string>& output_dir,
                                   const PublishItem& item) {
  // Digest, PNG and bounding box are all taken from this one restored mask, so they describe the
  // same pixels.
  const cv::Mat published = _restore_to_plate(_denoise_mask(item.binary_mask), static_cast<int>(item.frame_idx));
  const bool writes = output_dir && !output_dir->empty();
  std::optional<std::pair<std::string, std::string>> support;
  if (item.support_src && writes) {
    support = _write_obj_support(*output_dir, item.obj_id, item.orig_frame_idx, item.frame_idx, *item.support_src,
                                 published, item.support_run_id);
  }
  std::vector<unsigned char> png;
  // Unlike the support file, the picture is required: a failed encode throws and no message is
  // sent.
  if (!cv::imencode(".png", published, png)) throw ValueError("cannot encode the published mask as PNG");
  if (writes) {
    const stdfs::path final_path =
        stdfs::path(*output_dir) / app::names::name("obj", item.obj_id, {.frame = item.orig_frame_idx, .ext = "png"});
    // Staged under the fixed staging name, the one name beside a mask frame
    // that the SAM working-area wipe knows for a frame's staging copy; nothing
    // half-written stays beside the pictures.
    fs::write_atomic(final_path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                     final_path.string() + std::string(fs::FIXED_STAGING_SUFFIX));
  }
  // The message carries the same PNG bytes as the file, so a request without an output folder
  // still receives its mask.
  Json message = {
      {protocol::ID, req_id},
      {protocol::TYPE, protocol::FRAME_MASK},
      {"frame_index", item.orig_frame_idx},
      {"obj_id", item.obj_id},
      {"mask_b64", hash::base64_encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()))}};
  // Name and digest are sent together or not at all.
  if (support) {
    message["support_name"] = support->first;
    message["support_digest"] = support->second;
  }
  if (item.confidence) message["confidence"] = rounded(*item.confidence, 4);
  if (const auto bbox = _mask_norm_bbox(published)) message["bbox"] = *bbox;
  _respond(std::move(message));
}

}  // namespace twk::sam3_host
