/*
 * Pins down the names and folders with fixed cases. The first test runs a table against a session
 * of three layers, one with a blank name; the second checks the stem and the two folder paths,
 * which need not exist on disk.
 */
#include "app/cleanup/cleanup_delivery.hpp"

#include <gtest/gtest.h>

#include "backend/seg_session/seg_session.hpp"

namespace twk::app::cleanup_delivery {
namespace {

using seg_session::Layer;
using seg_session::SegSession;

TEST(CleanupDelivery, TokenNamesTheSourceLayers) {
  SegSession session;
  session.layers.push_back(Layer(3, "Red car", "#ff0000"));
  session.layers.push_back(Layer(4, "boom/mic", "#00ff00"));
  session.layers.push_back(Layer(7, "  ", "#0000ff"));
  // layer_id counts only when ids is empty: the third case passes 9, yet its token is built from
  // layers 4 and 7.
  const struct {
    const SegSession* session;
    std::vector<long long> ids;
    long long layer_id;
    std::string token;
  } cases[] = {
      {&session, {}, 3, "Red_car"},
      {&session, {3}, 3, "Red_car"},
      {&session, {4, 7}, 9, "boom_mic-layer_7"},  // a blank name counts as none
      {&session, {12}, 12, "layer_12"},          // unknown to the session
      {nullptr, {3}, 3, "layer_3"},
  };
  for (const auto& c : cases) EXPECT_EQ(layer_token_for(c.session, c.ids, c.layer_id), c.token) << c.token;
}

TEST(CleanupDelivery, StemAndFolders) {
  EXPECT_EQ(delivery_stem(name_parts("void", "Red_car", 3, 2)), "Red_car_void_v002");
  // Three digits are the least width, so version 2 gives v002 while 1234 keeps its four; the empty
  // token falls back to the layer number.
  EXPECT_EQ(delivery_stem(name_parts("void", "", 3, 1234)), "layer_3_void_v1234");
  EXPECT_EQ(sequence_dir("/p/cleanup/Cleanup/layer_3/v001"), "/p/cleanup/Cleanup/layer_3/v001/frames");
  EXPECT_EQ(proxy_dir("/p/cleanup/Cleanup/layer_3/v001"), "/p/cleanup/Cleanup/layer_3/v001/preview");
}

}  // namespace
}  // namespace twk::app::cleanup_delivery
