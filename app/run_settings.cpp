/*
 * Keeps two JSON records per engine in an alpha folder, one for the finished run and one for the
 * unfinished run. Both go through the same path builder and the same tolerant reader, which keeps
 * "no record" (none) apart from "unusable record" (an empty map). write_progress() replaces the
 * unfinished record while a run goes on; write() ends it by storing the options and removing that
 * record.
 */
#include "app/run_settings.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "app/json_state.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace twk::app::run_settings {

namespace {

// Every record path is built here, so an engine id with a separator or a dot, such as "../x",
// throws before any file is touched.
std::filesystem::path record_path(const std::filesystem::path& folder, std::string_view kind,
                                  std::string_view engine) {
  const bool plain = !engine.empty() && std::all_of(engine.begin(), engine.end(), [](char c) {
    // The cast matters: std::isalnum is undefined for negative values, which a plain char may hold
    // for non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!plain) throw ValueError("Engine id " + text::repr(engine) + " cannot name a run record");
  return folder / ("." + std::string(kind) + "." + std::string(engine) + ".json");
}

// The record's document: none when the file is missing, an empty map when it
// cannot be read or holds no map.
std::optional<Json> read_record(const std::filesystem::path& path) {
  if (!fs::is_file(path)) return std::nullopt;
  try {
    std::optional<Json> doc = json_state::read(path);
    if (!doc) return std::nullopt;
    if (doc->is_object()) return doc;
  } catch (const Error&) {
  }
  // Reached both when reading threw an Error and when the document is no map, for example a list.
  return Json::object();
}

Json disks(const std::set<long long>& numbers) { return Json(numbers); }

// Takes what it can use: a missing key or a value that is no array gives an empty set, and entries
// that are not integers are skipped.
std::set<long long> disks_in(const Json& record, std::string_view key) {
  std::set<long long> numbers;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return numbers;
  for (const Json& n : *it) {
    if (n.is_number_integer()) numbers.insert(n.get<long long>());
  }
  return numbers;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& folder, std::string_view engine) {
  return record_path(folder, "run_settings", engine);
}

std::filesystem::path progress_path(const std::filesystem::path& folder, std::string_view engine) {
  return record_path(folder, "run_progress", engine);
}

std::optional<Json> read(const std::filesystem::path& folder, std::string_view engine) {
  const std::optional<Json> doc = read_record(settings_path(folder, engine));
  // An empty map passes through unchanged, so callers can still tell an unusable record from none.
  if (!doc || doc->empty()) return doc;
  const auto it = doc->find("options");
  // A record without a map under "options" is treated like an unreadable one.
  return it != doc->end() && it->is_object() ? *it : Json::object();
}

std::optional<Json> progress(const std::filesystem::path& folder, std::string_view engine) {
  return read_record(progress_path(folder, engine));
}

void write_progress(const std::filesystem::path& folder, std::string_view engine,
                    const Json& options, const std::set<long long>& done,
                    const std::optional<std::set<long long>>& frames) {
  std::set<long long> planned = done;
  if (frames) {
    // Frames given by the caller win over those in the record, which is then not read at all.
    planned = *frames;
  } else if (const std::optional<Json> held = progress(folder, engine)) {
    planned = disks_in(*held, "frames");
  }
  const Json record{{"options", options}, {"frames", disks(planned)}, {"done", disks(done)}};
  fs::write_atomic(progress_path(folder, engine), json::dumps(record));
}

void write(const std::filesystem::path& folder, std::string_view engine, const Json& options) {
  // The finished record is written before the unfinished one is removed, so a failure in between
  // leaves both rather than neither.
  fs::write_atomic(settings_path(folder, engine), json::dumps(Json{{"options", options}}));
  const std::filesystem::path unfinished = progress_path(folder, engine);
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a run that never recorded progress ends
  // normally too.
  std::filesystem::remove(unfinished, ec);
  if (ec) throw OSError("Could not remove " + unfinished.string() + ": " + ec.message(), ec);
}

}  // namespace twk::app::run_settings
