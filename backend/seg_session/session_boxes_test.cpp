/*
 * Checks crop box storage, merged layers and duplicate announcements through the session's public
 * methods and fields. one_layer supplies a layer with no boxes; merge_sources supplies two sources
 * that share a folder and overlap in part, with the id counter at 12. Tests write fields directly
 * to set up a state, then call the session and compare exact values, so the numbers in the
 * builders and in the expectations belong together.
 */
#include <gtest/gtest.h>

#include "backend/seg_session/seg_session.hpp"

namespace twk::seg_session {
namespace {

SegSession one_layer() {
  SegSession session;
  session.layers.emplace_back(1, "A", "#FF0000");
  session.layers[0].member_obj_ids = {1};
  session.objects.insert_or_assign(1, ObjectMeta(1));
  return session;
}

TEST(CropBoxes, NormalisedAtFivePlacesHalfToEven) {
  struct Case {
    const char* box;
    std::optional<Rect> stored;
  };
  // 0.015625 is exact in binary and so a true tie at five places: it goes to the even 0.01562, not
  // 0.01563. The rows that expect no box fail on zero width, reversed edges, width lost in
  // rounding, a missing number and unreadable text.
  const Case cases[] = {
      {"[0.1234567, 0.2, 0.5, 0.6]", Rect{0.12346, 0.2, 0.5, 0.6}},
      {"[0.015625, 0.2, 0.5, 0.6]", Rect{0.01562, 0.2, 0.5, 0.6}},
      {"[\"0.1\", \"0.2\", \"0.5\", \"0.6\"]", Rect{0.1, 0.2, 0.5, 0.6}},
      {"[0.5, 0.2, 0.5, 0.6]", std::nullopt},
      {"[0.6, 0.2, 0.5, 0.6]", std::nullopt},
      {"[0.100001, 0, 0.100004, 1]", std::nullopt},
      {"[0.1, 0.2, 0.5]", std::nullopt},
      {"[0.1, \"x\", 0.5, 0.6]", std::nullopt},
  };
  for (const Case& c : cases) {
    SegSession session = one_layer();
    const bool changed = session.set_layer_crop_boxes(1, {{"3", Json::parse(c.box)}});
    EXPECT_EQ(changed, c.stored.has_value()) << c.box;
    const auto& boxes = session.layers[0].crop_boxes;
    if (c.stored) {
      EXPECT_EQ(boxes.at(3), *c.stored) << c.box;
      // The same raw box again changes nothing, because both sides are compared after rounding.
      EXPECT_FALSE(session.set_layer_crop_boxes(1, {{"3", Json::parse(c.box)}})) << c.box;
    } else {
      EXPECT_TRUE(boxes.empty()) << c.box;
    }
  }
}

TEST(CropBoxes, UpdateMergesAndABadBoxRemovesItsFrame) {
  SegSession session = one_layer();
  session.set_layer_crop_boxes(1, {{"1", {0.1, 0.1, 0.2, 0.2}}, {"2", {0.1, 0.1, 0.3, 0.3}}});
  EXPECT_TRUE(session.update_layer_crop_boxes(1, {{"5", {0.0, 0.0, 1.0, 1.0}}}));
  EXPECT_EQ(session.layers[0].crop_boxes.size(), 3u);
  // Frame 2's new box runs from 0.5 to 0.5 and has no width, yet the call reports true, since
  // dropping the frame is a change.
  EXPECT_TRUE(session.update_layer_crop_boxes(1, {{"2", {0.5, 0.5, 0.5, 0.6}}}));
  EXPECT_FALSE(session.layers[0].crop_boxes.contains(2));
  EXPECT_TRUE(session.clear_layer_crop_boxes(1));
  EXPECT_FALSE(session.clear_layer_crop_boxes(1));
  EXPECT_FALSE(session.set_layer_crop_boxes(9, {{"1", {0.1, 0.1, 0.2, 0.2}}}));
}

// Layers 3 and 5 in folder 7, with crop boxes, constraint boxes and opacities.
SegSession merge_sources() {
  SegSession session;
  Layer folder(7, "F", "#000000");
  folder.is_group = true;
  Layer a(3, "A", "#FF0000");
  Layer b(5, "B", "#00FF00");
  a.group_id = b.group_id = 7;
  // Frame 15 is in both sources and must be united; frames 10 and 30 come from one source, which
  // makes three frames in the merged layer.
  a.crop_boxes = {{10, {0.1, 0.1, 0.2, 0.2}}, {15, {0.1, 0.1, 0.2, 0.2}}};
  b.crop_boxes = {{15, {0.15, 0.0, 0.3, 0.15}}, {30, {0.5, 0.5, 0.6, 0.6}}};
  a.constraint_bbox = {0.2, 0.2, 0.6, 0.6};
  b.constraint_bbox = {0.4, 0.1, 0.9, 0.5};
  b.overlay_alpha = 0.220001;
  a.effect_rects = {{0.1, 0.1, 0.2, 0.2}};
  // The first rect differs from a's by 0.0000001, below the six places used to spot duplicates, so
  // two of the three rects are left.
  b.effect_rects = {{0.1000001, 0.1, 0.2, 0.2}, {0.3, 0.3, 0.4, 0.4}};
  session.layers = {folder, a, b};
  session.next_object_id = 12;
  return session;
}

TEST(MergedLayers, InheritsFromItsSources) {
  SegSession session = merge_sources();
  Layer& merged =
      session.add_merged_layer("A", std::nullopt, {.source_layer_ids = {Json(5), Json(3)}});
  EXPECT_EQ(merged.object_id, 12);
  EXPECT_EQ(merged.name, "A 1");
  EXPECT_EQ(merged.merged_source_ids, (std::vector<long long>{3, 5}));
  EXPECT_EQ(merged.crop_boxes.at(15), (Rect{0.1, 0.0, 0.3, 0.2}));
  EXPECT_EQ(merged.crop_boxes.size(), 3u);
  // The smaller left and top edges and the larger right and bottom ones: 0.2 from 0.2 and 0.4, 0.1
  // from 0.2 and 0.1, 0.9 from 0.6 and 0.9, 0.6 from 0.6 and 0.5.
  EXPECT_EQ(merged.constraint_bbox, (std::vector<double>{0.2, 0.1, 0.9, 0.6}));
  EXPECT_EQ(merged.overlay_alpha, 0.22);
  EXPECT_EQ(merged.group_id, 7);
  EXPECT_EQ(session.resolve_effect_rects(12).size(), 2u);
  EXPECT_TRUE(session.resolve_effect_rects(99).empty());
}

TEST(MergedLayers, ReuseRules) {
  SegSession session = merge_sources();
  const MergedLayerOptions cleanup = {.source_layer_ids = {Json(3), Json(5)},
                                      .merge_purpose = "cleanup"};
  const long long reserved = session.reserve_merged_layer_id(cleanup.source_layer_ids, "cleanup");
  EXPECT_EQ(reserved, 12);
  MergedLayerOptions first = cleanup;
  first.explicit_object_id = reserved;
  first.masks_dir = "/m1";
  session.add_merged_layer("U", "/alpha", first);
  EXPECT_FALSE(session.get_layer(12)->group_id);  // kept out of the operator's folders
  // Reserving 12 already moved the counter to 13, so adding the layer under that id doesn't move
  // it again.
  EXPECT_EQ(session.next_object_id, 13);
  MergedLayerOptions again = cleanup;
  again.source_layer_ids = {Json(5), Json(3), Json(5)};
  Layer& rewritten = session.add_merged_layer("U", std::nullopt, again);
  EXPECT_EQ(rewritten.object_id, 12);
  // The second call gave neither folder: the alpha folder stays, the mask folder is cleared.
  EXPECT_EQ(rewritten.alpha_dir, "/alpha");
  EXPECT_FALSE(rewritten.masks_dir_str);
  EXPECT_EQ(rewritten.name, "U");
  EXPECT_EQ(session.next_object_id, 13);
  EXPECT_EQ(session.reserve_merged_layer_id(again.source_layer_ids, "cleanup"), 12);

  // A user merge never reuses, though the finder still names its record.
  const long long user_id = session.add_merged_layer("M", std::nullopt,
                                                     {.source_layer_ids = {Json(3)}}).object_id;
  EXPECT_NE(session.add_merged_layer("M", std::nullopt, {.source_layer_ids = {Json(3)}}).object_id,
            user_id);
  // Two records match by now; the search follows the order of layers and returns the older one.
  EXPECT_EQ(session.find_merged_layer_id({Json(3)}), user_id);
  EXPECT_FALSE(session.reusable_merged_layer_id({Json(3)}, ""));

  // A source that now bears another identity breaks the match.
  session.get_layer(5)->artifact_uid = "someone-else";
  EXPECT_FALSE(session.find_merged_layer_id(cleanup.source_layer_ids, "cleanup"));
  session.add_merged_layer("X", std::nullopt, {.explicit_object_id = 40});
  EXPECT_EQ(session.next_object_id, 41);
}

#ifdef TWK_SESSION_QT
TEST(Signals, DuplicateFolderAnnouncesChildrenFirst) {
  SegSession session;
  Layer folder(10, "F", "#000000");
  folder.is_group = true;
  Layer a(1, "A", "#FF0000");
  Layer b(2, "B", "#00FF00");
  a.group_id = b.group_id = 10;
  session.layers = {folder, a, b};
  session.next_object_id = 11;
  std::vector<long long> added;
  QObject::connect(session.notifier.get(), &SessionNotifier::layer_added,
                   [&added](long long id) { added.push_back(id); });
  session.duplicate_layer(10);
  // The folder's copy takes the first free id, 11, but is announced after the children 12 and 13.
  EXPECT_EQ(added, (std::vector<long long>{12, 13, 11}));
}
#endif

}  // namespace
}  // namespace twk::seg_session
