#pragma once
// Stands for the application's cleanup-takes module: reading the record a
// cleanup run leaves in its folder, and the entries of that record that say
// which layers the run was made from.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::seg_session {
class SegSession;
}

namespace twk::app::cleanup_takes {

// The record's made-from entries for a run made from the layers `layer_ids`:
// {"made_from": [{"layer_id", "layer_name", "layer_uid"}, ...]}, one item per
// id in order, the name and uid null for a layer the session (or no session)
// does not hold and the name null for a blank one. Built with the clean-up
// modules that read the session (target twk_app_cleanup).
Json made_from_record(const seg_session::SegSession* session, const std::vector<long long>& layer_ids);

namespace detail {
// The JSON object in `folder / name`; an empty object when the file is missing,
// unreadable or holds something else.
Json read_manifest(const std::filesystem::path& folder, std::string_view name = "params.json");
}  // namespace detail

}  // namespace twk::app::cleanup_takes
