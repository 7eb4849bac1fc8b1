/*
 * Checks safe_sequence_name against a table of names and their expected results.
 */
#include "app/engines/sam3_tracker/sequence_name.hpp"

#include <gtest/gtest.h>

namespace twk::app::engines::sam3_tracker::sequence_name {
namespace {

TEST(SafeSequenceName, KeepsTheSafeCharactersAndNeverGivesAHiddenOrEmptyName) {
  // In "plate 01/../x" the inner dots stay, since just the leading ones are dropped, while the
  // slashes become "_".
  const std::pair<const char*, const char*> cases[] = {
      {"shot_010-v2.a", "shot_010-v2.a"},
      {"plate 01/../x", "plate_01_.._x"},
      {"caf\xc3\xa9", "caf_"},
      {"..hidden", "hidden"},
      {"...", "clip"},
      {"", "clip"},
      {"a\\b:c", "a_b_c"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(safe_sequence_name(name), safe) << name;
}

}  // namespace
}  // namespace twk::app::engines::sam3_tracker::sequence_name
