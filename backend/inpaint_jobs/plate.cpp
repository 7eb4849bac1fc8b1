// The plate's size and the run's mask frames.

#include <algorithm>
#include <cctype>

#include <opencv2/imgcodecs.hpp>

#include "app/clip/ffmpeg_tools.hpp"
#include "app/frame_naming.hpp"
#include "app/image/frame_io.hpp"
#include "app/nuke_script.hpp"
#include "app/void_mask_utils.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

// Gives the extension with its dot in lower case, so "c_000001.PNG" compares equal to ".png".
std::string lower_extension(const stdfs::path& path) {
  std::string ext = path.extension().string();
  // std::tolower is undefined for negative values, and a char above 127 is negative where char is
  // signed; hence the unsigned parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The folder's entries in path order; the listing's own error when it cannot
// be read.
std::vector<stdfs::path> sorted_entries(const stdfs::path& folder) {
  std::vector<stdfs::path> entries;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(folder)) {
    entries.push_back(entry.path());
  }
  // A directory iterator has no promised order, so without the sort the picture chosen as "first"
  // could differ between runs.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The error_code overload does not throw: a path whose status cannot be read counts as not regular
// and is skipped.
bool is_regular(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

}  // namespace

// Returns width and height of the first regular JPEG or PNG in path order. A matching picture that
// cannot be decoded throws at once; later frames are not tried in its place.
std::pair<long long, long long> probe_plate_dimensions(const stdfs::path& plate_src_dir) {
  for (const stdfs::path& entry : sorted_entries(plate_src_dir)) {
    const std::string ext = lower_extension(entry);
    if ((ext != ".jpg" && ext != ".jpeg" && ext != ".png") || !is_regular(entry)) continue;
    const cv::Mat picture = cv::imread(entry.string(), cv::IMREAD_UNCHANGED);
    if (picture.empty()) throw OSError("cannot read the picture " + entry.string());
    return {picture.cols, picture.rows};
  }
  throw FileNotFoundError("no LDR frames in " + plate_src_dir.string());
}

// The result runs parallel to frames. With range 10 to 20 and start 1000, "m_1010.png" gives 10
// from its number, while "mask.png" in fourth place has none and gives 10 + 3 = 13.
std::vector<long long> mask_frame_indices(const std::vector<stdfs::path>& frames,
                                          std::optional<std::pair<long long, long long>> frame_range,
                                          long long start_frame) {
  const long long fallback_start = frame_range ? frame_range->first : 0;
  std::vector<long long> indices;
  indices.reserve(frames.size());
  for (std::size_t pos = 0; pos < frames.size(); ++pos) {
    const std::optional<long long> disk = app::void_mask_utils::_mask_frame_index(frames[pos]);
    indices.push_back(disk ? app::frame_naming::to_array_index(*disk, start_frame)
                           : fallback_start + static_cast<long long>(pos));
  }
  return indices;
}

MaskSelection selected_void_mask_frames(const stdfs::path& masks_dir,
                                        std::optional<std::pair<long long, long long>> frame_range,
                                        long long start_frame) {
  MaskSelection selection;
  // The listing is already narrowed to the range, which is why unnumbered frames count on from the
  // range's first index and not from 0.
  selection.frames = app::void_mask_utils::_list_sorted_mask_frames(masks_dir, frame_range, start_frame);
  selection.frame_indices = mask_frame_indices(selection.frames, frame_range, start_frame);
  return selection;
}

// The count comes as JSON and may be a number or text such as "120". An exception from the
// conversion or the listing means false, so callers need no handler of their own.
bool is_whole_result(const stdfs::path& frames_dir, const Json& count) {
  try {
    const long long wanted = values::to_int(count);
    return static_cast<long long>(app::void_mask_utils::result_frames(frames_dir).size()) == wanted;
  } catch (const std::exception&) {
    return false;
  }
}

// Tries three sources, each in its own try block so that a failure leads on to the next: an LDR
// frame, a picture with a plate extension, the clip's video metadata. {0, 0} means the size is
// unknown.
std::pair<long long, long long> plate_frame_size(const stdfs::path& plate_dir, const stdfs::path& clip_root) {
  try {
    return probe_plate_dimensions(plate_dir);
  } catch (const std::exception&) {
  }
  try {
    for (const stdfs::path& entry : sorted_entries(plate_dir)) {
      const std::string ext = lower_extension(entry);
      const auto& exts = app::nuke_script::PLATE_EXTS;
      // This pass also reaches formats the probe ignores, such as TIFF. An empty read moves on to
      // the next entry, while an exception ends the search and leaves the metadata to answer.
      if (std::find(exts.begin(), exts.end(), ext) == exts.end() || !is_regular(entry)) continue;
      if (const auto picture = app::frame_io::read_cv_image(entry.string(), cv::IMREAD_UNCHANGED)) {
        return {picture->cols, picture->rows};
      }
    }
  } catch (const std::exception&) {
  }
  try {
    const Json meta = app::ffmpeg_tools::read_video_metadata(clip_root);
    if (meta.is_object() && !meta.empty()) {
      // A missing key becomes 0 and fails the check for positive values, so half a size is not
      // returned.
      const long long width = values::to_int(meta.value("width", Json(0)));
      const long long height = values::to_int(meta.value("height", Json(0)));
      if (width > 0 && height > 0) return {width, height};
    }
  } catch (const std::exception&) {
  }
  return {0, 0};
}

}  // namespace twk::inpaint_jobs::detail
