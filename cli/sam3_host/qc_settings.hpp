#pragma once
// The per-user QC experiment settings of the segmentation host, and the
// listing of a folder's frame pictures.

#include <filesystem>
#include <vector>

#include "core/json.hpp"

namespace twk::sam3_host {

// The object in <user home>/sam3_qc_mode.json, read afresh at every call; an
// empty object when the file is missing, unreadable, not JSON (a byte-order
// mark included) or holds no object.
Json _qc_experiment_mode();

// The folder's frame pictures (the naming module's PNG sequence pattern, else
// every "*.png"), sorted by name without regard to letter case; names equal
// but for case keep the listing's order. A folder that cannot be listed has none.
std::vector<std::filesystem::path> get_sorted_frames(const std::filesystem::path& input_dir);

}  // namespace twk::sam3_host
