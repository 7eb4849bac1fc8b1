#pragma once
// Stands for the application's cleanup-takes module, as far as the record of a
// cleanup run says which layers the run was made from (the part that reads the
// session; app/cleanup_takes.hpp reads the record).

#include <vector>

#include "core/json.hpp"

namespace twk::seg_session {
class SegSession;
}

namespace twk::app::cleanup_takes {

// The record's made-from entries for a run made from the layers `layer_ids`:
// {"made_from": [{"layer_id", "layer_name", "layer_uid"}, ...]}, one item per
// id in order, the name and uid null for a layer the session (or no session)
// does not hold and the name null for a blank one.
Json made_from_record(const seg_session::SegSession* session, const std::vector<long long>& layer_ids);

}  // namespace twk::app::cleanup_takes
