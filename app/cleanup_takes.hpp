#pragma once
// Stands for the application's cleanup-takes module: reading the record a
// cleanup run leaves in its folder (app/cleanup/cleanup_takes_made_from.hpp:
// the entries that say which layers the run was made from).

#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::cleanup_takes {

namespace detail {
// The JSON object in `folder / name`; an empty object when the file is missing,
// unreadable or holds something else.
Json read_manifest(const std::filesystem::path& folder, std::string_view name = "params.json");
}  // namespace detail

}  // namespace twk::app::cleanup_takes
