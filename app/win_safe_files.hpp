#pragma once
// Stands for the application's file-safety module: removal of one file or one
// folder tree that never follows or removes a link, never leaves a half-removed
// tree at its place, and the names of the entries it has moved aside.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace twk::app::win_safe_files {

namespace stdfs = std::filesystem;

// Deferred deletion renames an entry "<TRASH_PREFIX><name>..." into the trash
// root, or into its own folder when the trash root cannot take it.
inline constexpr std::string_view TRASH_PREFIX = ".twk-trash-";

// Reasons a removal reports.
inline constexpr std::string_view NOT_FOUND = "not_found";
inline constexpr std::string_view IS_LINK = "link";
inline constexpr std::string_view NOT_A_FILE = "not_a_file";
// In use: moved aside (deleted is true) or held in place (deleted is false); the
// trash entry goes with a later removal into the same trash root.
inline constexpr std::string_view DEFERRED = "deferred";

// Whether one bare file or folder name is trash waiting for deletion.
bool is_trash_name(std::string_view name);

struct Removal {
  bool deleted = false;  // the entry has left its place
  std::string reason;    // empty when it went at once
};

// Removes one file (not a folder, not a link).
Removal safe_delete(const stdfs::path& path);

// Removes a folder (or a file) as a whole: it is first renamed into the trash
// root, so it leaves its place in one step, then removed there. A link is
// refused. Entries left in the trash root by earlier deferred removals are
// removed first.
Removal safe_delete_tree(const stdfs::path& path,
                         const std::optional<stdfs::path>& trash_root = std::nullopt);

namespace testing {
// Linux lets any open folder be removed; these stand in for a folder that
// another process holds open, as Windows refuses it.
enum class InUse {
  Movable,  // can be renamed away; its removal waits
  Pinned,   // cannot even be renamed
};
void hold(const stdfs::path& path, InUse how);
void release_all();
}  // namespace testing

}  // namespace twk::app::win_safe_files
