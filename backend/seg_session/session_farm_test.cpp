/*
 * Tests the track hand-off and the farm merge with records passed through JSON text, as they would
 * travel between processes. Farm starts a live session with layers 1 and 2 and a worker session
 * read from its text. A merge test edits the worker, calls returned for the text round trip, may
 * then edit the live or the returned session, and merges into live. Edits to the worker made after
 * returned don't reach the merge.
 */
#include <gtest/gtest.h>

#include "backend/seg_session/seg_session.hpp"
#include "core/errors.hpp"

namespace twk::seg_session {
namespace {

TEST(TrackHandoff, WritesSevenKeysAndReadsThemBack) {
  SegSession session;
  // Compared as text, so key order, spacing and the null stop count as well.
  EXPECT_EQ(json::dumps(session.track_runtime_handoff()),
            "{\"resume_checkpoints\": [], \"partial_track_stop\": null, "
            "\"partial_track_masks_saved\": 0, \"vram_rollovers\": [], \"track_lost_frames\": {}, "
            "\"track_layer_bboxes\": {}, \"track_checkpoints_cleared\": []}");
  session._track_lost_frames = {{3, {12, 5, 9}}};
  // Three numbers instead of four: the hand-off carries the list through unchanged, whatever its
  // length.
  session._track_layer_bboxes = {{3, {0.1, 0.2, 0.3}}};
  session._partial_track_masks_saved = 4;
  const Json record = json::parse(json::dumps(session.track_runtime_handoff()));
  EXPECT_EQ(record["track_lost_frames"]["3"], Json::parse("[5, 9, 12]"));
  SegSession other;
  other.apply_track_runtime_handoff(record);
  EXPECT_EQ(other._track_lost_frames, session._track_lost_frames);
  EXPECT_EQ(other._track_layer_bboxes, session._track_layer_bboxes);
  EXPECT_EQ(other._partial_track_masks_saved, 4);

  other.apply_track_runtime_handoff(Json::parse(R"({"track_lost_frames": {"7": [1], "07": [2]}})"));
  EXPECT_EQ(other._track_lost_frames, (std::map<long long, std::set<long long>>{{7, {2}}}));
  // The record has no count, so the earlier 4 gives way to the default 0.
  EXPECT_EQ(other._partial_track_masks_saved, 0);
  EXPECT_THROW(other.apply_track_runtime_handoff(
                   Json::parse(R"({"track_lost_frames": {}, "partial_track_masks_saved": null})")),
               TypeError);
  // The refused record held an empty map; the one entry from before shows that nothing of it was
  // applied.
  EXPECT_EQ(other._track_lost_frames.size(), 1u);
}

// A live session with layers 1 and 2; the worker sees its document as text.
struct Farm {
  SegSession live;
  SegSession worker;
  Farm() {
    live.create_layer("Hero");
    live.create_layer("Rotor");
    // The copy keeps the layers' ids and artifact_uids, which is what lets the merge recognise
    // them as the same layers.
    worker = SegSession::from_dict(json::parse(json::dumps(live.to_dict())));
  }
  // What the worker's task result carries back, read again on the live side.
  std::pair<SegSession, Json> returned() const {
    return {SegSession::from_dict(json::parse(json::dumps(worker.to_dict()))),
            json::parse(json::dumps(worker.track_runtime_handoff()))};
  }
};

TEST(FarmMergeBack, RoundTripThroughText) {
  Farm farm;
  farm.worker.create_layer("Hero");  // worker-side id 3
  farm.worker.set_layer_crop_boxes(1, {{"4", {0.1, 0.1, 0.5, 0.5}}});
  farm.worker.get_layer(2)->source = "merged";
  farm.worker.get_layer(2)->masks_dir_str = "/farm/masks";
  farm.worker._track_lost_frames = {{1, {8, 9}}, {3, {2}}};
  farm.worker._resume_checkpoints = Json::parse(R"([{"layer_id": 1, "obj_id": 1}])");
  auto [remote, handoff] = farm.returned();

  // Made after the worker's copy was taken: live holds frame 2 and the worker frame 4, so the
  // merge has to end with both.
  farm.live.set_layer_crop_boxes(1, {{"2", {0.2, 0.2, 0.4, 0.4}}});
  farm.live.create_layer("Late");  // takes id 3 locally first: the remote 3 is stale
  log::Capture capture;
  const std::vector<long long> added = farm.live.merge_remote_result(&remote, handoff);
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);
  EXPECT_TRUE(capture.messages("WARNING")[0].starts_with(
      "Ignoring stale remote result for layer 3: live uid "));
  const Layer& hero = *farm.live.get_layer(1);
  EXPECT_EQ(hero.crop_boxes.size(), 2u);
  EXPECT_EQ(farm.live.get_layer(2)->masks_dir_str, "/farm/masks");
  EXPECT_EQ(farm.live.get_layer(3)->name, "Late 1");
  // Layer 3's lost frames went with the refused layer; the checkpoint checked next stays because
  // object 1 has the same instance uid on both sides.
  EXPECT_EQ(farm.live._track_lost_frames, (std::map<long long, std::set<long long>>{{1, {8, 9}}}));
  EXPECT_EQ(farm.live._resume_checkpoints.size(), 1u);
}

TEST(FarmMergeBack, NewLayersJoinWithTheirObjectsAndNamesResolved) {
  Farm farm;
  farm.worker.create_layer("Hero");
  // Set directly, past the name resolution, to clash with live layer 1, which create_layer named
  // "Hero 1".
  farm.worker.get_layer(3)->name = "Hero 1";
  auto [remote, handoff] = farm.returned();
  const std::vector<long long> added = farm.live.merge_remote_result(&remote, handoff);
  EXPECT_EQ(added, std::vector<long long>{3});
  EXPECT_EQ(farm.live.get_layer(3)->name, "Hero 2");
  EXPECT_TRUE(farm.live.objects.contains(3));
  // The worker used 3 for its new layer, so its counter of 4 wins over the live 3.
  EXPECT_EQ(farm.live.next_object_id, 4);
  EXPECT_EQ(farm.live.merge_remote_result(nullptr, handoff), std::vector<long long>{});
}

TEST(FarmMergeBack, ConflictingAndStaleLayersChangeNothing) {
  Farm farm;
  Layer copy = farm.worker.layers[0];
  copy.object_id = 9;  // a new id wearing a live layer's uid
  copy.crop_boxes = {{1, {0.1, 0.1, 0.2, 0.2}}};
  farm.worker.layers.push_back(copy);
  farm.worker.get_layer(2)->artifact_uid = "0123";
  farm.worker.get_layer(2)->masks_dir_str = "/stale";
  farm.worker._partial_track_masks_saved = 5;
  farm.worker.next_object_id = 50;
  auto [remote, handoff] = farm.returned();
  // Reading the document rotated the copied uid; a worker-side edit brings it back.
  remote.get_layer(9)->artifact_uid = farm.live.layers[0].artifact_uid;
  // With layer 1 gone, layers 2 and 9 are both refused. An accepted layer would let the saved-mask
  // count of 5 and the counter of 50 through.
  remote.layers.erase(remote.layers.begin());  // only the refused layers come back
  const Json before = farm.live.to_dict();
  log::Capture capture;
  EXPECT_TRUE(farm.live.merge_remote_result(&remote, handoff).empty());
  EXPECT_EQ(capture.messages("WARNING"),
            (std::vector<std::string>{
                "Ignoring stale remote result for layer 2: live uid " +
                    farm.live.layers[1].artifact_uid + ", remote uid 0123",
                "Ignoring remote layer 9: artifact_uid already belongs to live layer 1"}));
  EXPECT_EQ(farm.live.to_dict(), before);
  EXPECT_EQ(farm.live._partial_track_masks_saved, 0);
}

TEST(FarmMergeBack, AlphaFolderIsNeverBound) {
  Farm farm;
  farm.worker.get_layer(1)->alpha_dir = "/farm/alpha";
  auto [remote, handoff] = farm.returned();
  log::Capture capture;
  // Merged without a hand-off, so the warning comes from the layer merge alone.
  farm.live.merge_remote_result(&remote);
  EXPECT_EQ(capture.messages("WARNING"),
            std::vector<std::string>{
                "Farm result for layer 1 carries an alpha dir on a 'sam' layer; not binding it"});
  EXPECT_FALSE(farm.live.get_layer(1)->alpha_dir);
}

}  // namespace
}  // namespace twk::seg_session
