#pragma once
// Stands for the application's matte-review strands-mix module: the engine
// name that claims a host for the mix, how wide the mix of a layer's frames
// may run, a layer's published mix and R remade on some of its frames.
//
// R, a layer's strands result, is its review's frames in the review folder's
// REVIEW_FIX subfolder: each the recover_frame mix of the layer's MEMatte
// frame and its Edge Light frame. The review's sidecar names the two folders
// the published mix was made from (its "sources").

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/edit_history.hpp"

namespace twk::app::matte_review::strands_mix {

namespace stdfs = std::filesystem;

// The matting host's engine for the strands mix.
inline constexpr std::string_view HOST_ENGINE = "strands_mix";

// Threads mixing `frames` frames: the CPU budget for per-frame alpha
// arithmetic, no more than the frames, at least 1.
int frame_workers(long long frames);

// A layer's published mix: the folders it mixes and the folder R goes to.
struct LayerMix {
  stdfs::path mematte_dir;
  stdfs::path edge_light_dir;
  stdfs::path result_dir;  // the review's REVIEW_FIX folder
  bool operator==(const LayerMix&) const = default;
};

// The layer's mix when its review is published and its sidecar names both
// sources; none otherwise.
std::optional<LayerMix> layer_mix(const stdfs::path& root, long long layer_id);

// Raises to stop R work between frames; given the frame's disk number.
using FrameCheck = std::function<void(long long disk)>;
using OnFrame = std::function<void(long long disk)>;

// Remakes R on `disks`, in order, from the MEMatte frames of `mematte_dir`
// and the mix's Edge Light frames: `check` before each frame, `on_frame` after
// each one written. A frame whose two sources are not both there is left as it
// is. With a lease, each frame is written under its publishing guard and only
// while it is current (SupersededEdit otherwise). The number of frames written.
long long remake_frames(const LayerMix& mix, const stdfs::path& mematte_dir, const std::vector<long long>& disks,
                        const std::shared_ptr<edit_history::EditLease>& lease, const FrameCheck& check,
                        const OnFrame& on_frame);

// Remakes the layer's R on `disks` from its published mix's own sources; 0
// for a layer without a published mix.
long long refresh_layer_r(const stdfs::path& root, long long layer_id, const std::vector<long long>& disks,
                          const std::shared_ptr<edit_history::EditLease>& publication_lease,
                          const FrameCheck& check, const OnFrame& on_frame = {});

// The folders besides a clip's own that a MEMatte rollback restores for the
// mix. This module keeps all of a mix in the layer's review folder, which the
// rollback already covers as the Soft's source, so there are none.
std::vector<stdfs::path> rollback_folders();

}  // namespace twk::app::matte_review::strands_mix
