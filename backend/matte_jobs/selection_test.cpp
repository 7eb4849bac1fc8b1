// Which layers a run processes, and the folder of each layer's hard masks.

#include <gtest/gtest.h>

#include <fstream>

#include "app/layer_artifacts.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/planning.hpp"
#include "core/fs.hpp"

namespace twk::matte_jobs {
namespace {

using detail::_matting_input_layers;
using Ids = std::vector<long long>;

Ids ids_of(const std::vector<Layer*>& layers) {
  Ids ids;
  for (const Layer* layer : layers) ids.push_back(layer->object_id);
  return ids;
}

// Layers 1..4, folder 5 holding 3 and 4; layer 2 hidden.
SegSession session_with_folder() {
  SegSession session;
  for (const char* name : {"A", "B", "C", "D"}) session.create_layer(name);
  const long long folder = session.create_group("Folder", {3, 4}).object_id;
  EXPECT_EQ(folder, 5);
  session.get_layer(2)->visible = false;
  return session;
}

TEST(LayerSelection, SelectionTable) {
  struct Case {
    std::optional<std::vector<Json>> selected;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {1, 3, 4}},                     // every visible layer, no folder header
      {std::vector<Json>{5}, {3, 4}},                // a folder: its visible layers
      {std::vector<Json>{2}, {}},                    // a hidden layer
      {std::vector<Json>{"4", 4, 1}, {1, 4}},        // texts of digits, an id twice
      {std::vector<Json>{99}, {}},                   // no such layer
  };
  for (const Case& c : cases) {
    SegSession session = session_with_folder();
    EXPECT_EQ(ids_of(_matting_input_layers(session, c.selected)), c.expected);
  }
  SegSession session = session_with_folder();
  session.get_layer(5)->visible = false;  // a hidden folder hides its layers
  EXPECT_EQ(ids_of(_matting_input_layers(session, std::nullopt)), (Ids{1}));

  // Without a session a folder id is not widened, and names no layer on the plate.
  SegSession plain = session_with_folder();
  EXPECT_EQ(ids_of(detail::_filter_selected_layers(seg_session::layers_on_plate(plain),
                                                   std::vector<Json>{5})),
            Ids{});
}

TEST(LayerSelection, AnEmptySelectionIsRefused) {
  SegSession none;
  try {
    _matting_input_layers(none, std::vector<Json>{});
    FAIL();
  } catch (const app::VorlaneError& e) {
    EXPECT_STREQ(e.what(), "No layer selected. Select the layer you want to work on and run again.");
  }
}

class MaskDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    session.create_layer("Hero");
    session.create_layer("Other");
  }
  void stamp(const stdfs::path& folder, const Layer& layer) const {
    stdfs::create_directories(folder);
    app::layer_artifacts::write_artifact_identity(folder, {layer.artifact_uid, layer.object_id, "sam"});
  }
  void mask_in(const stdfs::path& folder, long long disk) const {
    stdfs::create_directories(folder);
    std::ofstream(folder / ("layer_1_00" + std::to_string(disk) + ".png")) << "x";
  }
  const Layer& hero() { return *session.get_layer(1); }
  const Layer& other() { return *session.get_layer(2); }
  ClipEntry clip() const {
    return ClipEntry{.name = "shot", .root_path = dir.path().string(), .start_frame = 1001};
  }
  stdfs::path sam() const { return dir.path() / "alpha" / "Hard"; }

  fs::TempDir dir;
  SegSession session;
};

TEST_F(MaskDirs, TheModulesAnswerUnderTheSamFolder) {
  mask_in(sam() / "layer_1", 1001);
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), sam()), sam() / "layer_1");
  // Another masks root: its copy only when stamped for this layer.
  const stdfs::path local = dir.path() / "local";
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), local), sam() / "layer_1");
  stamp(local / "layer_1", other());
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), local), sam() / "layer_1");
  stamp(local / "layer_1", hero());
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), local), local / "layer_1");
  // A start frame of 0 is used as given, not the clip's.
  stdfs::remove_all(sam() / "layer_1");
  mask_in(sam() / "layer_1", 5);
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), sam()), sam() / ".unowned_layer_1");
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), sam(), 0), sam() / "layer_1");
}

TEST_F(MaskDirs, WithoutAnAnswerOnlyAFolderStampedForTheLayerServes) {
  stamp(sam() / "layer_1", other());  // a reused number
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), sam()), sam() / ".unowned_layer_1");
  stamp(sam() / "layer_1", hero());
  EXPECT_EQ(detail::_resolved_layer_mask_dir(clip(), hero(), sam()), sam() / "layer_1");
  EXPECT_EQ(std::string(detail::_no_masks_error("Edge Light", sam()).what()),
            "Edge Light: no non-empty masks found under " + sam().string() +
                " - nothing to matte. Track the layers first, or check that the masks are on the "
                "storage this machine reads.");
}

}  // namespace
}  // namespace twk::matte_jobs
