/*
 * Walks one folder through its life: created, kept while unstamped, kept under its own stamp, then
 * emptied for another uid. The steps build on each other, so their order matters.
 */
#include "app/layer_artifacts.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"

namespace twk::app::layer_artifacts {
namespace {

TEST(LayerArtifacts, PreparingEmptiesOnlyAnotherLayersFolder) {
  fs::TempDir tmp;
  const stdfs::path folder = tmp.path() / "alpha" / "edge_light" / "layer_2";
  prepare_layer_artifact_dir(folder, "uid-a", "edge_light");
  ASSERT_TRUE(fs::is_dir(folder));
  fs::write_atomic(folder / "layer_2_001001.png", "a");
  prepare_layer_artifact_dir(folder, "uid-a", "edge_light");  // unstamped: kept
  EXPECT_TRUE(fs::is_file(folder / "layer_2_001001.png"));

  // The blank before the uid is trimmed on writing, and the upper-case query below matches because
  // case is ignored.
  stamp_artifact_identity(folder, " uid-a", 2, "edge_light");
  EXPECT_TRUE(artifact_identity_matches(folder, "UID-A", "edge_light"));
  prepare_layer_artifact_dir(folder, "uid-a", "edge_light");  // its own: kept
  EXPECT_TRUE(fs::is_file(folder / "layer_2_001001.png"));

  prepare_layer_artifact_dir(folder, "uid-b", "edge_light");  // a deleted layer's: emptied
  EXPECT_TRUE(fs::is_dir(folder));
  // The folder must be wholly empty, which shows that the old stamp was removed along with the
  // picture.
  EXPECT_TRUE(stdfs::is_empty(folder));
}

TEST(LayerArtifacts, ModelArtifactUidNamesLayerAndEngine) {
  EXPECT_EQ(model_artifact_uid(" AB12 ", "edge_light"), "ab12.edge_light");
  EXPECT_NE(model_artifact_uid("ab12", "edge_light"), model_artifact_uid("ab12", "mematte"));
}

}  // namespace
}  // namespace twk::app::layer_artifacts
