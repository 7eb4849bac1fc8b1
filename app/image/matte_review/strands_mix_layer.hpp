#pragma once
// Stands for the application's matte-review strands-mix module, as far as a
// layer's published mix goes and R remade on some of its frames (the part
// that reads and writes pictures; app/matte_review/strands_mix.hpp: the
// engine name and the mix's width).
//
// R, a layer's strands result, is its review's frames in the review folder's
// REVIEW_FIX subfolder: each the recover_frame mix of the layer's MEMatte
// frame and its Edge Light frame. The review's sidecar names the two folders
// the published mix was made from (its "sources").

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/edit_history.hpp"

namespace twk::app::matte_review::strands_mix {

namespace stdfs = std::filesystem;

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

}  // namespace twk::app::matte_review::strands_mix
