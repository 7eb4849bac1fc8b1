// The pin and rectangle rules, the crop planning and the instance edits, as
// tables of small masks drawn by the tests.

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "cli/sam3_host/host_startup.hpp"
#include "cli/sam3_host/interactive.hpp"
#include "core/errors.hpp"

namespace twk::sam3_host {
namespace {

// A boolean H x W mask on over rows [y0, y1) and columns [x0, x1).
at::Tensor filled_block(int h, int w, int x0, int y0, int x1, int y1) {
  at::Tensor mask = at::zeros({h, w}, at::kBool);
  mask.slice(0, y0, y1).slice(1, x0, x1).fill_(true);
  return mask;
}

long long on_count(const at::Tensor& mask) { return on_pixels(mask, 0.5).sum().item<std::int64_t>(); }

// Sets the crop settings for one test and puts the environment back after it.
class CropEnv {
 public:
  explicit CropEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : {"TARNWICK_SAM3_CROP", "TARNWICK_SAM3_CROP_OVERSCAN", "TARNWICK_SAM3_CROP_ASPECT",
                             "TARNWICK_SAM3_CROP_MAX_SHARE"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
  ~CropEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Notices, AreTheOperatorsTexts) {
  EXPECT_EQ(NO_MATCH_NOTICE, "Nothing matched inside the rectangle. Widen it, lower the threshold, or add a pin.");
  EXPECT_EQ(MINUS_ALONE_NOTICE, "A minus pin alone only says what is not the object. Add a plus pin or a rectangle.");
  EXPECT_EQ(CORRECTION_AMBIGUOUS_NOTICE,
            "Several objects match here, and a correction may only change this layer's own object. Put a plus "
            "point on it, or draw the rectangle around it alone.");
  EXPECT_EQ(CORRECTION_NO_OVERLAP_NOTICE,
            "Nothing found here overlaps this layer's object. Put a plus point on the object you mean.");
  EXPECT_EQ(PIN_OUTSIDE_NOTICE,
            "A pin sits outside the search rectangle. The pin names the object, so the rectangle was not applied "
            "to it.");
  EXPECT_EQ(PINS_ONLY_TOOK_AWAY_NOTICE,
            "Nothing matched the phrase, and the pins only took away. Add a plus pin on the object.");
  EXPECT_EQ(NOTHING_SEGMENTED_NOTICE, "Nothing could be segmented there.");
  EXPECT_EQ(NO_HEAD_ERROR, "SAM's interactive head is not available");
  EXPECT_EQ(_rejected_notice(2, 5),
            "2 of 5 matches dropped: they lie mostly outside the rectangle. Widen it, or put a pin on the one you "
            "want.");
  EXPECT_EQ(_rejected_notice(1, 2).substr(0, 15), "1 of 2 matches ");
  EXPECT_EQ(nothing_on_frame_notice("zebra"),
            "Nothing on this frame matched 'zebra'. Try another wording, or lower the threshold.");
  EXPECT_EQ(nothing_on_frame_notice("it's"),
            "Nothing on this frame matched \"it's\". Try another wording, or lower the threshold.");
}

TEST(PositivesOutsideRoi, OnlyAPlusPinBeyondTheOrderedRectangleCounts) {
  const Json box = {10, 10, 0, 0};
  struct Case {
    Json box, points, labels;
    bool outside;
  };
  const std::vector<Case> cases = {
      {box, {{10, 0}}, {1}, false},              // corners reordered, the edge is inside
      {box, {{10.5, 5}}, {1}, true},
      {box, {{100, 100}}, {0}, false},           // a minus pin is no conflict
      {box, {{100, 100}}, {2}, false},           // nor a pin of another label
      {box, {{100}}, {1}, false},                // a pin of one value is skipped
      {box, {{5, 5}, {-1, 5}}, {1, 1.9}, true},  // labels are cut to whole numbers
      {box, {{5, 5}, {-1, 5}}, {1}, false},      // pins beyond the labels take no part
      {{10, 10, 0}, {{100, 100}}, {1}, false},   // three values are no rectangle
      {nullptr, {{100, 100}}, {1}, false},
      {box, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_positives_outside_roi(c.box, c.points, c.labels), c.outside) << c.box << c.points << c.labels;
  }
  EXPECT_THROW(_positives_outside_roi({"a", 0, 1, 1}, {{0, 0}}, {1}), ValueError);
  EXPECT_THROW(_positives_outside_roi(box, {{0, 0}}, {"plus"}), ValueError);
}

TEST(DetectionsInsideRoi, HalfOfTheDetectionInsideIsEnough) {
  // 10 x 10 grid: a 4-pixel-wide bar over columns 2..5, and an empty mask.
  const std::vector<at::Tensor> masks = {filled_block(10, 10, 2, 0, 6, 10), at::zeros({1, 10, 10}), filled_block(10, 10, 0, 0, 1, 1)};
  struct Case {
    Json box;
    std::vector<long long> kept;
  };
  const std::vector<Case> cases = {
      {{2.5, 0, 3.5, 9}, {0}},     // columns 2 to 4: three quarters of the bar; the corner pixel is out
      {{4, 0, 3, 9}, {0}},         // columns 3, 4: exactly half
      {{4, 0, 4, 9}, {}},          // one column: a quarter
      {{-9, -9, -1, -1}, {}},      // wholly beside the grid
      {{0, -5, 9, -1}, {}},        // wholly above
      {{0, 0, 0, 0}, {2}},
      {nullptr, {0, 1, 2}},
      {{1, 2, 3}, {0, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(_detections_inside_roi(masks, {0, 1, 2}, c.box), c.kept) << c.box;
  EXPECT_EQ(_detections_inside_roi(masks, {2, 0}, nullptr), (std::vector<long long>{2, 0}));
  EXPECT_TRUE(_detections_inside_roi(masks, {}, nullptr).empty());
  EXPECT_THROW(_detections_inside_roi(masks, {3}, {0, 0, 9, 9}), IndexError);
}

TEST(PickTheLayersObject, TheCandidateOverlappingTheLayerMostAlone) {
  const at::Tensor left = filled_block(8, 8, 0, 0, 4, 8), right = filled_block(8, 8, 4, 0, 8, 8);
  const at::Tensor reference = filled_block(8, 8, 0, 0, 3, 8).to(at::kByte).mul(200);
  using Answer = std::pair<std::optional<std::size_t>, std::optional<std::string>>;
  const std::string ambiguous(CORRECTION_AMBIGUOUS_NOTICE), none(CORRECTION_NO_OVERLAP_NOTICE);
  EXPECT_EQ(_pick_the_layers_object({}, reference), (Answer{std::nullopt, std::nullopt}));
  EXPECT_EQ(_pick_the_layers_object({left}, std::nullopt), (Answer{0, std::nullopt}));
  EXPECT_EQ(_pick_the_layers_object({left, right}, std::nullopt), (Answer{std::nullopt, ambiguous}));
  // Nothing above 127 is no reference.
  EXPECT_EQ(_pick_the_layers_object({left, right}, at::full({8, 8}, 127, at::kByte)),
            (Answer{std::nullopt, ambiguous}));
  EXPECT_EQ(_pick_the_layers_object({right, left.to(at::kFloat)}, reference), (Answer{1, std::nullopt}));
  EXPECT_EQ(_pick_the_layers_object({right}, reference), (Answer{std::nullopt, none}));
  EXPECT_EQ(_pick_the_layers_object({left, left.clone()}, reference), (Answer{0, std::nullopt}));
  EXPECT_EQ(_pick_the_layers_object({filled_block(9, 8, 0, 0, 4, 8)}, reference), (Answer{std::nullopt, none}));
}

TEST(PlanCropWindow, WindowsAroundTheObject) {
  const auto mask = [](int x0, int y0, int x1, int y1) {
    return std::optional<at::Tensor>(filled_block(1080, 1920, x0, y0, x1, y1).to(at::kFloat).mul(255));
  };
  using Window = std::optional<std::array<int, 4>>;
  const Window example = std::array<int, 4>{840, 432, 1260, 668};
  {
    const CropEnv env{};
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1200, 600)}), example);
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1000, 600), .points = {{1200, 550, 1}}}),
              example);
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.box = {900, 500, 1200, 600, "x"}}), example);
    // Not wider than the aspect: the grown shape stays.
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1000, 600)}),
              (Window{{880, 480, 1020, 620}}));
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(0, 0, 100, 50)}), (Window{{0, 0, 140, 79}}));
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 910, 510)}), std::nullopt);
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(400, 200, 1400, 900)}), std::nullopt);
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(0, 0, 0, 0), .points = {{5, 5}}}), std::nullopt);
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.box = {900, 500, 1200}, .points = {{5, 5}}}), std::nullopt);
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1200, 600), .overscan = "0"}),
              (Window{{900, 466, 1200, 635}}));
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1200, 600), .overscan = "lots"}), std::nullopt);
    EXPECT_THROW(_plan_crop_window(1920, 1080, {.box = {900, 500, 1200, 600}, .points = {{5}}}), ValueError);
  }
  {
    const CropEnv env({{"TARNWICK_SAM3_CROP_ASPECT", "0"}});
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1000, 600)}), (Window{{880, 480, 1020, 620}}));
  }
  // A 140 x 140 window on a 280 x 140 plate is exactly half of it.
  const auto half = [] {
    return _plan_crop_window(280, 140, {.mask = std::optional<at::Tensor>(filled_block(140, 280, 90, 20, 190, 120))});
  };
  {
    const CropEnv env({{"TARNWICK_SAM3_CROP_ASPECT", "0"}});
    EXPECT_EQ(half(), std::nullopt);
  }
  {
    const CropEnv env({{"TARNWICK_SAM3_CROP_ASPECT", "0"}, {"TARNWICK_SAM3_CROP_MAX_SHARE", "0.51"}});
    EXPECT_EQ(half(), (Window{{70, 0, 210, 140}}));
  }
  for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"TARNWICK_SAM3_CROP", "off"}, {"TARNWICK_SAM3_CROP_OVERSCAN", "wide"}, {"TARNWICK_SAM3_CROP_ASPECT", "tall"}}) {
    const CropEnv env({{name, value}});
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1200, 600)}), std::nullopt) << name;
  }
  {
    // A bad aspect refuses whatever overscan is given; a bad max share is 0.5.
    const CropEnv env({{"TARNWICK_SAM3_CROP_ASPECT", "tall"}});
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1200, 600), .overscan = 0.2}), std::nullopt);
  }
  {
    const CropEnv env({{"TARNWICK_SAM3_CROP_MAX_SHARE", "most"}});
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(900, 500, 1200, 600)}), example);
    EXPECT_EQ(_plan_crop_window(1920, 1080, {.mask = mask(300, 200, 1300, 800)}), std::nullopt);
  }
}

Instances three_blocks() {
  // 20 x 20: A over columns 0..9, B over 5..14 (overlapping A in 5..9), C apart.
  return {{0, 0.9, filled_block(20, 20, 0, 0, 10, 10).to(at::kFloat)},
          {1, 0.8, filled_block(20, 20, 5, 0, 15, 5)},
          {2, 0.7, filled_block(20, 20, 0, 15, 5, 20).to(at::kByte).mul(255)}};
}

TEST(MinusTakesADetection, AMinusPinTakesTheSmallestDetectionStillShowing) {
  const Instances blocks = three_blocks();
  at::Tensor all = at::zeros({20, 20}, at::kBool);
  for (const Instance& i : blocks) all |= on_pixels(i.mask, 0.5);
  struct Case {
    std::string name;
    Instances instances;
    std::vector<Pin> points;
    std::vector<long long> labels;
    std::vector<bool> applied;
    long long expected_count;
    std::vector<bool> flags;
  };
  // A 100, B 50 (25 of them on A), C 25: 150 in all; without B's own part or without C, 125.
  const std::vector<Case> cases = {
      {"one instance changes nothing", {blocks[0]}, {{2, 2}}, {0}, {false}, 150, {false}},
      {"a plus pin changes nothing", blocks, {{7, 2}}, {1}, {false}, 150, {false}},
      {"an applied pin changes nothing", blocks, {{7, 2}}, {0}, {true}, 150, {true}},
      // Over A and B the smaller, B, goes; what A covers stays.
      {"the smaller of two", blocks, {{7, 2}}, {0}, {false}, 125, {true}},
      // Rounded half to even: 2.5 is column 2, inside C only.
      {"C under the pin", blocks, {{2.5, 17}}, {0}, {false}, 125, {true}},
      {"clamped into the grid", blocks, {{-3.7, 25}}, {0}, {false}, 125, {true}},
      {"the second pin on a taken pixel", blocks, {{2, 17}, {3, 18}}, {0, 0}, {false, false}, 125,
       {true, false}},
  };
  for (const Case& k : cases) {
    const auto [mask, flags] = _minus_takes_a_detection(all, k.applied, k.instances, k.points, k.labels);
    EXPECT_EQ(on_count(mask), k.expected_count) << k.name;
    EXPECT_EQ(flags, k.flags) << k.name;
    EXPECT_EQ(mask.scalar_type(), at::kBool);
  }
  // The last detection still showing is never taken.
  const at::Tensor only_c = on_pixels(blocks[2].mask, 0.5);
  const auto [kept, flags] = _minus_takes_a_detection(only_c, {false}, blocks, {{2, 17}}, {0});
  EXPECT_EQ(on_count(kept), 25);
  EXPECT_EQ(flags, std::vector<bool>{false});
  // A pixel the mask already lost: nothing, though a detection covers it.
  const at::Tensor without_c = all & ~only_c;
  EXPECT_EQ(on_count(_minus_takes_a_detection(without_c, {false}, blocks, {{2, 17}}, {0}).first), 125);
  // Two equally large detections under the pin: the first is taken.
  const Instances twins = {{0, 1, filled_block(10, 10, 0, 0, 5, 5)}, {1, 1, filled_block(10, 10, 2, 0, 7, 5)}};
  const at::Tensor twin_mask = filled_block(10, 10, 0, 0, 7, 5);
  const at::Tensor taken = _minus_takes_a_detection(twin_mask, {false}, twins, {{3, 2}}, {0}).first;
  EXPECT_FALSE(taken[0][0].item<bool>());
  EXPECT_TRUE(taken[0][6].item<bool>());
  EXPECT_EQ(on_count(twin_mask), 35);  // the caller's mask is untouched
}

TEST(InstancesAfterEdit, SurvivorsCrumbsAndNewPieces) {
  // Crumbs: 15 of 1,000 pixels is dropped with its pixels, 20 of 1,000 survives.
  for (const auto& [left, survives] : std::vector<std::pair<int, bool>>{{15, false}, {20, true}}) {
    const Instances one = {{4, 0.5, filled_block(40, 50, 0, 0, 50, 20)}};
    const at::Tensor edited = filled_block(40, 50, 0, 0, left, 1);
    const auto [kept, mask] = _instances_after_edit(one, edited);
    EXPECT_EQ(kept.size(), survives ? 1u : 0u) << left;
    EXPECT_EQ(on_count(mask), survives ? left : 0) << left;
  }
  // No instances: each 8-connected piece a new instance in scan order; a
  // corner touch joins, one blank pixel apart does not.
  at::Tensor pieces = filled_block(10, 10, 6, 0, 8, 2) | filled_block(10, 10, 0, 3, 2, 5) | filled_block(10, 10, 2, 5, 3, 6);
  auto [fresh, fresh_mask] = _instances_after_edit({}, pieces);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].index, 0);
  EXPECT_EQ(on_count(fresh[0].mask), 4);  // the top piece first
  EXPECT_EQ(on_count(fresh[1].mask), 5);
  EXPECT_EQ(fresh[1].score, 1.0);
  EXPECT_EQ(fresh[1].mask.scalar_type(), at::kFloat);

  // Instances 0, 1, 2; 2 erased: an added piece touching 0 joins it, one apart
  // becomes instance 2, one touching 0 and 1 joins the one it touches more.
  const Instances instances = {{0, 0.9, filled_block(20, 20, 0, 0, 4, 4)},
                               {1, 0.8, filled_block(20, 20, 8, 0, 12, 4).to(at::kByte)},
                               {2, 0.7, filled_block(20, 20, 16, 16, 20, 20)}};
  const at::Tensor edited = filled_block(20, 20, 0, 0, 4, 4) | filled_block(20, 20, 8, 0, 12, 4) |
                            filled_block(20, 20, 4, 4, 5, 5) |   // touches 0 at a corner
                            filled_block(20, 20, 13, 0, 15, 2) |  // one blank column from 1
                            filled_block(20, 20, 4, 1, 8, 2);     // a bridge between 0 and 1
  const auto [kept, mask] = _instances_after_edit(instances, edited);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].index, 0);
  EXPECT_EQ(kept[1].index, 1);
  EXPECT_EQ(kept[2].index, 2);
  EXPECT_EQ(on_count(kept[2].mask), 4);
  // The bridge piece touches both equally (3 ring pixels each): the earlier, 0, takes it.
  EXPECT_EQ(on_count(kept[0].mask), 16 + 1 + 4);
  EXPECT_EQ(on_count(kept[1].mask), 16);
  EXPECT_EQ(on_count(mask), on_count(edited));
  EXPECT_DOUBLE_EQ(kept[1].score, 0.8);

  // A mask of another shape is refused, naming both shapes.
  try {
    _instances_after_edit({{0, 1.0, filled_block(10, 12, 0, 0, 2, 2)}}, filled_block(20, 30, 0, 0, 2, 2));
    FAIL() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("(10, 12)"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(20, 30)"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace twk::sam3_host
