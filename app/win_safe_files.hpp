#pragma once
// Stands for the application's file-safety module: the names that deferred
// deletion gives the entries it has moved aside and will remove later.

#include <string_view>

namespace twk::app::win_safe_files {

// Deferred deletion renames an entry "<TRASH_PREFIX><name>" in its own folder.
inline constexpr std::string_view TRASH_PREFIX = ".twk-trash-";

// Whether one bare file or folder name is trash waiting for deletion.
bool is_trash_name(std::string_view name);

}  // namespace twk::app::win_safe_files
