/*
 * Pins the spelling of names and checks that the parsers undo it. Names that name() would not
 * spell are tested as well, because callers can tell a canonical name by parsing it and spelling
 * it again.
 */
#include "app/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace twk::app::names {
namespace {

TEST(Names, FolderNamesCarryNoPadding) {
  EXPECT_EQ(name("layer", 1), "layer_1");
  EXPECT_EQ(name("layer", 10), "layer_10");
  EXPECT_EQ(name("layer", 0), "layer_0");
  EXPECT_EQ(name("obj", 3), "obj_3");
}

TEST(Names, MaskFileNamesDifferForEveryLayerObjectAndFrame) {
  EXPECT_EQ(name("layer", 1, "obj", 3, {.frame = 1001}), "layer_1_obj_3_001001.png");
  // Without a separator between the parts, layer 1 obj 12 and layer 11 obj 2
  // would collide; every combination must give its own single-component name.
  std::set<std::string> seen;
  // Gives 27 combinations, including the pairs 1 with 12 and 11 with 2; insert reports false as
  // soon as a name repeats.
  for (long long layer : {1, 11, 12}) {
    for (long long obj : {1, 2, 12}) {
      for (long long frame : {1, 12, 1001}) {
        std::string file = name("layer", layer, "obj", obj, {.frame = frame});
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_TRUE(file.ends_with(".png"));
        EXPECT_TRUE(seen.insert(file).second) << file;
      }
    }
  }
}

TEST(Names, TagsReadBackOnlyWhatNameSpells) {
  // Each row holds a name, the tag looked for and the expected number. The rejected rows cover
  // padding, a sign, a missing number or underscore, a tag inside a longer word, trailing letters
  // and too many digits.
  const std::tuple<const char*, const char*, std::optional<long long>> reads[] = {
      {"layer_3", "layer", 3},
      {"layer_10", "layer", 10},
      {"layer_0", "layer", 0},
      {"layer_1_obj_3_001001.png", "obj", 3},
      {"layer_1_obj_3_001001.png", "layer", 1},
      {"obj_12_000007.png", "obj", 12},
      {"layer_03", "layer", std::nullopt},
      {"layer_-1", "layer", std::nullopt},
      {"layer_", "layer", std::nullopt},
      {"layer3", "layer", std::nullopt},
      {"mylayer_3", "layer", std::nullopt},
      {"layer_3x", "layer", std::nullopt},
      {"layer_99999999999999999999", "layer", std::nullopt},
      {"obj_3", "layer", std::nullopt},
  };
  for (const auto& [text, tag, number] : reads) EXPECT_EQ(parse_tag(text, tag), number) << text;
  // Zero is included because it is the one number that may begin with the digit 0.
  for (long long n : {0, 1, 2, 10, 123456}) EXPECT_EQ(parse_tag(name("layer", n), "layer"), n);
}

TEST(Names, CanonicalMaskNamesRoundTrip) {
  EXPECT_EQ(name("obj", 3, {.frame = 1001}), "obj_3_001001.png");
  // The second name has a seven-digit frame: six is a minimum width, so 1234567 is neither cut nor
  // padded.
  for (const char* file : {"obj_3_001001.png", "obj_12_1234567.png"}) {
    const std::string x = file;
    EXPECT_EQ(name("obj", *parse_tag(x, "obj"), {.frame = *parse_trailing(x), .ext = "png"}), x);
  }
  // Not canonical: the frame field is not padded as name() pads it.
  const std::string loose = "obj_3_1001.png";
  // The parsers read 3 and 1001 from the loose name, but name() spells them "obj_3_001001.png", so
  // the comparison exposes it.
  EXPECT_NE(name("obj", *parse_tag(loose, "obj"), {.frame = *parse_trailing(loose)}), loose);
}

TEST(Names, SequenceFrameNamesReadAndSpell) {
  const std::pair<const char*, std::optional<long long>> reads[] = {
      {"plate_001001.png", 1001}, {"layer_2_000007.exr", 7}, {"plate.1001.png", std::nullopt},
      {"1001.png", std::nullopt}, {"plate_.png", std::nullopt}, {"shot_12", 12},
  };
  // The last digit run decides: "layer_2_000007.exr" gives 7, not 2, and "shot_12" needs no
  // extension.
  for (const auto& [text, number] : reads) EXPECT_EQ(parse_trailing(text), number) << text;
  // The extension may come with or without its dot, and the folder with or without a closing
  // slash.
  EXPECT_EQ(seq_name("/clip/alpha/layer_2", 1001, ".png"), "layer_2_001001.png");
  EXPECT_EQ(seq_name("/clip/alpha/layer_2/", 7, "exr"), "layer_2_000007.exr");
}

}  // namespace
}  // namespace twk::app::names
