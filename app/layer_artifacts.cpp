#include "app/layer_artifacts.hpp"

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
    const Json doc = json::parse(fs::read_file(folder / IDENTITY_FILE));
    const auto uid = json::get_opt_str(doc, "layer_uid");
    const auto id = json::get_opt_int(doc, "object_id");
    const auto engine = json::get_opt_str(doc, "engine");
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
  return stamp && stamp->engine == engine && same_layer_uid(stamp->layer_uid, layer_uid);
}

}  // namespace twk::app::layer_artifacts
