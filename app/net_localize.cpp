/*
 * Runs a job against a clip folder or a temporary copy of it. localized_clip_io reads the root
 * setting, builds a Location, hands it to the body and closes it. Inside the body, input calls
 * fill the copy on demand, output_dir prepares folders and sync copies them back. copied_
 * remembers which folders were filled, so a later call does not overwrite the run's work, and
 * outputs_ remembers what a cancelled run must carry back. The mutex guards the root setting only,
 * not a Location's sets.
 */
#include "app/net_localize.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "app/errors.hpp"
#include "app/frame_naming.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::app::net_localize {

namespace {

std::mutex& setting_mutex() {
  static std::mutex m;
  return m;
}

std::optional<stdfs::path>& setting() {
  static std::optional<stdfs::path> root;
  return root;
}

void make_dirs(const stdfs::path& folder) {
  // The error_code overload lets a failure be raised as an OSError that names the folder; a folder
  // that already exists is no error.
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("Could not create " + folder.string() + ": " + ec.message(), ec);
}

// Copies the regular files of `from` into `to` (sub-folders too), keeping
// their times; links are not followed. `keep` chooses the files by name.
void copy_tree(const stdfs::path& from, const stdfs::path& to,
               const std::function<bool(const std::string&)>& keep) {
  // A missing source is no error, so seeding an output that the clip does not hold yet copies
  // nothing.
  if (!fs::is_dir(from) || fs::is_symlink(from)) return;
  make_dirs(to);
  std::error_code ec;
  // A listing error stops the loop through ec, and the check after the loop turns it into an
  // exception.
  for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& path = it->path();
    if (fs::is_symlink(path)) continue;
    const std::string name = path.filename().string();
    if (fs::is_dir(path)) {
      copy_tree(path, to / name, keep);
    } else if (fs::is_file(path) && keep(name)) {
      fs::copy_file(path, to / name);
    }
  }
  if (ec) throw OSError("Could not list " + from.string() + ": " + ec.message(), ec);
}

// An exception_ptr does not show its type, so the exception is rethrown here and sorted by the
// handlers.
bool is_cancel(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const JobCancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void set_local_root(std::optional<stdfs::path> root) {
  const std::lock_guard lock(setting_mutex());
  setting() = std::move(root);
}

std::optional<stdfs::path> local_root() {
  const std::lock_guard lock(setting_mutex());
  return setting();
}

Location::Location(stdfs::path clip_root, std::optional<stdfs::path> local, LocalizeOptions options)
    : clip_root_(std::move(clip_root)), local_(std::move(local)), options_(std::move(options)) {
  for (const std::string& rel : options_.seed_folders) {
    seed(rel, options_.seed_frames);
    copied_.insert(local_path(rel).string());  // a later seeded output keeps the chosen frames
  }
}

stdfs::path Location::clip_path(std::string_view rel) const {
  // After normalising, a path that climbs out starts with "..": "a/../b" becomes "b" and passes,
  // while "a/../../b" becomes "../b" and is refused.
  const stdfs::path relative = fs::to_path(rel, "folder").lexically_normal();
  if (relative.is_absolute() || (!relative.empty() && *relative.begin() == "..")) {
    throw ValueError("Clip folder " + text::repr(rel) + " lies outside the clip");
  }
  return relative == "." ? clip_root_ : clip_root_ / relative;
}

stdfs::path Location::local_path(std::string_view rel) const {
  const stdfs::path in_clip = clip_path(rel);
  if (!local_) return in_clip;
  // clip_path has already refused folders outside the clip, so the relative path is used without a
  // check.
  return *local_ / *fs::relative_below(clip_root_, in_clip);
}

void Location::seed(std::string_view rel, const std::optional<std::vector<long long>>& frames) {
  if (!local_) return;
  copy_tree(clip_path(rel), local_path(rel), [&](const std::string& name) {
    if (!frames) return true;
    const std::optional<long long> disk = frame_naming::parse_disk_number(name);
    // Files whose name gives no disk number are copied whatever frames were chosen.
    return !disk || std::find(frames->begin(), frames->end(), *disk) != frames->end();
  });
}

stdfs::path Location::input(const stdfs::path& path) {
  if (!local_) return path;
  const std::optional<stdfs::path> rel = fs::relative_below(clip_root_, path);
  if (!rel || rel->empty()) return path;
  const stdfs::path local = *local_ / *rel;
  // A local file is never overwritten here, so an input the run has changed keeps its change. If
  // the clip lacks the file too, the returned path does not exist.
  if (!fs::is_file(local) && fs::is_file(path)) {
    make_dirs(local.parent_path());
    fs::copy_file(path, local);
  }
  return local;
}

stdfs::path Location::input_dir(std::string_view rel) {
  const stdfs::path local = local_path(rel);
  // insert reports true only for the first call with this folder; later calls return the copy as
  // the run left it.
  if (local_ && copied_.insert(local.string()).second) {
    copy_tree(clip_path(rel), local, [](const std::string&) { return true; });
  }
  return local;
}

stdfs::path Location::output_dir(std::string_view rel, bool seed_it) {
  const stdfs::path local = local_path(rel);
  if (local_ && seed_it && copied_.insert(local.string()).second) seed(rel, std::nullopt);
  make_dirs(local);
  // Recorded even when not seeded, so that close can find the folder after a cancel.
  outputs_.insert(std::string(rel));
  return local;
}

void Location::sync(std::string_view rel) {
  // Declared outside the block so that the guard is held until copy_tree has finished, not just
  // during the lease check.
  std::unique_lock<std::mutex> guard;
  if (options_.publication_lease) {
    guard = options_.publication_lease->publishing();
    if (!options_.publication_lease->current()) {
      throw SupersededEdit("A newer edit of " + options_.publication_lease->target() +
                           " began; " + std::string(rel) + " is not published");
    }
  }
  // Comes after the lease check, so a superseded edit throws even when the run works in the clip
  // itself.
  if (!local_) return;
  // Files are only added or replaced; one deleted locally stays in the clip.
  copy_tree(local_path(rel), clip_path(rel), [](const std::string&) { return true; });
}

void Location::close(const std::exception_ptr& failure) {
  // A normal end passes null, which is not a cancel, so a successful run must have synced its own
  // outputs.
  if (!local_ || !is_cancel(failure)) return;
  for (const std::string& rel : outputs_) sync(rel);
}

void localized_clip_io(const stdfs::path& root, const LocalizeOptions& options,
                       const std::function<void(Location&)>& body) {
  // Read once, so changing the setting later does not move a run already under way.
  const std::optional<stdfs::path> base = local_root();
  // Declared before the location, so the folder outlives it and is removed on every way out of the
  // scope, exceptions included.
  std::optional<fs::TempDir> scratch;
  if (base) {
    make_dirs(*base);
    scratch.emplace("tarnwick_local_", *base);
  }
  Location location(root, scratch ? std::optional(scratch->path()) : std::nullopt, options);
  try {
    body(location);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      location.close(failure);
    } catch (const std::exception&) {
      // The run's own failure is the one to report; its frames stay local.
    }
    // The inner handler has ended by now, so this rethrows the body's exception, not one from
    // close.
    throw;
  }
  location.close(nullptr);
}

void localized_inputs(const std::function<void(LocalizedInputs&)>& body) {
  LocalizedInputs handle;
  body(handle);
}

}  // namespace twk::app::net_localize
