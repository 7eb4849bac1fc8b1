#pragma once
// The process-wide store of decoded plates, the staging of a cropped video
// session's frames as BMP pictures in a temporary folder, and the sweep that
// removes staging folders whose host has gone (core/owner_lock: the owner
// holds its folder's "owner.lock" flocked for the folder's life).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "app/image/crop_window.hpp"
#include "app/image/frame_margin.hpp"
#include "app/image/matte_review/frame_store.hpp"
#include "core/json.hpp"
#include "core/owner_lock.hpp"

namespace twk::sam3_host {

using app::matte_review::frame_store::FrameStore;

// The process-wide store, made at first use.
std::shared_ptr<FrameStore> _plate_store();
// Lets go of the store; its statistics, or null when none was held. A staging
// run still using it keeps it until it ends.
Json _release_plate_store();
// The plate at `path` as 8-bit RGB (HxWx3), from the store when it holds it.
// ValueError naming the path when it cannot be read or decoded.
cv::Mat _decoded_plate(const std::string& path);

// The open, flocked "owner.lock" of a staging folder; closing it lets a later
// sweep take the folder.
using OwnerLock = owner_lock::OwnerLock;

// Each frame cut to its window (black where the window leaves the plate),
// padded by its margin when it has one, and scaled (bicubic) to `model_input`
// as <position, 6 digits>.bmp in a new "tarnwick_sam3crop_" folder of the
// system temporary folder; frames without a window are scaled whole. The
// folder and its lock, which the caller owns from then on. A frame that fails
// removes the folder and fails the staging with the first failure in frame order.
std::pair<std::filesystem::path, OwnerLock> _stage_cropped_frames(
    const std::vector<std::string>& frames, const std::map<int, app::crop_window::CropWindow>& windows,
    std::pair<int, int> model_input,
    const std::optional<std::map<int, app::frame_margin::Margin>>& margins = std::nullopt);

// Removes the staging folders in the system temporary folder whose lock no
// live process holds (or that have none), never following a link; the count.
int _sweep_stale_crop_staging();

}  // namespace twk::sam3_host
