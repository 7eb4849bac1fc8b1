// The made-from entries of the cleanup run record, which read the session.

#include "app/cleanup/cleanup_takes_made_from.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/text.hpp"

namespace twk::app::cleanup_takes {

Json made_from_record(const seg_session::SegSession* session, const std::vector<long long>& layer_ids) {
  Json sources = Json::array();
  for (const long long id : layer_ids) {
    const seg_session::Layer* layer = session != nullptr ? session->get_layer(Json(id)) : nullptr;
    // Starting from nulls gives each id its item, even without a session or with a layer that is
    // gone.
    Json item = {{"layer_id", id}, {"layer_name", nullptr}, {"layer_uid", nullptr}};
    if (layer != nullptr) {
      // Trimming only tests for blanks; a usable name is recorded with its own spacing. The uid
      // below does not depend on the name.
      if (!text::trim(layer->name).empty()) item["layer_name"] = layer->name;
      item["layer_uid"] = layer->artifact_uid;
    }
    sources.push_back(std::move(item));
  }
  return Json{{"made_from", std::move(sources)}};
}

}  // namespace twk::app::cleanup_takes
