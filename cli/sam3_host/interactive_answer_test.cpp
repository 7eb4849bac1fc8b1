// The interactive answer and the pin edits over a scripted head and scripted
// module rules, which reach the cases the classical head never gives; and the
// server's head attachment and text-feature cache on the package itself.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "cli/sam3_host/interactive.hpp"
#include "cli/sam3_host/outside_test.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Height and width come first, then the rectangle as x0, y0, x1, y1 with the far edges exclusive:
// block(20, 20, 12, 12, 20, 20) turns on 8 x 8 = 64 pixels. The slices are views, so fill_ writes
// into mask itself.
at::Tensor block(int h, int w, int x0, int y0, int x1, int y1) {
  at::Tensor mask = at::zeros({h, w}, at::kBool);
  mask.slice(0, y0, y1).slice(1, x0, x1).fill_(true);
  return mask;
}

// Thresholds before summing, so the same helper counts boolean blocks and float answers alike.
long long count(const at::Tensor& mask) { return on_pixels(mask, 0.5).sum().item<std::int64_t>(); }

// One recorded decode. Of the prior it keeps just whether there was one, not its pixels.
struct Decode {
  std::vector<Pin> points;
  std::vector<int> labels;
  std::optional<Box> box;
  bool with_prior = false;
};

// A head whose candidates the test gives, noting every decode.
class ScriptedHead : public sam3::InteractiveHead {
 public:
  // Nothing to arm and no features to take: the tests hand the features over through the prompt
  // instead.
  void arm() override {}
  models::nn::TensorMap take_features() override { return {}; }
  Decoded decode(const models::nn::TensorMap&, std::pair<int, int>, const std::vector<Pin>& points,
                 const std::vector<int>& labels, const std::optional<Box>& box,
                 const std::optional<at::Tensor>& prior) override {
    // Noted before answering, so a decode is on record even if the scripted answer throws. The box
    // is recorded here but not passed on to the script.
    calls.push_back({points, labels, box, prior.has_value()});
    return answer(points, labels, prior);
  }
  // Must be set before the first decode, since calling an empty std::function throws; the
  // fixture's constructor gives a default.
  std::function<Decoded(const std::vector<Pin>&, const std::vector<int>&, const std::optional<at::Tensor>&)> answer;
  std::vector<Decode> calls;
};

// Module rules that note what they were given and change little.
struct ScriptedRules {
  // The rules capture this, so a ScriptedRules must stay where it was built: a copy's functions
  // would still write into the original's records.
  ScriptedRules() {
    // Ignores the pins and the box and returns grown as it stands at the time of the call, so a
    // test can change it between two answers.
    ihead.grown_box = [this](const std::optional<Box>&, const std::vector<Pin>&, const std::vector<int>&) {
      return grown;
    };
    // Keeps the candidates in the head's order, so the flags in refused line up with the masks the
    // test scripted.
    ihead.prefer_covering = [](const std::vector<at::Tensor>& masks, const std::vector<Pin>&) { return masks; };
    // Picks the first candidate not refused, or none. The loop goes on after a pick so that each
    // call leaves one flag per candidate: flags {true, true, false} give index 2.
    ihead.pick_candidate = [this](const std::vector<at::Tensor>& masks, int level,
                                  const std::function<bool(std::size_t)>& refuse) {
      levels.push_back(level);
      std::vector<bool> flags;
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < masks.size(); ++i) {
        flags.push_back(refuse(i));
        if (!flags.back() && !first) first = i;
      }
      refused.push_back(flags);
      return first;
    };
    // Lets every mask through and records the box, which shows the rectangle in the coordinates
    // the rule receives.
    ihead.is_background = [this](const at::Tensor&, const std::optional<Box>& box) {
      background_boxes.push_back(box);
      return false;
    };
    ihead.clean_mask = [this](const at::Tensor& mask, const std::vector<Pin>&, const std::vector<Pin>&) {
      return clean_to_nothing ? at::zeros_like(mask) : mask;
    };
    // Records the box and the pins to keep but clips nothing, so the pixel counts in the tests do
    // not depend on it.
    ihead.clip_to_box = [this](const at::Tensor& mask, const Box& box, const std::vector<Pin>& keep) {
      clipped.push_back({box, keep});
      return mask;
    };
    // Pin by pin: a plus pin adds what decode gives, a minus pin takes it away.
    refine.edit_mask = [](models::nn::Module*, const models::nn::TensorMap*, const at::Tensor& base,
                          const std::vector<Pin>& points, const std::vector<int>& labels,
                          const MaskRefineModule::Decode& decode) {
      // Starts from a clone, so the result does not share storage with the caller's base even when
      // there are no pins. The base has to be boolean, because the | and & below are not defined
      // for float tensors.
      MaskRefineModule::Edited edited{base.clone(), {}};
      for (std::size_t i = 0; i < points.size(); ++i) {
        // Each decode gets the pin being applied first, followed by the later ones: three pins
        // lead to decodes with 3, 2 and 1 pins.
        const std::vector<Pin> from(points.begin() + static_cast<std::ptrdiff_t>(i), points.end());
        const std::vector<int> with(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end());
        const at::Tensor piece = on_pixels(decode(edited.mask, from, with), 0.5);
        edited.mask = labels[i] == 1 ? (edited.mask | piece) : (edited.mask & ~piece);
        edited.applied.push_back(true);
      }
      return edited;
    };
  }
  // Hands out the addresses of the members below, so the result is usable only while this object
  // lives.
  HeadModules modules() const { return {&ihead, &refine}; }
  InteractiveHeadModule ihead{};
  MaskRefineModule refine{};
  std::optional<Box> grown;
  bool clean_to_nothing = false;
  std::vector<int> levels;
  std::vector<std::vector<bool>> refused;
  std::vector<std::optional<Box>> background_boxes;
  std::vector<std::pair<Box, std::vector<Pin>>> clipped;
};

// Runs the pin and rectangle answer against the scripted head and rules. GoogleTest builds a new
// fixture for each test, so records and altered rules do not carry over from one test to the next,
// though they do pile up within one.
class Answering : public ::testing::Test {
 protected:
  Answering() {
    // The default answer is one candidate of 10 x 10 = 100 pixels scoring 0.75; tests that script
    // no answer of their own count on it.
    head_->answer = [](const std::vector<Pin>&, const std::vector<int>&, const std::optional<at::Tensor>&) {
      return sam3::InteractiveHead::Decoded{{block(20, 20, 0, 0, 10, 10)}, {0.75}};
    };
  }
  // A prompt whose model picture and plate coincide: identity mapping, zero shift, the same pins
  // on both. Tests of the mapping override these fields.
  InteractivePrompt prompt(std::vector<Pin> points, std::vector<long long> labels) {
    InteractivePrompt p;
    p.head = head_;
    p.features = &features_;
    p.size = {20, 20};
    // Has to come before the next line, which moves points away.
    p.plate_points = points;
    p.points = std::move(points);
    p.labels = std::move(labels);
    p.to_plate = [](const at::Tensor& m) { return m; };
    p.shift = {0, 0};
    return p;
  }
  // The answer, with what it said on standard error kept (also when it fails).
  template <class F>
  Answer heard(const F& call) {
    // GoogleTest allows one stderr capture at a time, so both paths below must end it; otherwise
    // the next capture would abort the run.
    CaptureStderr();
    try {
      Answer a = call();
      said_ = GetCapturedStderr();
      return a;
    } catch (...) {
      said_ = GetCapturedStderr();
      throw;
    }
  }
  Answer answer(const InteractivePrompt& p) {
    return heard([&] { return _interactive_answer(rules_.modules(), p); });
  }
  // Shared with the prompts, so a test can clear a prompt's head while the fixture keeps its own.
  std::shared_ptr<ScriptedHead> head_ = std::make_shared<ScriptedHead>();
  models::nn::TensorMap features_{{"f", at::ones({1})}};
  ScriptedRules rules_;
  std::string said_;
};

TEST_F(Answering, NothingToGoOnNeedsNoHead) {
  for (const auto& [points, labels, context] : std::vector<std::tuple<std::vector<Pin>, std::vector<long long>,
                                                                      std::optional<at::Tensor>>>{
           {{}, {}, std::nullopt},
           {{{3, 3}}, {0}, std::nullopt},
           {{{3, 3}}, {0}, at::full({20, 20}, 0.5)}}) {
    InteractivePrompt p = prompt(points, labels);
    // Without a head nothing can be decoded, so getting an answer at all shows that these prompts
    // return before the head is needed. The third one has a context, but at exactly 0.5 it has no
    // pixel on and counts as none.
    p.head = nullptr;
    p.context = context;
    const Answer a = answer(p);
    EXPECT_EQ(count(a.mask), 0);
    EXPECT_EQ(a.mask.scalar_type(), at::kFloat);
    EXPECT_TRUE(a.instances.empty());
    EXPECT_EQ(a.notice, std::string(MINUS_ALONE_NOTICE));
  }
  // A plus pin does need decoding, so here the missing head is an error. The try block stands in
  // for EXPECT_THROW because the message is compared too.
  InteractivePrompt p = prompt({{3, 3}}, {1});
  p.head = nullptr;
  try {
    answer(p);
    FAIL() << "no failure";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), NO_HEAD_ERROR);
  }
}

TEST_F(Answering, MinusPinsOnAContextTakeAwayFromIt) {
  InteractivePrompt p = prompt({{2, 2}}, {0});
  p.context = block(20, 20, 0, 0, 15, 15).to(at::kFloat);
  head_->answer = [](const std::vector<Pin>&, const std::vector<int>&, const std::optional<at::Tensor>&) {
    return sam3::InteractiveHead::Decoded{{block(20, 20, 0, 0, 5, 5)}, {0.3}};
  };
  const Answer a = answer(p);
  // The context has 15 x 15 = 225 pixels on, and the decoded 5 x 5 block lies wholly inside it, so
  // 200 remain.
  EXPECT_EQ(count(a.mask), 225 - 25);
  ASSERT_EQ(a.instances.size(), 1u);
  // An edited context scores 1.0; the decode's own 0.3 is not passed on.
  EXPECT_EQ(a.instances[0].score, 1.0);
  EXPECT_FALSE(a.notice);
  ASSERT_EQ(head_->calls.size(), 1u);
  // The mask being edited goes to the head as the prior.
  EXPECT_TRUE(head_->calls[0].with_prior);
  EXPECT_NE(said_.find("minus pins on a mask, base 225 px -> 200 px, applied=[True]"), std::string::npos) << said_;
}

TEST_F(Answering, EachDetailLevelIsOnePieceAndThePiecesJoin) {
  // Plus pins at levels 0 and 2, a minus pin, a rectangle at level 2.
  InteractivePrompt p = prompt({{1, 1}, {15, 15}, {9, 9}}, {1, 1, 0});
  p.box = Box{0, 0, 19, 19};
  // Two levels for three pins: the minus pin falls back to the request's level 1, yet forms no
  // piece of its own, because minus pins go along with the plus pins' pieces.
  p.point_levels = std::vector<int>{0, 2};
  // The same level as the second plus pin, so the rectangle joins that pin's piece and two pieces
  // remain.
  p.box_level = 2;
  p.detail_level = 1;
  head_->answer = [](const std::vector<Pin>& points, const std::vector<int>&, const std::optional<at::Tensor>&) {
    // Each piece's own plus pin picks its block; the score tells the pieces apart.
    const bool low = points.front()[0] < 5;
    return sam3::InteractiveHead::Decoded{
        {low ? block(20, 20, 0, 0, 4, 4) : block(20, 20, 12, 12, 20, 20)}, {low ? 0.6 : 0.9}};
  };
  const Answer a = answer(p);
  ASSERT_EQ(head_->calls.size(), 2u);
  EXPECT_EQ(rules_.levels, (std::vector<int>{0, 2}));  // ascending; the third pin's level is the request's
  for (const Decode& call : head_->calls) {
    EXPECT_EQ(call.points.size(), 2u);  // its plus pin and the minus pin
    EXPECT_EQ(call.labels.back(), 0);
  }
  // The 4 x 4 and 8 x 8 blocks do not overlap, so the joined mask has 80 pixels. It comes back as
  // one instance with the higher of the two scores.
  EXPECT_EQ(count(a.mask), 16 + 64);
  ASSERT_EQ(a.instances.size(), 1u);
  EXPECT_DOUBLE_EQ(a.instances[0].score, 0.9);
  EXPECT_FALSE(a.notice);
  EXPECT_NE(said_.find("level 0 piece 16 px of 2 pins"), std::string::npos) << said_;

  // All plus pins at the rectangle's level: one piece, as it came.
  head_->calls.clear();
  rules_.levels.clear();
  p.point_levels = std::vector<int>{2, 2};
  const Answer one = answer(p);
  EXPECT_EQ(head_->calls.size(), 1u);
  EXPECT_EQ(rules_.levels, std::vector<int>{2});
  // Both plus pins are now in one decode whose first pin is (1, 1), so the script takes its low
  // branch and scores 0.6.
  EXPECT_DOUBLE_EQ(one.instances.at(0).score, 0.6);

  // A rectangle alone: its level, or the request's without one.
  head_->answer = [](const std::vector<Pin>&, const std::vector<int>&, const std::optional<at::Tensor>&) {
    return sam3::InteractiveHead::Decoded{{block(20, 20, 0, 0, 10, 10)}, {0.75}};
  };
  for (const auto& [box_level, expected] : std::vector<std::pair<std::optional<int>, int>>{{0, 0}, {std::nullopt, 1}}) {
    rules_.levels.clear();
    InteractivePrompt r = prompt({}, {});
    r.box = Box{0, 0, 19, 19};
    // The scripted rule ignores the rectangle it is given, so the grown one is set by hand.
    rules_.grown = r.box;
    r.box_level = box_level;
    answer(r);
    EXPECT_EQ(rules_.levels, std::vector<int>{expected});
  }
}

TEST_F(Answering, EmptyPiecesGiveTheLowestLevelsNotice) {
  InteractivePrompt p = prompt({{1, 1}, {15, 15}}, {1, 1});
  p.point_levels = std::vector<int>{2, 0};
  // Picks nothing at either level, so both pieces come back empty.
  rules_.ihead.pick_candidate = [](const std::vector<at::Tensor>&, int, const std::function<bool(std::size_t)>&) {
    return std::optional<std::size_t>();
  };
  const Answer none = answer(p);
  EXPECT_EQ(count(none.mask), 0);
  EXPECT_TRUE(none.instances.empty());
  EXPECT_EQ(none.notice, std::string(NOTHING_SEGMENTED_NOTICE));
  // One piece empty, the other with pixels: the notice goes.
  rules_.ihead.pick_candidate = [](const std::vector<at::Tensor>&, int level, const std::function<bool(std::size_t)>&) {
    return level == 0 ? std::optional<std::size_t>() : std::optional<std::size_t>(0);
  };
  const Answer some = answer(p);
  // Level 0 stays empty, and the piece at level 2 brings the default 10 x 10 block.
  EXPECT_EQ(count(some.mask), 100);
  EXPECT_FALSE(some.notice);
}

TEST_F(Answering, RefusalCleaningAndClipping) {
  // Minus pins: 2.5 stands on column 2, 3.5 on column 4; one off the plate is not tested.
  head_->answer = [](const std::vector<Pin>&, const std::vector<int>&, const std::optional<at::Tensor>&) {
    // Three candidates one column wide, on columns 2, 4 and 0. Halves round to the even column, so
    // the pins at 2.5 and 3.5 hit the first two. Were the pin at -40 clamped to column 0 instead
    // of skipped, it would refuse the third as well.
    return sam3::InteractiveHead::Decoded{
        {block(20, 20, 2, 0, 3, 20), block(20, 20, 4, 0, 5, 20), block(20, 20, 0, 0, 1, 20)}, {0.1, 0.2, 0.3}};
  };
  const Answer a = answer(prompt({{10, 10}, {2.5, 5}, {3.5, 5}, {-40, 5}}, {1, 0, 0, 0}));
  EXPECT_EQ(rules_.refused.back(), (std::vector<bool>{true, true, false}));
  EXPECT_DOUBLE_EQ(a.instances.at(0).score, 0.3);
  EXPECT_TRUE(rules_.clipped.empty());  // no grown rectangle, no clipping
  EXPECT_EQ(rules_.background_boxes.back(), std::nullopt);

  // The grown rectangle lies on the plate by the shift; a plus pin on the
  // search rectangle's edge is inside, one beyond it is kept.
  rules_.grown = Box{10, 20, 110, 220};
  InteractivePrompt p = prompt({{50, 50}, {40, 200}}, {1, 1});
  // A plate position is the model position minus the shift: the pin (50, 50) becomes (90, 80), and
  // the grown box 10, 20, 110, 220 becomes 50, 50, 150, 250.
  p.shift = {-40, -30};
  p.plate_points = {{90, 80}, {80, 230}};
  // The pin (90, 80) has its x right on the edge and counts as inside; (80, 230) lies below y =
  // 100, so clipping is told to keep it.
  p.search_box_plate = Box{0, 0, 90, 100};
  answer(p);
  ASSERT_EQ(rules_.clipped.size(), 1u);
  EXPECT_EQ(rules_.clipped[0].first, (Box{50, 50, 150, 250}));
  EXPECT_EQ(rules_.clipped[0].second, (std::vector<Pin>{{80, 230}}));
  EXPECT_EQ(rules_.background_boxes.back(), (Box{50, 50, 150, 250}));
  // Without a search rectangle no pin can lie beyond it, so the list of pins to keep is empty.
  p.search_box_plate.reset();
  answer(p);
  EXPECT_TRUE(rules_.clipped.at(1).second.empty());

  // Cleaning that leaves nothing gives back the pick as it was.
  rules_.clean_to_nothing = true;
  const Answer uncleaned = answer(prompt({{10, 10}}, {1}));
  // With no minus pin the first candidate is picked: one column of 20 rows, score 0.1.
  EXPECT_EQ(count(uncleaned.mask), 20);
  EXPECT_DOUBLE_EQ(uncleaned.instances.at(0).score, 0.1);
}

class PinEdits : public Answering {
 protected:
  PinEditPrompt edit(std::vector<Pin> points, std::vector<long long> labels) {
    PinEditPrompt p;
    p.head = head_;
    p.features = &features_;
    // Width before height, whereas the masks below are built as 50 rows by 100 columns; the
    // unequal sides would show up a swap.
    p.size = {100, 50};
    p.points = std::move(points);
    p.labels = std::move(labels);
    return p;
  }
  // The counterpart of answer() for pin edits; it leaves the log in said_ in the same way.
  Answer run(const PinEditPrompt& p) {
    return heard([&] { return _edit_with_pins(rules_.modules(), p); });
  }
};

TEST_F(PinEdits, ThePriorsAnswerOrThePinsAlone) {
  // The prior's answer covers columns 0..9; decoded alone, 50..59.
  head_->answer = [](const std::vector<Pin>&, const std::vector<int>&, const std::optional<at::Tensor>& prior) {
    return sam3::InteractiveHead::Decoded{{prior ? block(50, 100, 0, 0, 10, 50) : block(50, 100, 50, 0, 60, 50)},
                                          {0.5}};
  };
  struct Case {
    std::string name;
    std::optional<at::Tensor> base;
    std::vector<Pin> points;
    std::vector<long long> labels;
    // Its length is also the expected number of decodes: {true, false} means one with the prior,
    // then a second without it.
    std::vector<bool> priors;  // per decode: with the prior
  };
  const at::Tensor base = block(50, 100, 0, 0, 30, 50).to(at::kFloat);
  const std::vector<Case> cases = {
      {"no base: alone", std::nullopt, {{55, 5}}, {1}, {false}},
      {"a plus pin the prior's answer holds", base, {{3.9, -2.0}}, {1}, {true}},
      {"a plus pin it leaves out: alone", base, {{40, 5}}, {1}, {true, false}},
      {"clamped to the last column", base, {{250.0, 5}}, {1}, {true, false}},
      {"a minus pin first: the prior's answer", base, {{40, 5}}, {0}, {true}},
  };
  // The pin (3.9, -2.0) is read at column 3, row 0, inside the prior's answer, so one decode is
  // enough. Column 250 is clamped to 99, outside columns 0 to 9, so the pins are decoded again
  // alone. A minus pin does not cause that second decode.
  for (const Case& c : cases) {
    head_->calls.clear();
    PinEditPrompt p = edit(c.points, c.labels);
    p.base = c.base;
    run(p);
    std::vector<bool> priors;
    for (const Decode& call : head_->calls) priors.push_back(call.with_prior);
    EXPECT_EQ(priors, c.priors) << c.name;
  }
  PinEditPrompt p = edit({}, {});
  // A pin edit needs its head even without pins, unlike a prompt of minus pins alone in the tests
  // above.
  p.head = nullptr;
  EXPECT_THROW(run(p), RuntimeError);
}

TEST_F(PinEdits, InstancesNoticesAndLevels) {
  head_->answer = [](const std::vector<Pin>&, const std::vector<int>&, const std::optional<at::Tensor>&) {
    return sam3::InteractiveHead::Decoded{{block(50, 100, 0, 0, 10, 10), block(50, 100, 0, 0, 20, 20)}, {0.5, 0.4}};
  };
  // The indexes 0 and 3 leave a gap on purpose, so that renumbering the instances would be
  // noticed.
  const Instances phrase = {{0, 0.8, block(50, 100, 0, 0, 10, 10).to(at::kFloat)},
                            {3, 0.7, block(50, 100, 60, 0, 70, 10).to(at::kFloat)}};
  // No pin applied: the instances as they came, the same tensors.
  PinEditPrompt none = edit({}, {});
  none.base = block(50, 100, 0, 0, 10, 10) | block(50, 100, 60, 0, 70, 10);
  none.instance_masks = phrase;
  const Answer kept = run(none);
  ASSERT_EQ(kept.instances.size(), 2u);
  // Compares identity, not values: an untouched instance is passed through without a copy.
  EXPECT_TRUE(kept.instances[1].mask.is_same(phrase[1].mask));
  EXPECT_EQ(count(kept.mask), 200);
  EXPECT_FALSE(kept.notice);

  // A plus pin applied: the instances are split anew from the edited mask.
  PinEditPrompt grow = none;
  // The decoded block is already part of the base, so the pin counts as applied although the area
  // stays at 200 pixels.
  grow.points = {{5, 5}};
  grow.labels = {1};
  grow.point_levels = std::vector<int>{2};
  const Answer grown = run(grow);
  ASSERT_EQ(grown.instances.size(), 2u);
  EXPECT_EQ(count(grown.instances[0].mask), 100);
  EXPECT_EQ(grown.instances[1].index, 3);
  EXPECT_NE(said_.find("phrase + pins, base 200 px -> 200 px, applied=[True]"), std::string::npos) << said_;

  // Pins that take everything away.
  PinEditPrompt away = edit({{5, 5}}, {0});
  // The base is the very block the head decodes, so the minus pin leaves nothing.
  away.base = block(50, 100, 0, 0, 10, 10);
  const Answer empty = run(away);
  EXPECT_EQ(count(empty.mask), 0);
  EXPECT_EQ(empty.notice, std::string(PINS_ONLY_TOOK_AWAY_NOTICE));

  // Levels by the rounded pin position, the first pin of a position keeping its
  // own; a pin without an entry has the request's level.
  rules_.levels.clear();
  // The first two pins both round to (10, 21), so the second takes the first one's level 0 instead
  // of its own 2. The third has no entry and gets the request's 1.
  PinEditPrompt levels = edit({{10.4, 20.6}, {10.2, 21.4}, {80, 40}}, {1, 1, 1});
  levels.point_levels = std::vector<int>{0, 2};
  levels.detail_level = 1;
  run(levels);
  EXPECT_EQ(rules_.levels, (std::vector<int>{0, 0, 1}));

  // Nothing picked: the first candidate.
  rules_.ihead.pick_candidate = [](const std::vector<at::Tensor>&, int, const std::function<bool(std::size_t)>&) {
    return std::optional<std::size_t>();
  };
  // The fallback is the first candidate with 100 pixels, not the second with 400.
  EXPECT_EQ(count(run(edit({{5, 5}}, {1})).mask), 100);
}

// The server's head and text features on the package itself.
class Services : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server starts on a folder that is still empty; the
  // checkpoint is there by the time a test loads the model.
  Services() { sam3::write_checkpoint(dir_.path() / "sam3.1.safetensors", {}); }
  // Declared before the server, which takes its path; members are destroyed in reverse, so the
  // server goes before the folder does.
  fs::TempDir dir_{"twk-sam3-services-"};
  SAM3Server server_{dir_.path(), 16, 0.5, test_outside::outside()};
};

TEST_F(Services, TheHeadIsAttachedOncePerModel) {
  // Before a model is loaded there is no head, which is reported as null and not as an error.
  EXPECT_EQ(server_._interactive_head(), nullptr);
  CaptureStderr();
  server_.residency().ensure_model("image_text");
  const auto first = server_._interactive_head();
  const auto second = server_._interactive_head();
  const std::string said = GetCapturedStderr();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, server_.residency().image_model()->interactive_head);
  const auto line = said.find("[sam3_cli] interactive head attached in ");
  ASSERT_NE(line, std::string::npos) << said;
  // Looks on from the end of the first such line: the second request must reuse the head without
  // attaching again.
  EXPECT_EQ(said.find("interactive head attached in ", said.find('\n', line)), std::string::npos) << said;
  EXPECT_EQ(said.substr(said.find('\n', line) - 1, 1), "s");

  // A model without its head and with no checkpoint beside it is refused.
  server_.residency().image_model()->interactive_head.reset();
  std::filesystem::remove(dir_.path() / "sam3.1.safetensors");
  CaptureStderr();
  EXPECT_THROW(server_._interactive_head(), FileNotFoundError);
  // Ends the capture; the text itself does not matter here.
  GetCapturedStderr();
  // The failed attempt leaves no half-attached head on the model.
  EXPECT_EQ(server_.residency().image_model()->interactive_head, nullptr);
}

TEST_F(Services, TextFeaturesAreCachedForEightPhrasesAndHandedOutAsCopies) {
  CaptureStderr();
  server_.residency().ensure_model("image_text");
  GetCapturedStderr();
  std::vector<std::string> encoded;
  const SAM3Server::ForwardText encoder = [&](const std::vector<std::string>& phrases, const std::string& device) {
    encoded.push_back(phrases.at(0));
    EXPECT_EQ(device, server_.residency().processor()->device());
    // Fills the features with the number of the encoding, so a value tells which call made it:
    // "red" is 1.
    return std::optional<TextFeatures>(TextFeatures{{{"words", at::full({2}, static_cast<double>(encoded.size()))}}});
  };
  CaptureStderr();
  std::optional<TextFeatures> red = server_._text_features("red", encoder);
  red->features["words"].fill_(-1.0);  // the caller's own copy
  // Still 1.0 after the caller overwrote its tensor with -1, so the cache does not share storage
  // with what it hands out.
  EXPECT_EQ(server_._text_features("red", encoder)->features["words"][0].item<double>(), 1.0);
  // With "red" these seven fill the eight places, so the next new phrase pushes one out.
  for (int i = 1; i <= 7; ++i) server_._text_features("phrase " + std::to_string(i), encoder);
  server_._text_features("red", encoder);  // used again: "phrase 1" is now the oldest
  server_._text_features("ninth", encoder);
  server_._text_features("red", encoder);
  // Pushed out by "ninth", so it has to be encoded again, while "red" just above was still held.
  server_._text_features("phrase 1", encoder);
  const std::string said = GetCapturedStderr();
  // Thirteen requests, ten encodings: the three repeats of "red" came from the cache.
  EXPECT_EQ(encoded, (std::vector<std::string>{"red", "phrase 1", "phrase 2", "phrase 3", "phrase 4", "phrase 5",
                                               "phrase 6", "phrase 7", "ninth", "phrase 1"}));
  EXPECT_NE(said.find("[sam3_cli] [TEXT CACHE] STORED text='red', size=1\n"), std::string::npos) << said;
  EXPECT_NE(said.find("[sam3_cli] [TEXT CACHE] HIT text='red'\n"), std::string::npos) << said;

  // An encoder result that is no map is handed back and not kept.
  int calls = 0;
  const SAM3Server::ForwardText no_map = [&](const std::vector<std::string>&, const std::string&) {
    ++calls;
    return std::optional<TextFeatures>();
  };
  EXPECT_FALSE(server_._text_features("blank", no_map));
  // Asked again, the phrase goes back to the encoder, which makes the two calls counted below.
  EXPECT_FALSE(server_._text_features("blank", no_map));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace twk::sam3_host
