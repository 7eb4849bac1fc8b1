#include "app/ffmpeg_tools.hpp"

#include "app/json_state.hpp"
#include "backend/clip_layout/clip_layout.hpp"

namespace twk::app::ffmpeg_tools {

Json read_video_metadata(const std::filesystem::path& clip_root) {
  try {
    return json_state::read(clip_root / clip_layout::VIDEO_METADATA_FILE).value_or(Json());
  } catch (const json_state::UnreadableJSON&) {
    // A damaged sidecar reads as none: the clip then opens as a plain sequence.
    return Json();
  }
}

}  // namespace twk::app::ffmpeg_tools
