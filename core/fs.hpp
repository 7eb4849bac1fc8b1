#pragma once
// File helpers: nobody ever reads half a file, and nothing replaces or removes
// what it was not meant to.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace twk::fs {

namespace stdfs = std::filesystem;

// `text` as a path. The system reads a path only up to a NUL byte while every
// check before it sees the whole text ("/x/victim\0/../clip" is checked as one
// folder and removed as another), so a text holding one is refused: ValueError
// naming `name`, the argument or key the text came from.
stdfs::path to_path(std::string_view text, std::string_view name);
// The same refusal for a path already made.
void check_path(const stdfs::path& path, std::string_view name);

// Every helper below refuses a path holding a NUL byte the same way.

// Whole contents of a file. FileNotFoundError / OSError naming the file.
std::string read_file(const stdfs::path& path);
// The same for a file that anyone may have left where it is read: opened
// without blocking, so a named pipe never holds the reader, and read only when
// it is a regular file (links followed) of at most `max_bytes` bytes, so a
// device or a runaway file never fills the memory. ValueError naming the file
// otherwise.
std::string read_file(const stdfs::path& path, std::uint64_t max_bytes);

// The staging rule. Every file written whole is first written under a staging
// name beside its target, then renamed over it: the target's stem, ".tmp-",
// eight lower-case hexadecimal digits, then the target's extension
// ("plate.0001.tmp-3f2a9c1b.png"). The extension stays last so image codecs and
// video writers that pick the format from the name still recognise it; the fixed
// form lets a sweeper know what a killed writer left.

// A staging name beside `target`, unique to this call.
stdfs::path temp_sibling(const stdfs::path& target);

// The target that `path`, a staging name by the rule above, stands for (in the
// same folder); none when `path` is no staging name.
std::optional<stdfs::path> staged_target(const stdfs::path& path);
bool is_staging_name(const stdfs::path& path);

// The form pictures were staged under before the rule held for all,
// "<stem>.tmp.<anything>" (".tmp.png" among them), which sweepers and frame
// listings still know: the target such a name stood for, "<stem>" with the
// name's extension in the same folder; none for another name.
std::optional<stdfs::path> old_staged_target(const stdfs::path& path);

// The one fixed staging name a writer may stage under in place of the rule's,
// for a file whose folder's sweeper knows a staging copy by its target's name
// alone: "<target's name>.tmp" (a published mask frame's, which the SAM
// working-area wipe removes with the frames). One writer at a time per target.
inline constexpr std::string_view FIXED_STAGING_SUFFIX = ".tmp";

// The staging name of a file that several processes may write at once and no
// sweeper looks for: "<target's stem>.<this process's id>.tmp" beside it (a
// kept prompt embedding's), so two writers never share one. One writer at a
// time per target within the process.
stdfs::path process_staging_name(const stdfs::path& target);

// Write `bytes` to a temporary sibling, fsync it, rename it over `target`, then
// fsync the folder. On failure the target is untouched and the temporary removed.
// `staging`, when given, is written instead of a temporary sibling: a name of the
// caller's own (made afresh) on the target's file system, for callers that must
// stage elsewhere than beside the target or under a name of their own; when it
// lies on another file system, the write goes through a temporary sibling.
void write_atomic(const stdfs::path& target, std::string_view bytes,
                  const stdfs::path& staging = {});

// The same for a file that only `writer` can make (an image codec, a video
// writer, a streamed tensor): `writer` gets the staging path, already created
// empty, and writes the whole file there, throwing when it cannot. The staged
// file is then fsynced, renamed over `target` and the folder fsynced. When
// `writer` throws, leaves the file empty (RuntimeError: nothing written is no
// file to publish) or removes it (FileNotFoundError), the target is untouched
// and no staging file stays. `staging`, when given, is used instead of a staging
// name by the rule: a name of the caller's own (made afresh) in the target's
// folder.
void write_via_staging(const stdfs::path& target,
                       const std::function<void(const stdfs::path& staging)>& writer,
                       const stdfs::path& staging = {});

// Rename that never replaces an existing target (renameat2 RENAME_NOREPLACE).
// Returns false when the target exists; OSError for any other failure.
bool rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// Copy a file keeping its permission bits and modification time; the copy
// appears under its name only when complete.
void copy_file(const stdfs::path& from, const stdfs::path& to);

// Moves `from` (a file or a folder tree) to `to`, replacing a file or link
// that stands at `to` (in one step where `from` is a file or link); a folder
// at `to` fails the call with `from` left in place. Across file systems the file or tree is copied (each file as
// copy_file copies it), a tree under a staging name beside `to` that is renamed
// into place once whole (and removed when the copy fails), then `from` removed.
// OSError naming the paths.
void move_replace(const stdfs::path& from, const stdfs::path& to);

// A temporary folder "<prefix>XXXXXX" under `parent` (default: the system's
// temporary folder), removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "twk-", const stdfs::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const noexcept { return path_; }
  // Keep the folder: it is no longer removed.
  stdfs::path release();

 private:
  stdfs::path path_;
};

// Remove a file or a folder tree. Refuses (returns false, removes nothing) when
// `path` itself is a symbolic link; links inside the tree are removed, never
// followed. True when the path no longer exists; OSError on failure.
bool remove_tree(const stdfs::path& path);

bool is_symlink(const stdfs::path& path);

// Quiet kind tests (links followed): false when the path is missing, cannot be
// looked at, or is of another kind.
bool is_dir(const stdfs::path& path);
bool is_file(const stdfs::path& path);

// Whether `name` names a file inside its folder, never elsewhere: not empty, not
// "." or "..", and without a NUL byte or a separator of either system that
// project folders move between ('/', '\\').
bool is_plain_name(std::string_view name);

// `path` relative to `root`, judged on the text alone (both spelled alike:
// absolute and normal, or both relative): the empty path for `root` itself,
// none when `path` lies elsewhere.
std::optional<stdfs::path> relative_below(const stdfs::path& root, const stdfs::path& path);

// Writes all of `bytes` to `fd`, over short writes and interruptions. 0, or the
// errno of the write that failed.
int write_all(int fd, std::string_view bytes);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Identity of the file a path names (links followed); none when it does not exist.
std::optional<FileIdentity> file_identity(const stdfs::path& path);

// Modification time in nanoseconds since the epoch; none when absent.
std::optional<std::int64_t> mtime_ns(const stdfs::path& path);

}  // namespace twk::fs
