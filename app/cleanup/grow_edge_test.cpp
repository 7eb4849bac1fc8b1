/*
 * Exercises the edge edits on real files in a temporary folder and the growth on a small square.
 * The first test reads the same folder unstamped, stamped for another layer and stamped for the
 * right one, so the pictures stay the same and only the stamp decides whether they count.
 */
#include "app/cleanup/grow_edge.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/layer_artifacts.hpp"
#include "backend/seg_session/seg_session.hpp"
#include "core/fs.hpp"

namespace twk::app::grow_edge {
namespace {

// A black picture of side x side with a white square whose top left corner is at (at, at).
cv::Mat square(int side, int at, int size) {
  cv::Mat out = cv::Mat::zeros(side, side, CV_8U);
  out(cv::Rect(at, at, size, size)).setTo(255);
  return out;
}

TEST(GrowEdge, EditsCountOnlyForTheLayerTheyWereMadeFor) {
  fs::TempDir tmp;
  const seg_session::Layer layer(3, "car", "#ff0000", "uid-3");
  const stdfs::path folder = tmp.path() / "cleanup" / "Cleanup" / "layer_3" / "edge";
  stdfs::create_directories(folder);
  cv::imwrite((folder / "edge_001002.png").string(), square(8, 2, 4));
  cv::imwrite((folder / "edge_000990.png").string(), square(8, 2, 4));  // before the clip's first frame

  const cv::Mat arr = cv::Mat::zeros(16, 16, CV_8U);
  EXPECT_FALSE(EdgeReader(tmp.path(), layer, 1001).edge(1002, arr).first) << "an unstamped folder";
  // The layer number is the same and only the uid differs, so the number alone must not be enough.
  layer_artifacts::stamp_artifact_identity(folder, "uid-other", 3, EDGE_ENGINE);
  EXPECT_EQ(EdgeReader(tmp.path(), layer, 1001).stamps({1001, 1002}), Json::array());

  layer_artifacts::stamp_artifact_identity(folder, "uid-3", 3, EDGE_ENGINE);
  // A new reader is needed after each stamping, because the stamp is checked only in the
  // constructor.
  const EdgeReader reader(tmp.path(), layer, 1001);
  // 1001 has no file and 990 lies before the start frame, which leaves 1002 alone.
  const Json stamps = reader.stamps({1001, 1002, 990});
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0][0], 1002);
  const auto [edited, source] = reader.edge(1002, arr);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->size(), arr.size()) << "scaled to the mask's size";
  // The 4x4 square doubles with the picture from 8 to 16 pixels a side: 8 x 8 = 64.
  EXPECT_EQ(cv::countNonZero(*edited), 64);
  EXPECT_EQ(source, (folder / "edge_001002.png").string());
  EXPECT_FALSE(reader.edge(1001, arr).first);
}

TEST(GrowEdge, GrowthCountsPixelsAtTheReferenceSize) {
  const cv::Mat mask = square(40, 16, 8);
  const struct {
    long long px;
    std::optional<long long> ref;
    int side;  // of the grown square's bounding box
  } cases[] = {{0, std::nullopt, 8}, {2, std::nullopt, 12}, {-2, std::nullopt, 4}, {4, 80, 12}, {1, 20, 12}};
  // The reference cases both come to 2 px on the 40 px mask: 4 x 40/80 and 1 x 40/20, so 8 becomes
  // 12. The box is measured rather than the area because the elliptical kernel does not fill the
  // corners.
  for (const auto& c : cases) {
    const cv::Rect box = cv::boundingRect(grow(mask, c.px, c.ref));
    EXPECT_EQ(box.width, c.side) << c.px << " " << c.ref.value_or(0);
  }
}

}  // namespace
}  // namespace twk::app::grow_edge
