#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace twk::fs {

namespace {

#ifndef RENAME_NOREPLACE
constexpr unsigned RENAME_NOREPLACE = 1U;
#endif

constexpr std::string_view STAGING_MARK = ".tmp-";
constexpr std::size_t STAGING_DIGITS = 8;

std::string quoted(const stdfs::path& path) { return text::repr(path.string()); }

bool holds_nul(const stdfs::path& path) { return path.native().find('\0') != std::string::npos; }

// The helpers' own refusal of a path holding a NUL byte, in their own words.
void refuse_nul(const stdfs::path& path, const std::string& what) {
  if (holds_nul(path)) throw ValueError(what + ": embedded null byte");
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Close and report the error (a delayed write failure shows up here).
  int close() noexcept {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

stdfs::path folder_of(const stdfs::path& path) {
  stdfs::path parent = path.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

// Makes a rename in `folder` durable. Filesystems that cannot sync a folder
// (EINVAL) are accepted as they are.
int fsync_folder(const stdfs::path& folder) {
  Fd fd(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return errno;
  int err = fsync_retry(fd.get());
  return err == EINVAL ? 0 : err;
}

// A new file under a fresh temporary name beside `target`; the name in `temp`.
int create_temp(const stdfs::path& target, stdfs::path& temp, mode_t mode, int& err) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = temp_sibling(target);
    int fd = open_retry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  err = errno;
  return -1;
}

// `text` ends with STAGING_MARK and its digits.
bool ends_with_staging_token(std::string_view text) {
  if (text.size() < STAGING_MARK.size() + STAGING_DIGITS) return false;
  const std::string_view digits = text.substr(text.size() - STAGING_DIGITS);
  text.remove_suffix(STAGING_DIGITS);
  return text.ends_with(STAGING_MARK) &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::int64_t to_ns(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Names in an open folder, "." and ".." left out.
std::vector<std::string> list_names(int dirfd, const stdfs::path& shown) {
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) raise_errno("Cannot list " + quoted(shown), errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    raise_errno("Cannot list " + quoted(shown), err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) raise_errno("Cannot list " + quoted(shown), err);
  return names;
}

// Removes everything inside the open folder `dirfd` without following links.
void remove_contents(int dirfd, const stdfs::path& shown) {
  for (const std::string& name : list_names(dirfd, shown)) {
    stdfs::path child = shown / name;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    const int unlink_err = errno;
    if (unlink_err != EISDIR && unlink_err != EPERM)
      raise_errno("Cannot remove " + quoted(child), unlink_err);
    // A folder (Linux says EISDIR, POSIX allows EPERM): empty it, then remove it.
    int fd;
    do fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      raise_errno("Cannot remove " + quoted(child), errno == ENOTDIR ? unlink_err : errno);
    }
    {
      Fd sub(fd);
      remove_contents(sub.get(), child);
    }
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      raise_errno("Cannot remove " + quoted(child), errno);
  }
}

// Finishes a temporary written beside `target`: fsync, close, rename into place,
// fsync the folder. `err` is the first failure of the writing so far; on any
// failure the temporary is removed and the target left as it was. A rename
// across file systems is returned (EXDEV) when `cross_device_ok`, else raised.
int publish_temp(Fd& fd, int err, const stdfs::path& temp, const stdfs::path& target,
                 const std::string& what, bool cross_device_ok = false) {
  if (err == 0) err = fsync_retry(fd.get());
  int close_err = fd.close();
  if (err == 0) err = close_err;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    if (err == EXDEV && cross_device_ok) return err;
    raise_errno(what, err);
  }
  err = fsync_folder(folder_of(target));
  if (err != 0) raise_errno(what, err);
  return 0;
}

// `path` made afresh: whatever a writer killed earlier left under it goes first.
int create_fresh(const stdfs::path& path, int& err) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    err = errno;
    return -1;
  }
  int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) err = errno;
  return fd;
}

// Reads `fd` to its end; more than `max_bytes` bytes is a ValueError.
std::string read_all(int fd, const std::string& what, std::optional<std::uint64_t> max_bytes) {
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (!max_bytes || static_cast<std::uint64_t>(st.st_size) <= *max_bytes)) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(what, errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read.
    if (max_bytes && bytes.size() > *max_bytes) {
      throw ValueError(what + ": larger than " + std::to_string(*max_bytes) + " bytes");
    }
  }
  return bytes;
}

}  // namespace

void check_path(const stdfs::path& path, std::string_view name) {
  if (holds_nul(path))
    throw ValueError(std::string(name) + ": embedded null byte in " + quoted(path));
}

stdfs::path to_path(std::string_view text, std::string_view name) {
  stdfs::path path(text);
  check_path(path, name);
  return path;
}

std::string read_file(const stdfs::path& path) {
  const std::string what = "Cannot read " + quoted(path);
  refuse_nul(path, what);
  Fd fd(open_retry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) raise_errno(what, errno);
  return read_all(fd.get(), what, std::nullopt);
}

std::string read_file(const stdfs::path& path, std::uint64_t max_bytes) {
  const std::string what = "Cannot read " + quoted(path);
  refuse_nul(path, what);
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0) raise_errno(what, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_errno(what, errno);
  if (!S_ISREG(st.st_mode)) throw ValueError(what + ": not a regular file");
  const std::string over = what + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw ValueError(over);
  return read_all(fd.get(), what, max_bytes);
}

stdfs::path temp_sibling(const stdfs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      (static_cast<std::uint64_t>(::getpid()) << 32)};
  // The counter keeps names of one thread apart even if two generators ever met.
  std::uint64_t token = (random() ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL)) & 0xFFFFFFFFULL;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(token));
  stdfs::path name = target.filename();
  std::string stem = name.stem().string();
  std::string extension = name.extension().string();
  return target.parent_path() / (stem + std::string(STAGING_MARK) + hex + extension);
}

stdfs::path process_staging_name(const stdfs::path& target) {
  return target.parent_path() / (target.stem().string() + "." + std::to_string(::getpid()) + ".tmp");
}

std::optional<stdfs::path> staged_target(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const std::string_view view = name;
  // The extension runs from the last dot; a target without one leaves the
  // digits last ("notes.tmp-3f2a9c1b").
  for (const std::size_t extension : {view.rfind('.'), view.size()}) {
    if (extension == std::string_view::npos) continue;
    const std::string_view before = view.substr(0, extension);
    if (!ends_with_staging_token(before)) continue;
    const std::string_view stem = before.substr(0, before.size() - STAGING_MARK.size() - STAGING_DIGITS);
    if (stem.empty()) continue;
    return path.parent_path() / (std::string(stem) + std::string(view.substr(extension)));
  }
  return std::nullopt;
}

bool is_staging_name(const stdfs::path& path) { return staged_target(path).has_value(); }

std::optional<stdfs::path> old_staged_target(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t mark = name.find(".tmp.");
  if (mark == std::string::npos) return std::nullopt;
  return path.parent_path() / (name.substr(0, mark) + path.extension().string());
}

void write_atomic(const stdfs::path& target, std::string_view bytes,
                  const stdfs::path& staging) {
  const std::string what = "Cannot write " + quoted(target);
  refuse_nul(target, what);
  stdfs::path temp = staging;
  int err = 0;
  Fd fd(staging.empty() ? create_temp(target, temp, 0666, err) : create_fresh(staging, err));
  if (fd.get() < 0) raise_errno(what, err);
  err = write_all(fd.get(), bytes);
  if (publish_temp(fd, err, temp, target, what, !staging.empty()) == EXDEV) {
    write_atomic(target, bytes);
  }
}

void write_via_staging(const stdfs::path& target,
                       const std::function<void(const stdfs::path& staging)>& writer,
                       const stdfs::path& staging) {
  const std::string what = "Cannot write " + quoted(target);
  refuse_nul(target, what);
  stdfs::path temp = staging;
  int err = 0;
  {
    // Made here, with O_EXCL, so no other writer can share the name.
    Fd created(staging.empty() ? create_temp(target, temp, 0666, err) : create_fresh(staging, err));
    if (created.get() < 0) raise_errno(what, err);
  }
  try {
    writer(temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  Fd fd(open_retry(temp.c_str(), O_RDONLY));
  if (fd.get() < 0) {
    err = errno;
    ::unlink(temp.c_str());
    raise_errno(what, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) err = errno;
  if (err == 0 && st.st_size == 0) {
    fd.reset();
    ::unlink(temp.c_str());
    throw RuntimeError(what + ": nothing was written");
  }
  publish_temp(fd, err, temp, target, what);
}

bool rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  const std::string what = "Cannot rename " + quoted(from) + " to " + quoted(to);
  refuse_nul(from, what);
  refuse_nul(to, what);
  long r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                     RENAME_NOREPLACE);
  if (r == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) raise_errno(what, errno);
  // The filesystem (or kernel) has no RENAME_NOREPLACE: link() refuses an
  // existing name just as well, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    raise_errno(what, errno);
  }
  if (::unlink(from.c_str()) != 0) {
    int err = errno;
    ::unlink(to.c_str());
    raise_errno(what, err);
  }
  return true;
}

void copy_file(const stdfs::path& from, const stdfs::path& to) {
  const std::string what = "Cannot copy " + quoted(from) + " to " + quoted(to);
  refuse_nul(from, what);
  refuse_nul(to, what);
  Fd in(open_retry(from.c_str(), O_RDONLY));
  if (in.get() < 0) raise_errno(what, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) raise_errno(what, errno);
  if (S_ISDIR(st.st_mode)) raise_errno(what, EISDIR);

  stdfs::path temp;
  int err = 0;
  Fd out(create_temp(to, temp, 0600, err));
  if (out.get() < 0) raise_errno(what, err);

  bool plain = false;  // copy_file_range not usable here: read and write
  std::vector<char> buffer;
  while (err == 0) {
    if (!plain) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EPERM) {
        plain = true;
        buffer.resize(1 << 20);
        continue;
      }
      err = errno;
      break;
    }
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else if (n == 0) {
      break;
    } else {
      err = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
  if (err == 0 && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (err == 0 && ::futimens(out.get(), times) != 0) err = errno;
  publish_temp(out, err, temp, to, what);
}

namespace {

// `from` copied to `to`: a link as a link, a folder with its tree.
void copy_tree(const stdfs::path& from, const stdfs::path& to) {
  const stdfs::file_status status = stdfs::symlink_status(from);
  if (stdfs::is_symlink(status)) {
    stdfs::copy_symlink(from, to);
  } else if (stdfs::is_directory(status)) {
    stdfs::create_directory(to, from);
    for (const stdfs::directory_entry& entry : stdfs::directory_iterator(from)) {
      copy_tree(entry.path(), to / entry.path().filename());
    }
  } else {
    twk::fs::copy_file(from, to);
  }
}

}  // namespace

void move_replace(const stdfs::path& from, const stdfs::path& to) {
  check_path(from, "from");
  check_path(to, "to");
  std::error_code error;
  if (stdfs::is_directory(stdfs::symlink_status(to, error))) raise_os_error(EISDIR, to);
  // A rename replaces a file or link in one step, so nobody sees `to` missing;
  // only a folder coming over a file needs the file out of the way first.
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  int failure = errno;
  // ENOTDIR also comes of a `from` whose path runs through a file: `to` is
  // taken away only for a folder that really comes over it.
  const bool folder = stdfs::is_directory(stdfs::symlink_status(from, error));
  if (failure == ENOTDIR && folder) {
    if (::unlink(to.c_str()) != 0) raise_os_error(errno, to);
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    failure = errno;
  }
  if (failure != EXDEV) raise_os_error(failure, from, to);
  if (!folder) {
    copy_tree(from, to);  // a file's copy replaces `to` in one step
    stdfs::remove_all(from);
    return;
  }
  // A folder is copied whole under a staging name beside `to`, then renamed
  // into place, so `to` never holds part of the tree: a copy that fails (a full
  // disk) leaves `to` as it was and takes its staging copy with it.
  TempDir staging("." + to.filename().string() + ".moving-", to.has_parent_path() ? to.parent_path() : ".");
  stdfs::permissions(staging.path(), stdfs::status(from).permissions());
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(from)) {
    copy_tree(entry.path(), staging.path() / entry.path().filename());
  }
  if (stdfs::exists(stdfs::symlink_status(to, error)) && ::unlink(to.c_str()) != 0) raise_os_error(errno, to);
  if (::rename(staging.path().c_str(), to.c_str()) != 0) raise_os_error(errno, staging.path(), to);
  staging.release();
  stdfs::remove_all(from);
}

TempDir::TempDir(std::string_view prefix, const stdfs::path& parent) {
  stdfs::path folder = parent;
  if (folder.empty()) {
    std::error_code ec;
    folder = stdfs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
  }
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
  refuse_nul(pattern, "Cannot create a temporary folder in " + quoted(folder));
  if (::mkdtemp(pattern.data()) == nullptr)
    raise_errno("Cannot create a temporary folder in " + quoted(folder), errno);
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  try {
    remove_tree(path_);
  } catch (const std::exception&) {
    // A destructor cannot report it; the folder stays behind.
  }
}

stdfs::path TempDir::release() {
  stdfs::path kept = std::move(path_);
  path_.clear();
  return kept;
}

bool remove_tree(const stdfs::path& path) {
  // "link/" would name the link's target: look at the link itself.
  const std::string name = strip_trailing_slashes(path.string());
  const std::string what = "Cannot remove " + quoted(path);
  refuse_nul(path, what);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    raise_errno(what, errno);
  }
  if (S_ISLNK(st.st_mode)) return false;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) raise_errno(what, errno);
    return true;
  }
  int fd = open_retry(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return false;  // became a link meanwhile
    if (errno == ENOENT) return true;
    raise_errno(what, errno);
  }
  {
    Fd folder(fd);
    remove_contents(folder.get(), path);
  }
  if (::rmdir(name.c_str()) != 0 && errno != ENOENT) raise_errno(what, errno);
  return true;
}

bool is_symlink(const stdfs::path& path) {
  refuse_nul(path, "Cannot inspect " + quoted(path));
  struct stat st {};
  return ::lstat(strip_trailing_slashes(path.string()).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_dir(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

bool is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<stdfs::path> relative_below(const stdfs::path& root, const stdfs::path& path) {
  stdfs::path rel = path.lexically_relative(root);
  // "a/b/" below "a" reads "b/": the trailing separator names no part.
  if (!rel.empty() && !rel.has_filename()) rel = rel.parent_path();
  if (rel == ".") return stdfs::path();
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<FileIdentity> file_identity(const stdfs::path& path) {
  // Callers date every entry of large folders: the message is built only for a failure.
  const auto what = [&] { return "Cannot inspect " + quoted(path); };
  if (holds_nul(path)) refuse_nul(path, what());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    raise_errno(what(), errno);
  }
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), to_ns(st.st_mtim)};
}

std::optional<std::int64_t> mtime_ns(const stdfs::path& path) {
  auto identity = file_identity(path);
  if (!identity) return std::nullopt;
  return identity->mtime_ns;
}

}  // namespace twk::fs
