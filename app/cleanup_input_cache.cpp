/*
 * Keeps encoded movies by digest so that a run with the same inputs can copy one instead of
 * encoding. prepare_cleanup_input looks for the digest's entry, copies it on a hit, and otherwise
 * encodes and keeps a copy. An entry's modification time serves as its time of last use: hits and
 * new entries set it, and evict sorts by it. A failed copy to or from the cache is logged and does
 * not fail the call, while an error from the encoder reaches the caller.
 */
#include "app/cleanup_input_cache.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"

namespace twk::app::cleanup_input_cache {

namespace {

std::shared_ptr<log::Logger> logger() { return log::get("backend.cleanup_input_cache"); }

// The kept movie of a digest: "<digest><extension of the target>".
stdfs::path entry_of(const stdfs::path& layer_dir, const std::string& digest, const stdfs::path& target) {
  return layer_dir / CACHE_DIR / (digest + target.extension().string());
}

// Removes the oldest kept movies past KEEP_ENTRIES.
void evict(const stdfs::path& cache_dir) {
  std::vector<std::pair<stdfs::file_time_type, stdfs::path>> entries;
  std::error_code ec;
  // With error codes in place of exceptions, a folder that cannot be opened yields no entries and
  // nothing is removed.
  for (stdfs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    entries.emplace_back(it->last_write_time(ec), it->path());
  }
  if (entries.size() <= KEEP_ENTRIES) return;
  // Newest first, so the entries from index KEEP_ENTRIES on are those unused the longest.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = KEEP_ENTRIES; i < entries.size(); ++i) stdfs::remove(entries[i].second, ec);
}

}  // namespace

std::string cache_digest(const stdfs::path& target, const std::vector<stdfs::path>& sources, const Json& key) {
  Json listed = Json::array();
  for (const stdfs::path& source : sources) {
    const std::optional<fs::FileIdentity> id = fs::file_identity(source);
    // Only the file name goes in, not its folder, so the same files under another path still
    // match. A source without an identity stays in the list with nulls, and the order of the
    // sources counts.
    listed.push_back(Json::array({source.filename().string(), id ? Json(id->size) : Json(),
                                  id ? Json(id->mtime_ns) : Json()}));
  }
  const Json identity = {{"key", key}, {"target", target.filename().string()}, {"sources", std::move(listed)}};
  // The first 32 hex digits, 128 bits of the hash, name the entry.
  return hash::sha256_hex(json::dumps(identity)).substr(0, 32);
}

// Returns true when the target came from the cache and false when it was encoded. The target is
// written in both cases.
bool prepare_cleanup_input(const stdfs::path& layer_dir, const stdfs::path& target,
                           const std::vector<stdfs::path>& sources, const Json& key,
                           const std::function<void()>& encode) {
  const stdfs::path entry = entry_of(layer_dir, cache_digest(target, sources, key), target);
  if (fs::is_file(entry)) {
    try {
      fs::copy_file(entry, target);
      std::error_code ec;
      stdfs::last_write_time(entry, stdfs::file_time_type::clock::now(), ec);  // most recently used
      logger()->info("cleanup input cache: {} from {}", target.filename().string(), entry.string());
      return true;
    } catch (const std::exception& e) {
      // Falls through to the encoder, so a bad entry costs time but not the run.
      logger()->warn("cleanup input cache: could not copy {} ({}); encoding it again", entry.string(), e.what());
    }
  }
  encode();
  // Checked outside the try below, so a missing result fails the call instead of being logged as a
  // caching problem.
  if (!fs::is_file(target)) throw RuntimeError("the encoder left no " + target.string());
  try {
    std::error_code ec;
    stdfs::create_directories(entry.parent_path(), ec);
    // Thrown only to reach the handler below: the target is already made, and keeping it is
    // optional.
    if (ec) throw OSError("Could not create " + entry.parent_path().string() + ": " + ec.message(), ec);
    fs::copy_file(target, entry);
    // Stamped before evict runs, so that the new entry ranks as the latest and is not the one
    // removed.
    stdfs::last_write_time(entry, stdfs::file_time_type::clock::now(), ec);
    evict(entry.parent_path());
  } catch (const std::exception& e) {
    logger()->warn("cleanup input cache: could not keep {} ({})", target.string(), e.what());
  }
  return false;
}

}  // namespace twk::app::cleanup_input_cache
