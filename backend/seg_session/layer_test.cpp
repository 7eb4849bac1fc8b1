/*
 * Pins down the layer record from both sides: what to_dict writes and under which condition, and
 * what from_dict makes of stored objects, including damaged ones. Both are table-driven; a row
 * holds a setter and the expected value, or a stored object and a check on the layer read from it.
 * The remaining tests cover equality, paths, effect-rectangle tracks, prompt counts and lookup by
 * id. Tests that need a layer with known contents start from one plain tracked layer with a fixed
 * uid.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"

namespace twk::seg_session {
namespace {

using app::trimap_marks::TrimapCarry;
using app::trimap_marks::TrimapMark;

// Gives the keys in the order the object holds them, so that a test can check the order and not
// just the contents.
Json keys_of(const Json& object) {
  Json keys = Json::array();
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The uid is fixed, because one left to the constructor differs from layer to layer and the
// written records could not be compared.
Layer plain_layer() { return Layer(7, "Rotor", "#FF6B6B", "uid-7"); }

// The layer record's keys in the writer's order.
const std::vector<std::string> LAYER_KEYS = {
    "object_id", "name", "color", "artifact_uid", "visible", "locked", "overlay_alpha",
    "member_obj_ids", "constraint_bbox", "cleanup_crop_matched", "crop_boxes", "effect_rects",
    "effect_rect_keyframes", "trimap_marks", "trimap_marks_done", "trimap_carry",
    "trimap_recovery_token", "soft_strength", "source", "source_label", "alpha_dir", "masks_dir",
    "merged_source_ids", "merged_source_uids", "merge_managed", "merge_purpose",
    "thumb_anchor_frame", "is_group", "group_id", "expanded"};

// One row per key: what sets it on a plain layer, and what the writer then
// holds under it (null: the key is left out). Reading the written object back
// must give a layer that writes the same object again.
struct WriteCase {
  std::string key;
  std::string name;
  std::function<void(Layer&)> set;
  Json written;
};

const std::vector<WriteCase>& write_cases() {
  // Rows on the same key take different branches of its condition, for instance a held value, a
  // default that is left out, and an empty one. A setter gets a fresh layer in the first test but
  // shares one layer in the second, so it sets what its own key needs, such as the source.
  static const std::vector<WriteCase> cases = {
      {"object_id", "as held", [](Layer&) {}, 7},
      {"name", "as held", [](Layer&) {}, "Rotor"},
      {"color", "as held", [](Layer& l) { l.color = "#00FF00"; }, "#00FF00"},
      {"artifact_uid", "as held", [](Layer&) {}, "uid-7"},
      {"visible", "as held", [](Layer& l) { l.visible = false; }, false},
      {"locked", "as held", [](Layer& l) { l.locked = true; }, true},
      {"overlay_alpha", "as held", [](Layer& l) { l.overlay_alpha = 0.5; }, 0.5},
      {"member_obj_ids", "own id for a tracked layer", [](Layer&) {}, Json::array({7})},
      {"member_obj_ids", "held ids",
       [](Layer& l) {
         // Held ids go out alone; the layer's own id 7 is not added to them.
         l.member_obj_ids = {3, 4};
       },
       Json::array({3, 4})},
      {"member_obj_ids", "none for a folder", [](Layer& l) { l.is_group = true; }, Json::array()},
      {"member_obj_ids", "none for a merged layer", [](Layer& l) { l.source = "merged"; },
       Json::array()},
      {"constraint_bbox", "default left out", [](Layer&) {}, nullptr},
      {"constraint_bbox", "set",
       [](Layer& l) {
         l.constraint_bbox = {0.1, 0.2, 0.9, 0.8};
       },
       json::parse("[0.1, 0.2, 0.9, 0.8]")},
      {"cleanup_crop_matched", "set", [](Layer& l) { l.cleanup_crop_matched = true; }, true},
      {"crop_boxes", "ascending by frame",
       [](Layer& l) {
         l.crop_boxes[12] = {0.5, 0.5, 0.6, 0.6};
         l.crop_boxes[3] = {0.1, 0.2, 0.3, 0.4};
       },
       json::parse("[[3, 0.1, 0.2, 0.3, 0.4], [12, 0.5, 0.5, 0.6, 0.6]]")},
      {"effect_rects", "as held",
       [](Layer& l) {
         l.effect_rects = {{0.1, 0.1, 0.2, 0.2}};
       },
       json::parse("[[0.1, 0.1, 0.2, 0.2]]")},
      {"effect_rect_keyframes", "all empty left out",
       [](Layer& l) { l.effect_rect_keyframes.resize(2); }, nullptr},
      {"effect_rect_keyframes", "every track once one holds a key",
       [](Layer& l) {
         // Only the middle track gets keys. The outer two must appear as {}, or the middle one
         // would read back as track 0.
         l.effect_rect_keyframes.resize(3);
         // 20 goes in before 5 and is written before it: a track keeps insertion order, unlike the
         // crop box map.
         l.effect_rect_keyframes[1].insert_or_assign(20, {0.2, 0.2, 0.4, 0.4});
         l.effect_rect_keyframes[1].insert_or_assign(5, {0.1, 0.1, 0.3, 0.3});
       },
       json::parse(R"([{}, {"20": [0.2, 0.2, 0.4, 0.4], "5": [0.1, 0.1, 0.3, 0.3]}, {}])")},
      {"trimap_marks", "frames with marks, ascending",
       [](Layer& l) {
         l.trimap_marks[4] = {TrimapMark(Json{{"k", 1}}), TrimapMark(Json{{"k", 2}})};
         l.trimap_marks[2] = {};
       },
       json::parse(R"({"4": [{"k": 1}, {"k": 2}]})")},
      {"trimap_marks", "only empty frames left out", [](Layer& l) { l.trimap_marks[2] = {}; },
       nullptr},
      {"trimap_marks_done", "non-empty stamps",
       [](Layer& l) {
         l.trimap_marks_done[6] = "";
         l.trimap_marks_done[5] = "sig";
       },
       json::parse(R"({"5": "sig"})")},
      {"trimap_carry", "present",
       [](Layer& l) {
         TrimapCarry carry;
         // A carry writes its three parts even when two are empty, as the expected text shows.
         carry.pictures[3] = "tok";
         l.trimap_carry = carry;
       },
       json::parse(R"({"pictures": {"3": "tok"}, "stamps": {}, "dropped": []})")},
      {"trimap_recovery_token", "non-empty", [](Layer& l) { l.trimap_recovery_token = "t1"; },
       "t1"},
      {"soft_strength", "present", [](Layer& l) { l.soft_strength = 0.25; }, 0.25},
      {"source", "default left out", [](Layer&) {}, nullptr},
      {"source", "other source", [](Layer& l) { l.source = "external"; }, "external"},
      {"source_label", "non-empty", [](Layer& l) { l.source_label = "plate B"; }, "plate B"},
      {"alpha_dir", "non-empty", [](Layer& l) { l.alpha_dir = "/clips/a"; }, "/clips/a"},
      {"alpha_dir", "empty left out", [](Layer& l) { l.alpha_dir = ""; }, nullptr},
      {"masks_dir", "bound by an external layer",
       [](Layer& l) {
         // The source is part of the setup: the same folder on a tracked layer is not written,
         // which the row after this one checks.
         l.source = "external";
         l.masks_dir_str = "/clips/m";
       },
       "/clips/m"},
      {"masks_dir", "not bound by a tracked layer", [](Layer& l) { l.masks_dir_str = "/clips/m"; },
       nullptr},
      {"merged_source_ids", "non-empty",
       [](Layer& l) {
         l.merged_source_ids = {2, 5};
       },
       Json::array({2, 5})},
      {"merged_source_uids", "non-empty",
       [](Layer& l) {
         l.merged_source_uids = {"a", "b"};
       },
       Json::array({"a", "b"})},
      {"merge_managed", "cleared", [](Layer& l) { l.merge_managed = false; }, false},
      {"merge_purpose", "not user", [](Layer& l) { l.merge_purpose = "cleanup"; }, "cleanup"},
      {"thumb_anchor_frame", "present", [](Layer& l) { l.thumb_anchor_frame = 12; }, 12},
      {"is_group", "set", [](Layer& l) { l.is_group = true; }, true},
      {"group_id", "present", [](Layer& l) { l.group_id = 4; }, 4},
      {"expanded", "cleared", [](Layer& l) { l.expanded = false; }, false},
  };
  return cases;
}

// Each row sets one thing on a fresh layer and checks three things: the key is present or absent
// as expected, the written keys follow LAYER_KEYS, and reading and writing again gives the same
// object. The closing checks compare the covered keys with LAYER_KEYS, so a key added to that list
// without a row fails.
TEST(LayerForm, EveryKeyIsWrittenUnderItsConditionAndReadBack) {
  std::set<std::string> covered;
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.key + ": " + c.name);
    covered.insert(c.key);
    Layer layer = plain_layer();
    c.set(layer);
    const Json written = layer.to_dict();
    if (c.written.is_null()) {
      EXPECT_FALSE(written.contains(c.key));
    } else {
      ASSERT_TRUE(written.contains(c.key));
      EXPECT_EQ(written[c.key], c.written);
    }
    // The keys stand in table order.
    std::vector<std::string> order;
    // LAYER_KEYS filtered by what was written is the expected order. A written key that the table
    // lacks also fails, because it appears in the actual list alone.
    for (const std::string& key : LAYER_KEYS) {
      if (written.contains(key)) order.push_back(key);
    }
    EXPECT_EQ(keys_of(written), Json(order));
    // A stored opacity is not taken over; everything else reads back as written.
    if (c.key != "overlay_alpha") {
      // Written forms are compared rather than layers, because operator== leaves out the trimap
      // marks and soft_strength. The opacity row is excepted: 0.5 would come back as 0.22.
      EXPECT_EQ(Layer::from_dict(written).to_dict(), written) << written.dump();
    }
  }
  EXPECT_EQ(covered.size(), LAYER_KEYS.size());
  EXPECT_EQ(covered, std::set<std::string>(LAYER_KEYS.begin(), LAYER_KEYS.end()));
}

TEST(LayerForm, ALayerWithEverythingSetWritesAllThirtyKeysInOrder) {
  Layer layer = plain_layer();
  for (const WriteCase& c : write_cases()) {
    // Rows that expect no key are passed over, since they could undo others: one of them sets
    // alpha_dir to empty text after the row that gave it a path. What remains piles up on one
    // layer; the last source set is external, so masks_dir is written as well.
    if (!c.written.is_null()) c.set(layer);
  }
  EXPECT_EQ(keys_of(layer.to_dict()), Json(LAYER_KEYS));
}

// These eight keys have no condition, so a layer with nothing but defaults has exactly them.
TEST(LayerForm, PlainLayersWriteTheEightBaseKeys) {
  const Json written = plain_layer().to_dict();
  EXPECT_EQ(written, json::parse(R"({"object_id": 7, "name": "Rotor", "color": "#FF6B6B",
      "artifact_uid": "uid-7", "visible": true, "locked": false, "overlay_alpha": 0.22,
      "member_obj_ids": [7]})"));
  Layer folder = plain_layer();
  folder.is_group = true;
  EXPECT_EQ(keys_of(folder.to_dict()).back(), "is_group");
  // The eight base keys and is_group; a folder still writes member_obj_ids, as an empty array.
  EXPECT_EQ(folder.to_dict().size(), 9u);
}

// What the reader makes of stored objects a person may have edited.
struct ReadCase {
  std::string name;
  Json stored;
  std::function<void(const Layer&)> check;
};

// Adds to the smallest record the reader accepts, since object_id and name are the two required
// keys. A key in extra that is already there is replaced.
Json stored_layer(const Json& extra) {
  Json d = {{"object_id", 7}, {"name", "a"}};
  for (const auto& [key, value] : extra.items()) d[key] = value;
  return d;
}

// A minimal object, the stored geometry: crop boxes, effect rectangles, trimap frames.
std::vector<ReadCase> geometry_cases() {
  // In the rectangle row, [0.8, 1.4, 0.2, -0.3] is clamped to 0.8, 1, 0.2, 0 and then ordered to
  // 0.2, 0, 0.8, 1. The second has no width, the third has five values and the fourth starts with
  // text, so these are dropped.
  return {
      {"minimal", Json{{"object_id", 7}, {"name", "a"}},
       [](const Layer& l) {
         EXPECT_TRUE(l.visible);
         EXPECT_FALSE(l.locked);
         // No colour was stored, so this is the first palette entry.
         EXPECT_EQ(l.color, "#FF6B6B");
         EXPECT_EQ(l.constraint_bbox, (std::vector<double>{0, 0, 1, 1}));
         EXPECT_EQ(l.source, "sam");
         EXPECT_EQ(l.merge_purpose, "user");
         EXPECT_EQ(l.member_obj_ids, (std::vector<long long>{7}));
         EXPECT_EQ(l.artifact_uid.size(), 32u);
         EXPECT_EQ(l.to_dict().size(), 8u);
       }},
      {"stored opacity not taken", stored_layer({{"overlay_alpha", 0.5}}),
       [](const Layer& l) {
         EXPECT_EQ(l.overlay_alpha, 0.22);
         EXPECT_EQ(l.to_dict()["overlay_alpha"], 0.22);
       }},
      {"crop boxes: bad rows dropped, later duplicate wins",
       stored_layer({{"crop_boxes", json::parse(R"([[12, 0.1, 0.2, 0.3, 0.4], [1, 0.1, 0.2, 0.3],
                                                   ["x", 0.1, 0.2, 0.3, 0.4], 5,
                                                   [12, 0.5, 0.5, 0.6, 0.6]])")}}),
       [](const Layer& l) {
         // One row survives of five: the second is a value short, the third has no frame number,
         // the fourth is not a row at all, and the fifth replaces the first on frame 12.
         EXPECT_EQ(l.to_dict()["crop_boxes"], json::parse("[[12, 0.5, 0.5, 0.6, 0.6]]"));
       }},
      {"effect rectangles ordered, clamped, unusable ones dropped",
       stored_layer({{"effect_rects", json::parse(R"([[0.8, 1.4, 0.2, -0.3], [0.3, 0.3, 0.3, 0.9],
                                                     [0.1, 0.1, 0.2, 0.2, 0.3], ["a", 0, 1, 1],
                                                     [NaN, 0.1, 0.5, 0.5]])")}}),
       [](const Layer& l) {
         // Not-a-number lands on the far edge.
         EXPECT_EQ(l.effect_rects, (std::vector<Rect>{{0.2, 0.0, 0.8, 1.0}, {0.5, 0.1, 1.0, 0.5}}));
       }},
      {"effect-rectangle tracks keep their places",
       stored_layer({{"effect_rect_keyframes",
                      json::parse(R"([{"10": [0.1, 0.1, 0.5, 0.5], "x": [0, 0, 1, 1],
                                       "12": [0.1, 0.2, 0.5, 0.2]}, 3])")}}),
       [](const Layer& l) {
         // The 3 is no track, yet it takes up a place as an empty one, so two tracks are expected.
         ASSERT_EQ(l.effect_rect_keyframes.size(), 2u);
         // Of the first track's keys "x" is no frame, and the box at 12 runs from y 0.2 to 0.2 and
         // has no height.
         EXPECT_EQ(l.effect_rect_keyframes[0].keys(), (std::vector<long long>{10}));
         EXPECT_TRUE(l.effect_rect_keyframes[1].empty());
       }},
      {"effect-rectangle tracks only from an array",
       stored_layer({{"effect_rect_keyframes", json::parse(R"({"10": [0, 0, 1, 1]})")}}),
       [](const Layer& l) { EXPECT_TRUE(l.effect_rect_keyframes.empty()); }},
      {"trimap frames",
       stored_layer({{"trimap_marks", json::parse(R"({"x": [{"k": 1}], "3": {"k": 1},
                                                      "4": [{"k": 2}], "5": []})")},
                     {"trimap_marks_done",
                      json::parse(R"({"1": "sig", "2": "", "3": 7, "4": null, "y": "s"})")}}),
       [](const Layer& l) {
         // Just frame 4 remains: "x" is no frame number, 3 holds an object instead of an array and
         // 5 has no marks.
         ASSERT_EQ(l.trimap_marks.size(), 1u);
         EXPECT_EQ(l.trimap_marks.at(4), (std::vector<TrimapMark>{TrimapMark(Json{{"k", 2}})}));
         // Text is required, so the number 7 and null are skipped along with the empty stamp and
         // the key "y".
         EXPECT_EQ(l.trimap_marks_done, (std::map<long long, std::string>{{1, "sig"}}));
       }},
  };
}

// Values of the wrong kind or out of range, and unknown keys.
std::vector<ReadCase> value_cases() {
  // Separates what is converted from what is dropped: strength "0.25" becomes 0.25 and 3 is
  // clamped to 1.0, while "lots" and null leave the strength unset.
  return {
      {"strength null", stored_layer({{"soft_strength", nullptr}}),
       [](const Layer& l) { EXPECT_FALSE(l.soft_strength); }},
      {"strength no number", stored_layer({{"soft_strength", "lots"}}),
       [](const Layer& l) { EXPECT_FALSE(l.soft_strength); }},
      {"strength as text", stored_layer({{"soft_strength", "0.25"}}),
       [](const Layer& l) { EXPECT_EQ(l.soft_strength, 0.25); }},
      {"strength clamped", stored_layer({{"soft_strength", 3}}),
       [](const Layer& l) { EXPECT_EQ(l.soft_strength, 1.0); }},
      {"member ids converted", stored_layer({{"member_obj_ids", json::parse(R"(["3", 4])")}}),
       [](const Layer& l) {
         EXPECT_EQ(l.member_obj_ids, (std::vector<long long>{3, 4}));
       }},
      {"external layer without members", stored_layer({{"source", "external"}}),
       [](const Layer& l) { EXPECT_TRUE(l.member_obj_ids.empty()); }},
      {"unbound masks_dir kept and written back first",
       stored_layer({{"masks_dir", "/m"}, {"future", 1}}),
       [](const Layer& l) {
         // The layer has the default source, so to_dict does not write this folder itself. The
         // stored key is kept instead, with the unknown "future", and both come out ahead of
         // object_id.
         EXPECT_EQ(l.masks_dir_str, "/m");
         const Json written = l.to_dict();
         EXPECT_EQ(keys_of(written)[0], "masks_dir");
         EXPECT_EQ(keys_of(written)[1], "future");
         EXPECT_EQ(keys_of(written)[2], "object_id");
         EXPECT_EQ(written["masks_dir"], "/m");
       }},
      {"bound masks_dir is the layer's own",
       stored_layer({{"masks_dir", "/m"}, {"source", "merged"}}),
       [](const Layer& l) { EXPECT_EQ(keys_of(l.to_dict()).back(), "masks_dir"); }},
      {"field names that are not keys dropped",
       stored_layer({{"keyframes", 1}, {"thumbnail", 2}, {"masks_dir_str", "/m"}}),
       [](const Layer& l) {
         // masks_dir_str names the member, while the stored key is masks_dir; it is neither read
         // nor written back, and the same goes for keyframes and thumbnail. Eight keys are left.
         EXPECT_FALSE(l.masks_dir_str);
         EXPECT_EQ(l.to_dict().size(), 8u);
       }},
      {"whole-frame constraint not written",
       stored_layer({{"constraint_bbox", json::parse("[0, 0, 1, 1]")}}),
       [](const Layer& l) { EXPECT_FALSE(l.to_dict().contains("constraint_bbox")); }},
      {"three-value constraint kept",
       stored_layer({{"constraint_bbox", json::parse("[0.1, 0.2, 0.3]")}}),
       [](const Layer& l) {
         EXPECT_EQ(l.to_dict()["constraint_bbox"], json::parse("[0.1, 0.2, 0.3]"));
       }},
      {"null constraint", stored_layer({{"constraint_bbox", nullptr}}),
       [](const Layer& l) {
         EXPECT_EQ(l.constraint_bbox, (std::vector<double>{0, 0, 1, 1}));
       }},
      {"group id as text", stored_layer({{"group_id", "4"}}),
       [](const Layer& l) { EXPECT_EQ(l.group_id, 4); }},
      {"group id truncated", stored_layer({{"group_id", 4.9}}),
       [](const Layer& l) { EXPECT_EQ(l.group_id, 4); }},
      {"group id null", stored_layer({{"group_id", nullptr}}),
       [](const Layer& l) { EXPECT_FALSE(l.group_id); }},
      {"flags from numbers", stored_layer({{"is_group", 1}, {"expanded", 0}}),
       [](const Layer& l) {
         // The stored 1 and 0 are turned into booleans, so they are written back as true and
         // false.
         EXPECT_EQ(l.to_dict()["is_group"], true);
         EXPECT_EQ(l.to_dict()["expanded"], false);
         // A folder gets no default member, unlike the minimal tracked layer above.
         EXPECT_TRUE(l.member_obj_ids.empty());
       }},
      {"empty merge purpose", stored_layer({{"merge_purpose", ""}}),
       [](const Layer& l) {
         EXPECT_EQ(l.merge_purpose, "user");
         EXPECT_FALSE(l.to_dict().contains("merge_purpose"));
       }},
      {"null merge purpose", stored_layer({{"merge_purpose", nullptr}}),
       [](const Layer& l) { EXPECT_EQ(l.merge_purpose, "user"); }},
      {"merged identities without blanks",
       stored_layer({{"merged_source_uids", json::parse(R"(["a", "", null, "b"])")}}),
       [](const Layer& l) {
         EXPECT_EQ(l.merged_source_uids, (std::vector<std::string>{"a", "b"}));
       }},
  };
}

TEST(LayerForm, ReaderRepairsWhatItCan) {
  std::vector<ReadCase> cases = geometry_cases();
  for (ReadCase& c : value_cases()) cases.push_back(std::move(c));
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Layer::from_dict(c.stored));
  }
}

TEST(LayerForm, ReaderFailsOnValuesItCannotTake) {
  // Wraps the read in a function that holds its own copy of the record; the throw comes when that
  // function is called.
  auto read = [](const Json& d) { return [d] { Layer::from_dict(d); }; };
  EXPECT_THROW(read(Json{{"name", "a"}})(), KeyError);
  EXPECT_THROW(read(Json{{"object_id", 1}})(), KeyError);
  EXPECT_THROW(read(Json::array())(), TypeError);
  // Unreadable text gives ValueError, where a value of the wrong kind gives TypeError below.
  EXPECT_THROW(read(Json{{"object_id", "x"}, {"name", "a"}})(), ValueError);
  EXPECT_THROW(read(stored_layer({{"member_obj_ids", Json::array({"x"})}}))(), ValueError);
  EXPECT_THROW(read(stored_layer({{"constraint_bbox", Json::array({"a", 0, 1, 1})}}))(),
               ValueError);
  // A stored null is not the same as a missing key for this list.
  EXPECT_THROW(read(stored_layer({{"merged_source_ids", nullptr}}))(), TypeError);
  // Bad rows are forgiven, but the value as a whole must be iterable.
  EXPECT_THROW(read(stored_layer({{"crop_boxes", 5}}))(), TypeError);
  EXPECT_THROW(read(stored_layer({{"thumb_anchor_frame", "soon"}}))(), ValueError);
}

// ---------------------------------------------------------------- record

TEST(Layer, DefaultsAndSeparateContainers) {
  Layer a(1, "a", "#FF6B6B");
  Layer b(2, "b", "#FF6B6B");
  EXPECT_TRUE(a.visible);
  EXPECT_FALSE(a.locked);
  EXPECT_EQ(a.overlay_alpha, 0.22);
  EXPECT_TRUE(a.merge_managed);
  EXPECT_TRUE(a.expanded);
  EXPECT_FALSE(a.is_group);
  EXPECT_EQ(a.source, "sam");
  EXPECT_EQ(a.artifact_uid.size(), 32u);
  EXPECT_NE(a.artifact_uid, b.artifact_uid);
  a.member_obj_ids.push_back(9);
  EXPECT_TRUE(b.member_obj_ids.empty());
  EXPECT_EQ(Layer(3, "c", "#000000", "  kept ").artifact_uid, "kept");
}

TEST(Layer, MasksDirIsAViewOfItsText) {
  Layer layer = plain_layer();
  layer.set_masks_dir(std::filesystem::path("/clips/masks"));
  EXPECT_EQ(layer.masks_dir_str, "/clips/masks");
  EXPECT_EQ(layer.masks_dir(), std::filesystem::path("/clips/masks"));
  layer.set_masks_dir(std::nullopt);
  EXPECT_FALSE(layer.masks_dir_str);
  EXPECT_FALSE(layer.masks_dir());
  // The text is set but empty, which masks_dir() reports as no folder.
  layer.masks_dir_str = "";
  EXPECT_FALSE(layer.masks_dir());
}

TEST(Layer, DeclaresMaskArtifact) {
  struct Case {
    std::string name;
    std::function<void(Layer&)> set;
    bool declares;
  };
  // The two paths differ when empty: alpha_dir still declares an artifact because it is tested for
  // presence, masks_dir_str does not because masks_dir() drops empty text. The folder row shows
  // that is_group outranks a path.
  const std::vector<Case> cases = {
      {"tracked, nothing bound", [](Layer&) {}, false},
      {"folder with alpha dir",
       [](Layer& l) {
         l.is_group = true;
         l.alpha_dir = "/a";
       },
       false},
      {"external", [](Layer& l) { l.source = "external"; }, true},
      {"merged", [](Layer& l) { l.source = "merged"; }, true},
      {"alpha dir", [](Layer& l) { l.alpha_dir = "/a"; }, true},
      {"empty alpha dir", [](Layer& l) { l.alpha_dir = ""; }, true},
      {"masks dir", [](Layer& l) { l.masks_dir_str = "/m"; }, true},
      {"empty masks dir", [](Layer& l) { l.masks_dir_str = ""; }, false},
  };
  for (const Case& c : cases) {
    Layer layer = plain_layer();
    c.set(layer);
    EXPECT_EQ(layer.declares_mask_artifact(), c.declares) << c.name;
  }
}

TEST(Layer, EqualityLeavesOutRuntimeAndTrimapState) {
  Layer a = plain_layer();
  Layer b = plain_layer();
  // Six differences that operator== does not look at: marks, stamps, carry, strength, keyframes
  // and thumbnail. The crop box set afterwards is compared and breaks the equality.
  b.trimap_marks[1] = {TrimapMark(Json{{"k", 1}})};
  b.trimap_marks_done[1] = "s";
  b.trimap_carry = TrimapCarry();
  b.soft_strength = 0.4;
  b.keyframes.insert_or_assign(1, std::make_shared<Keyframe>(1));
  b.thumbnail = Picture{.rows = 1, .cols = 1, .bytes = {1}};
  EXPECT_EQ(a, b);
  b.crop_boxes[1] = {0, 0, 1, 1};
  EXPECT_FALSE(a == b);
}

TEST(Layer, MergePurposeFromRecord) {
  EXPECT_EQ(detail::_merge_purpose_from(Json::object()), "user");
  for (const Json& falsy : {Json(), Json(""), Json(false), Json(0)}) {
    EXPECT_EQ(detail::_merge_purpose_from(Json{{"merge_purpose", falsy}}), "user");
  }
  EXPECT_EQ(detail::_merge_purpose_from(Json{{"merge_purpose", "cleanup"}}), "cleanup");
  EXPECT_EQ(detail::_merge_purpose_from(Json{{"merge_purpose", 3}}), "3");
}

// ---------------------------------------------------------------- effect rectangles

constexpr Rect A = {0.1, 0.1, 0.3, 0.3};
// From A to B the coordinates grow by 0.2, 0.4, 0.4 and 0.6, the steps behind the interpolated
// poses expected below.
constexpr Rect B = {0.3, 0.5, 0.7, 0.9};

void expect_rect(const Rect& got, const Rect& want) {
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "coordinate " << i;
}

TEST(EffectRects, StaticRectanglesKeepTheirPose) {
  Layer layer = plain_layer();
  layer.effect_rects = {A, B, {0.0, 0.0, 0.5, 0.5}};
  EXPECT_EQ(layer.effect_rects_for_frame(40), layer.effect_rects);
  layer.set_effect_rect_keyframe(0, 10, B);
  const std::vector<Rect> on = layer.effect_rects_for_frame(40);
  EXPECT_EQ(on[1], B);
  EXPECT_EQ(on[2], layer.effect_rects[2]);
}

TEST(EffectRects, TrackHidesBeforeHoldsAfterAndInterpolates) {
  Layer layer = plain_layer();
  layer.effect_rects = {{0.4, 0.4, 0.6, 0.6}};
  // Keyed at 20 before 10, so the test passes only if the frames are sorted before the search.
  layer.set_effect_rect_keyframe(0, 20, B);
  layer.set_effect_rect_keyframe(0, 10, A);
  struct Case {
    long long frame;
    Rect want;
  };
  // Frame 12 is a fifth of the way from 10 to 20: 0.1 + 0.2 * 0.2 = 0.14 and 0.3 + 0.6 * 0.2 =
  // 0.42. Frames 9 and 0 come before the first key and show nothing; 500 holds the last pose.
  const std::vector<Case> cases = {{9, {0.0, 0.0, 0.0, 0.0}},
                                   {0, {0.0, 0.0, 0.0, 0.0}},
                                   {10, A},
                                   {15, {0.2, 0.3, 0.5, 0.6}},
                                   {12, {0.14, 0.18, 0.38, 0.42}},
                                   {20, B},
                                   {500, B}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    expect_rect(layer.effect_rects_for_frame(c.frame)[0], c.want);
  }
  // With one key, the frame is both the first and the last: hidden before it, held from it on.
  Layer single = plain_layer();
  single.effect_rects = {B};
  single.set_effect_rect_keyframe(0, 10, A);
  expect_rect(single.effect_rects_for_frame(9)[0], {0, 0, 0, 0});
  expect_rect(single.effect_rects_for_frame(10)[0], A);
  expect_rect(single.effect_rects_for_frame(99)[0], A);
}

TEST(EffectRects, KeyingGrowsTracksAndRemovingRestoresThePose) {
  Layer layer = plain_layer();
  layer.effect_rects = {A, A, A};
  layer.set_effect_rect_keyframe(-1, 5, B);
  EXPECT_TRUE(layer.effect_rect_keyframes.empty());
  // Index 3 lies past the three rectangles, so four tracks are made, three of them empty. The
  // coordinates are kept although they exceed 1.
  layer.set_effect_rect_keyframe(3, 12, {1, 2, 3, 4});
  ASSERT_EQ(layer.effect_rect_keyframes.size(), 4u);
  EXPECT_EQ(*layer.effect_rect_keyframes[3].find(12), (Rect{1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(layer.effect_rects_for_frame(12), (std::vector<Rect>{A, A, A}));
  EXPECT_TRUE(layer.has_effect_rect_keyframe(12));
  EXPECT_EQ(layer.effect_rect_keyframe_frames(), (std::vector<long long>{12}));

  layer.set_effect_rect_keyframe(1, 8, A);
  // Keying the same frame again replaces the box.
  layer.set_effect_rect_keyframe(1, 8, B);
  EXPECT_EQ(*layer.effect_rect_keyframes[1].find(8), B);
  EXPECT_TRUE(layer.has_effect_rect_keyframe_for(1, 8));
  EXPECT_FALSE(layer.has_effect_rect_keyframe_for(0, 8));
  EXPECT_FALSE(layer.has_effect_rect_keyframe_for(9, 8));

  EXPECT_FALSE(layer.remove_effect_rect_keyframe(-1, 8));
  EXPECT_FALSE(layer.remove_effect_rect_keyframe(7, 8));
  EXPECT_FALSE(layer.remove_effect_rect_keyframe(1, 9));
  EXPECT_TRUE(layer.remove_effect_rect_keyframe(1, 8));
  // Track 1 is empty again but stays in the list, so rectangle 1 goes back to its static pose A.
  EXPECT_EQ(layer.effect_rect_keyframes.size(), 4u);
  EXPECT_EQ(layer.effect_rects_for_frame(8)[1], A);
}

TEST(EffectRects, KeyedFramesOfAllTracks) {
  Layer layer = plain_layer();
  layer.set_effect_rect_keyframe(0, 4, A);
  layer.set_effect_rect_keyframe(0, 9, B);
  layer.set_effect_rect_keyframe(1, 9, A);
  layer.set_effect_rect_keyframe(1, 2, B);
  // Frame 9 is keyed in both tracks and listed once; 2 was keyed last and comes first.
  EXPECT_EQ(layer.effect_rect_keyframe_frames(), (std::vector<long long>{2, 4, 9}));
  EXPECT_FALSE(layer.has_effect_rect_keyframe(3));
}

// ---------------------------------------------------------------- counts and lookup

std::shared_ptr<Keyframe> keyframe_with(std::vector<std::string> texts, int pins, bool box) {
  // prompt_counts looks at the prompt alone, so the 0 passed here has no effect on the counts.
  auto keyframe = std::make_shared<Keyframe>(0);
  keyframe->prompt.texts = std::move(texts);
  for (int i = 0; i < pins; ++i) keyframe->prompt.append_pin({0.1, 0.1}, true);
  if (box) keyframe->prompt.box = std::vector<double>{0.1, 0.1, 0.5, 0.5};
  return keyframe;
}

TEST(PromptCounts, CountsPhrasesPinsAndBoxes) {
  Layer layer = plain_layer();
  EXPECT_EQ(layer.prompt_counts(), Json::object());
  layer.keyframes.insert_or_assign(1, keyframe_with({}, 0, false));
  EXPECT_EQ(layer.prompt_counts(), Json::object());
  layer.keyframes.insert_or_assign(2, keyframe_with({"cup", ""}, 2, true));
  layer.keyframes.insert_or_assign(3, keyframe_with({"cup"}, 3, false));
  layer.keyframes.insert_or_assign(4, keyframe_with({"Cup"}, 0, true));
  const Json counts = layer.prompt_counts();
  // "cup" on frames 2 and 3 counts once, "Cup" is another phrase and the empty text is ignored, so
  // 2. Points add up as 2 + 3, and frames 2 and 4 have a box.
  EXPECT_EQ(counts, Json({{"text", 2}, {"points", 5}, {"box", 2}}));
  EXPECT_EQ(keys_of(counts), json::parse(R"(["text", "points", "box"])"));
}

TEST(LayerById, FindsTheFirstLayerWhoseIdConverts) {
  std::vector<Layer> layers = {Layer(3, "a", "#FF6B6B"), Layer(7, "first", "#FF6B6B"),
                               Layer(7, "second", "#FF6B6B")};
  // Text may have blanks around it and a number is truncated, but text with a decimal point, as in
  // the next loop, is no whole number.
  for (const Json& id : {Json(7), Json("7"), Json(" 7 "), Json(7.9)}) {
    const Layer* found = layer_by_id(layers, id);
    ASSERT_TRUE(found) << id.dump();
    EXPECT_EQ(found->name, "first");
  }
  for (const Json& id : {Json("7.0"), Json("seven"), Json(), Json(8)}) {
    EXPECT_FALSE(layer_by_id(layers, id)) << id.dump();
  }
  // The pointer form accepts this local struct because of its layers member. An empty or null
  // holder finds nothing.
  struct Holder {
    std::vector<Layer> layers;
  };
  Holder empty;
  EXPECT_FALSE(layer_by_id(&empty, 3));
  EXPECT_FALSE(layer_by_id(static_cast<Holder*>(nullptr), 3));
  Holder holder{layers};
  EXPECT_EQ(layer_by_id(&holder, 3)->name, "a");
}

}  // namespace
}  // namespace twk::seg_session
