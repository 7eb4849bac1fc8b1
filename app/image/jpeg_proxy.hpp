#pragma once
// Stands for the application's JPEG-proxy module: recodes a sequence of stills
// into a clip's 8-bit PNG master and mirrors a master as the JPEG proxy the
// viewer shows.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/import_recipe.hpp"
#include "core/errors.hpp"
#include "core/progress.hpp"
#include "core/threads.hpp"

namespace twk::app::jpeg_proxy {

namespace stdfs = std::filesystem;

// A still that cannot be read or decoded.
class FrameReadError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "FrameReadError"; }
};

// Each on_progress below is told (frames done, frames in the sequence) once per
// frame, on the calling thread.

// Frame names by disk number: "frame_001001.png" in the master, ".jpg" in the proxy.
std::string master_frame_name(long long disk_number);
std::string proxy_frame_name(long long disk_number);

struct MasterOptions {
  stdfs::path source;                             // the folder of the stills
  std::optional<std::vector<std::string>> files;  // none or empty: every still of the folder
  stdfs::path frames_dir;                         // the master folder, made when missing
  long long frame_number_start = 0;               // the first frame's disk number
  Progress on_progress;
  const threads::Event* cancel_event = nullptr;
  std::optional<import_recipe::ImportRecipe> recipe;  // none: the default recipe
  std::size_t workers = 0;                            // 0: one per usable CPU
  // When given, each frame's proxy frame is written there too, from the same
  // decode, just after its master frame, so that ensure_jpeg_proxy then finds
  // it up to date and decodes no master frame again.
  std::optional<stdfs::path> proxy_dir;
};

// Writes one PNG8 frame per still, in natural order of the names, numbered from
// frame_number_start; every frame is written whole under a temporary name first.
// Frames the folder held that this numbering does not name are removed, so the
// master holds exactly the sequence. A finished master carries frame_io's PNG8
// record for its frame count, so the models' contract check need not open every
// frame; the record is removed first and not written when the work stops early.
// A set cancel event stops it between frames (it returns normally). FrameReadError for an undecodable or missing still.
void ensure_png_master(const MasterOptions& options);

struct ProxyOptions {
  stdfs::path source;     // the master folder
  stdfs::path proxy_dir;  // made when missing
  long long frame_number_start = 0;
  Progress on_progress;
  const threads::Event* cancel_event = nullptr;
  std::size_t workers = 0;
};

// Brings the JPEG proxy up to date with the master: a proxy frame is written
// when it is missing or older than its master frame, and frames outside the
// master's numbering are removed. Progress counts every frame, written or not.
void ensure_jpeg_proxy(const ProxyOptions& options);

// ---- A clip's own plate ----

// Written into a master folder by the frame extractor when it starts on a
// movie; its completion marker (frame_io's DONE_MARKER) follows at the end.
inline constexpr std::string_view EXTRACT_START_MARKER = ".extract_started";

struct ClipProxyOptions {
  stdfs::path clip_root;
  stdfs::path source;  // the plate's frames
  long long frame_number_start = 0;
  Progress on_progress;
};

// Brings the clip's own proxy (where the clip folder layout puts it) up to date
// from `source`; true when the proxy then holds frames.
bool ensure_jpeg_proxy(const ClipProxyOptions& options);

// Whether the clip's own proxy is up to date with its master, so that a rebuild
// would write nothing: one proxy frame per master frame, named after it and no
// older. Looks at names and times only, never at pixels.
bool proxy_ready(const stdfs::path& clip_root);

// Whether a frame extraction began in the master folder (its start marker) and
// did not finish (no completion marker).
bool video_master_interrupted(const stdfs::path& frames_dir);

}  // namespace twk::app::jpeg_proxy
