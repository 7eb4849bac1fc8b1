/*
 * Checks how the session records read themselves from stored JSON and write themselves back:
 * prompt blocks, keyframes and tracked objects, plus the run ids used beside them. Most tests feed
 * from_dict a small document, look at the resulting fields, then compare to_dict with the expected
 * JSON, so reader and writer are pinned together. The kept-key tests come first because keys a
 * record doesn't know must survive that round trip. Table-driven tests name the failing row in
 * their output. One test changes the process-wide detail level and has to put it back before it
 * ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/layer_artifacts.hpp"
#include "app/sam3_detail_level.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"

namespace twk::seg_session {
namespace {

namespace detail_level = app::sam3_detail_level;

// Returns the keys as an array, where position counts, so a test can assert the written order as
// well as the content.
Json key_order(const Json& object) {
  Json keys = Json::array();
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// A record whose JSON form writes "version", as the session document does.
struct VersionedRecord {
  // "version" isn't listed here, because the helpers track the loaded version apart from the
  // record's own fields.
  static constexpr std::array<std::string_view, 1> FIELD_NAMES = {"name"};
  std::string name = "doc";
  Json _unknown_fields;
  std::optional<long long> _loaded_format_version;

  // Offers the current format version as the record's own value; the helper replaces it when the
  // document was loaded with a higher one.
  Json to_dict() const {
    return detail::_serialized_fields(*this,
                                      Json{{"version", SESSION_FORMAT_VERSION}, {"name", name}});
  }
  // Reads nothing but what the helper keeps, so name stays "doc" whatever the input holds. That is
  // enough for the version tests below.
  static VersionedRecord from_dict(const Json& d) {
    VersionedRecord record;
    return detail::_keep_unknown(record, d);
  }
};

// ---------------------------------------------------------------- kept keys

TEST(KeptKeys, UnknownKeysAreWrittenFirstAndUnchanged) {
  const Json stored = json::parse(R"({"texts": ["cup"], "future": {"a": [1, 2]}})");
  const Json written = PromptBlock::from_dict(stored).to_dict();
  // "future" is stored second yet comes out first: kept keys lead and the record's own fields
  // follow.
  EXPECT_EQ(key_order(written), json::parse(R"(["future", "texts"])"));
  EXPECT_EQ(written["future"], stored["future"]);
  EXPECT_EQ(written["texts"], stored["texts"]);
}

TEST(KeptKeys, RecordWithoutUnknownKeysWritesOnlyItsOwn) {
  const Json stored = json::parse(R"({"texts": ["cup"], "points": [[0.5, 0.5]], "labels": [1]})");
  PromptBlock block = PromptBlock::from_dict(stored);
  // With nothing to keep the member is still an empty object rather than null.
  EXPECT_TRUE(block._unknown_fields.is_object());
  EXPECT_TRUE(block._unknown_fields.empty());
  EXPECT_EQ(block.to_dict(), stored);
}

// "result_mask" counts as a field name of the block although to_dict doesn't write it, so it is
// dropped on read instead of being kept as unknown. "zz" is no field name and survives.
TEST(KeptKeys, FieldNamesAreKnownEvenWhenNotWritten) {
  const Json written = PromptBlock::from_dict(Json{{"result_mask", "x"}, {"zz", 1}}).to_dict();
  EXPECT_EQ(written, Json({{"zz", 1}}));
}

// Changes the source after the read and the output after the write; neither may reach the record,
// so "a" stays [1]. The second read shows that kept keys don't leak from one record into the next.
TEST(KeptKeys, KeptCopiesAreIndependentAndNotCarriedOver) {
  Json stored = {{"a", Json::array({1})}};
  PromptBlock first = PromptBlock::from_dict(stored);
  stored["a"].push_back(2);
  Json written = first.to_dict();
  written["a"].push_back(3);
  EXPECT_EQ(first.to_dict()["a"], Json::array({1}));
  EXPECT_EQ(PromptBlock::from_dict(Json{{"b", 2}}).to_dict(), Json({{"b", 2}}));
}

// A retired key is neither a field nor worth keeping: "old" disappears while the equally unknown
// "new" is retained.
TEST(KeptKeys, RetiredKeysAreDropped) {
  PromptBlock block;
  const std::array<std::string_view, 1> retired = {"old"};
  detail::_keep_unknown(block, Json{{"old", 1}, {"new", 2}}, retired);
  EXPECT_EQ(block.to_dict(), Json({{"new", 2}}));
}

// When a kept key and an owned key clash, the kept one decides the position and the owned one the
// value. Kept x, b merged with owned a, b gives the order x, b, a, with b equal to 2 and not 9.
TEST(KeptKeys, OwnKeyTakesTheKeptKeysPlace) {
  Json owned = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(key_order(detail::merge_kept(Json{{"x", 0}, {"b", 9}}, owned, std::nullopt)),
            json::parse(R"(["x", "b", "a"])"));
  EXPECT_EQ(detail::merge_kept(Json{{"b", 9}}, owned, std::nullopt)["b"], 2);
}

// The written version is the larger of the stored and the current one, so a document from a newer
// format keeps its number. Stored 9 stays 9 and stored 3 rises to 6. A fraction is cut (9.7 gives
// 9), numeric text is parsed, and a missing version or true ends at 6.
TEST(KeptKeys, StoredVersionIsNeverLowered) {
  struct Case {
    Json stored;
    long long written;
  };
  const std::vector<Case> cases = {
      {Json{{"version", 9}}, 9},    {Json{{"version", 6}}, 6},   {Json::object(), 6},
      {Json{{"version", 9.7}}, 9},  {Json{{"version", "9"}}, 9}, {Json{{"version", 3}}, 6},
      {Json{{"version", true}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(VersionedRecord::from_dict(c.stored).to_dict()["version"], c.written);
  }
}

// The error type separates a wrong kind of value (TypeError) from text that is no whole number
// (ValueError). "9.5" fails as text even though the number 9.7 is accepted and cut above.
TEST(KeptKeys, VersionWithoutIntegerValueFailsTheRead) {
  EXPECT_THROW(VersionedRecord::from_dict(Json{{"version", nullptr}}), TypeError);
  EXPECT_THROW(VersionedRecord::from_dict(Json{{"version", Json::array()}}), TypeError);
  EXPECT_THROW(VersionedRecord::from_dict(Json{{"version", "9.5"}}), ValueError);
  EXPECT_THROW(VersionedRecord::from_dict(Json{{"version", "nine"}}), ValueError);
}

// ---------------------------------------------------------------- run ids

TEST(RunIds, NewIdsAreEightHexDigits) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = new_run_id();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}"));
  }
  EXPECT_NE(new_run_id(), new_run_id());
}

// Outer spaces are trimmed and letters lowered before the check, and an integer is taken by its
// digits. Lengths 8 and 32 pass while 7 and 33 do not. Anything else, including path pieces, a
// non-hex letter or text after a newline, is replaced by a new eight-digit id rather than raising
// an error.
TEST(RunIds, NormalizeKeepsCleanIdsAndReplacesTheRest) {
  EXPECT_EQ(normalize_run_id("  ABCDEF12 "), "abcdef12");
  EXPECT_EQ(normalize_run_id(12345678), "12345678");
  EXPECT_EQ(normalize_run_id(std::string(32, 'f')), std::string(32, 'f'));
  const std::vector<Json> refused = {"abcdef1",
                                     std::string(33, 'a'),
                                     "../abcdef12",
                                     "ab/cdef12",
                                     "..abcdef12",
                                     "abcdefg1",
                                     nullptr,
                                     Json(),
                                     0,
                                     false,
                                     "abcdef12\nx",
                                     Json::array()};
  for (const Json& value : refused) {
    SCOPED_TRACE(value.dump());
    const std::string id = normalize_run_id(value);
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}"));
    // The pattern alone would not prove a replacement, so text inputs are also compared with the
    // result. Other JSON types are skipped because reading them as a string would throw.
    if (value.is_string()) {
      EXPECT_NE(id, value.get<std::string>());
    }
  }
}

// ---------------------------------------------------------------- prompt block

PromptBlock block_with(std::function<void(PromptBlock&)> fill) {
  // Lets a table row state a filled block as a single expression.
  PromptBlock block;
  fill(block);
  return block;
}

// The three predicates are independent. A lone mask makes the block non-empty and able to anchor,
// yet not authored; lone pins are authored but can't anchor. A box holding no numbers counts as no
// box. The summary lists quoted phrases, then the box, then positive and negative pin counts, so
// two positive pins and one negative read "+2 -1".
TEST(PromptBlock, PredicatesAndSummary) {
  struct Case {
    std::string name;
    PromptBlock block;
    bool authored, empty, anchor;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"new", PromptBlock(), false, true, false, "empty"},
      {"pins only", block_with([](PromptBlock& b) {
         b.append_pin({0.1, 0.2}, true);
       }),
       true, false, false, "+1"},
      {"mask only", block_with([](PromptBlock& b) { b.set_mask_path("m.png"); }), false, false,
       true, "mask"},
      {"empty box", block_with([](PromptBlock& b) { b.box = std::vector<double>{}; }), false, true,
       false, "empty"},
      {"everything", block_with([](PromptBlock& b) {
         b.texts = {"cup", "red car"};
         b.box = std::vector<double>{0.1, 0.1, 0.5, 0.5};
         b.append_pin({0.1, 0.1}, true);
         b.append_pin({0.2, 0.2}, true);
         b.append_pin({0.3, 0.3}, false);
       }),
       true, false, true, "\"cup\", \"red car\" box +2 -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.block.has_authored_prompts(), c.authored);
    EXPECT_EQ(c.block.is_empty(), c.empty);
    EXPECT_EQ(c.block.can_anchor(), c.anchor);
    EXPECT_EQ(c.block.summary(), c.summary);
  }
  EXPECT_EQ(PromptBlock().to_dict(), Json::object());
}

// Setting the path clears the signature even when the path is unchanged, so code that wants both
// must set the signature after the path.
TEST(PromptBlock, NewMaskPathClearsTheSignature) {
  PromptBlock block;
  block.set_mask_path("a.png");
  block.mask_signature = "sig";  // a block built with both keeps both
  EXPECT_EQ(block.mask_signature, "sig");
  block.set_mask_path("a.png");
  EXPECT_FALSE(block.mask_signature);
  block.mask_signature = "sig";
  block.set_mask_path(std::nullopt);
  EXPECT_FALSE(block.mask_signature);
}

// Both lists are cut to the shorter length, here min(3, 2) = 2, and the mismatch is logged instead
// of failing the read.
TEST(PromptBlock, PointsAndLabelsOfDifferentLengthAreCutWithAWarning) {
  log::Capture capture;
  const PromptBlock block = PromptBlock::from_dict(
      json::parse(R"({"points": [[0.1, 0.1], [0.2, 0.2], [0.3, 0.3]], "labels": [1, 0]})"));
  EXPECT_EQ(block.points.size(), 2u);
  EXPECT_EQ(block.labels, (std::vector<long long>{1, 0}));
  EXPECT_THAT(
      capture.messages("WARNING"),
      ::testing::ElementsAre("PromptBlock length mismatch: points=3 labels=2, truncating to 2"));
}

// Coordinates are limited to 0..1 and the corners put in order: [0.8, 1.2, 0.2, -0.5] becomes
// [0.2, 0, 0.8, 1]. Numeric text and booleans convert, so true gives 1.0. A side of 0.005 is too
// thin and drops the box, while 0.01 is kept. Unusable boxes are dropped without an error.
TEST(PromptBlock, StoredBoxIsClampedOrderedOrDropped) {
  struct Case {
    Json box;
    std::optional<std::vector<double>> expected;
  };
  const std::vector<Case> cases = {
      {json::parse("[0.8, 1.2, 0.2, -0.5]"), std::vector<double>{0.2, 0.0, 0.8, 1.0}},
      {json::parse(R"(["0.1", 0.1, true, 0.5])"), std::vector<double>{0.1, 0.1, 1.0, 0.5}},
      {json::parse("[0.5, 0.5, 0.505, 0.9]"), std::nullopt},
      {json::parse("[0.5, 0.5, 0.51, 0.51]"), std::vector<double>{0.5, 0.5, 0.51, 0.51}},
      {json::parse("[0.1, 0.1, 0.5]"), std::nullopt},
      {json::parse(R"(["x", 0.1, 0.5, 0.5])"), std::nullopt},
      {json::parse("[NaN, 0.1, 0.5, 0.5]"), std::nullopt},
      {json::parse("[null, 0.1, 0.5, 0.5]"), std::nullopt},
      {json::parse(R"({"a": 1})"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box.dump());
    const PromptBlock block = PromptBlock::from_dict(Json{{"box", c.box}, {"box_level", "part"}});
    // Ends the test on a mismatch, since the code below dereferences both optionals.
    ASSERT_EQ(block.box.has_value(), c.expected.has_value());
    if (!c.expected) {
      // A level has no meaning without its box, so it goes when the box is dropped.
      EXPECT_FALSE(block.box_level);
      continue;
    }
    for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ((*block.box)[i], (*c.expected)[i]);
    EXPECT_EQ(block.box_level, "part");
  }
}

// Surplus levels are cut on read, but a short list stays short in memory and gets its nulls in
// to_dict. Three pins with ["part", "bogus"] hold two entries, the unknown name becoming unset,
// and write ["part", null, null].
TEST(PromptBlock, LevelsAreCutToThePinsAndPaddedOnlyWhenWritten) {
  const PromptBlock longer = PromptBlock::from_dict(json::parse(
      R"({"points": [[0.1, 0.1]], "labels": [1], "point_levels": ["part", "whole", "object"]})"));
  EXPECT_EQ(longer.point_levels, (std::vector<std::optional<std::string>>{"part"}));

  const PromptBlock shorter = PromptBlock::from_dict(json::parse(
      R"({"points": [[0.1, 0.1], [0.2, 0.2], [0.3, 0.3]], "labels": [1, 1, 0],
          "point_levels": ["part", "bogus"]})"));
  EXPECT_EQ(shorter.point_levels, (std::vector<std::optional<std::string>>{"part", std::nullopt}));
  EXPECT_EQ(shorter.to_dict()["point_levels"], json::parse(R"(["part", null, null])"));
  // An unset entry and a negative index both fall back to the default level; pin_levels applies
  // the same fallback and returns one level per pin.
  EXPECT_EQ(shorter.level_of(1), detail_level::DEFAULT);
  EXPECT_EQ(shorter.level_of(-1), detail_level::DEFAULT);
  EXPECT_EQ(shorter.pin_levels(), (std::vector<std::string>{"part", "object", "object"}));

  PromptBlock unlevelled;
  unlevelled.points = {{0.1, 0.1}};
  unlevelled.labels = {1};
  // An empty string counts as no level, and when no pin has a level the key is left out
  // altogether.
  unlevelled.point_levels = {std::string()};
  EXPECT_FALSE(unlevelled.to_dict().contains("point_levels"));
}

// Dependent values are written only beside what they describe: labels need points, box_level needs
// a box, and mask_signature needs a mask path. Set alone, they leave the output empty.
TEST(PromptBlock, WriterConditions) {
  PromptBlock block;
  block.labels = {1, 0};
  block.box_level = "part";
  block.mask_signature = "sig";
  EXPECT_EQ(block.to_dict(), Json::object());

  // Three points against two labels are written as they stand; the cut to equal length belongs to
  // the reader, not the writer.
  block.points = {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}};
  block.box = std::vector<double>{0.1, 0.1, 0.4, 0.4};
  block.set_mask_path("m.png");
  // Set again because set_mask_path has just cleared it.
  block.mask_signature = "sig";
  EXPECT_EQ(block.to_dict(), json::parse(R"({
      "points": [[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]], "labels": [1, 0],
      "box": [0.1, 0.1, 0.4, 0.4], "box_level": "part",
      "mask_path": "m.png", "mask_signature": "sig"})"));
}

// Empty and null phrases are dropped while the number 5 becomes "5". A signature stored without a
// mask path is discarded.
TEST(PromptBlock, ReaderDropsEmptyPhrasesAndUnpairedSignatures) {
  const PromptBlock block = PromptBlock::from_dict(
      json::parse(R"({"texts": ["cup", "", null, 5], "mask_signature": "sig"})"));
  EXPECT_EQ(block.texts, (std::vector<std::string>{"cup", "5"}));
  EXPECT_FALSE(block.mask_path());
  EXPECT_FALSE(block.mask_signature);
  const PromptBlock stamped =
      PromptBlock::from_dict(Json{{"mask_path", "m.png"}, {"mask_signature", "sig"}});
  EXPECT_EQ(stamped.mask_path(), "m.png");
  EXPECT_EQ(stamped.mask_signature, "sig");
}

// Unlike a bad box, which is dropped, points, labels or texts of the wrong shape stop the whole
// read, as does a document that isn't an object.
TEST(PromptBlock, MalformedStoredPinsFailTheRead) {
  EXPECT_THROW(PromptBlock::from_dict(Json::array()), TypeError);
  EXPECT_THROW(PromptBlock::from_dict(Json{{"points", nullptr}}), TypeError);
  EXPECT_THROW(PromptBlock::from_dict(Json{{"points", Json::array({1})}}), TypeError);
  EXPECT_THROW(PromptBlock::from_dict(Json{{"labels", 3}}), TypeError);
  EXPECT_THROW(PromptBlock::from_dict(Json{{"texts", 3}}), TypeError);
}

// Levels must line up with pin positions. Two pins with one level are there at the start, so the
// first append fills position 1 with an unset entry before recording "whole" at position 2. The
// negative pin takes no level from the current setting, and an explicit level wins over that
// setting.
TEST(PromptBlock, AppendPinRecordsTheLevelAtThePinsPosition) {
  detail_level::set_current("whole");
  PromptBlock block;
  block.points = {{0.1, 0.1}, {0.2, 0.2}};
  block.labels = {1, 1};
  block.point_levels = {"part"};
  block.append_pin({0.3, 0.3}, true);
  block.append_pin({0.4, 0.4}, false);
  block.append_pin({0.5, 0.5}, true, "part");
  // The current level is shared by the process, so it is restored before later tests can see
  // "whole".
  detail_level::set_current(detail_level::DEFAULT);
  EXPECT_EQ(block.point_levels, (std::vector<std::optional<std::string>>{
                                    "part", std::nullopt, "whole", std::nullopt, "part"}));
  EXPECT_EQ(block.labels, (std::vector<long long>{1, 1, 1, 0, 1}));
  block.drop_pin_level(1);
  // Position 9 lies past the five entries and must change nothing, so the size goes from 5 to 4
  // and no further.
  block.drop_pin_level(9);
  EXPECT_EQ(block.point_levels.size(), 4u);
}

// ---------------------------------------------------------------- keyframe

TEST(Keyframe, WritesAllFiveKeys) {
  const Keyframe keyframe = Keyframe::from_dict(Json{{"frame_index", 12}});
  EXPECT_EQ(keyframe.frame_index, 12);
  EXPECT_TRUE(keyframe.prompt.is_empty());
  EXPECT_EQ(keyframe.to_dict(), json::parse(R"({"frame_index": 12, "prompt": {},
      "is_corrective": false, "is_resume_checkpoint": false, "resume_direction": null})"));
}

// Empty text, null and 0 all mean no direction. "base_mask" and "mask_cache" are dropped on read
// while the unknown "extra" is kept and written first. frame_index is required, and a prompt must
// be an object.
TEST(Keyframe, ResumeDirectionAndKeptKeys) {
  struct Case {
    Json stored;
    std::optional<std::string> direction;
  };
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {nullptr, std::nullopt},
                                         {"forward", "forward"},
                                         {0, std::nullopt}}) {
    const Keyframe keyframe =
        Keyframe::from_dict(Json{{"frame_index", 1}, {"resume_direction", c.stored}});
    EXPECT_EQ(keyframe.resume_direction, c.direction) << c.stored.dump();
  }
  const Json written =
      Keyframe::from_dict(json::parse(R"({"frame_index": 1, "base_mask": 1, "mask_cache": 2,
                                          "extra": [1]})"))
          .to_dict();
  EXPECT_EQ(key_order(written), json::parse(R"(["extra", "frame_index", "prompt", "is_corrective",
                                               "is_resume_checkpoint", "resume_direction"])"));
  EXPECT_THROW(Keyframe::from_dict(Json{{"prompt", Json::object()}}), KeyError);
  EXPECT_THROW(Keyframe::from_dict(Json{{"frame_index", 1}, {"prompt", 3}}), TypeError);
}

// Authored and searching are separate questions. Pins or a mask make a keyframe authored without a
// search, whereas a phrase on a resume checkpoint searches without being authored. A mask counts
// as authored here, although has_authored_prompts on the block itself says no.
TEST(Keyframe, AuthoredAndSearches) {
  struct Case {
    std::string name;
    std::function<void(Keyframe&)> fill;
    bool authored, searches;
  };
  const std::vector<Case> cases = {
      {"pins only",
       [](Keyframe& k) {
         k.prompt.append_pin({0.1, 0.1}, true);
       },
       true, false},
      {"checkpoint with phrase",
       [](Keyframe& k) {
         k.is_resume_checkpoint = true;
         k.prompt.texts = {"cup"};
       },
       false, true},
      {"empty", [](Keyframe&) {}, false, false},
      {"box",
       [](Keyframe& k) {
         k.prompt.box = std::vector<double>{0, 0, 1, 1};
       },
       true, true},
      {"empty box", [](Keyframe& k) { k.prompt.box = std::vector<double>{}; }, false, false},
      {"mask only", [](Keyframe& k) { k.prompt.set_mask_path("m.png"); }, true, false},
  };
  for (const Case& c : cases) {
    Keyframe keyframe(3);
    c.fill(keyframe);
    EXPECT_EQ(keyframe.is_authored(), c.authored) << c.name;
    EXPECT_EQ(keyframe.searches(), c.searches) << c.name;
  }
}

// The masks differ in owner, shape and content, yet the keyframes compare equal; a stored flag
// such as is_corrective does break equality.
TEST(Keyframe, EqualityIgnoresRuntimeMasks) {
  Keyframe a(4);
  Keyframe b(4);
  a.base_mask = Picture{.rows = 2, .cols = 2, .bytes = {1, 1, 1, 1}};
  b.mask_cache = Picture{.rows = 1, .cols = 3, .bytes = {1, 1, 1}};
  EXPECT_EQ(a, b);
  b.is_corrective = true;
  EXPECT_FALSE(a == b);
}

// ---------------------------------------------------------------- tracked object

TEST(ObjectMeta, ReadsWithDefaultsAndConversions) {
  const ObjectMeta object = ObjectMeta::from_dict(Json{{"sam3_obj_id", 7}});
  EXPECT_EQ(object.sam3_obj_id, 7);
  EXPECT_EQ(object.label, "");
  EXPECT_EQ(object.origin_frame, 0);
  EXPECT_EQ(object.origin_kind, "text");
  EXPECT_FALSE(object.parent_layer_id);
  EXPECT_TRUE(object.keyframes.empty());
  EXPECT_EQ(object.instance_uid.size(), 32u);
  EXPECT_EQ(object.to_dict()["keyframes"], Json::object());
  EXPECT_FALSE(object.to_dict().contains("parent_layer_id"));

  struct Case {
    Json stored;
    // A function per row, because the rows look at different fields and some also check the
    // written form.
    std::function<void(const ObjectMeta&)> check;
  };
  const std::vector<Case> cases = {
      {Json{{"sam3_obj_id", "7"}}, [](const ObjectMeta& o) { EXPECT_EQ(o.sam3_obj_id, 7); }},
      {Json{{"sam3_obj_id", 7.0}}, [](const ObjectMeta& o) { EXPECT_EQ(o.sam3_obj_id, 7); }},
      {Json{{"sam3_obj_id", 1}, {"label", nullptr}},
       [](const ObjectMeta& o) { EXPECT_EQ(o.label, ""); }},
      {Json{{"sam3_obj_id", 1}, {"label", false}},
       [](const ObjectMeta& o) { EXPECT_EQ(o.label, ""); }},
      {Json{{"sam3_obj_id", 1}, {"label", 5}},
       [](const ObjectMeta& o) { EXPECT_EQ(o.label, "5"); }},
      {Json{{"sam3_obj_id", 1}, {"parent_layer_id", nullptr}},
       [](const ObjectMeta& o) {
         EXPECT_FALSE(o.parent_layer_id);
         EXPECT_FALSE(o.to_dict().contains("parent_layer_id"));
       }},
      {Json{{"sam3_obj_id", 1}, {"parent_layer_id", 0}},
       [](const ObjectMeta& o) { EXPECT_EQ(o.to_dict()["parent_layer_id"], 0); }},
      {Json{{"sam3_obj_id", 1}, {"keyframes", nullptr}},
       [](const ObjectMeta& o) { EXPECT_TRUE(o.keyframes.empty()); }},
      {Json{{"sam3_obj_id", 1}, {"origin_kind", "sketch"}},
       [](const ObjectMeta& o) { EXPECT_EQ(o.to_dict()["origin_kind"], "sketch"); }},
      {Json{{"sam3_obj_id", 1}, {"instance_uid", " ab12 "}},
       [](const ObjectMeta& o) { EXPECT_EQ(o.instance_uid, "ab12"); }},
      {Json{{"sam3_obj_id", 1}, {"tracked", true}, {"note", "x"}},
       [](const ObjectMeta& o) {
         // tracked is runtime state: a stored value is neither loaded nor kept as an unknown key.
         // "note" is unknown, so it is kept and leads the output.
         EXPECT_FALSE(o.tracked);
         EXPECT_FALSE(o.to_dict().contains("tracked"));
         EXPECT_EQ(o.to_dict().begin().key(), "note");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    c.check(ObjectMeta::from_dict(c.stored));
  }
}

// A missing id is a KeyError, text that can't be parsed as a number is a ValueError, also when it
// is a keyframe key, and a wrong JSON type is a TypeError. Null is refused for origin_frame though
// it is accepted for keyframes.
TEST(ObjectMeta, MalformedValuesFailTheRead) {
  EXPECT_THROW(ObjectMeta::from_dict(Json::object()), KeyError);
  EXPECT_THROW(ObjectMeta::from_dict(Json{{"sam3_obj_id", "seven"}}), ValueError);
  EXPECT_THROW(ObjectMeta::from_dict(Json{{"sam3_obj_id", 1}, {"origin_frame", nullptr}}),
               TypeError);
  EXPECT_THROW(
      ObjectMeta::from_dict(Json{{"sam3_obj_id", 1}, {"keyframes", {{"x", {{"frame_index", 1}}}}}}),
      ValueError);
  EXPECT_THROW(ObjectMeta::from_dict(Json{{"sam3_obj_id", 1}, {"keyframes", 5}}), TypeError);
}

// Frames are inserted out of numeric order on purpose: 30, 10, 20 must come back that way and not
// sorted. JSON keys are text, so the frame numbers pass through strings and back.
TEST(ObjectMeta, KeyframesKeepTheirInsertionOrder) {
  ObjectMeta object(3);
  for (long long frame : {30, 10, 20}) {
    object.keyframes.insert_or_assign(frame, std::make_shared<Keyframe>(frame));
  }
  const Json written = object.to_dict();
  EXPECT_EQ(key_order(written), json::parse(R"(["sam3_obj_id", "instance_uid", "label",
                                               "origin_frame", "origin_kind", "keyframes"])"));
  EXPECT_EQ(key_order(written["keyframes"]), json::parse(R"(["30", "10", "20"])"));
  const ObjectMeta read = ObjectMeta::from_dict(written);
  EXPECT_EQ(read.keyframes.keys(), (std::vector<long long>{30, 10, 20}));
  EXPECT_EQ(read, object);
  EXPECT_EQ(read.to_dict(), written);
}

// The map key and the keyframe's own frame_index may disagree, here 12 and 14. The read corrects
// neither, so a lookup goes by the key.
TEST(ObjectMeta, KeyframeStaysUnderItsKey) {
  const ObjectMeta object = ObjectMeta::from_dict(
      Json{{"sam3_obj_id", 1}, {"keyframes", {{"12", {{"frame_index", 14}}}}}});
  ASSERT_TRUE(object.keyframes.find(12));
  EXPECT_EQ((*object.keyframes.find(12))->frame_index, 14);
}

// The two objects hold separate Keyframe instances behind shared pointers, so equality has to
// compare what they point to. Both get the same uid, leaving tracked as the sole difference until
// the phrase is added.
TEST(ObjectMeta, EqualityComparesKeyframesByValueAndIgnoresTracked) {
  ObjectMeta a(1, "uid");
  ObjectMeta b(1, "uid");
  a.keyframes.insert_or_assign(5, std::make_shared<Keyframe>(5));
  b.keyframes.insert_or_assign(5, std::make_shared<Keyframe>(5));
  b.tracked = true;
  EXPECT_EQ(a, b);
  (*b.keyframes.find(5))->prompt.texts = {"cup"};
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace twk::seg_session
