#include "app/win_safe_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"

namespace twk::app::win_safe_files {

namespace {

struct Held {
  std::mutex mutex;
  std::map<std::string, testing::InUse> paths;
};

Held& held() {
  static Held instance;
  return instance;
}

std::string held_key(const stdfs::path& path) {
  return stdfs::absolute(path).lexically_normal().string();
}

std::optional<testing::InUse> in_use(const stdfs::path& path) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  const auto it = h.paths.find(held_key(path));
  if (it == h.paths.end()) return std::nullopt;
  return it->second;
}

// What lstat says of the entry itself; none when it does not exist.
std::optional<struct stat> entry_stat(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string trash_name(const stdfs::path& path) {
  return std::string(TRASH_PREFIX) + path.filename().string() + "-" +
         hash::uuid4_hex().substr(0, 8);
}

// A usable trash root: an existing (or newly made) real folder, never a link,
// so nothing is carried out of the clip on its way to removal.
std::optional<stdfs::path> usable_trash(const std::optional<stdfs::path>& trash_root) {
  if (!trash_root || trash_root->empty()) return std::nullopt;
  std::error_code ec;
  stdfs::create_directories(*trash_root, ec);
  if (ec || fs::is_symlink(*trash_root) || !stdfs::is_directory(*trash_root)) return std::nullopt;
  return *trash_root;
}

// Finishes the removals that earlier deferred deletions left in the trash.
void purge(const stdfs::path& trash) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(trash, ec)) {
    if (!is_trash_name(entry.path().filename().string()) || in_use(entry.path())) continue;
    try {
      fs::remove_tree(entry.path());
    } catch (const OSError&) {
      // Still held by someone: the next removal into this trash tries again.
    }
  }
}

// Renames `path` away from its place; the new path, or none when it cannot move.
std::optional<stdfs::path> move_aside(const stdfs::path& path,
                                      const std::optional<stdfs::path>& trash,
                                      std::string& failure) {
  if (trash) {
    const stdfs::path dest = *trash / trash_name(path);
    try {
      if (fs::rename_no_replace(path, dest)) return dest;
    } catch (const OSError&) {
      // Another file system: move it aside in its own folder instead.
    }
  }
  const stdfs::path dest = path.parent_path() / trash_name(path);
  try {
    if (fs::rename_no_replace(path, dest)) return dest;
    failure = "cannot move aside: " + dest.string() + " exists";
  } catch (const OSError& e) {
    failure = e.what();
  }
  return std::nullopt;
}

}  // namespace

bool is_trash_name(std::string_view name) {
  return name.size() > TRASH_PREFIX.size() && name.substr(0, TRASH_PREFIX.size()) == TRASH_PREFIX;
}

Removal safe_delete(const stdfs::path& path) {
  const auto st = entry_stat(path);
  if (!st) return {false, std::string(NOT_FOUND)};
  if (S_ISLNK(st->st_mode)) return {false, std::string(IS_LINK)};
  if (S_ISDIR(st->st_mode)) return {false, std::string(NOT_A_FILE)};
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {false, std::string(NOT_FOUND)};
    return {false, std::strerror(errno)};
  }
  return {true, ""};
}

Removal safe_delete_tree(const stdfs::path& path, const std::optional<stdfs::path>& trash_root) {
  const auto st = entry_stat(path);
  if (!st) return {false, std::string(NOT_FOUND)};
  if (S_ISLNK(st->st_mode)) return {false, std::string(IS_LINK)};
  const auto trash = usable_trash(trash_root);
  if (trash) purge(*trash);

  const auto use = in_use(path);
  if (use == testing::InUse::Pinned) return {false, std::string(DEFERRED)};
  std::string failure;
  const auto moved = move_aside(path, trash, failure);
  if (!moved) return {false, failure};
  if (use == testing::InUse::Movable) {
    testing::hold(*moved, testing::InUse::Movable);
    return {true, std::string(DEFERRED)};
  }
  try {
    fs::remove_tree(*moved);
  } catch (const OSError&) {
    return {true, std::string(DEFERRED)};
  }
  return {true, ""};
}

namespace testing {

void hold(const stdfs::path& path, InUse how) {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  h.paths[held_key(path)] = how;
}

void release_all() {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  h.paths.clear();
}

}  // namespace testing

}  // namespace twk::app::win_safe_files
