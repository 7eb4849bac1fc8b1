// The reset of a clip's SAM working area.

#include <algorithm>

#include "app/names.hpp"
#include "app/win_safe_files.hpp"
#include "backend/clip_status/clip_status.hpp"
#include "backend/layer_results/layer_results.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::layer_results {

namespace safe = app::win_safe_files;

namespace {

// A mask frame of one object, or its temporary form, spelled exactly as the
// naming module writes it.
bool is_loose_mask(std::string_view name) {
  // The suffix is stripped once at most, so obj_3_001002.png.tmp is accepted while a name ending
  // in .tmp.tmp keeps one suffix and fails the comparison below.
  if (name.ends_with(fs::FIXED_STAGING_SUFFIX)) name.remove_suffix(fs::FIXED_STAGING_SUFFIX.size());
  const auto obj = app::names::parse_tag(name, "obj");
  const auto frame = app::names::parse_trailing(name);
  // Rebuilding the name from its parsed numbers rejects near misses: obj_3_1001.png parses as
  // object 3, frame 1001, but is respelled obj_3_001001.png and so does not match.
  return obj && frame && name == app::names::name("obj", *obj, {.frame = *frame, .ext = "png"});
}

// The entries directly in `folder`, read once; none when it cannot be listed.
std::vector<stdfs::path> entries_of(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  // An error part way through drops what was already read, so the caller never acts on half a
  // listing.
  if (ec) out.clear();
  return out;
}

// A missing or falsy source, such as an empty string, is not tracked. Text is compared in lower
// case, so "IMPORTED" matches "imported"; a value of another type is compared by its JSON text.
bool tracked_source(const Json& manifest) {
  const Json* source = json::find(manifest, "source");
  if (!source || !values::truthy(*source)) return false;
  const std::string text =
      text::lower(source->is_string() ? source->get<std::string>() : json::dumps(*source));
  const auto& tracked = clip_status::TRACKED_MASK_MANIFEST_SOURCES;
  return std::find(tracked.begin(), tracked.end(), text) != tracked.end();
}

}  // namespace

// Returns the number of removals, where a whole tree counts as one however many files it holds. A
// removal that fails is logged and the remaining steps still run.
int wipe_sam_working_area(const stdfs::path& clip_root) {
  const stdfs::path sam = clip_layout::ClipLayout(clip_root).sam_dir();
  // This has to come before every deletion. The early return also skips the manifest step, so a
  // clip with a linked SAM folder keeps its manifest.
  if (app::deletion::is_reparse_point(sam) || app::deletion::detail::crosses_link(clip_root, sam)) {
    detail::logger()->warn("SAM working-area cleanup skipped: {} is a link or sits behind one",
                   sam.string());
    return 0;
  }
  int count = 0;
  const stdfs::path trash = clip_root / clip_layout::TRASH;
  auto rm_tree = [&](const stdfs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link goes on to safe_delete_tree,
    // while a path that does not exist is passed over without a warning.
    if (!stdfs::exists(stdfs::symlink_status(path, ec))) return;
    const safe::Removal r = safe::safe_delete_tree(path, trash);
    if (r.deleted) {
      ++count;
    } else if (r.reason != safe::NOT_FOUND) {
      detail::logger()->warn("SAM working-area cleanup failed for {}: {}", path.string(), r.reason);
    }
  };

  const std::string prefix = clip_layout::sam_subdir() + "/";
  for (const clip_layout::Container& c : *clip_layout::containers()) {
    // Only containers directly under the SAM folder qualify; a second slash after the prefix means
    // a deeper one, which gets no call of its own.
    if (c.rel.starts_with(prefix) && c.rel.find('/', prefix.size()) == std::string::npos) {
      rm_tree(clip_root / c.rel);
    }
  }

  std::error_code ec;
  if (stdfs::is_directory(sam, ec)) {
    for (const stdfs::path& entry : entries_of(sam)) {
      const std::string name = entry.filename().string();
      // The kind is that of the entry itself. A link named layer_2 is neither a directory nor a
      // regular file here, so it stays, without a warning.
      const auto st = stdfs::symlink_status(entry, ec);
      if (stdfs::is_directory(st) && detail::layer_of(name)) {
        rm_tree(entry);
      } else if (stdfs::is_regular_file(st) && is_loose_mask(name)) {
        if (safe::safe_delete(entry).deleted) {
          ++count;
        } else {
          detail::logger()->warn("SAM working-area cleanup failed for {}", entry.string());
        }
      }
    }
  }

  const stdfs::path manifest = clip_root / clip_status::MASK_TRACK_MANIFEST;
  try {
    // The order matters: the manifest is deleted only after it has been read and its source found
    // to be tracked. The exceptions caught below become warnings, so the count of earlier removals
    // is still returned.
    if (stdfs::is_regular_file(manifest) &&
        tracked_source(clip_status::read_mask_manifest(clip_root)) &&
        safe::safe_delete(manifest).deleted) {
      ++count;
    }
  } catch (const stdfs::filesystem_error& e) {
    detail::logger()->warn("Could not inspect/remove SAM mask manifest: {}", e.what());
  } catch (const OSError& e) {
    detail::logger()->warn("Could not inspect/remove SAM mask manifest: {}", e.what());
  } catch (const ValueError& e) {
    detail::logger()->warn("Could not inspect/remove SAM mask manifest: {}", e.what());
  }
  return count;
}

}  // namespace twk::layer_results
