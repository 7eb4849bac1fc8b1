/*
 * Ties a result folder to one layer and one engine through a small JSON stamp kept inside the
 * folder. Preparing reads the stamp and clears a folder that names another owner, matching
 * compares the stamp with a given uid and engine, and stamping writes it. Preparing writes no
 * stamp itself, so an emptied folder stays unstamped until stamp_artifact_identity is called for
 * it.
 */
#include "app/layer_artifacts.hpp"

#include "app/json_state.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace twk::app::layer_artifacts {

std::string new_layer_uid() { return hash::uuid4_hex(); }

std::string normalize_layer_uid(const Json& value) {
  if (!value.is_string()) return new_layer_uid();
  std::string uid = text::trim(value.get_ref<const std::string&>());
  return uid.empty() ? new_layer_uid() : uid;
}

std::optional<ArtifactIdentity> read_artifact_identity(const stdfs::path& folder) {
  try {
    const std::optional<Json> stored = json_state::read(folder / IDENTITY_FILE);
    if (!stored) return std::nullopt;
    const Json& doc = *stored;
    const auto uid = json::get_opt_str(doc, "layer_uid");
    const auto id = json::get_opt_int(doc, "object_id");
    const auto engine = json::get_opt_str(doc, "engine");
    // One absent field makes the whole stamp count as none, so callers never get a half-filled
    // identity.
    if (!uid || !id || !engine) return std::nullopt;
    return ArtifactIdentity{*uid, *id, *engine};
  } catch (const Error&) {
    return std::nullopt;  // a missing or unreadable stamp proves nothing
  }
}

void write_artifact_identity(const stdfs::path& folder, const ArtifactIdentity& identity) {
  const Json doc{{"layer_uid", identity.layer_uid},
                 {"object_id", identity.object_id},
                 {"engine", identity.engine}};
  fs::write_atomic(folder / IDENTITY_FILE, json::dumps(doc));
}

bool same_layer_uid(std::string_view a, std::string_view b) {
  return text::lower(text::trim(a)) == text::lower(text::trim(b));
}

bool artifact_identity_matches(const stdfs::path& folder, std::string_view layer_uid,
                               std::string_view engine) {
  const auto stamp = read_artifact_identity(folder);
  // The stamped object_id is not compared: layer numbers are reused, so only the uid and the
  // engine decide.
  return stamp && stamp->engine == engine && same_layer_uid(stamp->layer_uid, layer_uid);
}

void prepare_layer_artifact_dir(const stdfs::path& folder, std::string_view layer_uid,
                                std::string_view engine) {
  fs::check_path(folder, "folder");
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("Could not create " + folder.string() + ": " + ec.message(), ec);
  const std::optional<ArtifactIdentity> stamp = read_artifact_identity(folder);
  // A stamp that cannot be read ends here too, because it reads as none, and the files stay.
  if (!stamp || (stamp->engine == engine && same_layer_uid(stamp->layer_uid, layer_uid))) return;
  // The stamp file is an entry like the others and goes with them, so the emptied folder no longer
  // names its former owner.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!fs::remove_tree(it->path())) {
      throw OSError("Could not empty " + folder.string() + ": " + it->path().filename().string() +
                    " is a link");
    }
  }
  // The loop also stops when listing fails; ec tells that apart from having reached the end.
  if (ec) throw OSError("Could not list " + folder.string() + ": " + ec.message(), ec);
}

void stamp_artifact_identity(const stdfs::path& folder, std::string_view layer_uid,
                             long long object_id, std::string_view engine) {
  fs::check_path(folder, "folder");
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw OSError("Could not create " + folder.string() + ": " + ec.message(), ec);
  write_artifact_identity(folder, {std::string(text::trim(layer_uid)), object_id, std::string(engine)});
}

std::string model_artifact_uid(std::string_view layer_uid, std::string_view engine) {
  // Trimmed and lowered like the comparison in same_layer_uid, so uids that count as equal give
  // the same text.
  return text::lower(text::trim(layer_uid)) + "." + std::string(engine);
}

}  // namespace twk::app::layer_artifacts
