/*
 * Keeps a copy of the files a job is about to rewrite, so that they can be put back if the job
 * fails or its process stops. A snapshot is begun before the job writes, then settled by a commit,
 * which drops it, or a rollback, which restores and then drops it. The manifest is written last
 * and removed first, so its presence marks a snapshot fit to restore. Recovery settles snapshots
 * whose owner no longer runs. A mutex-guarded set of open snapshot folders keeps recovery away
 * from those in use by this process.
 */
#include "app/clip/matte_transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "app/frame_naming.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/threads.hpp"

namespace twk::app::matte_transaction {
namespace {

constexpr std::string_view DATA_DIR = "data";
// Copy threads of a snapshot: the copies wait on the disk more than on a core.
constexpr std::size_t COPY_WORKERS = 4;

std::shared_ptr<log::Logger> logger() { return log::get("backend.matte_transaction"); }

// ---- Who owns a snapshot

using process::Owner;

// The owner a snapshot folder's name gives ("<id>.<pid>.<start>.<n>").
std::optional<Owner> owner_of(const std::string& name) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(name);
  while (std::getline(in, part, '.')) parts.push_back(part);
  // The numbers are counted from the end: "job.4242.99.1" has four parts, so pid is 4242 and start
  // is 99. A name with fewer parts, or with text where a number belongs, has no owner, and
  // recovery then treats the snapshot as abandoned.
  if (parts.size() < 4) return std::nullopt;
  try {
    return Owner{std::stoll(parts[parts.size() - 3]), std::stoll(parts[parts.size() - 2])};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- The snapshots this process holds open

std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& live_dirs() {
  static std::set<std::string> dirs;
  return dirs;
}
void hold(const stdfs::path& dir) {
  std::lock_guard lock(live_mutex());
  // The key is the path's exact spelling. It matches in held because begin and recovery both build
  // the path from the absolute, normalised clip root.
  live_dirs().insert(dir.string());
}
void release(const stdfs::path& dir) {
  std::lock_guard lock(live_mutex());
  live_dirs().erase(dir.string());
}
bool held(const stdfs::path& dir) {
  std::lock_guard lock(live_mutex());
  return live_dirs().count(dir.string()) > 0;
}

// ---- Paths

stdfs::path transactions_dir(const stdfs::path& root) {
  return root / clip_layout::SERVICE / TRANSACTIONS_DIR;
}

// `text` as a path relative to the clip root, generic form; ValueError when it
// leads outside the root, there or through a link.
std::string inside_root(const stdfs::path& root, const std::string& text) {
  const stdfs::path given = fs::to_path(text, "snapshot path");
  // Normalising first resolves ".." parts in the text: under the root /clips/a, "../b/x" becomes
  // /clips/b/x, whose relative path starts with ".." and is refused.
  const stdfs::path absolute = (given.is_absolute() ? given : root / given).lexically_normal();
  const stdfs::path rel = absolute.lexically_relative(root.lexically_normal());
  const auto outside = [&] {
    return ValueError("Snapshot path '" + text + "' is not inside the clip folder " + root.string());
  };
  if (rel.empty() || *rel.begin() == "..") throw outside();
  std::error_code ec;
  // The second check follows links, since a link inside the clip may point elsewhere. The weak
  // form also accepts a path whose last parts do not exist yet, such as an output still to be
  // made.
  const stdfs::path real = stdfs::weakly_canonical(absolute, ec);
  const stdfs::path real_root = stdfs::weakly_canonical(root, ec);
  const stdfs::path real_rel = real.lexically_relative(real_root);
  if (real_rel.empty() || *real_rel.begin() == "..") throw outside();
  // The path as spelled is returned, not the resolved one, so later joins with the root stay under
  // the name the caller used.
  return rel.generic_string();
}

// What lies under the covered paths now: regular files and folders, by
// clip-relative generic path. Links are neither followed nor listed, and the
// clip's snapshots are never part of what a snapshot covers.
struct Listing {
  std::set<std::string> files;
  std::set<std::string> dirs;
};

Listing list_covered(const stdfs::path& root, const std::vector<std::string>& covered) {
  Listing listing;
  const stdfs::path own = transactions_dir(root).lexically_normal();
  for (const std::string& rel : covered) {
    const stdfs::path top = root / rel;
    std::error_code ec;
    const stdfs::file_status status = stdfs::symlink_status(top, ec);
    if (stdfs::is_regular_file(status)) {
      listing.files.insert(rel);
      continue;
    }
    // A covered path that does not exist adds nothing to the listing. At a restore, files that
    // have since appeared there are then unknown to the manifest and are removed.
    if (!stdfs::is_directory(status)) continue;
    listing.dirs.insert(rel);
    stdfs::recursive_directory_iterator it(top, ec), end;
    if (ec) throw OSError("could not list " + top.string() + ": " + ec.message(), ec);
    for (; it != end; it.increment(ec)) {
      if (ec) throw OSError("could not list " + top.string() + ": " + ec.message(), ec);
      const stdfs::path path = it->path();
      const std::string name = path.lexically_relative(root).generic_string();
      const stdfs::file_status entry = it->symlink_status(ec);
      if (stdfs::is_directory(entry)) {
        // Without this stop, a snapshot covering a parent of the snapshots folder would list its
        // own copies, and a restore would delete them as files the job had added.
        if (path.lexically_normal() == own) {
          it.disable_recursion_pending();
        } else {
          listing.dirs.insert(name);
        }
      } else if (stdfs::is_regular_file(entry)) {
        listing.files.insert(name);
      }
    }
  }
  return listing;
}

bool in_frames(const std::string& rel, const std::optional<FrameRange>& frames) {
  if (!frames) return true;
  const std::optional<long long> disk = frame_naming::parse_disk_number(stdfs::path(rel).filename().string());
  // Both ends are included: for 1001 to 1010, frame 1010 is in and 1011 is out. A file without a
  // frame number is in whatever the range, since it cannot be tied to frames outside it.
  return !disk || (*disk >= frames->first && *disk <= frames->second);
}

// Runs `fn` on every item on a few threads; the first failure in item order passes on.
void on_workers(const std::vector<std::string>& items, const std::function<void(const std::string&)>& fn) {
  if (items.empty()) return;
  const std::size_t width = std::min({COPY_WORKERS, items.size(), threads::usable_cpus()});
  threads::ThreadPool pool(width, "matte-snap");
  std::vector<std::future<void>> done;
  done.reserve(items.size());
  // The tasks refer to fn and item instead of copying them, which holds because the loop below
  // waits for each future before this function returns.
  for (const std::string& item : items) done.push_back(pool.submit([&fn, &item] { fn(item); }));
  std::exception_ptr first;
  for (auto& future : done) {
    try {
      future.get();
    } catch (...) {
      // The loop goes on after a failure, so no task is still writing when the caller starts to
      // clean up.
      if (!first) first = std::current_exception();
    }
  }
  pool.shutdown();
  if (first) std::rethrow_exception(first);
}

Json strings(const std::set<std::string>& items) { return Json(std::vector<std::string>(items.begin(), items.end())); }

std::vector<std::string> strings_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

// A folder name made of the id's plain characters.
std::string safe_id(std::string_view id) {
  std::string out;
  // A dot in the id becomes "_" as well, so it adds no parts to the folder name that owner_of
  // splits at dots; a slash cannot lead into another folder.
  for (const char c : id) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? "job" : out;
}

// A copy with the original's bytes, permission bits and modification time,
// on disk when this returns (its folder is synced by the caller).
void copy_synced(const stdfs::path& from, const stdfs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) raise_os_error(errno, from);
  struct stat st {};
  int err = ::fstat(in, &st) == 0 ? 0 : errno;
  // When reading the file's status failed, no target is created and out stays -1, which the
  // closing steps below check for.
  const int out = err == 0 ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777) : -1;
  if (err == 0 && out < 0) err = errno;
  std::vector<char> buffer;
  while (err == 0) {
    // An empty buffer means the kernel does the copying, at most 1 GiB per call, so larger files
    // take several rounds. Once the buffer has a size, the loop reads and writes through it.
    const ssize_t n = buffer.empty() ? ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)
                                     : ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n > 0) {
      // A write shorter than what was read ends the copy as a failure; the rest is not retried.
      if (!buffer.empty() && ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) err = errno ? errno : EIO;
      continue;
    }
    if (errno == EINTR) continue;
    // The kernel copy was given no offsets, so both descriptors stand where it stopped, and
    // reading and writing can go on from there without starting over.
    if (buffer.empty() && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      buffer.resize(1 << 20);  // copy_file_range not usable here: read and write
      continue;
    }
    err = errno;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the last write, which would otherwise move the modification time to now.
  if (err == 0 && ::futimens(out, times) != 0) err = errno;
  if (err == 0 && ::fdatasync(out) != 0) err = errno;
  if (out >= 0 && ::close(out) != 0 && err == 0) err = errno;
  ::close(in);
  // Raised after both descriptors are closed, so a failed copy leaves neither open. The partly
  // written target is left for the caller to remove.
  if (err != 0) raise_os_error(err, from, to);
}

// Syncs each folder, so the names made or moved in them are on disk.
void sync_folders(const std::set<stdfs::path>& folders) {
  for (const stdfs::path& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // a folder removed since has nothing to keep
    const int failed = ::fsync(fd);
    // Saved at once, because the close that follows may change errno.
    const int err = errno;
    ::close(fd);
    if (failed != 0) raise_os_error(err, folder);
  }
}

std::set<stdfs::path> parents(const stdfs::path& base, const std::vector<std::string>& rels) {
  std::set<stdfs::path> folders;
  // The set folds shared folders together: a hundred frames in one folder cost one sync.
  for (const std::string& rel : rels) folders.insert((base / rel).parent_path());
  return folders;
}

// ---- Restoring and dropping a snapshot

// Takes the snapshot away: first its manifest, so that a snapshot removed only
// in part is never taken for one to restore.
void drop(const stdfs::path& dir) {
  std::error_code ec;
  // A manifest that is already gone is no error here, so dropping can be repeated after an
  // interruption.
  stdfs::remove(dir / MANIFEST_NAME, ec);
  if (ec) throw OSError("could not remove " + (dir / MANIFEST_NAME).string() + ": " + ec.message(), ec);
  fs::remove_tree(dir);
}

// Puts back what the manifest of `dir` records, then drops the snapshot. Safe
// to repeat after an interruption: a copy already moved back is not looked for.
void restore(const stdfs::path& root, const stdfs::path& dir) {
  const Json manifest = json::parse(fs::read_file(dir / MANIFEST_NAME));
  const std::vector<std::string> covered = strings_of(manifest.at("covered"));
  const std::vector<std::string> had = strings_of(manifest.at("files"));
  const std::vector<std::string> dirs = strings_of(manifest.at("dirs"));
  const std::set<std::string> had_files(had.begin(), had.end());
  const std::set<std::string> had_dirs(dirs.begin(), dirs.end());

  // Taken before anything changes: it shows both the files to remove and, further down, the
  // folders the job may have added.
  const Listing now = list_covered(root, covered);
  for (const std::string& rel : now.files) {
    // The "files" list also holds files outside the frame range that were not copied. They are
    // left as they are now; without that list they would look like files the job had added. With
    // a1 and a2 recorded and a1 and a3 present, a3 is removed here.
    if (had_files.count(rel) > 0) continue;
    std::error_code ec;
    stdfs::remove(root / rel, ec);
    if (ec) throw OSError("could not remove " + (root / rel).string() + ": " + ec.message(), ec);
  }
  // Folders are made again one by one so that those that were empty come back too; the copies
  // would bring back just the folders they lie in.
  for (const std::string& rel : dirs) {
    std::error_code ec;
    stdfs::create_directories(root / rel, ec);
  }
  const stdfs::path data = dir / DATA_DIR;
  on_workers(strings_of(manifest.at("copied")), [&](const std::string& rel) {
    const stdfs::path copy = data / rel;
    // A missing copy means an earlier, interrupted restore has already moved it to its place.
    if (!fs::is_file(copy)) return;
    const stdfs::path target = root / rel;
    std::error_code ec;
    stdfs::create_directories(target.parent_path(), ec);
    // The copy is dropped afterwards anyway: moved back, it costs no second copy.
    fs::move_replace(copy, target);
  });
  // Folders the job added, deepest first, when nothing is left in them.
  for (auto it = now.dirs.rbegin(); it != now.dirs.rend(); ++it) {
    if (had_dirs.count(*it) > 0) continue;
    std::error_code ec;
    stdfs::remove(root / *it, ec);
  }
  // The moves have to be on disk before the snapshot goes; otherwise a power loss could take both
  // the copy and the restored name.
  sync_folders(parents(root, strings_of(manifest.at("copied"))));
  drop(dir);
}

}  // namespace

MatteRegenerateTransaction::MatteRegenerateTransaction(stdfs::path clip_root, std::vector<std::string> rels,
                                                       std::string id, TransactionOptions options)
    : root_(stdfs::absolute(clip_root).lexically_normal()), id_(std::move(id)), frames_(options.frames) {
  std::vector<std::string> paths = std::move(rels);
  if (options.folders) paths.insert(paths.end(), options.folders->begin(), options.folders->end());
  for (const std::string& path : paths) {
    std::string rel = inside_root(root_, path);
    // Equal paths are kept once, in the order given. A folder and a file inside it both stay, and
    // the sets of the listing merge what they share.
    if (std::find(covered_.begin(), covered_.end(), rel) == covered_.end()) covered_.push_back(std::move(rel));
  }
}

MatteRegenerateTransaction::~MatteRegenerateTransaction() {
  // Neither commits nor rolls back: the snapshot stays on disk. With the hold gone, a later
  // recovery, even in this process, may restore it.
  if (dir_) release(*dir_);
}

void MatteRegenerateTransaction::begin() {
  static std::atomic<long long> sequence{0};
  const Owner& self = process::this_owner();
  // Pid and start tell processes apart and the counter tells apart snapshots of one process, so
  // two jobs with the same id get different folders.
  const stdfs::path dir = transactions_dir(root_) / (safe_id(id_) + "." + std::to_string(self.pid) + "." +
                                                     std::to_string(self.start) + "." +
                                                     std::to_string(++sequence));
  // Held before the folder exists, so a recovery running on another thread cannot find it unheld
  // and remove it half made.
  hold(dir);
  try {
    stdfs::create_directories(dir / DATA_DIR);
    const Listing listing = list_covered(root_, covered_);
    std::vector<std::string> copied;
    for (const std::string& rel : listing.files) {
      // The manifest records the whole listing under "files" but just these under "copied", so a
      // restore can tell a file left out of the copy from one added later.
      if (in_frames(rel, frames_)) copied.push_back(rel);
    }
    const stdfs::path data = dir / DATA_DIR;
    on_workers(copied, [&](const std::string& rel) {
      const stdfs::path copy = data / rel;
      stdfs::create_directories(copy.parent_path());
      copy_synced(root_ / rel, copy);
    });
    // The copies and their names reach the disk before the manifest is written, because the
    // manifest vouches for them.
    sync_folders(parents(data, copied));
    Json manifest = {{"id", id_},
                     {"pid", self.pid},
                     {"start", self.start},
                     {"frames", frames_ ? Json{frames_->first, frames_->second} : Json()},
                     {"covered", covered_},
                     {"files", strings(listing.files)},
                     {"dirs", strings(listing.dirs)},
                     {"copied", copied}};
    fs::write_atomic(dir / MANIFEST_NAME, json::dumps(manifest));
  } catch (...) {
    std::error_code ec;
    // The clip's own files have not been touched yet, so a failed begin just discards its copies.
    // The snapshot member stays unset, and a commit or rollback after this throws.
    stdfs::remove_all(dir, ec);
    release(dir);
    throw;
  }
  dir_ = dir;
}

void MatteRegenerateTransaction::commit() {
  if (!dir_) throw RuntimeError("commit of a matte snapshot that was not begun");
  // If dropping throws, the snapshot stays held and set, so recovery in this process leaves it
  // alone and the commit can be called again.
  drop(*dir_);
  release(*dir_);
  dir_.reset();
}

void MatteRegenerateTransaction::rollback() {
  if (!dir_) throw RuntimeError("rollback of a matte snapshot that was not begun");
  // A restore that throws leaves the snapshot set, and a second rollback carries on with the
  // copies not yet moved back.
  restore(root_, *dir_);
  release(*dir_);
  dir_.reset();
}

void recover_stale_transactions(const stdfs::path& clip, const RecoverOptions& /*options*/) {
  const stdfs::path clip_root = stdfs::absolute(clip).lexically_normal();
  const stdfs::path folder = transactions_dir(clip_root);
  if (!fs::is_dir(folder)) return;
  std::vector<stdfs::path> snapshots;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
    // The paths are gathered first because the loop below removes snapshot folders, which would
    // disturb a listing still under way. Links are left out, so nothing outside the snapshots
    // folder is restored from or removed.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) snapshots.push_back(entry.path());
  }
  std::sort(snapshots.begin(), snapshots.end());
  for (const stdfs::path& dir : snapshots) {
    if (held(dir)) continue;
    const std::optional<Owner> owner = owner_of(dir.filename().string());
    // A snapshot of another running process is left to it. One that names this process but got
    // past the held check has lost its transaction object, so it is settled here.
    if (owner && !(*owner == process::this_owner()) && process::is_running(*owner)) continue;
    if (fs::is_file(dir / MANIFEST_NAME)) {
      logger()->warn("restoring the earlier output a stopped job left unsettled: {}", dir.string());
      restore(clip_root, dir);
    } else {
      // Without a manifest the snapshot was either cut short while being copied or already being
      // dropped; in both cases there is nothing to put back.
      fs::remove_tree(dir);
    }
  }
}

std::vector<std::string> previous_track_outputs(const stdfs::path& clip_root,
                                                const std::vector<long long>& layer_ids) {
  std::vector<std::string> rels;
  for (const long long id : layer_ids) {
    std::string rel = clip_layout::alpha_layer_subdir("sam", id);
    // A layer with no tracked folder yet is left out of the list. The paths returned are relative
    // to the clip root, a form the transaction's constructor accepts.
    if (fs::is_dir(clip_root / rel)) rels.push_back(std::move(rel));
  }
  return rels;
}

}  // namespace twk::app::matte_transaction
