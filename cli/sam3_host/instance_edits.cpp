// A frame's instances kept consistent with its union mask after pins edited it.

#include <ATen/ATen.h>

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "core/errors.hpp"
#include "core/tuple_text.hpp"
#include "core/values.hpp"

namespace twk::sam3_host {
namespace {

// Every non-zero element as on.
at::Tensor non_zero(const at::Tensor& mask) {
  // cpu() hands back the same tensor when the mask is already in host memory, so a boolean mask is
  // cloned to keep the caller's pixels apart from later edits; ne makes a new tensor by itself.
  const at::Tensor host = mask.cpu();
  return host.scalar_type() == at::kBool ? host.clone() : host.ne(0);
}

cv::Mat mat_of(const at::Tensor& plane) {
  // cv::Mat takes the rows as packed bytes, hence contiguous. The Mat only borrows the tensor's
  // memory, so it is cloned before that tensor goes out of scope.
  const at::Tensor bytes = plane.to(at::kByte).contiguous();
  return cv::Mat(static_cast<int>(bytes.size(0)), static_cast<int>(bytes.size(1)), CV_8UC1, bytes.data_ptr())
      .clone();
}

at::Tensor tensor_of(const cv::Mat& plane) {
  // from_blob also borrows and assumes packed rows, so the plane must be continuous; ne(0) copies
  // the pixels out before the Mat can be released.
  return at::from_blob(plane.data, {plane.rows, plane.cols}, at::kByte).ne(0).clone();
}

// The pixel a pin stands on: rounded half to even, kept inside the grid.
std::int64_t pixel(double value, std::int64_t limit) {
  // On a grid 640 wide, x = 640.2 rounds to 640 and is clamped to column 639, while x = 2.5 goes
  // to column 2.
  return std::clamp<std::int64_t>(values::round_to_int(value), 0, limit - 1);
}

// Each added piece joins the kept instance its ring touches most, or becomes
// a new instance numbered after the highest kept.
void share_out(const at::Tensor& added, std::vector<Instance>& kept) {
  cv::Mat labels;
  // Label 0 is the background, so the pieces are numbered 1 to count - 1.
  const int count = cv::connectedComponents(mat_of(added), labels, 8, CV_32S);
  const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8UC1);
  long long next_index = 0;
  // Kept instances 0 and 4 make the next new one 5; with none kept, numbering starts at 0.
  for (const Instance& entry : kept) next_index = std::max(next_index, entry.index + 1);
  std::vector<cv::Mat> masks;
  for (const Instance& entry : kept) masks.push_back(mat_of(entry.mask));
  for (int piece_id = 1; piece_id < count; ++piece_id) {
    // The comparison gives 255 for on, while the instance masks hold 0 and 1. The overlap count
    // still works, since 255 & 1 is non-zero, but a piece must be divided by 255 before it is
    // stored among the masks.
    const cv::Mat piece = labels == piece_id;
    cv::Mat ring;
    cv::dilate(piece, ring, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    std::size_t best = 0;
    int best_touch = 0;
    for (std::size_t i = 0; i < masks.size(); ++i) {
      const int touch = cv::countNonZero(ring & masks[i]);
      // The strict comparison leaves a tie with the earlier instance.
      if (touch > best_touch) {
        best = i;
        best_touch = touch;
      }
    }
    if (best_touch > 0) {
      // Growing a mask here cannot change where later pieces go: separate 8-connected pieces are
      // never neighbours, so the one-pixel ring of one does not reach another.
      masks[best] |= piece / 255;
    } else {
      // The undefined tensor only holds the place; the closing loop fills it from masks, so kept
      // and masks must grow together.
      kept.push_back({next_index++, 1.0, at::Tensor()});
      masks.push_back(piece / 255);
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i].mask = tensor_of(masks[i]);
}

}  // namespace

std::pair<at::Tensor, std::vector<bool>> _minus_takes_a_detection(const at::Tensor& edited,
                                                                  const std::vector<bool>& applied,
                                                                  const Instances& instance_masks,
                                                                  const std::vector<Pin>& points,
                                                                  const std::vector<long long>& labels) {
  at::Tensor mask = non_zero(edited);
  std::vector<bool> flags = applied;
  std::vector<at::Tensor> wholes;
  for (const Instance& instance : instance_masks) wholes.push_back(on_pixels(instance.mask, 0.5));
  // With a single detection no other one could remain, so no pin may take it and the copies go
  // back as they are.
  if (wholes.size() < 2) return {mask, flags};
  if (mask.dim() != 2) throw ValueError("an edited mask has two dimensions, not " + std::to_string(mask.dim()));
  const std::int64_t height = mask.size(0), width = mask.size(1);
  const auto fits = [&](const at::Tensor& whole) { return whole.sizes() == mask.sizes(); };
  for (std::size_t n = 0; n < std::min(points.size(), labels.size()); ++n) {
    if (labels[n] == 1 || flags.at(n)) continue;
    const std::int64_t px = pixel(points[n][0], width), py = pixel(points[n][1], height);
    // The test reads the mask as earlier pins left it, so the order of the pins matters: one whose
    // spot has already been taken away does nothing.
    if (!mask[py][px].item<bool>()) continue;
    std::optional<std::size_t> target;
    long long smallest = 0;
    for (std::size_t i = 0; i < wholes.size(); ++i) {
      if (!fits(wholes[i]) || !wholes[i][py][px].item<bool>()) continue;
      const long long size = count_on(wholes[i]);
      // Equal sizes leave the earlier detection as the target.
      if (!target || size < smallest) {
        target = i;
        smallest = size;
      }
    }
    if (!target) continue;
    at::Tensor others = at::zeros_like(mask);
    for (std::size_t i = 0; i < wholes.size(); ++i) {
      // Intersecting with the current mask keeps detections that were already taken away from
      // counting as still showing.
      if (i != *target && fits(wholes[i])) others |= wholes[i] & mask;
    }
    // A minus pin never takes the last detection that still shows.
    if (count_on(others) == 0) continue;
    // If the target has 1000 pixels on the mask and another showing detection covers 200 of them,
    // 800 go and the shared 200 stay.
    mask = mask & ~(wholes[*target] & ~others);
    flags.at(n) = true;
  }
  return {mask, flags};
}

std::pair<Instances, at::Tensor> _instances_after_edit(const Instances& instance_masks, const at::Tensor& edited) {
  at::Tensor mask = on_pixels(edited, 0.0);
  Instances kept;
  at::Tensor crumbs = at::zeros_like(mask);
  for (const Instance& instance : instance_masks) {
    if (instance.mask.sizes() != mask.sizes()) {
      throw ValueError("instance " + std::to_string(instance.index) + " has a mask of shape " +
                       text::tuple_text(instance.mask.sizes()) + ", the edited mask " + text::tuple_text(mask.sizes()) +
                       ": every instance must have the edited mask's shape");
    }
    // The share is measured against the instance's full size before the edit, so both the whole
    // and the remaining part are needed.
    const at::Tensor whole = on_pixels(instance.mask, 0.5);
    const at::Tensor part = whole & mask;
    const long long part_count = count_on(part);
    if (part_count == 0) continue;
    // With CRUMB_SHARE at 0.02, an instance of 1000 pixels is dropped when 19 remain and kept when
    // 20 do.
    if (static_cast<double>(part_count) < CRUMB_SHARE * static_cast<double>(count_on(whole))) {
      crumbs |= part;
      continue;
    }
    kept.push_back({instance.index, instance.score, part});
  }
  at::Tensor covered = at::zeros_like(mask);
  for (const Instance& entry : kept) covered |= entry.mask;
  // A crumb that a surviving instance covers is no crumb.
  mask = mask & ~(crumbs & ~covered);
  // The crumbs must be gone by now, or share_out would take them for added pieces and bring them
  // back as instances.
  const at::Tensor added = mask & ~covered;
  if (count_on(added) > 0) share_out(added, kept);
  // Masks stay boolean up to here because the bitwise steps above need them so.
  for (Instance& entry : kept) entry.mask = entry.mask.to(at::kFloat);
  return {kept, mask};
}

}  // namespace twk::sam3_host
