/*
 * Checks that a keyframe's stamp follows the frame index and the prompt values but not the order
 * of the keys.
 */
#include "app/track_record.hpp"

#include <gtest/gtest.h>

namespace twk::app::track_record {
namespace {

TEST(KeyframeSignature, SameAuthoredPromptsSignAlikeAndAnyChangeDiffers) {
  const Json prompts = {{"texts", {"cup"}}, {"points", {{0.25, 0.5}}}, {"labels", {1}}};
  const Json reordered = {{"labels", {1}}, {"points", {{0.25, 0.5}}}, {"texts", {"cup"}}};
  const std::string stamp = keyframe_signature(7, prompts);
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(keyframe_signature(7, reordered), stamp);
  EXPECT_NE(keyframe_signature(8, prompts), stamp);
  // Each variant starts from a fresh copy of `prompts`, so exactly one value differs from the
  // stamped original.
  Json moved = prompts;
  moved["points"][0][0] = 0.26;
  EXPECT_NE(keyframe_signature(7, moved), stamp);
  Json flipped = prompts;
  flipped["labels"][0] = 0;
  EXPECT_NE(keyframe_signature(7, flipped), stamp);
}

}  // namespace
}  // namespace twk::app::track_record
