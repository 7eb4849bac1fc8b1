/*
 * Checks the record against a session of two layers and against no session, comparing whole JSON
 * values so that nulls and item order count too.
 */
#include "app/cleanup/cleanup_takes_made_from.hpp"

#include <gtest/gtest.h>

#include "backend/seg_session/seg_session.hpp"
#include "core/json.hpp"

namespace twk::app::cleanup_takes {
namespace {

using seg_session::Layer;
using seg_session::SegSession;

TEST(CleanupTakes, MadeFromNamesEachSourceLayerInOrder) {
  SegSession session;
  session.layers.push_back(Layer(4, "car", "#ff0000", "uid-four"));
  session.layers.push_back(Layer(7, " ", "#00ff00", "uid-seven"));
  // The ids run against the session's order, and 9 is in no layer: the output must follow the
  // request, keep the blank-named layer's uid, and still list 9.
  EXPECT_EQ(made_from_record(&session, {7, 4, 9}),
            Json::parse(R"({"made_from": [
              {"layer_id": 7, "layer_name": null, "layer_uid": "uid-seven"},
              {"layer_id": 4, "layer_name": "car", "layer_uid": "uid-four"},
              {"layer_id": 9, "layer_name": null, "layer_uid": null}]})"));
  EXPECT_EQ(made_from_record(nullptr, {4}),
            Json::parse(R"({"made_from": [{"layer_id": 4, "layer_name": null, "layer_uid": null}]})"));
}

}  // namespace
}  // namespace twk::app::cleanup_takes
