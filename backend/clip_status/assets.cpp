// Clip assets: a frame folder or a movie, counted when made.

#include <opencv2/videoio.hpp>

#include "app/natural_sort.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/clip_status/disk.hpp"
#include "backend/project/project.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::clip_status {

namespace {

// The image names directly in `folder`, in listing order; empty when it is not
// a folder. A folder that cannot be listed raises, naming it.
std::vector<std::string> image_names(const std::string& folder) {
  if (!fs::is_dir(folder)) return {};
  std::vector<std::string> names = disk::entries(folder);
  std::erase_if(names, [](const std::string& name) { return !project::is_image_file(name); });
  return names;
}

// The capture's frame count; `fallback` when the movie does not open.
int movie_frame_count(const std::string& path, int fallback) {
  try {
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    const int count =
        capture.isOpened() ? static_cast<int>(capture.get(cv::CAP_PROP_FRAME_COUNT)) : fallback;
    capture.release();
    return count;
  } catch (const std::exception& e) {
    logger()->debug("Video frame count detection failed for {}: {}", path, e.what());
    return 0;
  }
}

}  // namespace

ClipAsset::ClipAsset(std::string path_, std::string asset_type_, int frame_count_)
    : path(std::move(path_)), asset_type(std::move(asset_type_)), frame_count(frame_count_) {
  if (asset_type == "sequence") {
    frame_count = static_cast<int>(image_names(path).size());
  } else if (asset_type == "video") {
    frame_count = movie_frame_count(path, frame_count);
  }
}

std::vector<std::string> ClipAsset::get_frame_files() const {
  if (asset_type != "sequence") return {};
  return app::natural_sort::natsorted(image_names(path));
}

bool ClipAsset::is_exr_sequence() const {
  if (asset_type != "sequence") return false;
  const std::vector<std::string> files = get_frame_files();
  return !files.empty() && text::lower(files.front()).ends_with(".exr");
}

}  // namespace twk::clip_status
