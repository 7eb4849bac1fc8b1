#pragma once
// Folders a live process owns, and the sweep of those whose owner has gone.
//
// The owner holds an exclusive flock on the folder's lock file for the
// folder's life: Linux lets anyone delete an open file, so the lock, not the
// file, tells a live owner. The kernel drops it when the owner ends, however
// it ends.

#include <filesystem>
#include <string_view>
#include <utility>

namespace twk::owner_lock {

// The open, flocked lock file of a folder; closing it lets a later sweep take
// the folder.
class OwnerLock {
 public:
  OwnerLock() = default;
  explicit OwnerLock(int fd) noexcept : fd_(fd) {}
  OwnerLock(OwnerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnerLock& operator=(OwnerLock&& other) noexcept;
  ~OwnerLock() { close(); }
  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Creates the lock file `name` in `folder` (never over a file or link already
// there), locks it and writes this process's id into it. OSError naming the file.
OwnerLock take(const std::filesystem::path& folder, std::string_view name);

// Removes the folders directly in `parent` whose names begin with `prefix` and
// whose lock file `name` no live process holds (or that have none), never
// following a link; the count. A parent that cannot be listed has none.
int sweep(const std::filesystem::path& parent, std::string_view prefix, std::string_view name);

}  // namespace twk::owner_lock
