/*
 * Checks the exact JSON of a set and a default recipe, the round trip, and the fallback to
 * defaults.
 */
#include "app/import_recipe.hpp"

#include <gtest/gtest.h>

namespace twk::app::import_recipe {
namespace {

TEST(ImportRecipe, RoundTripsAndReadsAnythingElseAsDefault) {
  const ImportRecipe chosen{.color = "linear", .max_size = 2048};
  EXPECT_EQ(chosen.to_json().dump(), R"({"color":"linear","max_size":2048})");
  EXPECT_EQ(ImportRecipe::from_json(chosen.to_json()), chosen);
  EXPECT_EQ(ImportRecipe().to_json().dump(), R"({"color":"auto","max_size":null})");
  // The first three texts are not objects; the last two are, with both values refused by
  // from_json's checks.
  for (const char* text : {"null", "[1]", "\"srgb\"", R"({"color": "grey", "max_size": -4})",
                           R"({"color": 3, "max_size": "big"})"}) {
    EXPECT_EQ(ImportRecipe::from_json(Json::parse(text)), ImportRecipe()) << text;
  }
}

}  // namespace
}  // namespace twk::app::import_recipe
