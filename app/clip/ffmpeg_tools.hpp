#pragma once
// Stands for the application's FFmpeg tools module, as far as reading the
// video-metadata sidecar of a clip and finding the FFmpeg program go.

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace twk::app::ffmpeg_tools {

// The sidecar the frame extractor writes beside a movie clip's master frames
// (clip_layout::VIDEO_METADATA_FILE), as written (a JSON object, among others
// "source_probe" with the movie's "color_transfer"); null when it is missing or
// unreadable.
Json read_video_metadata(const std::filesystem::path& clip_root);

// The FFmpeg program: "ffmpeg" as the search path finds it, else the
// FFMPEG_BIN setting; none when neither names one.
std::optional<std::string> ffmpeg_program();

}  // namespace twk::app::ffmpeg_tools
