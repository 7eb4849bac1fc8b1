/*
 * Exercises the rectangle and pin code of a session through real sessions: most tests build a
 * layer, fill its keyframes, make one edit or query, then check the stored data. Where signals
 * matter, a recorder is attached after the setup, so it sees only the calls under test. Many tests
 * hold a shared pointer to a keyframe, which lets them compare identity between an instance's map
 * and the layer's mirror, and read a keyframe after it has been erased. Tables of cases use a new
 * session for each row, so no row depends on another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/sam3_detail_level.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "backend/seg_session/signal_recorder.hpp"

namespace twk::seg_session {
namespace {

namespace detail_level = app::sam3_detail_level;
using Frames = std::vector<long long>;
using Points = std::vector<std::vector<double>>;

// Layer 1 with its primary object 1, and a second instance (object 2) when asked.
SegSession hero(bool second_instance = false) {
  SegSession session;
  session.create_layer("Hero");
  if (second_instance) session.add_instance(1);
  return session;
}

// Creates the keyframe when the frame has none, so it serves as setup and must not be used to
// check that a keyframe is absent.
std::shared_ptr<Keyframe> keyframe_at(SegSession& session, long long obj_id, long long frame) {
  return session.get_or_create_keyframe(obj_id, frame);
}

// Overwrites all three lists without matching their lengths, which is how the tests build damaged
// keyframes with too few labels or levels.
void place_pins(Keyframe& kf, Points points, std::vector<long long> labels,
                std::vector<std::optional<std::string>> levels = {}) {
  kf.prompt.points = std::move(points);
  kf.prompt.labels = std::move(labels);
  kf.prompt.point_levels = std::move(levels);
}

// The toolbar's Detail Level for one test, put back afterwards.
class DetailLevel {
 public:
  explicit DetailLevel(std::string_view level) { detail_level::set_current(level); }
  // Goes back to the default, not to the level that was set before, so nested use would not
  // restore the outer level.
  ~DetailLevel() { detail_level::set_current(detail_level::DEFAULT); }
};

// ---------------------------------------------------------------- search boxes

TEST(SearchBoxes, Normalisation) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Json box;
    std::optional<Rect> rect;
  };
  // The rows cover corners given in the wrong order, clamping to the plate, numbers written as
  // text, and refusals. A side of 0.01 is still accepted, while 0.505 - 0.5 = 0.005 is too thin.
  // The box from 1.2 to 1.5 clamps to 1.0 on both sides and has no width left.
  const Case cases[] = {
      {{0.9, 0.8, 0.1, 0.2}, Rect{0.1, 0.2, 0.9, 0.8}},
      {{-0.5, 0.2, 0.4, 1.7}, Rect{0.0, 0.2, 0.4, 1.0}},
      {{0.0, 0.0, 0.01, 0.5}, Rect{0.0, 0.0, 0.01, 0.5}},
      {{"0.1", " 0.2", 0.5, 0.6}, Rect{0.1, 0.2, 0.5, 0.6}},
      {{0.5, 0.5, 0.505, 0.9}, std::nullopt},
      {{0.1, 0.5, 0.9, 0.505}, std::nullopt},
      {{1.2, 0.1, 1.5, 0.5}, std::nullopt},
      {{0.1, 0.2, 0.5}, std::nullopt},
      {{0.1, 0.2, 0.5, 0.6, 0.7}, std::nullopt},
      {{0.1, "x", 0.5, 0.6}, std::nullopt},
      {{0.1, 0.2, inf, 0.6}, std::nullopt},
      {{0.1, nan, 0.5, 0.6}, std::nullopt},
      {{0.1, nullptr, 0.5, 0.6}, std::nullopt},
      {Json(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SegSession::_normalize_search_box(c.box), c.rect) << c.box.dump();
    SegSession session = hero();
    // The edit must accept exactly the boxes the normaliser accepts.
    EXPECT_EQ(session.set_search_box(1, 4, c.box), c.rect.has_value()) << c.box.dump();
    EXPECT_EQ(session.keyframe_search_box(1, 4), c.rect) << c.box.dump();
    // A refused box must not leave an empty keyframe behind.
    EXPECT_EQ(session.objects.find(1)->keyframes.contains(4), c.rect.has_value()) << c.box.dump();
  }
}

TEST(SearchBoxes, TheSameRectangleAgainChangesNothing) {
  struct Case {
    double shift;
    int coordinate;  // -1: every one
    bool changed;
  };
  // The shifts lie on both sides of the 1e-07 tolerance: 1e-08 on all four coordinates is no
  // change, while 1e-06 on a single one is enough.
  const Case cases[] = {{0.0, -1, false},
                        {1e-08, -1, false},
                        {-1e-08, -1, false},
                        {1e-06, 2, true},
                        {-1e-06, 0, true}};
  for (const Case& c : cases) {
    SegSession session = hero();
    ASSERT_TRUE(session.set_search_box(1, 4, Json{0.2, 0.2, 0.6, 0.6}));
    // The same keyframe is edited in place by the second call, so this pointer shows what that
    // call did.
    const std::shared_ptr<Keyframe> kf = *session.objects.find(1)->keyframes.find(4);
    // The path serves as a marker: it survives a refused edit and is dropped by a real one.
    kf->prompt.set_mask_path("render.png");
    Json box = {0.2, 0.2, 0.6, 0.6};
    for (int i = 0; i < 4; ++i) {
      if (c.coordinate < 0 || c.coordinate == i) box[i] = box[i].get<double>() + c.shift;
    }
    SignalRecorder seen(*session.notifier);
    EXPECT_EQ(session.set_search_box(1, 4, box), c.changed) << c.shift;
    EXPECT_EQ(kf->prompt.mask_path().has_value(), !c.changed) << c.shift;
    if (c.changed) {
      EXPECT_ANNOUNCED(seen, {"prompt_removed", 1, 4});
    } else {
      // With no signals listed, the check is that none was sent.
      EXPECT_ANNOUNCED(seen);
    }
  }
}

TEST(SearchBoxes, TheSignalSaysWhetherTheFrameWasEmpty) {
  struct Case {
    const char* held;
    const char* signal;
  };
  // An empty keyframe counts the same as no keyframe, while a mask path alone already makes the
  // frame occupied.
  const Case cases[] = {{"nothing", "prompt_added"},
                        {"an empty keyframe", "prompt_added"},
                        {"a phrase", "prompt_removed"},
                        {"a mask path", "prompt_removed"},
                        {"a rectangle", "prompt_removed"}};
  for (const Case& c : cases) {
    SegSession session = hero();
    const std::string held = c.held;
    if (held != "nothing") {
      // Reached for all rows but the first. The row for an empty keyframe matches none of the
      // conditions below and so stays bare.
      auto kf = session.get_or_create_keyframe_for_layer(1, 4);
      if (held == "a phrase") kf->prompt.texts = {"cup"};
      if (held == "a mask path") kf->prompt.set_mask_path("m.png");
      if (held == "a rectangle") session.set_search_box(1, 4, Json{0.1, 0.1, 0.3, 0.3});
    }
    // Attached after the setup, because drawing the first rectangle announces itself as well.
    SignalRecorder seen(*session.notifier);
    EXPECT_TRUE(session.set_search_box(1, 4, Json{0.5, 0.5, 0.9, 0.9})) << held;
    EXPECT_ANNOUNCED(seen, {c.signal, 1, 4});
  }
}

TEST(SearchBoxes, LevelIsStampedWhenFirstDrawnAndKeptWhenMoved) {
  SegSession session = hero();
  {
    // The inner scope sets the level for this one call. It is back at the default before the
    // checks, so the stored level can't be read from the current one by accident.
    DetailLevel level("part");
    EXPECT_TRUE(session.set_search_box(1, 4, Json{0.1, 0.1, 0.5, 0.5}, true));
  }
  const std::shared_ptr<Keyframe> kf = *session.layers[0].keyframes.find(4);
  // The layer's mirror and the primary instance must share one keyframe object, not hold equal
  // copies.
  EXPECT_EQ(kf, *session.objects.find(1)->keyframes.find(4));
  EXPECT_EQ(kf->prompt.box_level, "part");
  EXPECT_TRUE(kf->is_corrective);
  {
    DetailLevel level("whole");
    // Moves the left edge from 0.1 to 0.2 under another level and without the corrective flag.
    // Neither the first level nor the flag may change.
    EXPECT_TRUE(session.set_search_box(1, 4, Json{0.2, 0.1, 0.5, 0.5}, false));
  }
  EXPECT_EQ(session.keyframe_search_box_level(1, 4), "part");
  EXPECT_TRUE(kf->is_corrective);

  // A phrase-only keyframe gets the level of now, and loses its render.
  auto phrase = session.get_or_create_keyframe_for_layer(1, 9);
  phrase->prompt.texts = {"cup"};
  phrase->prompt.set_mask_path("m.png");
  // A small filled mask, so that the later check for an empty cache proves it was dropped.
  phrase->mask_cache = Picture{.rows = 2, .cols = 2, .bytes = {1, 1, 1, 1}};
  {
    DetailLevel level("whole");
    EXPECT_TRUE(session.set_search_box(1, 9, Json{0.2, 0.1, 0.5, 0.5}));
  }
  EXPECT_EQ(phrase->prompt.box_level, "whole");
  EXPECT_EQ(phrase->prompt.mask_path(), std::nullopt);
  EXPECT_TRUE(phrase->mask_cache.empty());
  // No layer has id 7, so the edit is refused.
  EXPECT_FALSE(session.set_search_box(7, 9, Json{0.2, 0.1, 0.5, 0.5}));
}

TEST(SearchBoxes, ListingSkipsCheckpointsAndOtherFramesHaveNone) {
  SegSession session = hero();
  // The frames are drawn in the order 40, 3, 17, so the ascending list below can't come from
  // insertion order.
  session.set_search_box(1, 40, Json{0.1, 0.1, 0.5, 0.5});
  session.set_search_box(1, 3, Json{0.2, 0.2, 0.6, 0.6});
  session.set_search_box(1, 17, Json{0.3, 0.3, 0.7, 0.7});
  (*session.layers[0].keyframes.find(17))->is_resume_checkpoint = true;
  // A box that is present but empty must read as no rectangle, both in the list and in the query
  // by frame.
  session.get_or_create_keyframe_for_layer(1, 8)->prompt.box = std::vector<double>{};
  const std::vector<std::pair<long long, Rect>> boxes = session.search_boxes(1);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (std::pair<long long, Rect>{3, {0.2, 0.2, 0.6, 0.6}}));
  EXPECT_EQ(boxes[1].first, 40);
  // The checkpoint is missing from the list but still answers when its frame is asked for.
  EXPECT_EQ(session.keyframe_search_box(1, 17), (Rect{0.3, 0.3, 0.7, 0.7}));
  // Frame 8 holds the empty box and frame 10 has no keyframe at all. Both must give the same
  // answers.
  for (long long frame : {8LL, 10LL}) {
    EXPECT_EQ(session.keyframe_search_box(1, frame), std::nullopt) << frame;
    EXPECT_EQ(session.keyframe_search_box_level(1, frame), detail_level::DEFAULT) << frame;
  }
  EXPECT_TRUE(session.search_boxes(9).empty());
  EXPECT_EQ(session.keyframe_search_box_level(9, 3), detail_level::DEFAULT);
}

TEST(SearchBoxes, ClearingActsOnEveryInstanceAndAnnouncesOnce) {
  SegSession session = hero(true);
  session.set_search_box(1, 4, Json{0.1, 0.1, 0.5, 0.5});  // the only prompt
  // Written straight into the second instance's prompt, since set_search_box is given only the
  // layer and this test needs a box on both instances.
  keyframe_at(session, 2, 4)->prompt.box = std::vector<double>{0.2, 0.2, 0.4, 0.4};
  session.set_search_box(1, 6, Json{0.1, 0.1, 0.5, 0.5});
  // The pin keeps frame 6 from becoming empty, so its keyframe must outlive the box, while those
  // on frame 4 are erased.
  session.add_keyframe_point(1, 6, 0.5, 0.5, true);
  SignalRecorder seen(*session.notifier);
  EXPECT_TRUE(session.clear_search_box(1, 4));
  EXPECT_FALSE(session.objects.find(1)->keyframes.contains(4));
  EXPECT_FALSE(session.objects.find(2)->keyframes.contains(4));
  EXPECT_FALSE(session.layers[0].keyframes.contains(4));
  EXPECT_TRUE(session.clear_search_box(1, 6));
  const std::shared_ptr<Keyframe> kept = *session.objects.find(1)->keyframes.find(6);
  // The mirror still points at the very keyframe the primary instance holds.
  EXPECT_EQ(*session.layers[0].keyframes.find(6), kept);
  EXPECT_EQ(kept->prompt.box, std::nullopt);
  EXPECT_EQ(kept->prompt.points.size(), 1u);
  // The box is already gone, so this returns false and adds no signal to the two expected below.
  EXPECT_FALSE(session.clear_search_box(1, 6));
  EXPECT_FALSE(session.clear_search_box(9, 6));
  EXPECT_ANNOUNCED(seen, {"prompt_removed", 1, 4}, {"prompt_removed", 1, 6});
}

// ---------------------------------------------------------------- pin queries

TEST(PinQueries, RowsPinsAndLevelsStayAligned) {
  SegSession session = hero();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Five points, four labels and three levels. The fifth point has no label and is ignored; the
  // second has one coordinate and gets a row but no effective pin. Not-a-number clamps to 1.0,
  // label 2 reads as 0, and the fourth pin, having no level of its own, gets "object".
  place_pins(*keyframe_at(session, 1, 17), {{-0.2, 1.3}, {0.5}, {0.4, 0.6, 9.0}, {nan, 0.5}, {0.1, 0.1}},
             {1, 0, 2, 1}, {"part", std::nullopt, "whole"});
  place_pins(*keyframe_at(session, 1, 40), {{0.3, 0.3}}, {0});
  // Three points with two labels give two rows. This frame is placed last but must be listed
  // first.
  place_pins(*keyframe_at(session, 1, 3), {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}, {1, 1});

  const std::vector<PinRow> rows = session.layer_pin_rows(1);
  const std::vector<PinRow> expected = {{3, 0, true},   {3, 1, true},   {17, 0, true},
                                        {17, 1, false}, {17, 2, false}, {17, 3, true},
                                        {40, 0, false}};
  EXPECT_EQ(rows, expected);

  const EffectivePins pins = session.layer_effective_pins(1, 17);
  // Pins 0, 2 and 3 remain: {-0.2, 1.3} becomes {0.0, 1.0}, the third coordinate 9.0 is cut off,
  // and {nan, 0.5} becomes {1.0, 0.5}.
  EXPECT_EQ(pins.points, (std::vector<std::array<double, 2>>{{0.0, 1.0}, {0.4, 0.6}, {1.0, 0.5}}));
  EXPECT_EQ(pins.labels, (std::vector<long long>{1, 0, 1}));
  EXPECT_EQ(session.layer_effective_pin_levels(1, 17),
            (std::vector<std::string>{"part", "whole", "object"}));
  // Clamping applies to the answer only, so the stored point keeps its values outside the plate.
  EXPECT_EQ((*session.objects.find(1)->keyframes.find(17))->prompt.points[0],
            (std::vector<double>{-0.2, 1.3}));
  EXPECT_EQ(session.layer_effective_pins(1, 40).labels, std::vector<long long>{0});
  EXPECT_EQ(session.layer_effective_pin_levels(1, 40), std::vector<std::string>{"object"});

  // No keyframe, no pins, whatever the neighbours hold.
  EXPECT_EQ(session.layer_effective_pins(1, 20), EffectivePins{});
  EXPECT_TRUE(session.layer_effective_pin_levels(1, 20).empty());
  // The static queries accept a null map and answer as they do for an empty one.
  EXPECT_EQ(SegSession::effective_pins_for_keyframes(nullptr, 17), EffectivePins{});
  const KeyframeMap empty;
  EXPECT_EQ(SegSession::effective_pins_for_keyframes(&empty, 17), EffectivePins{});
  EXPECT_TRUE(SegSession::effective_pin_levels_for_keyframes(nullptr, 17).empty());
  EXPECT_TRUE(session.layer_pin_rows(9).empty());
  EXPECT_EQ(session.layer_effective_pins(9, 17), EffectivePins{});
}

TEST(PinQueries, WhichKeyframesHoldTheLayersPins) {
  struct Case {
    const char* name;
    std::vector<long long> members;
    // Tenths of the x coordinate that tells the three maps apart: 3 stands for 0.3, the pin of
    // object 3.
    long long expected_x_tenths;
  };
  // Object 2 holds x = 0.2, object 3 x = 0.3, the layer's own mirror x = 0.9.
  const Case cases[] = {
      {"no instance: the mirror", {}, 9},
      {"two instances: the first", {3, 2}, 3},
      {"first member without a record", {77, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    SegSession session;
    // The layer and objects are put together by hand so that the mirror can hold a pin of its own,
    // different from those of the instances.
    session.layers.emplace_back(1, "Hero", "#FF0000");
    session.objects.insert_or_assign(2, ObjectMeta(2));
    session.objects.insert_or_assign(3, ObjectMeta(3));
    auto pin_at = [](double x) {
      auto kf = std::make_shared<Keyframe>(5);
      place_pins(*kf, {{x, 0.5}}, {1});
      return kf;
    };
    session.objects.find(2)->keyframes.insert_or_assign(5, pin_at(0.2));
    session.objects.find(3)->keyframes.insert_or_assign(5, pin_at(0.3));
    session.layers[0].keyframes.insert_or_assign(5, pin_at(0.9));
    // The order of the member list decides, not the size of the ids: {3, 2} reads object 3. Id 77
    // has no object record, so it is passed over and object 2 is read.
    session.layers[0].member_obj_ids = c.members;
    const EffectivePins pins = session.layer_effective_pins(1, 5);
    ASSERT_EQ(pins.points.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(pins.points[0][0], static_cast<double>(c.expected_x_tenths) / 10) << c.name;
  }
}

TEST(PinQueries, LayerOfResolvesIdsAndPassesRecordsThrough) {
  SegSession session = hero();
  Layer loose(50, "Loose", "#00FF00");
  EXPECT_EQ(session._layer_of(1), &session.layers[0]);
  EXPECT_EQ(session._layer_of(9), nullptr);
  // A layer passed as a record comes back as it is, even though this session does not hold it.
  EXPECT_EQ(session._layer_of(loose), &loose);
}

// ---------------------------------------------------------------- pin edits

TEST(PinEdits, MovingAPinClampsItToThePlate) {
  SegSession session = hero();
  auto kf = keyframe_at(session, 1, 4);
  place_pins(*kf, {{0.1, 0.1}, {0.2, 0.2}}, {1, 0}, {"part", std::nullopt});
  kf->prompt.set_mask_path("m.png");
  SignalRecorder seen(*session.notifier);
  // Moves the second pin to (1.7, -0.2), which is stored as (1.0, 0.0). The first pin and both
  // labels must stay put.
  EXPECT_TRUE(session.set_layer_pin_position(1, 4, 1, 1.7, -0.2, true));
  EXPECT_EQ(kf->prompt.points, (Points{{0.1, 0.1}, {1.0, 0.0}}));
  EXPECT_EQ(kf->prompt.labels, (std::vector<long long>{1, 0}));
  // Moving a pin keeps the mask path, whereas changing the rectangle drops it.
  EXPECT_EQ(kf->prompt.mask_path(), "m.png");
  EXPECT_TRUE(kf->is_corrective);
  // Two pins make index 2 the first one out of range. This and the three refusals after it must
  // send nothing, so one signal is expected in all.
  EXPECT_FALSE(session.set_layer_pin_position(1, 4, 2, 0.5, 0.5));
  EXPECT_FALSE(session.set_layer_pin_position(1, 4, -1, 0.5, 0.5));
  EXPECT_FALSE(session.set_layer_pin_position(1, 5, 0, 0.5, 0.5));
  EXPECT_FALSE(session.set_layer_pin_position(9, 4, 0, 0.5, 0.5));
  // Asking to move a pin on a frame without a keyframe must not create one.
  EXPECT_FALSE(session.objects.find(1)->keyframes.contains(5));
  EXPECT_ANNOUNCED(seen, {"prompt_removed", 1, 4});
}

TEST(PinEdits, RemovingAPinKeepsLabelsAndLevelsAligned) {
  struct Case {
    const char* name;
    Points points;
    std::vector<long long> labels;
    std::vector<std::optional<std::string>> levels;
    bool phrase;
    long long pin;
    Points points_left;
    std::vector<long long> labels_left;
    std::vector<std::optional<std::string>> levels_left;
    const char* signal;
  };
  // Labels and levels must shift with the points: taking pin 0 from two leaves the second pin's
  // label 0 and its unset level. In the row with short labels, pin 2 has no label of its own, so
  // the single label held is removed and none remain.
  const Case cases[] = {
      {"first of two",
       {{0.1, 0.1}, {0.2, 0.2}},
       {1, 0},
       {"part", std::nullopt},
       false,
       0,
       {{0.2, 0.2}},
       {0},
       {std::nullopt},
       "prompt_removed"},
      {"second of two",
       {{0.1, 0.1}, {0.2, 0.2}},
       {1, 1},
       {"part", "whole"},
       false,
       1,
       {{0.1, 0.1}},
       {1},
       {"part"},
       "prompt_removed"},
      {"short labels: the last goes",
       {{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}},
       {0},
       {},
       false,
       2,
       {{0.1, 0.1}, {0.2, 0.2}},
       {},
       {},
       "prompt_removed"},
      {"the only pin, a phrase stays",
       {{0.1, 0.1}},
       {1},
       {"part"},
       true,
       0,
       {},
       {},
       {},
       "prompt_removed"},
  };
  for (const Case& c : cases) {
    SegSession session = hero();
    auto kf = keyframe_at(session, 1, 4);
    place_pins(*kf, c.points, c.labels, c.levels);
    if (c.phrase) kf->prompt.texts = {"cup"};
    // Every row leaves a pin or a phrase behind, so the mask path must survive the removal.
    kf->prompt.set_mask_path("m.png");
    SignalRecorder seen(*session.notifier);
    EXPECT_EQ(session.remove_layer_pin(1, 4, c.pin), Frames{4}) << c.name;
    EXPECT_EQ(kf->prompt.points, c.points_left) << c.name;
    EXPECT_EQ(kf->prompt.labels, c.labels_left) << c.name;
    EXPECT_EQ(kf->prompt.point_levels, c.levels_left) << c.name;
    EXPECT_EQ(kf->prompt.mask_path(), "m.png") << c.name;
    // The mirror rebuild at the end of the removal must leave the layer sharing this same
    // keyframe.
    EXPECT_EQ(*session.layers[0].keyframes.find(4), kf) << c.name;
    EXPECT_ANNOUNCED(seen, {c.signal, 1, 4});
  }
}

TEST(PinEdits, RemovingTheLastPromptClearsTheKeyframe) {
  SegSession session = hero();
  auto kf = keyframe_at(session, 1, 4);
  place_pins(*kf, {{0.1, 0.1}}, {1});
  // The path would keep the prompt non-empty, so the keyframe can be cleared only if the removal
  // drops the path first.
  kf->prompt.set_mask_path("m.png");
  kf->prompt.mask_signature = "stamp";
  SignalRecorder seen(*session.notifier);
  EXPECT_EQ(session.remove_layer_pin(1, 4, 0), Frames{4});
  // The held pointer keeps the keyframe readable after both maps have let go of it.
  EXPECT_EQ(kf->prompt.mask_path(), std::nullopt);
  // The signature belongs to the mask path and must go when the path is cleared.
  EXPECT_EQ(kf->prompt.mask_signature, std::nullopt);
  EXPECT_FALSE(session.objects.find(1)->keyframes.contains(4));
  EXPECT_FALSE(session.layers[0].keyframes.contains(4));
  // The keyframe is gone, so a repeat returns no frames and sends no second signal.
  EXPECT_TRUE(session.remove_layer_pin(1, 4, 0).empty());
  EXPECT_TRUE(session.remove_layer_pin(9, 4, 0).empty());
  EXPECT_ANNOUNCED(seen, {"keyframe_cleared", 1, 4});
}

TEST(PinEdits, EveryInstanceLosesThePinAndAnnouncesItOnce) {
  SegSession session = hero(true);
  place_pins(*keyframe_at(session, 1, 4), {{0.1, 0.1}, {0.2, 0.2}}, {1, 1});
  // The instances hold different pins, so index 1 means (0.2, 0.2) on the first and (0.4, 0.4) on
  // the second. The index is matched, not the position on the plate.
  place_pins(*keyframe_at(session, 2, 4), {{0.3, 0.3}, {0.4, 0.4}, {0.5, 0.5}}, {1, 0, 1});
  SignalRecorder seen(*session.notifier);
  // Both instances change, yet the frame is returned once, while the signal below is expected
  // twice.
  EXPECT_EQ(session.remove_layer_pin(1, 4, 1), Frames{4});
  EXPECT_EQ((*session.objects.find(1)->keyframes.find(4))->prompt.points, (Points{{0.1, 0.1}}));
  EXPECT_EQ((*session.objects.find(2)->keyframes.find(4))->prompt.points,
            (Points{{0.3, 0.3}, {0.5, 0.5}}));
  EXPECT_ANNOUNCED(seen, {"prompt_removed", 1, 4}, {"prompt_removed", 1, 4});
}

TEST(PinEdits, ALayerWithoutInstancesEditsItsOwnMap) {
  SegSession session;
  // Added directly to the session with no members, so that the removal has only the layer's own
  // map to work on.
  session.layers.emplace_back(1, "Hero", "#FF0000");
  auto kf = std::make_shared<Keyframe>(4);
  place_pins(*kf, {{0.1, 0.1}, {0.2, 0.2}}, {1, 0});
  session.layers[0].keyframes.insert_or_assign(4, kf);
  EXPECT_EQ(session.remove_layer_pin(1, 4, 0), Frames{4});
  EXPECT_EQ(kf->prompt.points, (Points{{0.2, 0.2}}));
  // No mirror rebuild ran: it would have emptied the map of a layer without instances.
  EXPECT_EQ(*session.layers[0].keyframes.find(4), kf);
}

}  // namespace
}  // namespace twk::seg_session
