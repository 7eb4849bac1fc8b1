// The tracker's memory reach as the host reads it, and the trimming of the
// tracker's per-frame state behind a propagation walk.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/sam3_host/outside_test.hpp"
#include "cli/sam3_host/sam3_server.hpp"
#include "core/fs.hpp"
#include "models/sam3/sam3.hpp"

namespace twk::sam3_host {
namespace {

namespace sam3 = models::sam3;

// Checks the reach and the eviction on hand-built tracker state, with no clip and no inference.
// The fixture gives one object an entry on each frame, all five fields filled, and shares that
// entry with the frame cache. After an eviction, counting the fields left tells whether a frame
// was dropped, thinned or spared. Exact border frames are asserted, so a change to a window
// constant shows up here.
sam3::OutputEntry full_entry() {
  sam3::OutputEntry entry;
  entry["pred_masks"] = at::zeros({1});
  for (const std::string_view field : SAM3Server::HEAVY_MEMORY_FIELDS) entry[std::string(field)] = at::zeros({1});
  return entry;
}

class Memory : public ::testing::Test {
 protected:
  Memory() : server_(dir_.path(), 16, 0.5, test_outside::outside({.free_ram_share = std::int64_t{1} << 30})) {}

  // A video predictor whose tracker model has these memory settings.
  void tracker(std::int64_t num_maskmem, std::int64_t max_obj_ptrs) {
    // Each call installs a fresh predictor, so a setting of 0 falls back to the default and not to
    // what the previous call set.
    auto predictor = std::make_shared<sam3::Sam3VideoPredictor>();
    predictor->model = std::make_shared<sam3::Sam3VideoModel>(sam3::Config{});
    predictor->model->tracker->model->num_maskmem = num_maskmem;
    predictor->model->tracker->model->max_obj_ptrs_in_encoder = max_obj_ptrs;
    server_.residency().use_models({.video_predictor = predictor});
  }

  // One tracked object with an output on every frame from 0 to `last`, and
  // a cached output on each of those frames.
  sam3::OutputDict& walked_to(long long last) {
    auto bucket = std::make_shared<sam3::TrackingState>();
    bucket->obj_ids = {1};
    state_->sam2_inference_states.push_back(bucket);
    for (long long frame = 0; frame <= last; ++frame) {
      bucket->output_dict->non_cond_frame_outputs[frame] = std::make_shared<sam3::OutputEntry>(full_entry());
      // Both maps point at one entry, so dropping it from the cache leaves the object's own record
      // in place.
      state_->cached_frame_outputs[frame][1] = bucket->output_dict->non_cond_frame_outputs[frame];
    }
    // The reference stays good after the local pointer goes, because the state holds the bucket.
    return *bucket->output_dict;
  }

  // "gone", "stripped" or "whole" for the object's output of each frame.
  std::string kept(const sam3::OutputDict& dict, long long frame) const {
    const auto found = dict.non_cond_frame_outputs.find(frame);
    if (found == dict.non_cond_frame_outputs.end()) return "gone";
    // Thinning leaves just the masks, one field of five; a count other than one or five means too
    // much or too little was erased.
    if (found->second->size() == 1 && found->second->count("pred_masks")) return "stripped";
    return found->second->size() == 5 ? "whole" : "damaged";
  }

  // Declared first, so that the folder exists when the server is built on it and outlives the
  // server.
  fs::TempDir dir_{"twk-sam3-memory-"};
  SAM3Server server_;
  std::shared_ptr<sam3::InferenceState> state_ = std::make_shared<sam3::InferenceState>();
};

TEST_F(Memory, ReachComesFromTheTrackerModelWithDefaultsForWhatIsUnset) {
  EXPECT_EQ(server_._memory_reach(), std::make_pair(6LL, 15LL)) << "no predictor";
  struct Case {
    std::int64_t num_maskmem, max_obj_ptrs;
    std::pair<long long, long long> reach;
  };
  // Settings of 1 and 2 give 0 and 1 once reduced, and the floor lifts the first to 1.
  for (const Case& c : {Case{7, 16, {6, 15}}, Case{0, 0, {6, 15}}, Case{1, 2, {1, 1}}, Case{9, 64, {8, 63}}}) {
    tracker(c.num_maskmem, c.max_obj_ptrs);
    EXPECT_EQ(server_._memory_reach(), c.reach) << c.num_maskmem << " " << c.max_obj_ptrs;
  }
}

TEST_F(Memory, ProtectedFramesSurroundEveryConditioningFrameOnce) {
  EXPECT_TRUE(server_._protected_frames(state_.get(), 15).empty());
  EXPECT_TRUE(server_._protected_frames(nullptr, 15).empty());
  sam3::OutputDict& dict = walked_to(0);
  dict.cond_frame_outputs[0] = std::make_shared<sam3::OutputEntry>();
  dict.cond_frame_outputs[100] = std::make_shared<sam3::OutputEntry>();
  // Frame 100 conditions both the session's own record and the object's, and its range must come
  // out once.
  state_->output_dict->cond_frame_outputs[100] = std::make_shared<sam3::OutputEntry>();

  const std::set<long long> frames = server_._protected_frames(state_.get(), 15);
  std::set<long long> expected;
  for (long long f = -15; f <= 15; ++f) expected.insert(f);
  for (long long f = 85; f <= 115; ++f) expected.insert(f);
  EXPECT_EQ(frames, expected);
}

TEST_F(Memory, EvictionDropsAndStripsBehindTheWalkButSparesConditioningNeighbours) {
  sam3::OutputDict& dict = walked_to(110);
  dict.cond_frame_outputs[50] = std::make_shared<sam3::OutputEntry>(full_entry());
  // At frame 100 the heavy window of 6 spares 94 onward and the entry window of 30 keeps 70
  // onward; 50 plus or minus 15 protects 35 to 65. Cached frames go back 3, to 97.
  server_._evict_frame_cache(state_.get(), 100);

  for (long long frame = 0; frame <= 110; ++frame) {
    const std::string expected = frame >= 35 && frame <= 65 ? "whole"
                                 : frame < 70               ? "gone"
                                 : frame <= 93              ? "stripped"
                                                            : "whole";
    EXPECT_EQ(kept(dict, frame), expected) << "frame " << frame;
  }
  EXPECT_EQ(dict.cond_frame_outputs.at(50)->size(), 5u) << "conditioning outputs are never touched";
  EXPECT_EQ(state_->cached_frame_outputs.begin()->first, 97);
  EXPECT_EQ(state_->cached_frame_outputs.rbegin()->first, 110) << "frames ahead stay cached";
}

TEST_F(Memory, EvictionFollowsTheWalksDirectionAndTheModelsPointerReach) {
  tracker(7, 64);
  sam3::OutputDict& dict = walked_to(100);
  dict.non_cond_frame_outputs[40] = nullptr;  // not an entry: never stripped
  // Walking backward from 10, behind means higher numbers: thinning starts past 16, removal past
  // 73, and the cache is cut past 13.
  server_._evict_frame_cache(state_.get(), 10, std::nullopt, true);
  EXPECT_EQ(state_->cached_frame_outputs.rbegin()->first, 13);
  EXPECT_EQ(state_->cached_frame_outputs.begin()->first, 0);
  EXPECT_EQ(kept(dict, 73), "stripped");
  EXPECT_EQ(kept(dict, 74), "gone") << "63 frames of pointer reach, counted backward";
  EXPECT_EQ(kept(dict, 16), "whole");
  EXPECT_EQ(kept(dict, 17), "stripped");
  EXPECT_EQ(kept(dict, 0), "whole") << "ahead of a backward walk";
  // Frame 40 lies between the two windows, where the null entry is met and left in the map.
  EXPECT_TRUE(dict.non_cond_frame_outputs.count(40));

  server_._evict_frame_cache(nullptr, 100);  // a session without tracker state: nothing to do
}

}  // namespace
}  // namespace twk::sam3_host
