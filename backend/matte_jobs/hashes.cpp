// Edge Light fingerprints and hashes: cheap identities of a layer's masks and
// settings that never read pixel data.

#include <sys/stat.h>

#include <cerrno>

#include "app/image/layer_crop.hpp"
#include "backend/matte_jobs/edge_light_records.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace twk::matte_jobs::detail {
namespace {

struct Status {
  long long size = 0;
  long long mtime_ns = 0;
  bool regular = false;
};

// The status of `path`, following links; none on an operating-system error.
std::optional<Status> status_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one integer: 2 s and 5 ns become 2000000005. Two
  // writes within the same second can thus still differ.
  return Status{static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                S_ISREG(st.st_mode)};
}

bool is_mask_picture(const std::string& name) {
  // Lowering the name first lets "A.PNG" count like "a.png".
  const std::string lowered = text::lower(name);
  return lowered.ends_with(".png") || lowered.ends_with(".jpg") || lowered.ends_with(".jpeg");
}

Json fingerprint(long long count, long long total, long long newest) {
  return Json{{"count", count}, {"total_bytes", total}, {"newest_mtime_ns", newest}};
}

}  // namespace

// A regular file is its own fingerprint with count 1, whatever its extension. Otherwise the path
// is listed as a folder, without subfolders: pictures of 100 and 50 bytes give count 2 and total
// 150, with the later of their times. A missing path gives zeros throughout.
Json _edge_light_path_fingerprint(const stdfs::path& path) {
  if (const auto file = status_of(path); file && file->regular) {
    return fingerprint(1, file->size, file->mtime_ns);
  }
  long long count = 0;
  long long total = 0;
  long long newest = 0;
  std::error_code error;
  // Any failure of the listing ends it: the sums so far are the answer.
  for (stdfs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    const std::optional<Status> entry = status_of(it->path());
    // An entry whose status cannot be read, such as a broken link, ends the listing as well.
    if (!entry) break;
    if (!entry->regular || !is_mask_picture(it->path().filename().string())) continue;
    ++count;
    total += entry->size;
    newest = std::max(newest, entry->mtime_ns);
  }
  return fingerprint(count, total, newest);
}

Json _edge_light_frame_fingerprints(const std::vector<stdfs::path>& mask_paths) {
  Json fingerprints = Json::object();
  for (const stdfs::path& path : mask_paths) {
    const std::optional<Status> entry = status_of(path);
    // A missing mask leaves no key, so a later comparison sees its removal as a change.
    if (!entry) continue;
    fingerprints[path.filename().string()] =
        std::to_string(entry->size) + ":" + std::to_string(entry->mtime_ns);
  }
  return fingerprints;
}

// No value means the marker holds nothing to compare with; an empty set means all recorded masks
// are unchanged. The loop follows the recorded names, so a mask that is only in `now` is not
// reported.
std::optional<std::set<std::string>> _edge_light_changed_mask_frames(const Json& marker,
                                                                     const Json& now) {
  if (!marker.is_object()) return std::nullopt;
  const auto recorded = marker.find("mask_frames");
  if (recorded == marker.end() || !recorded->is_object() || recorded->empty()) return std::nullopt;
  std::set<std::string> changed;
  for (const auto& [name, print] : recorded->items()) {
    const auto current = now.is_object() ? now.find(name) : now.end();
    if (!now.is_object() || current == now.end() || *current != print) changed.insert(name);
  }
  return changed;
}

std::string _edge_light_params_hash(const Json& params) {
  if (!params.is_object()) throw TypeError("hash parameters must be a map");
  // The revision goes in first, so raising it changes the hash of otherwise equal parameters; a
  // parameter of the same name would replace it.
  Json all{{"inference_revision", EDGE_LIGHT_INFERENCE_REVISION}};
  for (const auto& [name, value] : params.items()) all[name] = value;
  // Sorted keys make the hash independent of the order in which parameters were added.
  return hash::sha1_hex(json::dumps(all, {.sort_keys = true}));
}

// Works on a copy without the range keys: two runs that differ only in those get equal settings
// hashes but different parameter hashes.
std::string _edge_light_settings_hash(const Json& hash_params) {
  if (!hash_params.is_object()) throw TypeError("hash parameters must be a map");
  Json settings = hash_params;
  for (const std::string_view key : EDGE_LIGHT_RANGE_HASH_KEYS) settings.erase(std::string(key));
  return _edge_light_params_hash(settings);
}

Json _edge_light_crop_hash_params() {
  if (!app::layer_crop::enabled()) return Json{{"enabled", false}};
  Json params{{"mode", "planned_window_own_size"}};
  // The overscan is added only when it differs from the default, so a default run hashes the same
  // as one that never mentions it.
  if (!app::layer_crop::overscan_is_default()) params["overscan"] = static_cast<double>(app::layer_crop::overscan());
  return params;
}

}  // namespace twk::matte_jobs::detail
