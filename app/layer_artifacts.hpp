#pragma once
// Stands for the application's layer-artifact module: the durable identity a
// layer (and a tracked instance) stamps on every result it owns, and the stamp
// a per-layer result folder carries to name the layer and the engine it was
// written for. Layer numbers are handed out again after a delete; the stamp
// tells an old layer's folder from the present one's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::layer_artifacts {

// A new identity: 32 lower-case hexadecimal digits of a random UUID.
std::string new_layer_uid();

// The identity to keep for a stored or assigned one: a text is kept with its
// surrounding blanks removed; an empty text, null or any other kind of value
// gets a fresh identity.
std::string normalize_layer_uid(const Json& value);

namespace stdfs = std::filesystem;

// The stamp file inside a stamped folder.
inline constexpr std::string_view IDENTITY_FILE = ".artifact_identity.json";

struct ArtifactIdentity {
  std::string layer_uid;  // the layer's artifact uid, as stamped
  long long object_id = 0;
  std::string engine;
};

// The folder's stamp; none when it has none or the stamp cannot be read.
std::optional<ArtifactIdentity> read_artifact_identity(const stdfs::path& folder);

// Writes the stamp into an existing folder (atomically).
void write_artifact_identity(const stdfs::path& folder, const ArtifactIdentity& identity);

// Layer uids are compared without surrounding blanks and without case.
bool same_layer_uid(std::string_view a, std::string_view b);

// True only when the folder's stamp names the layer of `layer_uid` (its artifact
// uid) for this engine.
bool artifact_identity_matches(const stdfs::path& folder, std::string_view layer_uid,
                               std::string_view engine);

// Makes the layer's result folder for the engine ready to be written: created
// when missing; emptied when its stamp names another layer or engine (results
// of a deleted layer that had the same number, which must not count as this
// layer's). An unstamped folder is kept as it is. OSError when it cannot be
// made or emptied.
void prepare_layer_artifact_dir(const stdfs::path& folder, std::string_view layer_uid,
                                std::string_view engine);

// Stamps the folder (created when missing) as the layer's result of the engine.
void stamp_artifact_identity(const stdfs::path& folder, std::string_view layer_uid,
                             long long object_id, std::string_view engine);

// The identity of one engine's result of a layer: "<layer uid>.<engine>", the
// uid without surrounding blanks and in lower case.
std::string model_artifact_uid(std::string_view layer_uid, std::string_view engine);

}  // namespace twk::app::layer_artifacts
