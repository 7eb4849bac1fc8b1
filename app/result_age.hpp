#pragma once
// Stands for the application's result-age module: whether a result frame is
// older than the frames it was made from.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace twk::app::result_age {

// The disk numbers of `disks` (in their order) whose result picture in
// `result_dir` is missing or older than the picture of the same disk number in
// any of `sources` (mask folders, guide frames). A source that is none, or
// holds no picture of that number, makes no frame stale.
std::vector<long long> stale_disks(const std::filesystem::path& result_dir,
                                   const std::vector<long long>& disks,
                                   const std::vector<std::optional<std::filesystem::path>>& sources);

// The modification time (nanoseconds) of each alpha frame of the folder, by
// its disk number; empty for a missing folder.
std::map<long long, std::int64_t> folder_times(const std::filesystem::path& folder);

}  // namespace twk::app::result_age
