/*
 * Reads a clip's video metadata and looks for the FFmpeg program, answering with null or none
 * instead of throwing when the sidecar is damaged or no program is named.
 */
#include "app/clip/ffmpeg_tools.hpp"

#include <unistd.h>

#include <system_error>

#include "app/json_state.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/env.hpp"
#include "core/text.hpp"

namespace twk::app::ffmpeg_tools {

Json read_video_metadata(const std::filesystem::path& clip_root) {
  try {
    return json_state::read(clip_root / clip_layout::VIDEO_METADATA_FILE).value_or(Json());
  } catch (const json_state::UnreadableJSON&) {
    // A damaged sidecar reads as none: the clip then opens as a plain sequence.
    return Json();
  }
}

std::optional<std::string> ffmpeg_program() {
  for (const std::string& folder : text::split(env::text("PATH", "/bin:/usr/bin"), ":")) {
    std::error_code ec;
    // An empty entry in PATH stands for the current folder.
    const std::filesystem::path candidate =
        (folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(folder)) / "ffmpeg";
    // A folder named ffmpeg, or a file without execute permission, is passed over and the search
    // goes on.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return env::get("FFMPEG_BIN");
}

}  // namespace twk::app::ffmpeg_tools
