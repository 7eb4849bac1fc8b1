#include "core/owner_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::owner_lock {
namespace {

namespace stdfs = std::filesystem;

OSError os_error(const std::string& what, const stdfs::path& path) {
  const std::error_code code(errno, std::generic_category());
  return OSError(what + " " + text::repr(path.string()) + ": " + code.message(), code);
}

}  // namespace

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnerLock::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

OwnerLock take(const stdfs::path& folder, std::string_view name) {
  const stdfs::path path = folder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw os_error("cannot create", path);
  OwnerLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw os_error("cannot lock", path);
  const std::string pid = std::to_string(::getpid());
  if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) throw os_error("cannot write", path);
  return lock;
}

int sweep(const stdfs::path& parent, std::string_view prefix, std::string_view name) {
  std::vector<stdfs::path> entries;
  std::error_code ec;
  for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) entries.push_back(it->path());
  }
  int count = 0;
  for (const stdfs::path& folder : entries) {
    // A link is never followed, neither to a folder nor as its lock.
    if (!stdfs::is_directory(stdfs::symlink_status(folder, ec))) continue;
    const stdfs::path lock_path = folder / name;
    OwnerLock lock(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // No lock file (or a link in its place) means no owner; one that cannot
    // be opened cannot be judged.
    if (!lock.is_open() && errno != ENOENT && errno != ELOOP) continue;
    // Held while the folder goes, so its owner cannot be a new one.
    if (lock.is_open() && ::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) continue;
    stdfs::remove_all(folder, ec);
    ++count;
  }
  return count;
}

}  // namespace twk::owner_lock
