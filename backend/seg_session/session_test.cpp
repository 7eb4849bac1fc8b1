/*
 * Pins down how a SegSession behaves from outside: reading and writing its document, handing out
 * ids, keeping layer and object keyframes in step, and clearing checkpoints. The document tests
 * follow one path, from Json through from_dict to a session and back through to_dict, and compare
 * the result with what went in. The remaining tests build a session by hand, call its methods and
 * look at the layers, the object registry and both id counters, which those methods change
 * together. Warnings are read from a log capture that is set up before the call under test.
 */
#include <gtest/gtest.h>

#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"

namespace twk::seg_session {
namespace {

std::vector<std::string> key_names(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Builds the three fields these tests need; id 5 gives the name "L5". The uid is passed in so that
// two records can share one on purpose.
Json layer_record(long long id, const std::string& uid) {
  return {{"object_id", id}, {"name", "L" + std::to_string(id)}, {"artifact_uid", uid}};
}

TEST(SessionDocument, DefaultSessionWritesTheTenKeys) {
  const Json d = SegSession().to_dict();
  // Compares names as an ordered list, so a key that moves fails here just as a missing one does.
  EXPECT_EQ(key_names(d), (std::vector<std::string>{"version", "layers", "objects", "current_frame",
                                                  "active_layer_id", "in_point", "out_point",
                                                  "next_object_id", "next_sam3_obj_id", "run_id"}));
  EXPECT_EQ(d["version"], 6);
  EXPECT_TRUE(d["active_layer_id"].is_null());
  EXPECT_EQ(d["run_id"].get<std::string>().size(), 8u);
  EXPECT_EQ(SegSession::from_dict(Json::object()).to_dict()["version"], 6);
}

TEST(SessionDocument, ReadsRepairsAndWritesBackInOrder) {
  // Each entry triggers one rule of reading. Layer 7 repeats the uid of layer 5, object 11 names
  // layer 4, which is not in the list, both counters lie below ids already in use, and the version
  // and run id need converting.
  const Json d = {
      {"future_key", {{"a", 1}}},
      {"version", "7"},
      {"selected_layer_ids", {5}},
      {"layers", {layer_record(5, "shared"), layer_record(7, "shared"), layer_record(8, "own")}},
      {"objects",
       {{"9", {{"sam3_obj_id", 9}, {"parent_layer_id", 5}}},
        {"11", {{"sam3_obj_id", 11}, {"parent_layer_id", 4}}},
        {"12", {{"sam3_obj_id", 12}}}}},
      {"current_frame", "12"},
      {"active_layer_id", 99},
      {"next_object_id", 1},
      {"next_sam3_obj_id", 1},
      {"run_id", "  ABCDEF12 "}};
  log::Capture capture;
  SegSession session = SegSession::from_dict(d);
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{"Duplicate layer artifact_uid on object 7; rotating it"});
  // The first holder keeps the uid and the later one gets a new one, so artifacts stored under
  // "shared" stay with layer 5.
  EXPECT_EQ(session.layers[0].artifact_uid, "shared");
  EXPECT_NE(session.layers[1].artifact_uid, "shared");
  EXPECT_EQ(session.objects.keys(), (std::vector<long long>{9, 12}));
  // The highest id kept is object 12, so both counters rise from 1 to 13. The active id 99 stays
  // as read although no layer has it, and it does not push the counters to 100.
  EXPECT_EQ(session.next_object_id, 13);
  EXPECT_EQ(session.next_sam3_obj_id, 13);
  EXPECT_EQ(session.run_id, "abcdef12");
  EXPECT_EQ(session.active_layer_id, 99);

  const Json written = session.to_dict();
  EXPECT_EQ(key_names(written).front(), "future_key");
  // Ten standard keys plus future_key make 11: the unknown key survives in its place at the front,
  // while selected_layer_ids is not written back.
  EXPECT_EQ(key_names(written).size(), 11u);
  EXPECT_EQ(written["version"], 7);
  EXPECT_EQ(written["current_frame"], "12");
  EXPECT_FALSE(written.contains("selected_layer_ids"));
  // Writing must be stable: a repaired document that is read again needs no further repair and
  // gives the same output.
  EXPECT_EQ(SegSession::from_dict(written).to_dict(), written);
}

// A hand-edited value of another type costs neither the document nor its
// layers: it is written back as it was read, and reads as absent.
TEST(SessionDocument, FrameFieldsOfAnotherTypeAreKeptAsStored) {
  // The last value is the largest unsigned 64-bit number. It is an integer but does not fit a long
  // long, so it has to be treated like the other values here and not wrap to a negative frame.
  const Json values[] = {"abc", "12", 7.5, true, Json::array({1}), Json{{"a", 1}},
                         Json(18446744073709551615ULL)};
  // Four fields times seven values make 28 documents. The trace line names the pair, since a
  // failure inside the loops would not otherwise show which one it was.
  for (const char* key : {"current_frame", "active_layer_id", "in_point", "out_point"}) {
    for (const Json& value : values) {
      SCOPED_TRACE(std::string(key) + " = " + value.dump());
      const Json d = {{"layers", {layer_record(5, "uid5")}}, {key, value}};
      SegSession session = SegSession::from_dict(d);
      EXPECT_EQ(session.layers.size(), 1u);
      EXPECT_FALSE(int_value(session.active_layer_id));
      EXPECT_FALSE(int_value(session.in_point));
      EXPECT_FALSE(int_value(session.out_point));
      EXPECT_EQ(session.to_dict()[key], value);
      EXPECT_EQ(SegSession::from_dict(session.to_dict()).to_dict(), session.to_dict());
    }
  }
  // A value given to the field replaces the kept one, and so does none.
  SegSession session = SegSession::from_dict({{"in_point", "abc"}, {"out_point", "abc"}});
  // An assigned value, null included, must win over the stored text, while out_point, which nobody
  // touches, still writes "abc". Keeping the old text is therefore decided separately for each
  // field.
  session.in_point = 4;
  EXPECT_EQ(session.to_dict()["in_point"], 4);
  session.in_point = nullptr;
  EXPECT_TRUE(session.to_dict()["in_point"].is_null());
  EXPECT_EQ(session.to_dict()["out_point"], "abc");
}

TEST(SessionDocument, RefusesOldVersionsAndKeepsTheCountersOfAnEmptyRegistry) {
  try {
    SegSession::from_dict({{"version", 5}});
    FAIL() << "version 5 was read";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Session format v5 is no longer supported. Re-create the project under v6.");
  }
  // The document has no layers, so object 3 is dropped. The counters are not raised to 4 on its
  // account and stay at the stored 2.
  const SegSession session = SegSession::from_dict(
      {{"objects", {{"3", {{"sam3_obj_id", 3}}}}}, {"next_object_id", 2}, {"next_sam3_obj_id", 2}});
  EXPECT_TRUE(session.objects.empty());
  EXPECT_EQ(session.next_object_id, 2);
  EXPECT_EQ(session.next_sam3_obj_id, 2);
}

TEST(SessionDocument, MalformedPartsAreNamedByTypeNotQuoted) {
  // A large malformed value stays out of the message.
  const Json big = Json::array({std::string(100000, 'x')});
  // The messages are compared in full, because the path in them, such as layers[0] or
  // keyframes['2'], is what leads to the bad record. A braced list of name and value pairs builds
  // an object, which is how the second case puts an object where a list belongs.
  const struct {
    Json document;
    std::string message;
  } cases[] = {
      {big, "a session document must be an object, not array"},
      {Json{{"layers", {{"k", big}}}}, "session layers must be a list, not object"},
      {Json{{"objects", big}}, "session objects must be a map, not array"},
      {Json{{"layers", big}}, "layers[0]: a layer record must be an object, not string"},
      // A wrong value deep in the document names its record and its field.
      {Json{{"layers", {{{"object_id", 3}, {"name", "a"}, {"constraint_bbox", {0, {1}, 1, 1}}}}}},
       "layers[0] (object_id 3): constraint_bbox: float() argument must be a string or a real number, not 'list'"},
      {Json{{"objects", {{"7", {{"sam3_obj_id", 7}, {"keyframes", {{"2", {{"frame_index", 2}, {"prompt", big}}}}}}}}}},
       "objects['7']: keyframes['2']: prompt: a prompt record must be an object, not array"},
  };
  for (const auto& c : cases) {
    try {
      SegSession::from_dict(c.document);
      // Reports and goes on with the next case, where FAIL would leave the test at the first
      // document that was accepted.
      ADD_FAILURE() << "read: " << c.message;
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ObjectRegistry, AllocationKeepsOneIdSpace) {
  SegSession session;
  // The counters start apart on purpose. The new object takes the larger, 7, and both then move to
  // 8, so neither layers nor objects can be given 7 again.
  session.next_object_id = 2;
  session.next_sam3_obj_id = 7;
  session.layers.emplace_back(1, "A", "#FF0000");
  session.layers[0].member_obj_ids = {4};
  ObjectMeta& object = session.allocate_object("x", 3, "text", 1);
  EXPECT_EQ(object.sam3_obj_id, 7);
  EXPECT_EQ(session.next_object_id, 8);
  EXPECT_EQ(session.next_sam3_obj_id, 8);
  EXPECT_EQ(session.layers[0].member_obj_ids, (std::vector<long long>{4, 7}));
  EXPECT_TRUE(session.remove_object(7));
  EXPECT_FALSE(session.remove_object(7));
  EXPECT_EQ(session.layers[0].member_obj_ids, (std::vector<long long>{4}));
  // An id given as text finds the same layer as the number would; text that is not a number finds
  // nothing and does not throw.
  EXPECT_EQ(session.get_layer("1"), &session.layers[0]);
  EXPECT_EQ(session.get_layer("one"), nullptr);
}

TEST(ObjectRegistry, MirrorsShareKeyframeRecords) {
  SegSession session;
  session.layers.emplace_back(1, "A", "#FF0000");
  // Layer 1 has no object yet, so asking for a keyframe also creates its primary object, with the
  // layer's id and label. The pointer comparisons below prove that both maps hold the same record
  // and not equal copies.
  std::shared_ptr<Keyframe> keyframe = session.get_or_create_keyframe_for_layer(1, 10);
  ASSERT_EQ(session.layers[0].member_obj_ids, (std::vector<long long>{1}));
  const ObjectMeta& primary = *session.objects.find(1);
  EXPECT_EQ(primary.origin_kind, "manual");
  EXPECT_EQ(primary.label, "A");
  EXPECT_EQ(*primary.keyframes.find(10), keyframe);
  EXPECT_EQ(*session.layers[0].keyframes.find(10), keyframe);
  EXPECT_EQ(session.get_or_create_keyframe_for_layer(1, 10), keyframe);
  EXPECT_THROW(session.get_or_create_keyframe_for_layer(5, 1), ValueError);

  // The mirror holds only what its primary holds after a sync, and the reverse.
  session.layers[0].keyframes.erase(10);
  session.sync_objects_to_layers();
  EXPECT_EQ(*session.layers[0].keyframes.find(10), keyframe);
  // The same erase as above, but the sync now runs the other way, so the missing entry is removed
  // from the primary too. The direction called decides which side wins.
  session.layers[0].keyframes.erase(10);
  session.sync_layers_to_objects();
  EXPECT_TRUE(session.objects.find(1)->keyframes.empty());
}

TEST(Instances, SoleInstanceWarnsOnEveryCallWithSeveral) {
  SegSession session;
  session.layers.emplace_back(1, "A", "#FF0000");
  session.add_instance(1);
  session.add_instance(1);
  log::Capture capture;
  // Two calls must give two warnings, which is what the count of 2 in the expected vector checks;
  // warning only once per layer would fail.
  EXPECT_EQ(session.sole_instance(1)->sam3_obj_id, 1);
  session.sole_instance(1);
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>(
                2, "sole_instance called on layer 1 with 2 instances; returning the first (obj 1)"));
  EXPECT_THROW(session.add_instance(9), ValueError);
  // An unknown layer has no primary, so the caller's own map comes back by reference. It has to
  // outlive every use of the result.
  KeyframeMap scratch;
  EXPECT_EQ(&session._primary_keyframes(9, scratch), &scratch);
}

TEST(PromptArgs, BuildsTheAddPromptParameters) {
  Keyframe keyframe(4);
  // Three points against two labels: the third point is dropped, so that every point sent has a
  // label. The empty text is kept, which leaves the list at its original length.
  keyframe.prompt.points = {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}};
  keyframe.prompt.labels = {1, 0};
  keyframe.prompt.texts = {"cup", ""};
  keyframe.prompt.set_mask_path("m.png");
  log::Capture capture;
  const Json args = build_keyframe_prompt_args(keyframe, 9);
  EXPECT_EQ(json::dumps(args),
            "{\"frame_index\": 4, \"obj_id\": 9, \"points\": [[0.1, 0.2], [0.3, 0.4]], "
            "\"point_labels\": [1, 0], \"clear_old_points\": true, \"mask_path\": \"m.png\", "
            "\"texts\": [\"cup\", \"\"]}");
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{
                "Keyframe pins length mismatch: points=3 labels=2, truncating to 2"});
}

TEST(ResumeCheckpoints, ClearsByDirectionAndLayer) {
  SegSession session;
  session.layers.emplace_back(1, "A", "#FF0000");
  auto forward = session.get_or_create_keyframe_for_layer(1, 3);
  forward->is_resume_checkpoint = true;
  forward->resume_direction = "forward";
  auto backward = session.get_or_create_keyframe_for_layer(1, 4);
  backward->is_resume_checkpoint = true;
  backward->resume_direction = "backward";
  // The third record has no usable layer id and no direction. It must survive the clearing below,
  // not break it.
  session._resume_checkpoints = Json::parse(
      R"([{"layer_id": 1, "direction": "forward"}, {"layer_id": 1, "direction": "backward"},
          {"layer_id": "x"}])");
  // An empty set of layers matches nothing, whereas leaving layer_ids out, as the next call does,
  // puts no limit on the layers.
  EXPECT_EQ(session.clear_resume_checkpoints({.layer_ids = std::set<long long>{}}), 0);
  // The direction is matched without regard to case or surrounding blanks. Keyframe 3 and the
  // forward record both go, yet the result is 1, and two of the three records remain.
  EXPECT_EQ(session.clear_resume_checkpoints({.direction = " FORWARD "}), 1);
  EXPECT_EQ(session.layers[0].keyframes.keys(), std::vector<long long>{4});
  EXPECT_EQ(session._resume_checkpoints.size(), 2u);
  EXPECT_EQ(session._resume_checkpoints[0]["direction"], "backward");
}

}  // namespace
}  // namespace twk::seg_session
