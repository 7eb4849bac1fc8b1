/*
 * Finds the edge edits that belong to one layer, and grows or shrinks masks. An EdgeReader lists
 * the edited frames once, when it is built; stamps and edge then look frames up in that list and
 * go to the files only for their identity or pixels. grow stands apart and works on the mask it is
 * given.
 */
#include "app/cleanup/grow_edge.hpp"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "app/frame_naming.hpp"
#include "app/image/frame_io.hpp"
#include "app/layer_artifacts.hpp"
#include "app/names.hpp"
#include "app/void_mask_utils.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::app::grow_edge {

EdgeReader::EdgeReader(const stdfs::path& clip_root, const seg_session::Layer& layer, long long start_frame)
    : folder_(clip_root / clip_layout::cleanup_subdir("void") / names::name("layer", layer.object_id) / EDGE_DIR) {
  // Without a matching stamp the list stays empty, so each later lookup reports no edit.
  if (!layer_artifacts::artifact_identity_matches(folder_, layer.artifact_uid, EDGE_ENGINE)) return;
  for (const stdfs::path& file : void_mask_utils::_list_sorted_mask_frames(folder_)) {
    const std::optional<long long> disk = void_mask_utils::_mask_frame_index(file);
    // emplace keeps the first file for a disk number; a later file with the same number is
    // ignored.
    if (disk && *disk >= start_frame) edits_.emplace(*disk, file);
  }
}

Json EdgeReader::stamps(const std::vector<long long>& disks) const {
  Json out = Json::array();
  for (const long long disk : disks) {
    const auto it = edits_.find(disk);
    if (it == edits_.end()) continue;
    const std::optional<fs::FileIdentity> id = fs::file_identity(it->second);
    // A listed file whose identity cannot be read still gets an entry, with nulls for size and
    // time.
    out.push_back(Json::array({disk, id ? Json(id->size) : Json(), id ? Json(id->mtime_ns) : Json()}));
  }
  return out;
}

std::pair<std::optional<cv::Mat>, std::string> EdgeReader::edge(long long disk, const cv::Mat& arr) const {
  const auto it = edits_.find(disk);
  if (it == edits_.end()) return {std::nullopt, ""};
  std::optional<cv::Mat> edited = frame_io::read_mask_u8(it->second);
  if (!edited) throw ValueError("cannot read the edge edit " + it->second.string());
  if (edited->size() != arr.size()) {
    cv::Mat fitted;
    // Nearest-neighbour scaling adds no in-between grey values along the mask's edge.
    cv::resize(*edited, fitted, arr.size(), 0, 0, cv::INTER_NEAREST);
    edited = fitted;
  }
  return {edited, it->second.string()};
}

cv::Mat grow(const cv::Mat& mask, long long px, std::optional<long long> ref_long_side) {
  const double scale =
      ref_long_side && *ref_long_side > 0 ? static_cast<double>(std::max(mask.cols, mask.rows)) / *ref_long_side : 1.0;
  // Rounding comes after scaling: 4 px at a reference of 80 on a mask 40 wide gives 2, while 1 px
  // at a scale of 0.4 gives 0 and changes nothing.
  const int r = static_cast<int>(std::lround(static_cast<double>(px) * scale));
  // A plain cv::Mat copy would share pixels with the input; the clone lets a caller write to the
  // result.
  if (r == 0) return mask.clone();
  // The odd side 2r + 1 centres the kernel on its pixel, so each edge moves by r: r = 2 makes a
  // 5x5 kernel.
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * std::abs(r) + 1, 2 * std::abs(r) + 1));
  cv::Mat out;
  if (r > 0) {
    cv::dilate(mask, out, kernel);
  } else {
    cv::erode(mask, out, kernel);
  }
  return out;
}

}  // namespace twk::app::grow_edge
