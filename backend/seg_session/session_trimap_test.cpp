/*
 * Checks the trimap side of a SegSession: drawn marks, carried pictures, soft strength, done
 * stamps and the carry record. Most tests start from a session with one layer, add marks through
 * the session or plant a carry directly in the layer, and then read back states and frame lists. A
 * frame's state comes from comparing its present signature with its stamp, so the order of
 * marking, stamping and clearing matters in these tests. The last test has several threads read
 * one unchanging session together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/trimap_mark_carry.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "backend/seg_session/signal_recorder.hpp"

namespace twk::seg_session {
namespace {

namespace marks = app::trimap_marks;
using marks::TrimapCarry;
using marks::TrimapMark;
using Frames = std::vector<long long>;

// Marks with the same n are equal and marks with different n are not, which lets the tests check
// the order of a list.
TrimapMark mark(int n) { return TrimapMark(Json{{"kind", "fg"}, {"n", n}}); }

// The one layer gets id 1. The tests use id 9 for a layer that does not exist.
SegSession hero_session() {
  SegSession session;
  session.create_layer("Hero");
  return session;
}

// The frames of layer 1 hold live carried pictures.
void carry_to(SegSession& session, std::initializer_list<long long> frames) {
  // Replaces the layer's whole carry, so an earlier one is lost. Only pictures are filled in;
  // stamps and dropped stay empty.
  TrimapCarry carry;
  for (long long frame : frames) carry.pictures[frame] = "key-sig";
  session.layers[0].trimap_carry = carry;
}

// ---------------------------------------------------------------- marks

TEST(TrimapMarks, MarksKeepDrawingOrderAndNoFrameHoldsAnEmptyList) {
  SegSession session = hero_session();
  EXPECT_TRUE(session.add_trimap_mark(1, 5, mark(1)));
  EXPECT_TRUE(session.add_trimap_mark(1, 5, mark(2)));
  EXPECT_TRUE(session.add_trimap_mark(1, 5, mark(3)));
  EXPECT_FALSE(session.add_trimap_mark(9, 5, mark(1)));
  std::vector<TrimapMark> copy = session.trimap_marks(1, 5);
  // Clearing the returned list must not reach the session, which still has all three marks on the
  // next line.
  copy.clear();
  EXPECT_EQ(session.trimap_marks(1, 5), (std::vector<TrimapMark>{mark(1), mark(2), mark(3)}));

  // Three marks make 0 to 2 the valid indexes, so -1 and 3 are the nearest wrong ones. Frame 6 has
  // no list at all.
  EXPECT_FALSE(session.remove_trimap_mark(1, 5, -1));
  EXPECT_FALSE(session.remove_trimap_mark(1, 5, 3));
  EXPECT_FALSE(session.remove_trimap_mark(1, 6, 0));
  // Taking out the middle mark shows that the others close up and keep their order. What was index
  // 2 is index 1 afterwards.
  EXPECT_TRUE(session.remove_trimap_mark(1, 5, 1));
  EXPECT_EQ(session.trimap_marks(1, 5), (std::vector<TrimapMark>{mark(1), mark(3)}));
  EXPECT_TRUE(session.remove_trimap_mark(1, 5, 0));
  EXPECT_TRUE(session.remove_trimap_mark(1, 5, 0));
  // Looks into the map itself, because trimap_marks would return an empty list for a leftover
  // empty entry too.
  EXPECT_FALSE(session.layers[0].trimap_marks.contains(5));
  EXPECT_TRUE(session.trimap_marks(1, 5).empty());
  EXPECT_TRUE(session.trimap_marks(9, 5).empty());
}

TEST(TrimapMarks, UndoTakesMarksFirstThenTheCarriedPicture) {
  SegSession session = hero_session();
  // The recorder is attached after the session is built, so whatever creating the layer announced
  // is not part of what it sees.
  SignalRecorder seen(*session.notifier);
  carry_to(session, {12});
  session.add_trimap_mark(1, 12, mark(1));
  session.add_trimap_mark(1, 12, mark(2));
  struct Step {
    long long taken;
    bool marks_left;
    bool carried;
  };
  // Two marks over one carried picture take three undos. The first two remove marks 2 and 1 while
  // the picture stays on, the third takes off the picture, and the fourth finds nothing and
  // returns 0.
  const Step steps[] = {{1, true, true}, {1, false, true}, {1, false, false}, {0, false, false}};
  for (const Step& step : steps) {
    EXPECT_EQ(session.undo_trimap_mark(1, 12), step.taken);
    EXPECT_EQ(session.layers[0].trimap_marks.contains(12), step.marks_left);
    EXPECT_EQ(session.trimap_carried_on(1, 12), step.carried);
    EXPECT_EQ(session.layer_trimap_mark_frames(1), step.carried ? Frames{12} : Frames{});
  }
  // The picture was taken off by noting its frame, so the carry still exists and lists 12 as
  // dropped.
  EXPECT_EQ(session.layers[0].trimap_carry->dropped, Frames{12});
  EXPECT_EQ(session.undo_trimap_mark(9, 12), 0);
  EXPECT_ANNOUNCED(seen);
}

TEST(TrimapMarks, ClearCountsMarksAndTheCarriedPicture) {
  struct Case {
    int marks;
    bool carried;
    long long first, second;
  };
  // The carried picture counts as one more item, so three marks with it give 4 and the picture
  // alone gives 1. The second clear returns 0 because a dropped picture is not counted again.
  const Case cases[] = {{3, true, 4, 0}, {3, false, 3, 0}, {0, true, 1, 0}, {0, false, 0, 0}};
  for (const Case& c : cases) {
    SegSession session = hero_session();
    if (c.carried) carry_to(session, {7});
    for (int i = 0; i < c.marks; ++i) session.add_trimap_mark(1, 7, mark(i));
    EXPECT_EQ(session.clear_trimap_marks(1, 7), c.first) << c.marks << c.carried;
    EXPECT_EQ(session.clear_trimap_marks(1, 7), c.second) << c.marks << c.carried;
    EXPECT_TRUE(session.layer_trimap_mark_frames(1).empty());
  }
  EXPECT_EQ(hero_session().clear_trimap_marks(9, 7), 0);
}

TEST(TrimapMarks, CarriedPicturesTakenOffOnceEach) {
  SegSession session = hero_session();
  EXPECT_TRUE(session.drop_carried_trimap_frames(1).empty());
  carry_to(session, {9, 3, 6});
  // Frame 6 starts out dropped, so of the three pictures only those on 3 and 9 are live, and the
  // frame list leaves 6 out.
  session.layers[0].trimap_carry->dropped = {6};
  session.add_trimap_mark(1, 3, mark(1));
  EXPECT_EQ(session.layer_trimap_mark_frames(1), (Frames{3, 9}));
  EXPECT_TRUE(SegSession::_drop_carried_trimap_frame(session.layers[0], 9));
  EXPECT_FALSE(SegSession::_drop_carried_trimap_frame(session.layers[0], 9));
  // The earlier entry 6 is kept and 9 is added once, although the drop was tried twice.
  EXPECT_EQ(session.layers[0].trimap_carry->dropped, (Frames{6, 9}));
  // Only frame 3 is still live, so only it is returned. The dropped list ends up sorted although 3
  // was added last.
  EXPECT_EQ(session.drop_carried_trimap_frames(1), Frames{3});
  EXPECT_EQ(session.layers[0].trimap_carry->dropped, (Frames{3, 6, 9}));
  EXPECT_EQ(session.layer_trimap_mark_frames(1), Frames{3});  // the drawn mark stays
  EXPECT_TRUE(session.drop_carried_trimap_frames(9).empty());
}

TEST(TrimapMarks, SignatureAndSoftStrength) {
  SegSession session = hero_session();
  EXPECT_EQ(session.trimap_frame_signature(1, 4), "");
  EXPECT_EQ(session.trimap_frame_signature(9, 4), "");
  carry_to(session, {4});
  const std::string carried = session.trimap_frame_signature(1, 4);
  // With no drawn marks the signature comes from the carried picture's token alone, and it is not
  // empty.
  EXPECT_EQ(carried, marks::signature({}, "key-sig"));
  session.add_trimap_mark(1, 4, mark(1));
  EXPECT_EQ(session.trimap_frame_signature(1, 4), marks::signature({mark(1)}, "key-sig"));
  session.clear_trimap_marks(1, 4);
  // Clearing also takes off the carried picture, so the frame is back to the empty signature of a
  // frame that holds nothing.
  EXPECT_EQ(session.trimap_frame_signature(1, 4), "");

  // Values above 1 are clamped, a number given as text is read, and null removes the setting. The
  // nullopt for layer 9 means only that there is no such layer.
  EXPECT_EQ(session.set_soft_strength(1, 1.5), 1.0);
  EXPECT_EQ(session.layers[0].soft_strength, 1.0);
  EXPECT_EQ(session.set_soft_strength(1, "0.25"), 0.25);
  EXPECT_EQ(session.set_soft_strength(1, Json()), std::nullopt);
  EXPECT_EQ(session.layers[0].soft_strength, std::nullopt);
  EXPECT_EQ(session.set_soft_strength(9, 0.5), std::nullopt);
}

// ---------------------------------------------------------------- states

TEST(TrimapStates, StateTable) {
  // The table covers the ways a signature and a stamp can meet: neither, only one of them, equal,
  // and different.
  struct Case {
    const char* name;
    bool mark;
    std::optional<std::string> stamp;  // none: no stamp; "now": the signature now
    std::string_view state;
  };
  const Case cases[] = {
      {"nothing", false, std::nullopt, marks::STATE_NONE},
      {"stamp, nothing now", false, "old", marks::STATE_REMOVED},
      {"mark, stamped now", true, "now", marks::STATE_DONE},
      {"mark, no stamp", true, std::nullopt, marks::STATE_PENDING},
      {"mark, other stamp", true, "old", marks::STATE_PENDING},
  };
  for (const Case& c : cases) {
    SegSession session = hero_session();
    if (c.mark) session.add_trimap_mark(1, 4, mark(1));
    if (c.stamp) {
      // "now" is replaced by the real signature, which can only be read once the mark is in place.
      session.layers[0].trimap_marks_done[4] =
          *c.stamp == "now" ? session.trimap_frame_signature(1, 4) : *c.stamp;
    }
    EXPECT_EQ(session.trimap_marks_state(1, 4), c.state) << c.name;
    const bool waiting = c.state == marks::STATE_PENDING || c.state == marks::STATE_REMOVED;
    // The frame with only a stamp must be found too, although it has neither marks nor a carried
    // picture.
    EXPECT_EQ(session.trimap_marks_waiting(1), waiting ? Frames{4} : Frames{}) << c.name;
  }
  EXPECT_EQ(hero_session().trimap_marks_state(9, 4), marks::STATE_NONE);
}

TEST(TrimapStates, StampingFollowsTheFrameThroughItsStates) {
  SegSession session = hero_session();
  session.add_trimap_mark(1, 4, mark(1));
  EXPECT_EQ(session.stamp_trimap_marks_done(1), Frames{4});
  EXPECT_EQ(session.trimap_marks_state(1, 4), marks::STATE_DONE);
  // The stamp already matches, so a second call reports no change.
  EXPECT_TRUE(session.stamp_trimap_marks_done(1).empty());

  session.undo_trimap_mark(1, 4);
  EXPECT_EQ(session.trimap_marks_state(1, 4), marks::STATE_REMOVED);
  EXPECT_EQ(session.trimap_marks_waiting(1), Frames{4});
  // With the mark gone the signature is empty, so stamping erases the old stamp instead of storing
  // an empty one. The frame then leaves the frames of note altogether.
  EXPECT_EQ(session.stamp_trimap_marks_done(1), Frames{4});
  EXPECT_EQ(session.trimap_marks_state(1, 4), marks::STATE_NONE);
  EXPECT_TRUE(session.layers[0].trimap_marks_done.empty());
  EXPECT_TRUE(SegSession::_trimap_frames_of_note(session.layers[0]).empty());
  EXPECT_TRUE(session.stamp_trimap_marks_done(9).empty());
}

TEST(TrimapStates, StampingKeepsToItsRangeAndToTheTextGiven) {
  SegSession session = hero_session();
  for (long long frame : {9, 10, 20, 21}) session.add_trimap_mark(1, frame, mark(1));
  // Frames 9 and 21 lie just outside the range and 10 and 20 on its ends, which shows that both
  // ends are included.
  EXPECT_EQ(session.stamp_trimap_marks_done(1, {.first = 10, .last = 20}), (Frames{10, 20}));
  EXPECT_EQ(session.trimap_marks_state(1, 9), marks::STATE_PENDING);
  EXPECT_EQ(session.trimap_marks_state(1, 10), marks::STATE_DONE);
  EXPECT_EQ(session.trimap_marks_state(1, 21), marks::STATE_PENDING);

  // Frame 20 was done, but its stamp is overwritten with "older" and no longer matches. Frame 10
  // lies before the range and stays done, so 9, 20 and 21 are waiting.
  EXPECT_EQ(session.stamp_trimap_marks_done(1, {.first = 20, .made_with = "older"}),
            (Frames{20, 21}));
  EXPECT_EQ(session.layers[0].trimap_marks_done.at(21), "older");
  EXPECT_EQ(session.trimap_marks_state(1, 21), marks::STATE_PENDING);
  EXPECT_EQ(session.trimap_marks_waiting(1), (Frames{9, 20, 21}));
}

TEST(TrimapStates, ResetReturnsTheFramesOfNoteAndLeavesTheStamps) {
  SegSession session = hero_session();
  session.add_trimap_mark(1, 2, mark(1));
  session.add_trimap_mark(1, 5, mark(1));
  // Only frame 2 gets a stamp, which is why it alone is waiting after the reset. Frames 5 and 8
  // have nothing left to compare and fall back to no state.
  session.stamp_trimap_marks_done(1, {.last = 2});
  carry_to(session, {8});
  EXPECT_EQ(session.reset_trimap_marks(1), (Frames{2, 5, 8}));
  EXPECT_TRUE(session.layers[0].trimap_marks.empty());
  EXPECT_FALSE(session.layers[0].trimap_carry);
  EXPECT_EQ(session.trimap_marks_state(1, 2), marks::STATE_REMOVED);
  EXPECT_EQ(session.trimap_marks_state(1, 5), marks::STATE_NONE);
  EXPECT_EQ(session.trimap_marks_waiting(1), Frames{2});
  EXPECT_TRUE(session.reset_trimap_marks(9).empty());
}

// ---------------------------------------------------------------- carry record

const std::string REGION = std::string(app::trimap_mark_carry::REGION_PREFIX) + "k";

// Runs one walk over frame 7 for each combination of earlier picture, drop, answer and key. Frame
// 7 is reported as changed only if its live token differs afterwards, not merely because the walk
// touched it.
TEST(TrimapCarryRecord, FramesOfTheWalk) {
  struct Case {
    const char* name;
    std::optional<std::string> picture;  // what the frame held before
    bool dropped;
    std::string signature;
    bool answered;
    bool key;
    std::optional<std::string> token;  // the live token afterwards
    bool changed;
  };
  // In the case of a plain key in dropped, the old picture is erased when the drop is lifted, and
  // a plain key takes no new one. The token is none before and after, so no change is reported.
  const Case cases[] = {
      {"new picture", std::nullopt, false, "s1", true, false, "s1", true},
      {"same picture again", "s1", false, "s1", true, false, "s1", false},
      {"plain key keeps its picture", "mine", false, "s1", true, true, "mine", false},
      {"plain key in dropped gets none", "mine", true, "s1", true, true, std::nullopt, false},
      {"region key takes the new picture", "mine", false, REGION, true, true, REGION, true},
      {"dropped frame answered again", "old", true, "s2", true, false, "s2", true},
      {"unanswered frame loses its picture", "old", false, "s2", false, false, std::nullopt, true},
      {"unanswered, nothing held", std::nullopt, false, "s2", false, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SegSession session = hero_session();
    TrimapCarry carry;
    if (c.picture) carry.pictures[7] = *c.picture;
    // The neighbours 3 and 9 show that only the walk's own frame is taken out of dropped.
    if (c.dropped) carry.dropped = {3, 7, 9};
    session.layers[0].trimap_carry = carry;
    const std::set<long long> answered =
        c.answered ? std::set<long long>{7} : std::set<long long>{};
    const std::set<long long> keys = c.key ? std::set<long long>{7} : std::set<long long>{};
    EXPECT_EQ(session.record_trimap_carry(1, {{7, c.signature}}, answered, keys),
              c.changed ? Frames{7} : Frames{})
        << c.name;
    const TrimapCarry& after = *session.trimap_carry(1);
    EXPECT_EQ(after.token_of(7), c.token) << c.name;
    // The stamp is written in every case, even where the frame was not answered or kept its own
    // picture.
    EXPECT_EQ(after.stamps.at(7), c.signature) << c.name;
    EXPECT_EQ(after.dropped, c.dropped ? (Frames{3, 9}) : Frames{}) << c.name;
  }
}

// One walk stamps frame 7 while another frame is named as republished with publication "p2". The
// cases check which frames take the new publication into their token and which are left alone.
TEST(TrimapCarryRecord, RepublishedFrames) {
  struct Case {
    const char* name;
    long long frame;
    std::set<long long> answered;
    bool region_key_elsewhere;
    std::optional<std::string> token;
    bool changed;
  };
  // Frame 20 was stamped "s1" by an earlier walk; frame 30 never was; frame 40
  // is a key; frame 7 is in this walk.
  const Case cases[] = {
      {"stamped frame answered", 20, {20}, false, "s1|p2", true},
      {"unstamped frame answered", 30, {30}, false, "|p2", true},
      {"frame not answered loses its picture", 20, {}, false, std::nullopt, true},
      {"a frame of this walk is left to the walk", 7, {7}, false, "w", false},
      {"a plain key is left alone", 40, {40}, false, "mine", false},
      {"a spatial carry protects no key", 40, {40}, true, "|p2", true},
  };
  for (const Case& c : cases) {
    SegSession session = hero_session();
    TrimapCarry carry;
    carry.stamps[20] = "s1";
    carry.pictures[20] = "s1";
    carry.pictures[40] = "mine";
    // The region stamp sits on frame 50, which this walk does not touch. It still makes the carry
    // spatial, so key frame 40 loses "mine" and gets "|p2", having no stamp of its own.
    if (c.region_key_elsewhere) carry.stamps[50] = REGION;
    session.layers[0].trimap_carry = carry;
    std::set<long long> answered = c.answered;
    // Frame 7 is answered in each case, so its new token "w" puts it in the list of changed
    // frames. In the case that republishes 7 itself, the token stays "w" without the publication.
    answered.insert(7);
    const Frames changed = session.record_trimap_carry(
        1, {{7, "w"}}, answered, {40}, {.republished = {c.frame}, .publication = "p2"});
    Frames expected = {7};
    // The changed frames from the table are 20, 30 and 40, so adding them behind 7 keeps the
    // ascending order of the real result.
    if (c.changed) expected.push_back(c.frame);
    EXPECT_EQ(changed, expected) << c.name;
    EXPECT_EQ(session.trimap_carry(1)->token_of(c.frame), c.token) << c.name;
    // Republishing frame 30 gives it a picture but must not invent a stamp for it.
    EXPECT_EQ(session.trimap_carry(1)->stamps.contains(30), false) << c.name;
  }
}

TEST(TrimapCarryRecord, MakesACarryAndClearsIt) {
  SegSession session = hero_session();
  EXPECT_TRUE(session.record_trimap_carry(1, {}, {}, {}).empty());
  // Recording nothing still creates a carry, equal to a default one. The assertion stops the test
  // before the pointer is used.
  ASSERT_NE(session.trimap_carry(1), nullptr);
  EXPECT_EQ(*session.trimap_carry(1), TrimapCarry());
  EXPECT_TRUE(session.record_trimap_carry(9, {{1, "s"}}, {1}, {}).empty());

  // The stamps are given as 8, 3, 5, but the changed frames come back in ascending order.
  EXPECT_EQ(session.record_trimap_carry(1, {{8, "s"}, {3, "s"}, {5, "s"}}, {3, 5, 8}, {}),
            (Frames{3, 5, 8}));
  session.add_trimap_mark(1, 5, mark(1));
  session.stamp_trimap_marks_done(1);
  // Frame 8 has no drawn marks, so this call only takes off its carried picture. Frames 3 and 5
  // stay live.
  session.clear_trimap_marks(1, 8);
  EXPECT_EQ(session.carried_trimap_frames(1), (Frames{3, 5}));
  EXPECT_EQ(session.clear_carried_trimap_marks(1), (Frames{3, 5}));
  EXPECT_EQ(session.trimap_carry(1), nullptr);
  EXPECT_TRUE(session.carried_trimap_frames(1).empty());
  EXPECT_EQ(session.trimap_marks(1, 5).size(), 1u);
  // Frames 3, 5 and 8 were stamped earlier, and neither clearing frame 8 nor clearing the whole
  // carry removes a stamp.
  EXPECT_EQ(session.layers[0].trimap_marks_done.size(), 3u);
  EXPECT_TRUE(session.clear_carried_trimap_marks(1).empty());
}

// ---------------------------------------------------------------- shared reads

// Matting threads read the marks of a layer together while nothing edits it.
TEST(TrimapReads, ManyThreadsSeeTheSameValues) {
  SegSession session = hero_session();
  session.create_layer("Second");
  for (long long frame = 0; frame < 200; frame += 3) {
    // Each third frame gets between one and four marks, since n starts at 0 and runs up to frame %
    // 4.
    for (int n = 0; n <= frame % 4; ++n) session.add_trimap_mark(2, frame, mark(n));
  }
  std::map<long long, std::string> stamps;
  std::set<long long> answered;
  for (long long frame = 1; frame < 200; frame += 5) {
    stamps[frame] = "s" + std::to_string(frame);
    // All 40 frames are stamped, but only the odd ones are answered and get a live picture. That
    // leaves 20 carried frames: 1, 11, 21 and on to 191.
    if (frame % 2) answered.insert(frame);
  }
  session.record_trimap_carry(2, stamps, answered, {});
  // Reading through a const reference lets the compiler reject calls that could edit the session.
  const SegSession& reader = session;
  const Frames frames = reader.layer_trimap_mark_frames(2);
  std::vector<std::vector<TrimapMark>> expected_marks;
  std::vector<bool> expected_on;
  for (long long frame = 0; frame < 200; ++frame) {
    expected_marks.push_back(reader.trimap_marks(2, frame));
    expected_on.push_back(reader.trimap_carried_on(2, frame));
  }
  // There are 67 frames with marks and 20 with a carried picture. Six have both (21, 51, 81, 111,
  // 141 and 171), so 67 + 20 - 6 gives 81.
  ASSERT_EQ(frames.size(), 81u);

  // The threads share this counter, so it has to be atomic. Wrong reads are added up here and
  // checked once at the end.
  std::atomic<int> mismatches = 0;
  {
    // The inner block ends the life of the jthreads, which joins them. The counter is therefore
    // read only after all threads have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          if (reader.layer_trimap_mark_frames(2) != frames) ++mismatches;
          // i counts the 200 reads while frame starts at a shifted place and wraps from 199 to 0.
          // Thread 7 in round 19 starts at 26, so the threads cover the same frames from different
          // starting points.
          for (long long frame = (t + round) % 200, i = 0; i < 200;
               ++i, frame = (frame + 1) % 200) {
            const auto at = static_cast<std::size_t>(frame);
            if (reader.trimap_marks(2, frame) != expected_marks[at]) ++mismatches;
            if (reader.trimap_carried_on(2, frame) != expected_on[at]) ++mismatches;
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace twk::seg_session
