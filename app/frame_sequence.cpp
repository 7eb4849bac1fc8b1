/*
 * Decodes a list of frames from one folder and holds them in memory together; one unreadable frame
 * ends the load with an exception and no partial result.
 */
#include "app/frame_sequence.hpp"

#include <opencv2/imgcodecs.hpp>

#include "core/errors.hpp"

namespace twk::app::frame_sequence {

std::vector<std::pair<std::string, cv::Mat>> load_sequence_frames(
    const std::filesystem::path& frames_dir, const std::vector<std::string>& names,
    const LoadOptions& options) {
  std::vector<std::pair<std::string, cv::Mat>> frames;
  frames.reserve(names.size());
  for (const std::string& name : names) {
    const std::filesystem::path path = frames_dir / name;
    cv::Mat frame = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    // cv::imread reports failure by an empty picture, not by throwing.
    if (frame.empty()) throw OSError("could not read frame " + path.string());
    if (options.as_float32 && frame.depth() != CV_32F) {
      // The largest integer value becomes 1.0: 65535 at 16 bits, 255 at 8. Other depths keep their
      // values.
      const double scale = frame.depth() == CV_16U ? 1.0 / 65535.0
                           : frame.depth() == CV_8U ? 1.0 / 255.0
                                                    : 1.0;
      frame.convertTo(frame, CV_32F, scale);
    }
    frames.emplace_back(name, std::move(frame));
  }
  return frames;
}

}  // namespace twk::app::frame_sequence
