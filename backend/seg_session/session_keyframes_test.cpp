/*
 * Runs the session's keyframe, phrase, pin, approved-mask and checkpoint calls on small in-memory
 * sessions and checks results, stored keyframes and announced signals. Keyframes sit in the
 * objects' own maps and in a mirror on the layer, so many checks look at both and compare the
 * shared pointers themselves. Tests that check signals attach a recorder once the starting state
 * is built, so the expected list covers just the calls that follow. Tests with several variants
 * build a new session for each case, and tests that need real mask files use a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "backend/seg_session/seg_session.hpp"
#include "backend/seg_session/signal_recorder.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::seg_session {
namespace {

using Frames = std::vector<long long>;

// Layer 1 with its primary object 1 and a second instance, object 2.
SegSession two_instances() {
  SegSession session;
  session.create_layer("Hero");
  session.add_instance(1);
  return session;
}

// Returns the shared keyframe, so a test can fill it in place. A second call for the same object
// and frame gives the same keyframe again.
std::shared_ptr<Keyframe> put(SegSession& session, long long obj_id, long long frame) {
  return session.get_or_create_keyframe(obj_id, frame);
}

// ---------------------------------------------------------------- layer keyframes

TEST(LayerKeyframes, ListedByFrameThenObjectWhateverTheMemberOrder) {
  SegSession session = two_instances();
  // Reversed on purpose: a listing that followed member order would put object 2 before object 1
  // at frame 5.
  session.layers[0].member_obj_ids = {2, 1};
  put(session, 2, 5)->prompt.texts = {"cup", "Cup"};
  // The empty phrase must appear neither among the unique texts nor in the count.
  put(session, 1, 5)->prompt.texts = {"cup", ""};
  put(session, 2, 3)->prompt.texts = {"lid"};
  std::vector<std::pair<long long, long long>> order;
  for (const auto& entry : session.iter_layer_keyframes(1))
    order.emplace_back(entry.frame_index, entry.obj_id);
  EXPECT_EQ(order, (std::vector<std::pair<long long, long long>>{{3, 2}, {5, 1}, {5, 2}}));
  EXPECT_EQ(session.layer_keyframe_indices(1), (Frames{3, 5}));
  using Texts = std::vector<std::pair<long long, std::string>>;
  // "cup" sits on both objects at frame 5 but is listed once, while "Cup" is a phrase of its own.
  EXPECT_EQ(session.layer_unique_texts(1), (Texts{{3, "lid"}, {5, "cup"}, {5, "Cup"}}));
  // Three distinct phrases: "lid", "cup" and "Cup". The comparison is with the whole object, so a
  // points or box key holding zero would fail it.
  EXPECT_EQ(session.layer_prompt_counts(1), (Json{{"text", 3}}));
}

TEST(LayerKeyframes, UnknownLayerGivesEmptyResults) {
  SegSession session = two_instances();
  // Layer 1 holds something, so the empty answers below come from the unknown id and not from an
  // empty session.
  put(session, 1, 4)->prompt.texts = {"cup"};
  EXPECT_TRUE(session.iter_layer_keyframes(9).empty());
  EXPECT_TRUE(session.corrections_without_mask(9).empty());
  EXPECT_TRUE(session.layer_keyframe_indices(9).empty());
  EXPECT_TRUE(session.layer_unique_texts(9).empty());
  EXPECT_EQ(session.layer_prompt_counts(9), Json::object());
}

TEST(LayerKeyframes, PromptCountsTakePinsAndBoxesFromThePrimaryOnly) {
  SegSession session = two_instances();
  EXPECT_TRUE(session.add_keyframe_point(1, 4, 0.5, 0.5, true));
  EXPECT_EQ(session.layer_prompt_counts(1), (Json{{"points", 1}}));
  // This pin belongs to the second instance, so the points count must stay at 1, whereas the
  // phrase added to the same keyframe does count.
  put(session, 2, 4)->prompt.points = {{0.1, 0.1}};
  put(session, 2, 4)->prompt.labels = {1};
  put(session, 2, 4)->prompt.texts = {"cup"};
  ASSERT_TRUE(session.set_search_box(1, 6, Json{0.1, 0.1, 0.5, 0.5}));
  const Json counts = session.layer_prompt_counts(1);
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(json::dumps(counts), R"({"text": 1, "points": 1, "box": 1})");
}

// ---------------------------------------------------------------- approved masks

TEST(ApprovedMasks, StampsFollowTheAuthoredPrompts) {
  Keyframe kf(7);
  kf.prompt.texts = {"cup"};
  EXPECT_TRUE(SegSession::approved_mask_is_current(7, kf));  // nothing stamped
  const std::optional<std::string> stamp = SegSession::prompt_signature(7, &kf);
  ASSERT_TRUE(stamp && !stamp->empty());
  EXPECT_EQ(SegSession::prompt_signature(7, nullptr), std::nullopt);

  kf.prompt.set_mask_path("m.png");
  // Frame 0 is passed although the signature was made for frame 7. Stamping ignores its frame
  // argument, so what matters is the frame inside the signature.
  SegSession::stamp_approved_mask(0, kf, stamp);
  // Storing the stamp leaves the mask path alone. The path was set after signing, and the next
  // check shows that it does not make the stamp stale.
  EXPECT_EQ(kf.prompt.mask_path(), "m.png");
  EXPECT_TRUE(SegSession::approved_mask_is_current(7, kf));
  EXPECT_FALSE(SegSession::approved_mask_is_current(8, kf));  // another frame's stamp
  kf.prompt.append_pin({0.5, 0.5}, true, "part");
  EXPECT_FALSE(SegSession::approved_mask_is_current(7, kf));
  // An empty signature removes the stamp, after which the same keyframe counts as current again
  // despite its added pin.
  SegSession::stamp_approved_mask(7, kf, "");
  EXPECT_EQ(kf.prompt.mask_signature, std::nullopt);
  EXPECT_TRUE(SegSession::approved_mask_is_current(7, kf));
}

// Goes through the answers in turn: no path, an empty path, a directory, a file that is not there
// and finally a real file.
TEST(ApprovedMasks, OnDiskMeansARegularFileAtTheMaskPath) {
  fs::TempDir dir;
  const auto file = dir.path() / "mask.png";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // looked up.
  std::ofstream(file) << "png";
  Keyframe kf(1);
  EXPECT_FALSE(SegSession::approved_mask_on_disk(0, 0, kf));
  kf.prompt.set_mask_path("");
  EXPECT_FALSE(SegSession::approved_mask_on_disk(0, 0, kf));
  kf.prompt.set_mask_path(dir.path().string());
  EXPECT_FALSE(SegSession::approved_mask_on_disk(0, 0, kf));
  kf.prompt.set_mask_path((dir.path() / "gone.png").string());
  EXPECT_FALSE(SegSession::approved_mask_on_disk(0, 0, kf));
  kf.prompt.set_mask_path(file.string());
  EXPECT_TRUE(SegSession::approved_mask_on_disk(0, 0, kf));
}

// Each frame from 2 to 10 stands for one situation, so the expected lists can be read as the set
// of situations that need a mask.
TEST(ApprovedMasks, CorrectionsWithoutAUsableMask) {
  fs::TempDir dir;
  const std::string mask = (dir.path() / "mask.png").string();
  std::ofstream(mask) << "png";
  SegSession session = two_instances();
  // Builds the common case, a corrective keyframe with one phrase, and returns it so that a frame
  // can add its own mask or stamp.
  auto correction = [&](long long obj, long long frame) {
    auto kf = put(session, obj, frame);
    kf->is_corrective = true;
    kf->prompt.texts = {"cup"};
    return kf;
  };
  correction(1, 2);                              // no mask path: listed
  correction(1, 3)->prompt.set_mask_path(mask);  // present, unstamped: fine
  auto stale = correction(1, 4);                 // present, stamp stale: listed
  stale->prompt.set_mask_path(mask);
  SegSession::stamp_approved_mask(4, *stale, "old");
  auto current = correction(1, 5);  // present, stamp current: fine
  current->prompt.set_mask_path(mask);
  // The phrase is already in place when the signature is taken. Signing before the prompts are
  // complete would leave a stale stamp.
  SegSession::stamp_approved_mask(5, *current, SegSession::prompt_signature(5, current.get()));
  auto only_mask = put(session, 1, 6);  // nothing but a missing mask: listed
  only_mask->is_corrective = true;
  only_mask->prompt.set_mask_path((dir.path() / "gone.png").string());
  auto checkpoint = correction(1, 7);  // checkpoint: never listed
  checkpoint->is_resume_checkpoint = true;
  put(session, 1, 8)->prompt.texts = {"cup"};  // not corrective: never listed
  put(session, 1, 9)->is_corrective = true;    // empty: never listed
  correction(1, 10);
  correction(2, 10);  // two instances, one frame

  // Frame 10 appears once although both instances have a correction there.
  EXPECT_EQ(session.corrections_without_mask(1), (Frames{2, 4, 6, 10}));
  EXPECT_EQ(session.corrections_without_mask(1, {.lo = 4, .hi = 4}), (Frames{4}));
  // An open upper end: frame 5 is inside the range but has a current mask, so the list starts at
  // 6.
  EXPECT_EQ(session.corrections_without_mask(1, {.lo = 5}), (Frames{6, 10}));
  EXPECT_EQ(session.corrections_without_mask(1, {.hi = 3}), (Frames{2}));

  // A caller's test replaces the file check; the stamp is still required.
  std::vector<std::pair<long long, long long>> asked;
  auto everywhere = [&asked](long long obj, long long frame, const Keyframe&) {
    asked.emplace_back(obj, frame);
    return true;
  };
  // With every mask reported as present, frame 4 remains because its stamp is stale.
  EXPECT_EQ(session.corrections_without_mask(1, {.mask_available = everywhere}), (Frames{4}));
  // Seven questions: frames 2 to 6 on object 1, and frame 10 on both objects. The checkpoint, the
  // ordinary keyframe and the empty one are turned away before the caller's test is asked.
  EXPECT_EQ(asked.size(), 7u);
  // Within a frame the objects come in id order, so object 2 at frame 10 is asked last.
  EXPECT_EQ(asked.back(), (std::pair<long long, long long>{2, 10}));
}

// ---------------------------------------------------------------- text prompts

TEST(TextPrompts, AddingAPhraseAnnouncesEveryChange) {
  SegSession session;
  // The layer is put in directly and has no members, so the first phrase has to create an object
  // for it.
  session.layers.emplace_back(5, "Hero", "#FF0000");
  // Both counters are moved past the layer's id 5, so the new object receives 6.
  session.next_object_id = session.next_sam3_obj_id = 6;
  SignalRecorder seen(*session.notifier);
  ObjectMeta* object = session.add_text_to_layer(5, 3, "red car");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->sam3_obj_id, 6);
  EXPECT_EQ(object->label, "red car");
  EXPECT_EQ(object->origin_kind, "text");
  EXPECT_EQ(session.layers[0].member_obj_ids, (Frames{6}));
  // Compares pointers: the mirror and the object must share one keyframe, not hold equal copies.
  EXPECT_EQ(*session.layers[0].keyframes.find(3), *object->keyframes.find(3));

  EXPECT_EQ(session.add_text_to_layer(5, 3, "red car"), nullptr);  // already there
  EXPECT_NE(session.add_text_to_layer(5, 3, "Red car"), nullptr);
  // A trailing space makes a different phrase, since texts are compared without trimming.
  EXPECT_NE(session.add_text_to_layer(5, 3, "red car "), nullptr);
  EXPECT_TRUE(session.add_keyframe_point(6, 9, 0.5, 0.5, true));
  EXPECT_NE(session.add_text_to_layer(5, 9, "wheel"), nullptr);  // after a pin: still added
  EXPECT_EQ((*session.objects.find(6)->keyframes.find(3))->prompt.texts,
            (std::vector<std::string>{"red car", "Red car", "red car "}));
  // Five signals: three for the distinct phrases on frame 3, then the pin and the phrase on frame
  // 9. The repeated "red car" adds none, and the phrase after the pin is announced although the
  // keyframe was already filled.
  EXPECT_ANNOUNCED(seen, {"prompt_added", 5, 3}, {"prompt_added", 5, 3}, {"prompt_added", 5, 3},
                   {"prompt_added", 5, 9}, {"prompt_added", 5, 9});
  EXPECT_THROW(session.add_text_to_layer(8, 1, "x"), ValueError);
}

TEST(TextPrompts, APrimaryWithoutARecordGetsANewObjectForThePhrase) {
  SegSession session;
  session.layers.emplace_back(1, "Hero", "#FF0000");
  // Member 40 is listed but has no object record, so the phrase cannot be stored under it.
  session.layers[0].member_obj_ids = {40};
  session.next_sam3_obj_id = 41;
  ObjectMeta* object = session.add_text_to_layer(1, 2, "cup");
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->sam3_obj_id, 41);
  // The member without a record keeps its place and the new object is added after it.
  EXPECT_EQ(session.layers[0].member_obj_ids, (Frames{40, 41}));
  EXPECT_EQ(*session.layers[0].keyframes.find(2), *object->keyframes.find(2));
  // Asking for the layer's own keyframe still throws, even though object 41 now holds one at this
  // frame.
  EXPECT_THROW(session.get_or_create_keyframe_for_layer(1, 2), std::logic_error);
}

TEST(TextPrompts, ClearingPhrases) {
  // The flag keyframe_kept is checked on the object and on the mirror, because both have to drop
  // or keep the keyframe together.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool with_pin;
    bool result;
    bool keyframe_kept;
  };
  const Case cases[] = {
      {"every phrase, nothing else", std::nullopt, false, true, false},
      {"one phrase of two", "cup", false, true, true},
      {"every phrase, a pin stays", std::nullopt, true, true, true},
      {"a phrase not there", "mug", false, false, true},
  };
  for (const Case& c : cases) {
    SegSession session = two_instances();
    session.add_text_to_layer(1, 4, "cup");
    session.add_text_to_layer(1, 4, "lid");
    // A pin keeps the prompt from being empty, so the keyframe has to outlive its phrases.
    if (c.with_pin) session.add_keyframe_point(1, 4, 0.5, 0.5, false);
    SignalRecorder seen(*session.notifier);
    EXPECT_EQ(session.clear_text(1, 4, c.text), c.result) << c.name;
    EXPECT_EQ(session.objects.find(1)->keyframes.contains(4), c.keyframe_kept) << c.name;
    EXPECT_EQ(session.layers[0].keyframes.contains(4), c.keyframe_kept) << c.name;
    if (c.result) {
      EXPECT_ANNOUNCED(seen, {"prompt_removed", 1, 4});
    } else {
      // No expected signals: a phrase that was not there must leave the listeners undisturbed.
      EXPECT_ANNOUNCED(seen);
    }
  }
}

TEST(TextPrompts, ClearingVisitsEveryInstanceAndDropsEmptyKeyframes) {
  SegSession session = two_instances();
  // The doubled "cup" checks that one call removes every copy and leaves "lid".
  put(session, 1, 4)->prompt.texts = {"cup", "cup", "lid"};
  put(session, 2, 4)->prompt.texts = {"cup"};
  auto kept_mask = put(session, 2, 6);
  kept_mask->prompt.texts = {"cup"};
  kept_mask->prompt.set_mask_path("m.png");
  // A keyframe without prompts, used below to show that clearing can drop a keyframe and still
  // report no change.
  put(session, 1, 8);  // already empty
  SignalRecorder seen(*session.notifier);
  EXPECT_TRUE(session.clear_text(1, 4, "cup"));
  EXPECT_EQ((*session.objects.find(1)->keyframes.find(4))->prompt.texts,
            std::vector<std::string>{"lid"});
  // "cup" was the only phrase here, so the second instance loses its keyframe while the first
  // keeps its own.
  EXPECT_FALSE(session.objects.find(2)->keyframes.contains(4));
  EXPECT_TRUE(session.clear_text(1, 6));
  EXPECT_TRUE(session.objects.find(2)->keyframes.contains(6));  // its mask path keeps it
  // No phrase was removed, hence false, yet the empty keyframe disappears from the object and the
  // mirror.
  EXPECT_FALSE(session.clear_text(1, 8));
  EXPECT_FALSE(session.objects.find(1)->keyframes.contains(8));
  EXPECT_FALSE(session.layers[0].keyframes.contains(8));
  // A frame without a keyframe and an unknown layer both answer false instead of throwing.
  EXPECT_FALSE(session.clear_text(1, 30));
  EXPECT_FALSE(session.clear_text(9, 4));
  // One signal per call that changed something, even though the first call touched both instances.
  EXPECT_ANNOUNCED(seen, {"prompt_removed", 1, 4}, {"prompt_removed", 1, 6});
}

// ---------------------------------------------------------------- pins and deletion

TEST(KeyframeEdits, APinIsAnnouncedOnlyWhenItFillsAnEmptyKeyframe) {
  SegSession session = two_instances();
  // An object outside the layer: its pin is stored, but there is no layer to announce it for.
  ObjectMeta& loose = session.allocate_object("loose", 0);
  SignalRecorder seen(*session.notifier);
  // Coordinates outside 0 to 1 go in on purpose, and the points check below expects them back
  // unchanged.
  EXPECT_TRUE(session.add_keyframe_point(2, 7, 1.5, -0.5, true, true, "part"));
  // This pin is negative, names no level and is not corrective. It must be stored with label 0 and
  // must not lower the flag set by the pin before it.
  EXPECT_TRUE(session.add_keyframe_point(2, 7, 0.2, 0.2, false));
  EXPECT_TRUE(session.add_keyframe_point(loose.sam3_obj_id, 7, 0.2, 0.2, true));
  EXPECT_FALSE(session.add_keyframe_point(99, 7, 0.2, 0.2, true));
  // Of four calls just the first is announced: the second finds a filled keyframe, the third has
  // no layer and the fourth no object.
  EXPECT_ANNOUNCED(seen, {"prompt_added", 1, 7});

  const Keyframe& kf = **session.objects.find(2)->keyframes.find(7);
  EXPECT_EQ(kf.prompt.points, (std::vector<std::vector<double>>{{1.5, -0.5}, {0.2, 0.2}}));
  EXPECT_EQ(kf.prompt.labels, (std::vector<long long>{1, 0}));
  // A pin added without a level reads back as "object".
  EXPECT_EQ(kf.prompt.pin_levels(), (std::vector<std::string>{"part", "object"}));
  EXPECT_TRUE(kf.is_corrective);

  // A new keyframe of the primary waits for the next rebuild of the mirror.
  EXPECT_TRUE(session.add_keyframe_point(1, 3, 0.5, 0.5, true));
  EXPECT_FALSE(session.layers[0].keyframes.contains(3));
}

TEST(KeyframeEdits, DeletionCountsOnlyTheInstances) {
  SegSession session = two_instances();
  put(session, 1, 4)->prompt.texts = {"cup"};
  put(session, 2, 4)->prompt.texts = {"cup"};
  // Frame 6 exists in the mirror alone, without any instance behind it.
  session.layers[0].keyframes.insert_or_assign(6, std::make_shared<Keyframe>(6));
  SignalRecorder seen(*session.notifier);
  EXPECT_TRUE(session.delete_keyframe_for_layer(1, 4));
  EXPECT_TRUE(session.layer_keyframe_indices(1).empty());
  EXPECT_FALSE(session.layers[0].keyframes.contains(4));
  // The result is false because no instance held the frame, but the stray mirror entry is removed
  // all the same.
  EXPECT_FALSE(session.delete_keyframe_for_layer(1, 6));  // the mirror alone
  EXPECT_FALSE(session.layers[0].keyframes.contains(6));
  EXPECT_FALSE(session.delete_keyframe_for_layer(9, 4));
  // Deleting frame 4 from two instances gives one signal, and the two calls that returned false
  // give none.
  EXPECT_ANNOUNCED(seen, {"keyframe_cleared", 1, 4});
}

TEST(KeyframeEdits, EffectiveRange) {
  struct Case {
    // The marks are Json so that a case can hold null or a value of the wrong type, such as "10"
    // or 40.0.
    Json in, out;
    long long total;
    std::pair<long long, long long> range;
  };
  const Case cases[] = {
      {nullptr, nullptr, 100, {0, 99}},
      {10, 40, 100, {10, 40}},
      {nullptr, nullptr, 0, {0, -1}},
      {50, nullptr, 20, {50, 19}},  // not clamped, not ordered
      {nullptr, 5, 20, {0, 5}},
      {"10", 40.0, 100, {0, 99}},  // hand-edited values of another type count as none
  };
  for (const Case& c : cases) {
    SegSession session;
    session.in_point = c.in;
    session.out_point = c.out;
    EXPECT_EQ(session.get_effective_range(c.total), c.range) << c.total;
  }
}

// ---------------------------------------------------------------- resume checkpoints

Json checkpoint(long long layer, long long obj, long long frame, Json direction = "forward") {
  return {{"layer_id", layer},
          {"obj_id", obj},
          {"frame_index", frame},
          {"mask_path", "ck_" + std::to_string(frame) + ".png"},
          {"direction", std::move(direction)}};
}

// Sends good and bad records through one call, so it also shows that a bad record does not stop
// those after it.
TEST(ResumeCheckpoints, InstalledWhereNoAuthoredKeyStands) {
  SegSession session = two_instances();
  // The operator's phrase at frame 3 blocks the record for that frame.
  put(session, 1, 3)->prompt.texts = {"cup"};
  // An earlier checkpoint is not authored work, so the new record may replace its path and
  // direction.
  auto older = put(session, 1, 4);
  older->is_resume_checkpoint = true;
  older->resume_direction = "backward";
  older->prompt.set_mask_path("older.png");
  put(session, 1, 5);  // empty: overwritten

  Json unreadable = checkpoint(1, 1, 9);
  unreadable["frame_index"] = "nine";
  Json no_path = checkpoint(1, 1, 9);
  no_path.erase("mask_path");
  Json empty_path = checkpoint(1, 1, 9);
  empty_path["mask_path"] = "";
  Json null_path = checkpoint(1, 1, 9);  // names no picture, not one called "None"
  null_path["mask_path"] = nullptr;
  // Ids written as text still convert, surrounding spaces included, so this record is installed at
  // frame 11.
  Json as_text = checkpoint(1, 1, 11);
  as_text["layer_id"] = "1";
  as_text["frame_index"] = " 11 ";
  const Json records = {checkpoint(1, 1, 3),
                        checkpoint(1, 1, 4),
                        checkpoint(1, 1, 5, "Forward"),
                        checkpoint(1, 1, 6, "backward"),
                        checkpoint(1, 1, 7, " forward"),
                        checkpoint(1, 1, 8, nullptr),
                        unreadable,
                        no_path,
                        empty_path,
                        null_path,
                        checkpoint(1, 7, 9),
                        checkpoint(2, 1, 9),
                        as_text,
                        42};
  SignalRecorder seen(*session.notifier);
  // Six of fourteen records: frames 4 to 8 and 11. Frame 3 is authored, four records have a bad
  // frame or path, object 7 and layer 2 do not exist, and 42 is not a map.
  EXPECT_EQ(session.apply_resume_checkpoints(records), 6);
  EXPECT_ANNOUNCED(seen, {"prompt_added", 1, 4}, {"prompt_added", 1, 5}, {"prompt_added", 1, 6},
                   {"prompt_added", 1, 7}, {"prompt_added", 1, 8}, {"prompt_added", 1, 11});

  const ObjectMeta& primary = *session.objects.find(1);
  EXPECT_EQ((*primary.keyframes.find(3))->prompt.texts, std::vector<std::string>{"cup"});
  // The same keyframe object as before the call: it was rewritten in place, so pointers taken
  // earlier still show the current state.
  EXPECT_EQ(*primary.keyframes.find(4), older);
  struct Expect {
    long long frame;
    std::optional<std::string> direction;
  };
  // "Forward" at frame 5 and " forward" at frame 7 are installed without a direction, because the
  // spelling has to match exactly.
  for (const Expect& e :
       {Expect{4, "forward"}, Expect{5, std::nullopt}, Expect{6, "backward"},
        Expect{7, std::nullopt}, Expect{8, std::nullopt}, Expect{11, "forward"}}) {
    const Keyframe& kf = **primary.keyframes.find(e.frame);
    EXPECT_TRUE(kf.is_resume_checkpoint) << e.frame;
    EXPECT_FALSE(kf.is_corrective) << e.frame;
    EXPECT_EQ(kf.resume_direction, e.direction) << e.frame;
    EXPECT_EQ(kf.prompt.mask_path(), "ck_" + std::to_string(e.frame) + ".png") << e.frame;
    // A mask path alone is not an authored prompt. If it were, a later checkpoint could not
    // replace this one.
    EXPECT_FALSE(kf.prompt.has_authored_prompts()) << e.frame;
    EXPECT_EQ(*session.layers[0].keyframes.find(e.frame), *primary.keyframes.find(e.frame));
  }
  // The rejected records aimed at frame 9, so a keyframe there would mean that one of them left
  // something behind.
  EXPECT_FALSE(primary.keyframes.contains(9));
  EXPECT_EQ(session.apply_resume_checkpoints(Json()), 0);
  EXPECT_EQ(session.authored_key_at(1, 3), *primary.keyframes.find(3));
  // Frame 4 does hold a keyframe, but it is a checkpoint and so not the operator's.
  EXPECT_EQ(session.authored_key_at(1, 4), nullptr);
  EXPECT_EQ(session.authored_key_at(7, 3), nullptr);
}

TEST(ResumeCheckpoints, ASecondaryCheckpointNeverDisplacesThePrimarysAuthoredKey) {
  SegSession session = two_instances();
  const std::shared_ptr<Keyframe> authored = session.get_or_create_keyframe_for_layer(1, 12);
  authored->prompt.texts = {"cup"};
  // The record is for object 2, which has nothing at frame 12, so it is installed and counted even
  // though the mirror will not show it.
  EXPECT_EQ(session.apply_resume_checkpoints(Json{checkpoint(1, 2, 12)}), 1);
  EXPECT_TRUE((*session.objects.find(2)->keyframes.find(12))->is_resume_checkpoint);
  EXPECT_EQ(*session.layers[0].keyframes.find(12), authored);

  // The sync copies from the mirror to the objects. Had the checkpoint taken the mirror's place,
  // the primary's phrase would be lost at this step.
  session.sync_layers_to_objects();
  EXPECT_EQ(*session.objects.find(1)->keyframes.find(12), authored);
  EXPECT_EQ(authored->prompt.texts, std::vector<std::string>{"cup"});

  // Where the mirror holds nothing of the operator's, the checkpoint still enters it.
  EXPECT_EQ(session.apply_resume_checkpoints(Json{checkpoint(1, 2, 13)}), 1);
  EXPECT_EQ(*session.layers[0].keyframes.find(13), *session.objects.find(2)->keyframes.find(13));
}

// Each case checks two things that are cleared separately: the keyframes left on the layer and the
// stored records left in the session.
TEST(ResumeCheckpoints, ClearingSelectsByDirectionAndLayer) {
  struct Case {
    std::optional<std::string> direction;
    std::optional<std::set<long long>> layers;
    long long removed;
    Frames frames_left;
    std::size_t records_left;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 2, {3}, 1},
      {"bidirectional", std::nullopt, 2, {3}, 1},
      {"  FORWARD ", std::nullopt, 1, {2, 3}, 3},
      {"sideways", std::nullopt, 0, {1, 2, 3}, 4},
      {std::nullopt, std::set<long long>{}, 0, {1, 2, 3}, 4},
      {std::nullopt, std::set<long long>{1}, 2, {3}, 1},
  };
  for (const Case& c : cases) {
    SegSession session = two_instances();
    // An authored keyframe at frame 3, which has to survive every case, next to checkpoints at
    // frames 1 and 2.
    session.get_or_create_keyframe_for_layer(1, 3)->prompt.texts = {"cup"};
    session.apply_resume_checkpoints(Json{checkpoint(1, 1, 1), checkpoint(1, 1, 2, "backward")});
    // Four records for the second pass: a plain match, one in capitals, one without a direction
    // and one whose layer cannot be read. Clearing everything leaves the last one. Clearing "
    // FORWARD " removes just the first, so three remain.
    session._resume_checkpoints = Json::parse(
        R"([{"layer_id": 1, "direction": "forward"}, {"layer_id": 1, "direction": "FORWARD"},
            {"layer_id": 1}, {"layer_id": "x", "direction": "forward"}])");
    const std::string label = c.direction.value_or("none");
    EXPECT_EQ(session.clear_resume_checkpoints({.direction = c.direction, .layer_ids = c.layers}),
              c.removed)
        << label;
    // The mirror must shrink along with the objects, which the next line checks through the
    // instances.
    EXPECT_EQ(session.layers[0].keyframes.keys().size(), c.frames_left.size()) << label;
    EXPECT_EQ(session.layer_keyframe_indices(1), c.frames_left) << label;
    EXPECT_EQ(session._resume_checkpoints.size(), c.records_left) << label;
  }
}

TEST(ResumeCheckpoints, RecordsGoEvenWithoutCheckpointKeyframes) {
  SegSession session = two_instances();
  session._resume_checkpoints = Json::array({checkpoint(1, 1, 4)});
  // The result is 0 because no keyframe was removed, although the stored record is gone
  // afterwards.
  EXPECT_EQ(session.clear_resume_checkpoints(), 0);
  EXPECT_TRUE(session._resume_checkpoints.empty());
}

}  // namespace
}  // namespace twk::seg_session
