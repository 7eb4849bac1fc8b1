#pragma once
// Stands for the application's backend.grow_edge module: the operator's edge
// edits of a layer's removal mask and the growth of a mask's edge.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json.hpp"

namespace twk::seg_session {
class Layer;
}

namespace twk::app::grow_edge {

namespace stdfs = std::filesystem;

// A layer's edge edits: mask pictures named by disk frame, in the folder
// "edge" of the layer's VOID clean-up folder, stamped (layer_artifacts) for
// the layer and EDGE_ENGINE so a deleted layer's edits never count for a new
// layer of the same number.
inline constexpr std::string_view EDGE_DIR = "edge";
inline constexpr std::string_view EDGE_ENGINE = "cleanup.edge";

class EdgeReader {
 public:
  // Reads which frames of the layer have an edit; frames before
  // `start_frame`, the clip's first disk frame, have none.
  EdgeReader(const stdfs::path& clip_root, const seg_session::Layer& layer, long long start_frame);

  // What identifies the edits of these disk frames: [disk, size, mtime_ns]
  // of each frame that has one, in the order given.
  Json stamps(const std::vector<long long>& disks) const;

  // The edited mask of a frame (scaled to `arr`'s size) and the file it came
  // from; none and an empty text when the frame has no edit. ValueError when
  // the edit cannot be read.
  std::pair<std::optional<cv::Mat>, std::string> edge(long long disk, const cv::Mat& arr) const;

  const stdfs::path& folder() const { return folder_; }

 private:
  stdfs::path folder_;
  std::map<long long, stdfs::path> edits_;
};

// The mask with its edge grown by `px` pixels (shrunk for a negative number),
// the pixels counted at a plate whose longer side is `ref_long_side` and
// scaled to the mask's own longer side; unchanged for 0.
cv::Mat grow(const cv::Mat& mask, long long px, std::optional<long long> ref_long_side = std::nullopt);

}  // namespace twk::app::grow_edge
