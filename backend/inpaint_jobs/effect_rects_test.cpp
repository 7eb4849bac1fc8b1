/*
 * Checks how effect rectangles are read, gathered from a layer and its merged parents, and turned
 * into a crop. The rectangle tests build layers in memory and compare whole lists, so order and
 * repeats count as much as content. The crop tests use one fixed plate and check that the crop
 * contains the boxes, not its exact size, which the planner may grow.
 */
#include <gtest/gtest.h>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "backend/inpaint_jobs/planning.hpp"

namespace twk::inpaint_jobs::detail {
namespace {

using seg_session::Layer;
using seg_session::SegSession;

const Rect A = {0.1, 0.1, 0.2, 0.2};
const Rect B = {0.5, 0.5, 0.7, 0.9};
const Rect K = {0.3, 0.3, 0.4, 0.4};
// What a keyframed rectangle gives on a frame before its first keyframe.
const Rect HIDDEN = {0.0, 0.0, 0.0, 0.0};

TEST(EffectRects, RectListDropsMalformedItemsOneByOne) {
  // Only the first and fifth items survive: the strings convert to B, while wrong lengths, "x",
  // the bare number and the null are dropped.
  const Json stored = {{0.1, 0.1, 0.2, 0.2}, {0.1, 0.2, 0.3}, {0.1, 0.2, 0.3, 0.4, 0.5},
                       {0.1, "x", 0.3, 0.4}, {"0.5", "0.5", "0.7", "0.9"}, 7, nullptr};
  EXPECT_EQ(rect_list(stored), (std::vector<Rect>{A, B}));
  EXPECT_TRUE(rect_list(nullptr).empty());
  EXPECT_TRUE(rect_list(Json::array()).empty());
}

TEST(EffectRects, LayerWithoutRectangles) {
  const Layer layer(1, "plain", "#ff0000");
  const EffectRects got = resolve_void_effect_rects(layer, {0, 1, 2});
  EXPECT_TRUE(got.effect_rects_static.empty());
  // One empty list per frame, so the lists still line up with the frame indices.
  EXPECT_EQ(got.effect_rects_per_frame, (std::vector<std::vector<Rect>>(3)));
  EXPECT_FALSE(got.any_rects);
  EXPECT_FALSE(got.kf_animated);
  EXPECT_TRUE(got.effect_rects_for_crop.empty());
}

TEST(EffectRects, StaticRectanglesWithoutFrames) {
  Layer layer(1, "static", "#ff0000");
  layer.effect_rects = {A, B, A};
  const EffectRects got = resolve_void_effect_rects(layer, {});
  EXPECT_EQ(got.effect_rects_static, (std::vector<Rect>{A, B}));
  EXPECT_TRUE(got.effect_rects_per_frame.empty());
  EXPECT_FALSE(got.any_rects) << "no frame, no rectangle in force";
}

TEST(EffectRects, MergedLayerTakesItsParentsOnce) {
  SegSession session;
  Layer own(1, "own", "#ff0000");
  own.effect_rects = {A};
  Layer parent(2, "parent", "#00ff00");
  parent.effect_rects = {A, B};
  Layer animated(3, "animated", "#0000ff");
  animated.effect_rects = {K, K};
  // Both rectangles get their first keyframe at frame 5, so frame 2 gives HIDDEN twice and frame 7
  // gives K twice.
  animated.set_effect_rect_keyframe(0, 5, K);
  animated.set_effect_rect_keyframe(1, 5, K);
  own.merged_source_ids = {1, 2, 99, 3, 2};
  session.layers = {own, parent, animated};
  // Taken from the session, because `session.layers` holds copies and the self check compares
  // addresses; `own` would not be recognised.
  const Layer& me = *session.get_layer(1);

  const std::vector<const Layer*> contributors = effect_rect_contributors(me, &session);
  ASSERT_EQ(contributors.size(), 4U) << "self and the unknown id skipped, a repeated parent kept";
  EXPECT_EQ(contributors[0], &me);
  EXPECT_EQ(contributors[1]->object_id, 2);
  EXPECT_EQ(contributors[2]->object_id, 3);
  EXPECT_EQ(effect_rect_contributors(me, nullptr).size(), 1U);

  const EffectRects got = resolve_void_effect_rects(me, {2, 7}, &session);
  EXPECT_EQ(got.effect_rects_static, (std::vector<Rect>{A, B, K}));
  ASSERT_EQ(got.effect_rects_per_frame.size(), 2U);
  EXPECT_EQ(got.effect_rects_per_frame[0], (std::vector<Rect>{A, B, HIDDEN}))
      << "two hidden rectangles enter the frame once";
  EXPECT_EQ(got.effect_rects_per_frame[1], (std::vector<Rect>{A, B, K}));
  EXPECT_TRUE(got.any_rects);
  EXPECT_TRUE(got.kf_animated);
  // The three static rectangles, then the three of frame 2, then the three of frame 7.
  EXPECT_EQ(got.effect_rects_for_crop, (std::vector<Rect>{A, B, K, A, B, HIDDEN, A, B, K}));
}

TEST(EffectRects, EmptyKeyframeTracksAreNotAnimated) {
  Layer layer(1, "tracks", "#ff0000");
  layer.effect_rects = {A};
  // Makes a track without putting a keyframe in it.
  layer._ensure_keyframe_track_len(1);
  const EffectRects got = resolve_void_effect_rects(layer, {0});
  EXPECT_FALSE(got.kf_animated);
  EXPECT_TRUE(got.any_rects);
}

// A plate of 1000 x 500 pixels and a sample of 256 x 256.
app::cleanup_crop::CropPlan crop(const Json& constraint, const std::vector<Json>& extra) {
  return void_crop_plan(constraint, {1000, 500}, 256 * 256, extra);
}

TEST(CropPlan, PlansAroundTheUnionOfTheBoxes) {
  const Json whole = {0, 0, 1, 1};
  EXPECT_FALSE(crop(whole, {}).crop_px);
  EXPECT_FALSE(crop(whole, {{0, 0, 0, 0}, {0.5, 0.5, 0.5, 0.5}}).crop_px) << "zero-area boxes dropped";
  EXPECT_FALSE(crop(whole, {{0.5, 0.5, 0.5004, 0.9}}).crop_px) << "rounds to no pixel width";
  EXPECT_FALSE(crop(whole, {whole}).crop_px) << "the whole plate, grown to no crop";

  // Pixel boxes are x, y, width and height, so the far edges are sums.
  const auto inside = [](const app::cleanup_crop::PixelBox& crop_px, const app::cleanup_crop::PixelBox& box) {
    return crop_px[0] <= box[0] && crop_px[1] <= box[1] && crop_px[0] + crop_px[2] >= box[0] + box[2] &&
           crop_px[1] + crop_px[3] >= box[1] + box[3];
  };
  const auto one = crop(whole, {{0.1, 0.2, 0.3, 0.4}});
  ASSERT_TRUE(one.crop_px);
  // 0.1 to 0.3 of 1000 is x 100, width 200; 0.2 to 0.4 of 500 is y 100, height 100.
  EXPECT_TRUE(inside(*one.crop_px, {100, 100, 200, 100}));
  EXPECT_LT((*one.crop_px)[2], 1000);

  const auto apart = crop({0.1, 0.1, 0.2, 0.2}, {{0.6, 0.5, 0.7, 0.6}, {"x"}});
  ASSERT_TRUE(apart.crop_px);
  // The union runs from 0.1 to 0.7 across and 0.1 to 0.6 down, which is 600 by 250 pixels from
  // (100, 50). The malformed extra is ignored.
  EXPECT_TRUE(inside(*apart.crop_px, {100, 50, 600, 250}));
}

}  // namespace
}  // namespace twk::inpaint_jobs::detail
