// Cleanup run versions: a run number is handed out once and never again, even
// after its folder was deleted, because older Nuke scripts still name its path.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/export_versioning.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::clip_layout {

namespace {

std::shared_ptr<log::Logger> logger() { return log::get("backend.clip_layout"); }

std::string describe(const std::string& what, const stdfs::path& path, int err) {
  return what + " " + text::repr(path.string()) + ": " + std::strerror(err);
}

void make_folder(const stdfs::path& layer_dir) {
  std::error_code ec;
  stdfs::create_directories(layer_dir, ec);
  if (ec) {
    throw OSError(describe("Cannot make folder", layer_dir, ec.value()), ec);
  }
}

// Holds the layer folder's lock file for one read-then-write of the marker. The
// file lock orders claims of different processes; the mutex orders this
// process's threads, which a network file system's emulated lock may not.
class ClaimLock {
 public:
  explicit ClaimLock(const stdfs::path& layer_dir) : guard_(mutex()) {
    const stdfs::path path = layer_dir / CLEANUP_RUNS_LOCK;
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail(path);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) fail(path);
    }
  }
  ~ClaimLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClaimLock(const ClaimLock&) = delete;
  ClaimLock& operator=(const ClaimLock&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  [[noreturn]] void fail(const stdfs::path& path) {
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw OSError(describe("Cannot lock", path, err), std::error_code(err, std::system_category()));
  }

  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Whether the claim may write its marker over what lies there: nothing, or a
// marker it could read. Anything else is someone else's and stays.
bool replaceable(const stdfs::path& marker) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(marker, ec))) return true;
  return stdfs::is_regular_file(stdfs::status(marker, ec)) &&
         stdfs::file_size(marker, ec) <= detail::RUNS_SEEN_LIMIT;
}

}  // namespace

namespace detail {

std::vector<std::pair<long long, stdfs::path>> cleanup_run_versions(const stdfs::path& layer_dir) {
  std::vector<std::pair<long long, stdfs::path>> versions;
  std::error_code ec;
  if (!stdfs::is_directory(layer_dir, ec)) return versions;
  stdfs::directory_iterator it(layer_dir, ec);
  if (ec) throw OSError(describe("Cannot list", layer_dir, ec.value()), ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link to a folder counts as the folder.
    if (!it->is_directory(type_ec)) continue;
    if (auto version = app::export_versioning::parse_version_tag(it->path().filename().string())) {
      versions.emplace_back(*version, it->path());
    }
  }
  if (ec) throw OSError(describe("Cannot list", layer_dir, ec.value()), ec);
  return versions;
}

long long cleanup_runs_seen(const stdfs::path& layer_dir) {
  // Missing, unreadable or malformed: the version folders still decide.
  std::string marker;
  try {
    marker = text::trim(fs::read_file(layer_dir / CLEANUP_RUNS_SEEN, RUNS_SEEN_LIMIT));
  } catch (const ValueError& e) {
    logger()->warn("{}: it counts as unreadable and is left as it is", e.what());
    return 0;
  } catch (const Error&) {
    return 0;
  }
  try {
    return marker.empty() ? 0 : std::max(0LL, values::to_int(marker));
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace detail

long long next_cleanup_run(const stdfs::path& layer_dir) {
  long long highest = 0;
  for (const auto& entry : detail::cleanup_run_versions(layer_dir)) {
    highest = std::max(highest, entry.first);
  }
  return std::max(highest, detail::cleanup_runs_seen(layer_dir)) + 1;
}

long long claim_cleanup_run(const stdfs::path& layer_dir) {
  // An empty path would be the working folder, and every claimer would get run 1.
  if (layer_dir.empty()) throw ValueError("layer_dir: empty path");
  std::optional<std::string> failure;
  std::optional<ClaimLock> lock;
  try {
    make_folder(layer_dir);
    lock.emplace(layer_dir);
  } catch (const OSError& e) {
    failure = e.what();
  }
  const long long version = next_cleanup_run(layer_dir);
  const stdfs::path marker = layer_dir / CLEANUP_RUNS_SEEN;
  if (!failure && !replaceable(marker)) {
    failure = text::repr(marker.string()) + " is no regular file within " +
              std::to_string(detail::RUNS_SEEN_LIMIT) + " bytes; it is left as it is";
  }
  if (!failure) {
    try {
      fs::write_atomic(marker, std::to_string(version));
    } catch (const OSError& e) {
      failure = e.what();
    }
  }
  // Failing a GPU run over the marker would be the worse trade: the version
  // folder the caller makes still bounds the next number from below.
  if (failure) {
    logger()->warn("could not record the cleanup version high-water mark in {}: {}",
                   layer_dir.string(), *failure);
  }
  return version;
}

}  // namespace twk::clip_layout
