// The object's look on the scene library's photographed people: the same man
// frames later, under changed light or with his mask's edge a little off, is
// alike; a woman in other clothes, or his mask with her taken in, is not, and
// a look learnt onto her does not make her the object.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "models/sam3/identity.hpp"
#include "models/scene_library/crowd_cases.hpp"
#include "models/scene_library/scene.hpp"

namespace twk::models::sam3::identity {
namespace {

constexpr int HIM = 0, HER = 1;
// She walks beside him at his pace until about a quarter of the clip.
constexpr int PROMPTED = 0, LATER = 12;

class Looks : public ::testing::Test {
 protected:
  Looks()
      : scene_(scene_library::crowd_case("occluder_crosses", {{640, 480}, 60, 1})),
        first_(scene_.frame(PROMPTED)),
        later_(scene_.frame(LATER)),
        his_(look_of(first_.image, first_.visible[HIM])) {}

  scene_library::Scene scene_;
  scene_library::Frame first_, later_;
  Look his_;
};

TEST_F(Looks, TheSameManLaterIsAlikeAndNeitherSomebodyElseNorHimWithHerTakenInIs) {
  struct Case {
    std::string what;
    cv::Mat mask;
    bool alike;
  };
  cv::Mat inside, moved = cv::Mat::zeros(later_.visible[HIM].size(), CV_8UC1);
  cv::erode(later_.visible[HIM], inside, cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7}));
  cv::warpAffine(later_.visible[HIM], moved, cv::Mat_<double>({2, 3}, {1, 0, 3, 0, 1, -4}), moved.size());
  const std::vector<Case> cases = {
      {"him, 12 frames on, the light changed", later_.visible[HIM], true},
      // A tracked mask's edge a little off: the share of each colour in a band moves.
      {"him, the mask's edge 3 px in", inside, true},
      {"him, the mask 5 px off", moved, true},
      {"her", later_.visible[HER], false},
      {"him with her taken in", later_.visible[HIM] | later_.visible[HER], false},
  };
  for (const Case& c : cases) {
    const double like = likeness(his_, his_, look_of(later_.image, c.mask));
    EXPECT_EQ(like >= SAME, c.alike) << c.what << ": " << like;
  }
}

TEST_F(Looks, ALookLearntOntoSomebodyElseDoesNotMakeHerTheObject) {
  const Look hers = look_of(later_.image, later_.visible[HER]);
  Look learnt = his_;
  for (int step = 0; step < 40; ++step) learn(learnt, hers, 0.1);
  EXPECT_GE(likeness(learnt, learnt, hers), SAME) << "learnt alone, the look would take her";
  EXPECT_LT(likeness(his_, learnt, hers), SAME);
}

}  // namespace
}  // namespace twk::models::sam3::identity
