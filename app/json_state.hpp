#pragma once
// Stands for the application's JSON-state module: shared JSON files read whole,
// written whole and atomically, and changed key by key under the file's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace twk::app::json_state {

namespace stdfs = std::filesystem;

// A file that exists but cannot be read or parsed as JSON (or, for `edit`, whose
// document is not a JSON object). Such a file is never replaced by `edit`.
class UnreadableJSON : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "UnreadableJSON"; }
};

struct WriteOptions {
  std::optional<int> indent = 2;  // none: one line
  bool ensure_ascii = true;       // false: non-ASCII characters as they are
};

// The largest file `read` takes. Anyone may leave anything where a shared file
// is looked for, so only a regular file (links followed) within this limit is
// read: a named pipe would hold the reader and a device would never end.
inline constexpr std::uint64_t READ_LIMIT = std::uint64_t{64} << 20;

// The file's JSON value; none when the file does not exist. A file of another
// kind or past READ_LIMIT is UnreadableJSON, with a warning naming it.
std::optional<Json> read(const stdfs::path& path);

// The file then holds `value` alone, replaced atomically under the file's lock.
// Every write (and edit) also removes the staging copies that writes killed
// mid-write left in the same service folder.
void write(const stdfs::path& path, const Json& value, const WriteOptions& options = {});

// One read-modify-write under the file's lock: `change` gets the document (an
// empty object when the file does not exist) and the whole document is written
// back when it returns. When `change` throws, nothing is written.
void edit(const stdfs::path& path, const std::function<void(Json& doc)>& change,
          const WriteOptions& options = {});

// Renames a file within its folder under the source's lock. Never replaces an
// existing target: OSError (EEXIST) then, and both files stay as they were.
void rename(const stdfs::path& from, const stdfs::path& to);

// Holds the lock of `path` (the one write, edit and rename take) for its scope:
// threads of this process queue on a mutex, other processes on a flock of the
// lock file. Not re-entrant: an edit of `path` inside the scope would wait forever.
class Lock {
 public:
  explicit Lock(const stdfs::path& path);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  int fd_ = -1;
};

// Where the lock of `path` lies: in the hidden service folder ".tarnwick" beside
// the file (the folder itself when the file lies in one).
stdfs::path lock_path(const stdfs::path& path);

}  // namespace twk::app::json_state
