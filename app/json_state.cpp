#include "app/json_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace twk::app::json_state {

namespace {

constexpr std::string_view SERVICE_DIRNAME = ".tarnwick";
constexpr std::string_view STAGING_EXTENSION = ".next";

std::string quoted(const stdfs::path& path) { return text::repr(path.string()); }

// Makes the one folder that holds the lock, never its parent: a write into a
// folder that was deleted must fail rather than bring the folder back.
void make_lock_folder(const stdfs::path& folder) {
  if (folder.empty() || ::mkdir(folder.c_str(), 0777) == 0) return;
  const int err = errno;
  std::error_code ec;
  if (err == EEXIST && stdfs::is_directory(folder, ec)) return;
  raise_os_error(err, folder);
}

// Threads of this process queue on the mutex; other processes on the flock.
std::shared_ptr<std::mutex> process_mutex(const std::string& key) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  auto& slot = mutexes[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Removes the staging copies in `service` that writes killed mid-write left,
// other than `own`. A copy is someone's only while its file's lock is held (the
// lock is made before the copy and outlives it), so a copy whose lock nobody
// holds, or which has no lock, is stale.
void sweep_stale_staging(const stdfs::path& service, const stdfs::path& own) {
  std::error_code ec;
  for (stdfs::directory_iterator it(service, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& staged = it->path();
    if (staged.extension() != STAGING_EXTENSION || staged == own) continue;
    const stdfs::path lock = stdfs::path(staged).replace_extension(".lock");
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool stale = fd < 0 ? errno == ENOENT : ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    std::error_code gone;
    if (stale) stdfs::remove(staged, gone);
    if (fd >= 0) ::close(fd);
  }
}

// The new text is staged whole in the service folder, then renamed over the
// file. Staging beside the file would briefly show a second file with the same
// extension to anyone who finds files by listing (a project is found by its
// ".twk" file). Called under the file's lock, so the staged name is ours alone.
// A service folder on another file system (a link) stages beside the file.
void replace(const stdfs::path& path, const std::string& bytes) {
  stdfs::path staged = lock_path(path);
  staged.replace_extension(STAGING_EXTENSION);
  sweep_stale_staging(staged.parent_path(), staged);
  fs::write_atomic(path, bytes, staged);
}

std::string text_of(const Json& value, const WriteOptions& options) {
  return json::dumps(value, {.indent = options.indent, .ensure_ascii = options.ensure_ascii});
}

}  // namespace

Lock::Lock(const stdfs::path& path) {
  const stdfs::path lock = lock_path(path);
  make_lock_folder(lock.parent_path());
  mutex_ = process_mutex(stdfs::absolute(lock).lexically_normal().string());
  std::unique_lock held(*mutex_);
  do fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) raise_os_error(errno, lock);
  int rc;
  do rc = ::flock(fd_, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd_);
    raise_os_error(err, lock);
  }
  held.release();
}

Lock::~Lock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  mutex_->unlock();
}

stdfs::path lock_path(const stdfs::path& path) {
  const stdfs::path folder = path.parent_path();
  const std::string name = path.filename().string() + ".lock";
  if (folder.filename() == SERVICE_DIRNAME) return folder / name;
  return folder / SERVICE_DIRNAME / name;
}

std::optional<Json> read(const stdfs::path& path) {
  std::string bytes;
  try {
    bytes = fs::read_file(path, READ_LIMIT);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  } catch (const OSError& e) {
    throw UnreadableJSON("cannot read " + quoted(path) + ": " + e.what());
  } catch (const ValueError& e) {
    log::get("backend.json_state")->warn("{}: it counts as unreadable and is left as it is", e.what());
    throw UnreadableJSON(e.what());
  }
  try {
    return json::parse(bytes);
  } catch (const ValueError& e) {
    throw UnreadableJSON("cannot parse " + quoted(path) + ": " + e.what());
  }
}

void write(const stdfs::path& path, const Json& value, const WriteOptions& options) {
  const std::string bytes = text_of(value, options);
  Lock lock(path);
  replace(path, bytes);
}

void edit(const stdfs::path& path, const std::function<void(Json& doc)>& change,
          const WriteOptions& options) {
  Lock lock(path);
  Json doc = read(path).value_or(Json::object());
  if (!doc.is_object()) {
    throw UnreadableJSON("cannot edit " + quoted(path) + ": the document is not a JSON object");
  }
  change(doc);
  replace(path, text_of(doc, options));
}

void rename(const stdfs::path& from, const stdfs::path& to) {
  Lock lock(from);
  if (!fs::rename_no_replace(from, to)) {
    raise_os_error(EEXIST, from, to);
  }
}

}  // namespace twk::app::json_state
