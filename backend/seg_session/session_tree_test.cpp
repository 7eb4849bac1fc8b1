/*
 * Checks the layer tree of a SegSession: order, folders, names, creation, copying, deletion and
 * the filter for layers that bear masks. Tests fill session.layers by hand, or take the ready-made
 * tree(), call one operation and compare plain id lists. Two orders are kept apart, the stored
 * order of session.layers and the display order worked out from the folder links. Where new ids
 * matter, the two id counters have known values first, so that the expected ids can be written
 * out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"

namespace twk::seg_session {
namespace {

// A plain layer gets its own id as its only member object, so layer ids can double as object ids
// in the expectations. A folder gets no members.
Layer make_layer(long long id, std::optional<long long> group = std::nullopt, bool folder = false) {
  Layer layer(id, "L" + std::to_string(id), "#FF0000");
  layer.group_id = group;
  layer.is_group = folder;
  if (!folder) layer.member_obj_ids = {id};
  return layer;
}

std::vector<long long> ids_of(const std::vector<Layer*>& layers) {
  std::vector<long long> out;
  for (const Layer* layer : layers) out.push_back(layer->object_id);
  return out;
}

std::vector<long long> list_ids(const SegSession& session) {
  std::vector<long long> out;
  for (const Layer& layer : session.layers) out.push_back(layer.object_id);
  return out;
}

// L1, G10, L2 (in G10), L3 (in G20), G20, L4 (folder 99 does not exist).
SegSession tree() {
  // The stored order is deliberately untidy: layer 3 comes before its folder 20, and layer 4
  // points at a missing folder. Both counters start at 21, one above the highest layer id.
  SegSession session;
  session.layers = {make_layer(1),     make_layer(10, {}, true), make_layer(2, 10),
                    make_layer(3, 20), make_layer(20, {}, true), make_layer(4, 99)};
  session.next_object_id = 21;
  session.next_sam3_obj_id = 21;
  return session;
}

TEST(LayerTree, DisplayOrderAndCascade) {
  SegSession session = tree();
  // Children follow their folder wherever they are stored, so 3 moves behind 20. Layer 4 is shown
  // at the top level because its folder cannot be found.
  EXPECT_EQ(ids_of(session.layer_display_order()), (std::vector<long long>{1, 10, 2, 20, 3, 4}));
  session._normalize_group_order();
  // Normalizing writes the display order back into the stored list, which was 1, 10, 2, 3, 20, 4
  // until now.
  EXPECT_EQ(list_ids(session), (std::vector<long long>{1, 10, 2, 20, 3, 4}));
  session.get_layer(10)->visible = false;
  session.get_layer(20)->locked = true;
  EXPECT_FALSE(session.effective_visible(*session.get_layer(2)));
  EXPECT_TRUE(session.effective_visible(*session.get_layer(4)));
  EXPECT_TRUE(session.effective_locked(*session.get_layer(3)));
  // Layer 2 drops out through its hidden folder and layer 3 through its locked one, and folders
  // themselves are not listed. Only 1 and 4 remain.
  EXPECT_EQ(ids_of(session.trackable_layers()), (std::vector<long long>{1, 4}));
  // A lock does not take a layer off the plate but a hidden folder does, so 3 stays and 2 goes.
  EXPECT_EQ(ids_of(layers_on_plate(session)), (std::vector<long long>{1, 3, 4}));
  session.selected_layer_ids = {20};
  EXPECT_TRUE(session.trackable_layers().empty());
  // Selecting folder 20 stands for its child 3. The lock that empties the trackable list just
  // above does not count here.
  EXPECT_EQ(session.selected_contract_ids(), std::vector<long long>{3});
  session.selected_layer_ids = {4, 1};
  session.active_layer_id = 7;
  // Active id 7 matches no layer, so the answer falls back to a selected one. Layer 1 wins
  // although 4 was written first, since the selection is an ordered set.
  EXPECT_EQ(session.active_selected_layer()->object_id, 1);
}

TEST(Names, SharedNamespaceWithGapsFilled) {
  SegSession session;
  EXPECT_EQ(session.unique_name("Group"), "Group 1");
  session.layers = {Layer(1, "Group 1", "#000000"), Layer(2, "Group 3", "#000000")};
  EXPECT_EQ(session.unique_name("Group"), "Group 2");
  // Passing the layer's own id leaves that layer out of the clash check, so it may keep its name.
  // Without the id the same text is taken and the first free number, 2, is used.
  EXPECT_EQ(session.resolve_name("Group 1", 1), "Group 1");
  EXPECT_EQ(session.resolve_name("Group 1"), "Group 2");
  EXPECT_EQ(session.name_refusal("group-1"), "\"group-1\" would export as the same channel as layer "
                                             "\"Group 1\" (group_1)");
}

TEST(Folders, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(SegSession&)> call;
    const char* message;
  };
  // In the first case layer 1 could be grouped and only layer 10 is refused. The comparison after
  // the call therefore also shows that no half of the request was carried out.
  const Case cases[] = {
      {"group a folder", [](SegSession& s) { s.create_group("", {Json(1), Json(10)}); },
       "Cannot group layer 10: nesting groups is unsupported"},
      {"join a plain layer", [](SegSession& s) { s.add_to_group(2, 1); },
       "Target layer 1 is not a group"},
      {"nest a folder", [](SegSession& s) { s.add_to_group(10, 20); },
       "Cannot nest a group inside a group (unsupported)"},
      {"move into a plain layer",
       [](SegSession& s) { s.move_layers({Json(1)}, {.target_group_id = Json(4)}); },
       "Target layer 4 is not a group"},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case keeps one refusal from affecting the next, and the snapshot has
    // to be taken before the call.
    SegSession session = tree();
    const Json before = session.to_dict();
    try {
      c.call(session);
      ADD_FAILURE() << c.name;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(session.to_dict(), before) << c.name;
  }
}

TEST(Folders, CreateMoveAndDissolve) {
  SegSession session = tree();
  session._normalize_group_order();
  Layer& folder = session.create_group("", {Json(4), Json(2)});
  EXPECT_EQ(folder.name, "Group 1");
  EXPECT_EQ(folder.object_id, 21);
  EXPECT_EQ(session.next_sam3_obj_id, 22);
  // The new folder stands where its first child in list order, layer 2, stood. The children keep
  // list order 2, 4 and not the requested 4, 2.
  EXPECT_EQ(list_ids(session), (std::vector<long long>{1, 10, 21, 2, 4, 20, 3}));
  // The id "x" is skipped without spoiling the move. Layer 4 lands directly behind the header of
  // folder 20, ahead of the child already there.
  EXPECT_TRUE(session.move_layers({Json(4), Json("x")}, {.target_group_id = Json(20)}));
  EXPECT_EQ(list_ids(session), (std::vector<long long>{1, 10, 21, 2, 20, 4, 3}));
  // Neither a folder nor an unknown id is moved by this call, so nothing changes and it returns
  // false.
  EXPECT_FALSE(session.move_layers({Json(10), Json(99)}));
  EXPECT_TRUE(session.move_group(20, Json(1)));
  // The folder travels as a block with its children 4 and 3 and is set before layer 1.
  EXPECT_EQ(list_ids(session), (std::vector<long long>{20, 4, 3, 1, 10, 21, 2}));
  session.selected_layer_ids = {21};
  session.active_layer_id = 21;
  EXPECT_TRUE(session.ungroup(21));
  // The dissolved folder was both active and selected, so both references to id 21 must go with
  // it. Its child 2 survives at the top level.
  EXPECT_TRUE(session.active_layer_id.is_null());
  EXPECT_TRUE(session.selected_layer_ids.empty());
  EXPECT_FALSE(session.get_layer(2)->group_id);
  EXPECT_FALSE(session.ungroup(1));
  EXPECT_EQ(session.exportable_layer_ids(), (std::set<long long>{1, 2, 3, 4}));
}

TEST(Creation, CreateLayerRegistersItsPrimaryObject) {
  SegSession session;
  Layer& layer = session.create_layer("Hero", "#123456");
  EXPECT_EQ(layer.object_id, 1);
  EXPECT_EQ(layer.name, "Hero 1");
  EXPECT_EQ(layer.color, "#123456");
  EXPECT_EQ(layer.member_obj_ids, std::vector<long long>{1});
  const ObjectMeta& object = *session.objects.find(1);
  EXPECT_EQ(object.parent_layer_id, 1);
  EXPECT_EQ(object.origin_kind, "manual");
  EXPECT_EQ(session.next_object_id, 2);
  EXPECT_EQ(session.next_sam3_obj_id, 2);
  EXPECT_EQ(session.create_layer("Hero").name, "Hero 2");
}

TEST(Creation, DuplicateMakesIndependentCopiesWithFreshIds) {
  SegSession session;
  session.layers = {make_layer(1)};
  // The primary object is 5, not the layer's own id 1, and member 9 is given no object record. The
  // copy has to cope with both.
  session.layers[0].member_obj_ids = {5, 8, 9};
  for (long long id : {5, 8}) {
    ObjectMeta object(id);
    object.label = "obj" + std::to_string(id);
    session.objects.insert_or_assign(id, std::move(object));
  }
  session.objects.find(5)->keyframes.insert_or_assign(3, std::make_shared<Keyframe>(3));
  session.sync_objects_to_layers();
  session.next_object_id = 12;
  // The counters differ on purpose. New ids start at the larger one, 12, and three members take 12
  // to 14, which leaves both counters at 15.
  session.next_sam3_obj_id = 10;
  const auto pairs = session.duplicate_layer(1);
  ASSERT_EQ(pairs, (std::vector<std::pair<long long, long long>>{{1, 12}}));
  const Layer& copy = *session.get_layer(12);
  EXPECT_EQ(copy.member_obj_ids, (std::vector<long long>{12, 13, 14}));
  EXPECT_EQ(session.next_object_id, 15);
  EXPECT_EQ(session.next_sam3_obj_id, 15);
  EXPECT_EQ(copy.name, "L1 1");
  const ObjectMeta& primary = *session.objects.find(12);
  EXPECT_EQ(primary.label, "obj5");
  EXPECT_NE(primary.instance_uid, session.objects.find(5)->instance_uid);
  EXPECT_EQ(session.objects.find(14)->origin_kind, "manual");
  const auto& copied = *primary.keyframes.find(3);
  // The copied layer and its primary object hold the same keyframe pointer, so an edit through one
  // shows in the other. The original's keyframe is a separate one, as the edit below proves.
  EXPECT_EQ(*copy.keyframes.find(3), copied);
  copied->prompt.texts.push_back("changed");
  EXPECT_TRUE((*session.objects.find(5)->keyframes.find(3))->prompt.texts.empty());
  EXPECT_NE(copy.artifact_uid, session.layers[0].artifact_uid);
}

TEST(Creation, DuplicateFolderCopiesChildrenAndAnnouncesHeaderLast) {
  SegSession session;
  session.layers = {make_layer(10, {}, true), make_layer(1, 10), make_layer(2, 10)};
  session.next_object_id = 11;
  session.next_sam3_obj_id = 11;
  const auto pairs = session.duplicate_layer(10);
  // The header comes first in the pairs and takes the first new id; the children follow in order,
  // linked to folder 11 instead of 10.
  EXPECT_EQ(pairs, (std::vector<std::pair<long long, long long>>{{10, 11}, {1, 12}, {2, 13}}));
  EXPECT_EQ(list_ids(session), (std::vector<long long>{10, 1, 2, 11, 12, 13}));
  EXPECT_EQ(session.get_layer(12)->group_id, 11);
  EXPECT_EQ(session.get_layer(13)->group_id, 11);
  EXPECT_EQ(ids_of(session.group_children(10)), (std::vector<long long>{1, 2}));
  EXPECT_TRUE(session.duplicate_layer(99).empty());
}

TEST(Deletion, FootprintOrderAndLocks) {
  struct Case {
    std::vector<Json> ids;
    std::optional<long long> locked;
    bool respect_locked;
    std::vector<long long> expected;
  };
  // A folder brings in its children, an id is listed once at its first place, and unknown ids such
  // as 77 are skipped. Only a layer's own lock counts: with folder 10 locked, its children 1 and 2
  // are still listed.
  const Case cases[] = {
      {{Json(10)}, {}, true, {10, 1, 2}},
      {{Json(1), Json(10)}, {}, true, {1, 10, 2}},
      {{Json(10), Json(10), Json(77)}, {}, true, {10, 1, 2}},
      {{Json(10)}, 10, true, {1, 2}},
      {{Json(10)}, 1, true, {10, 2}},
      {{Json(10)}, 1, false, {10, 1, 2}},
      {{}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SegSession session;
    session.layers = {make_layer(10, {}, true), make_layer(1, 10), make_layer(2, 10),
                      make_layer(3)};
    if (c.locked) session.get_layer(*c.locked)->locked = true;
    std::vector<long long> got;
    for (const auto& footprint : session.deletion_footprint(c.ids, c.respect_locked)) {
      got.push_back(footprint.object_id);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Deletion, RecordRemovalAndSurvivors) {
  SegSession session;
  session.layers = {make_layer(10, {}, true), make_layer(1, 10), make_layer(3)};
  session.layers[2].member_obj_ids = {3, 7};
  // Object 7 belongs to two layers, which is what makes its survival below worth checking.
  session.layers[1].member_obj_ids = {1, 7};
  for (long long id : {1, 3, 7}) session.objects.insert_or_assign(id, ObjectMeta(id));
  const SurvivorHoldings held = session.live_bounds_excluding({Json(10)});
  EXPECT_TRUE(held.uids.contains(session.layers[1].artifact_uid));
  EXPECT_FALSE(held.uids.contains(session.layers[0].artifact_uid));
  // Leaving out folder 10 does not leave out its child, so layer 1 still holds objects 1 and 7.
  EXPECT_EQ(held.object_ids, (std::set<long long>{1, 3, 7}));
  session.active_layer_id = 1;
  session.selection_anchor = 1;
  session.selected_layer_ids = {1, 3};
  EXPECT_TRUE(session._delete_layer_record(1));
  EXPECT_TRUE(session.active_layer_id.is_null());
  EXPECT_FALSE(session.selection_anchor);
  EXPECT_EQ(session.selected_layer_ids, std::set<long long>{3});
  // Object 1 goes with its layer, while 7 stays because layer 3 still has it as a member.
  EXPECT_EQ(session.objects.keys(), (std::vector<long long>{3, 7}));
  EXPECT_TRUE(session._delete_layer_record(10));
  EXPECT_FALSE(session._delete_layer_record(10));
}

TEST(LayerFilters, MaskBearingLayersAskTheDiskOnlyWithAClipRoot) {
  const auto root = std::filesystem::temp_directory_path() / "twk_mask_bearing";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "alpha" / "Hard" / "layer_1");
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // filter looks. Its content is one letter, so the match cannot depend on a readable picture.
  std::ofstream(root / "alpha" / "Hard" / "layer_1" / "layer_1_obj_1_001001.png") << "x";
  Layer tracked = make_layer(1);
  Layer external = make_layer(2);
  external.source = "external";
  Layer cleanup = make_layer(3);
  cleanup.source = "merged";
  cleanup.merge_purpose = "cleanup";
  Layer folder = make_layer(4, {}, true);
  const std::vector<const Layer*> all = {&folder, &tracked, &external, &cleanup};
  EXPECT_EQ(mask_bearing_layers(all), std::vector<const Layer*>{&external});
  EXPECT_EQ(mask_bearing_layers(all, {.clip_root = root}),
            (std::vector<const Layer*>{&tracked, &external}));
  // The only mask on disk is for frame 1001, so a start at 1002 drops the tracked layer. The
  // external layer passes without a file.
  EXPECT_EQ(mask_bearing_layers(all, {.clip_root = root, .start_frame = 1002}),
            std::vector<const Layer*>{&external});
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace twk::seg_session
