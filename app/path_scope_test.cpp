/*
 * Checks is_within on equal, nested, merely similar and unrelated paths, then with another
 * separator.
 */
#include "app/path_scope.hpp"

#include <gtest/gtest.h>

namespace twk::app::path_scope {
namespace {

TEST(PathScope, ComparesWholeParts) {
  struct Case {
    const char* path;
    const char* scope;
    bool within;
  };
  // The "Hardcopy" rows share the scope's text but not its whole last part; the "beta" row holds
  // the scope, but not at the start.
  const Case cases[] = {
      {"alpha/Hard", "alpha/Hard", true},
      {"alpha/Hard/layer_1", "alpha/Hard", true},
      {"alpha/Hard/_raw/obj_3", "alpha/Hard", true},
      {"alpha/Hardcopy", "alpha/Hard", false},
      {"alpha/Hardcopy/layer_1", "alpha/Hard", false},
      {"alpha", "alpha/Hard", false},
      {"alpha/hard/layer_1", "alpha/Hard", false},
      {"beta/alpha/Hard", "alpha/Hard", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_within(c.path, c.scope), c.within) << c.path << " in " << c.scope;
  }
  EXPECT_TRUE(is_within("alpha\\Hard\\layer_1", "alpha\\Hard", "\\"));
  // Mixed separators fail because neither is converted to the other.
  EXPECT_FALSE(is_within("alpha/Hard/layer_1", "alpha\\Hard", "\\"));
}

}  // namespace
}  // namespace twk::app::path_scope
