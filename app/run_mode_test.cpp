/*
 * Checks the default, the tolerance for case and blanks, and the refusal of unknown modes.
 */
#include "app/run_mode.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace twk::app::run_mode {
namespace {

TEST(RunMode, NoneContinuesAndKnownModesKeepTheirSpelling) {
  EXPECT_EQ(normalize_run_mode(std::nullopt), "continue");
  EXPECT_EQ(normalize_run_mode("continue"), "continue");
  EXPECT_EQ(normalize_run_mode(" Regenerate "), REGENERATE);
}

TEST(RunMode, AnUnknownModeIsRefusedNamingIt) {
  // An empty text is refused, unlike nullopt, and a known word followed by more text does not
  // match either.
  for (const std::string_view mode : {"", "redo", "continue please"}) {
    try {
      normalize_run_mode(mode);
      ADD_FAILURE() << mode;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + std::string(mode) + "'"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace twk::app::run_mode
