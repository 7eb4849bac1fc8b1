/*
 * Pins the colours that the engine registry, the spectrum table and the conversion for Nuke tiles
 * give together, and then the conversion and hex parsing by themselves. Expected values are
 * literal hex texts, so changing a saturation or brightness limit, a table colour or the rounding
 * shows up here. Lookups that find nothing must return an empty text or no token, without
 * throwing.
 */
#include <gtest/gtest.h>

#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"

namespace twk::clip_layout {
namespace {

TEST(Palette, NukeTileColoursOfEveryToken) {
  struct Case {
    const char* token;
    const char* nuke;
  };
  // Green and violet fall under the saturation floor; orange reaches the cap.
  const Case cases[] = {{"SPECTRUM_RED", "#D64637"},   {"SPECTRUM_ORANGE", "#D67F2F"},
                        {"SPECTRUM_YELLOW", "#D6B730"}, {"SPECTRUM_GREEN", "#5AD666"},
                        {"SPECTRUM_CYAN", "#42CBD6"},   {"SPECTRUM_BLUE", "#3976D6"},
                        {"SPECTRUM_VIOLET", "#895AD6"}};
  for (const Case& c : cases) EXPECT_EQ(nuke_hex_for_token(c.token), c.nuke) << c.token;
  // Wrong case, empty text and an unlisted token all give an empty text instead of an error.
  for (const char* token : {"spectrum_red", "", "SPECTRUM_PINK"}) {
    EXPECT_EQ(nuke_hex_for_token(token), "") << token;
  }
  EXPECT_EQ(nuke_hex_for_token(std::nullopt), "");
}

// One engine may be named by its id, its label, its folder, or a longer path ending in that
// folder, even with backslashes and a trailing separator. Each spelling must lead to the same
// token and both of its colours.
TEST(Palette, EnginesByIdLabelOrFolder) {
  struct Case {
    const char* engine;
    const char* token;
    const char* hex;
    const char* nuke;
  };
  const Case cases[] = {
      {"sam", "SPECTRUM_RED", "#FF6A5A", "#D64637"},
      {"Hard", "SPECTRUM_RED", "#FF6A5A", "#D64637"},
      {"alpha/Hard", "SPECTRUM_RED", "#FF6A5A", "#D64637"},
      {"ma2", "SPECTRUM_ORANGE", "#FFA04A", "#D67F2F"},
      {"MA2", "SPECTRUM_ORANGE", "#FFA04A", "#D67F2F"},
      {"edge_light", "SPECTRUM_YELLOW", "#F5D650", "#D6B730"},
      {"Pre Soft", "SPECTRUM_YELLOW", "#F5D650", "#D6B730"},
      {"alpha/Pre_Soft", "SPECTRUM_YELLOW", "#F5D650", "#D6B730"},
      {"mematte", "SPECTRUM_CYAN", "#5CDDE8", "#42CBD6"},
      {"Soft", "SPECTRUM_CYAN", "#5CDDE8", "#42CBD6"},
      {"C:\\shot\\alpha\\Soft\\", "SPECTRUM_CYAN", "#5CDDE8", "#42CBD6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spectrum_token_for(c.engine), c.token) << c.engine;
    EXPECT_EQ(spectrum_hex_for(c.engine), c.hex) << c.engine;
    EXPECT_EQ(spectrum_hex_for_nuke(c.engine), c.nuke) << c.engine;
  }
}

TEST(Palette, NoColourForEnginesWithoutAToken) {
  // A missing engine and an empty name behave like an engine that has no token.
  for (std::optional<std::string_view> engine :
       {std::optional<std::string_view>("inverted"), std::optional<std::string_view>("Review fix"),
        std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
    EXPECT_EQ(spectrum_token_for(engine), std::nullopt);
    EXPECT_EQ(spectrum_hex_for(engine), "");
    EXPECT_EQ(spectrum_hex_for_nuke(engine), "");
  }
}

// Black stays black because its value is 0, whatever the saturation. The mid grey keeps its value,
// 80, which is under the cap, while white is lowered to D6. Pure blue hits the saturation cap, so
// its other channels rise from 00 to 2F.
TEST(Palette, ConversionOfPlainColours) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A grey has no hue: it takes the floor saturation at hue 0, red.
  const Case cases[] = {{"#000000", "#000000"},   {"#FFFFFF", "#D65A5A"}, {"#808080", "#803636"},
                        {"5CDDE8", "#42CBD6"},    {"  #5CDDE8\n", "#42CBD6"},
                        {"##5cdde8", "#42CBD6"}, {"#FF00FF", "#D62FD6"}, {"#0000FF", "#2F2FD6"}};
  for (const Case& c : cases) EXPECT_EQ(detail::punch_hex_for_nuke(c.in), c.out) << c.in;
}

TEST(Palette, HexTextRoundsHalfToEven) {
  // 0.5/255 and 2.5/255 sit on a half: they go to the even neighbour.
  EXPECT_EQ(detail::format_hex(0.5 / 255, 2.5 / 255, 1.0), "#0002FF");
  // Out-of-range fractions are clamped, -0.2 to 00 and 1.7 to FF, and 254.6 rounds up to 255.
  EXPECT_EQ(detail::format_hex(-0.2, 1.7, 254.6 / 255), "#00FFFF");
  // Five digits leave the third pair incomplete. In the next case the second pair, "G4", starts
  // with a character that is no hex digit.
  EXPECT_THROW(detail::parse_hex("#12345"), ValueError);
  EXPECT_THROW(detail::parse_hex("#12G456"), ValueError);
}

}  // namespace
}  // namespace twk::clip_layout
