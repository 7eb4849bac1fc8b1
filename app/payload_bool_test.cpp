/*
 * Checks the accepted spellings, the fallback to the default and reading from the environment.
 * Most inputs run under both defaults, since one alone could not tell a recognised word from a
 * fallback.
 */
#include "app/payload_bool.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace twk::app::payload_bool {
namespace {

TEST(SwitchValue, ReadsTheSpellingsTrimmedInAnyCaseElseTheDefault) {
  struct Case {
    const char* value;
    bool when_default_off;
    bool when_default_on;
  };
  // Equal columns mean the word was recognised; false then true means the default came through, as
  // for "o n", whose inner blank is not trimmed.
  const Case cases[] = {
      {"1", true, true},      {"true", true, true},   {" YES ", true, true}, {"On", true, true},
      {"0", false, false},    {"False", false, false}, {"no\t", false, false}, {"OFF", false, false},
      {"", false, true},      {"2", false, true},     {"enabled", false, true}, {"o n", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(switch_value(c.value, false), c.when_default_off) << "'" << c.value << "'";
    EXPECT_EQ(switch_value(c.value, true), c.when_default_on) << "'" << c.value << "'";
  }
  EXPECT_FALSE(switch_value(std::nullopt, false));
  EXPECT_TRUE(switch_value(std::nullopt, true));
}

TEST(SaysOn, OnlyTheOnSpellingsSayOn) {
  for (const char* on : {"1", "true", " YES ", "On\t"}) EXPECT_TRUE(says_on(on)) << on;
  for (const char* other : {"", "0", "off", "2", "enabled", "o n"}) EXPECT_FALSE(says_on(other)) << other;
}

TEST(EnvSwitch, ReadsTheVariableAsItIsNow) {
  ::unsetenv("TWK_TEST_SWITCH");
  // Unset, the variable yields the default; once set, " off" is trimmed and overrides it, so the
  // value is read at each call.
  EXPECT_TRUE(env_switch("TWK_TEST_SWITCH", true));
  ::setenv("TWK_TEST_SWITCH", " off", 1);
  EXPECT_FALSE(env_switch("TWK_TEST_SWITCH", true));
  ::unsetenv("TWK_TEST_SWITCH");
}

}  // namespace
}  // namespace twk::app::payload_bool
