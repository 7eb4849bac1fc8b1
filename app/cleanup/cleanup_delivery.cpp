/*
 * Builds the file-safe names and folder paths of a run's delivery. The token from layer_token_for
 * goes with the kind and version into name_parts, whose result delivery_stem turns into the stem.
 * The folder helpers only append to the run path and create nothing.
 */
#include "app/cleanup/cleanup_delivery.hpp"

#include "app/engines/sam3_tracker/sequence_name.hpp"
#include "app/export_versioning.hpp"
#include "app/names.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/text.hpp"

namespace twk::app::cleanup_delivery {

namespace {

using engines::sam3_tracker::sequence_name::safe_sequence_name;

std::string layer_token(const seg_session::SegSession* session, long long id) {
  const seg_session::Layer* layer = session != nullptr ? session->get_layer(Json(id)) : nullptr;
  // A null session, an unknown id and a name of blanks all end here with the numbered name, such
  // as layer_7.
  if (layer == nullptr || text::trim(layer->name).empty()) return names::name("layer", id);
  return safe_sequence_name(text::trim(layer->name));
}

}  // namespace

std::string layer_token_for(const seg_session::SegSession* session, const std::vector<long long>& layer_ids,
                            long long layer_id) {
  if (layer_ids.empty()) return layer_token(session, layer_id);
  std::vector<std::string> tokens;
  for (const long long id : layer_ids) tokens.push_back(layer_token(session, id));
  // Tokens keep the caller's order and any repeated ids.
  return text::join(tokens, "-");
}

NameParts name_parts(std::string_view kind, std::string_view token, long long layer_id, long long version) {
  return NameParts{.kind = std::string(kind), .token = std::string(token), .layer_id = layer_id, .version = version};
}

std::string delivery_stem(const NameParts& parts) {
  const std::string token = parts.token.empty() ? names::name("layer", parts.layer_id) : parts.token;
  // The whole stem is made safe again, because the parts may hold a kind or token that did not
  // come from layer_token_for.
  return safe_sequence_name(token + "_" + parts.kind + "_" + export_versioning::version_tag(parts.version));
}

stdfs::path sequence_dir(const stdfs::path& run_dir) { return run_dir / SEQUENCE_DIR; }

stdfs::path proxy_dir(const stdfs::path& run_dir) { return run_dir / PROXY_DIR; }

}  // namespace twk::app::cleanup_delivery
