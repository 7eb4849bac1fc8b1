/*
 * Puts chosen texts into one environment variable and checks what the readers return, log or
 * throw. The tests share that variable and the process environment, so each sets it before reading
 * and unsets it at its end.
 */
#include "core/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"

namespace twk::env {
namespace {

constexpr const char* NAME = "TWK_ENV_TEST_SETTING";

// Sets the test variable (none: unsets it) for one case.
void set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(NAME, value->c_str(), 1);
  } else {
    ::unsetenv(NAME);
  }
}

TEST(Env, TextAndSwitch) {
  set(std::nullopt);
  EXPECT_EQ(get(NAME), std::nullopt);
  EXPECT_EQ(text(NAME, "fallback"), "fallback");
  EXPECT_TRUE(switch_on(NAME, true));
  EXPECT_FALSE(switch_on(NAME, false));
  set("");
  EXPECT_EQ(get(NAME), "");
  EXPECT_EQ(text(NAME, "fallback"), "");

  const std::vector<std::pair<std::string, bool>> switches = {
      {"0", false}, {" OFF ", false}, {"False", false}, {"no", false},
      {"1", true},  {"", true},       {"yes", true},    {"nope", true}};
  for (const auto& [raw, on] : switches) {
    set(raw);
    // The fallback is the opposite of the expected answer, so returning it by mistake fails the
    // row.
    EXPECT_EQ(switch_on(NAME, !on), on) << raw;
  }
  set(std::nullopt);
}

TEST(Env, NumbersReadOrMeetTheCallersReaction) {
  // Each row is read both ways: "1.5" fails as an integer and gives 16, but reads as the number
  // 1.5.
  const struct {
    std::optional<std::string> raw;
    long long integer;  // with the default 16
    double number;      // with the default 2.5
  } cases[] = {
      {std::nullopt, 16, 2.5}, {" 24 ", 24, 24.0}, {"1_000", 1000, 1000.0}, {"-3", -3, -3.0},
      {"soon", 16, 2.5},       {"", 16, 2.5},      {"1.5", 16, 1.5},        {"-inf", 16, -INFINITY},
  };
  for (const auto& c : cases) {
    set(c.raw);
    const std::string quoted = "'" + c.raw.value_or("") + "'";
    // A set text counts as unreadable when its expected result equals the default, so a new row
    // with readable text must not expect 16 or 2.5.
    const bool int_reads = !c.raw || c.integer != 16;
    const bool number_reads = !c.raw || c.number != 2.5;
    std::vector<std::string> expected;
    if (!int_reads)
      expected.push_back("WARNING core.env_test: Invalid " + std::string(NAME) + "=" + quoted +
                         "; using 16");
    if (!number_reads)
      expected.push_back("WARNING core.env: Invalid " + std::string(NAME) + "=" + quoted +
                         "; using 2.500");

    log::Capture capture;
    EXPECT_EQ(integer(NAME, 16, {.logger = "core.env_test"}), c.integer) << quoted;
    EXPECT_EQ(number(NAME, 2.5), c.number) << quoted;
    // The order follows the calls: "soon" logs the integer warning, then the number warning, while
    // " 24 " logs nothing.
    EXPECT_EQ(capture.lines(), expected) << quoted;
    if (!int_reads) {
      EXPECT_THROW(integer(NAME, 16, {.refuse = true}), ValueError) << quoted;
    }
    if (!number_reads) {
      EXPECT_THROW(number(NAME, 2.5, {.refuse = true}), ValueError) << quoted;
    }
  }
  set("nan");
  // NaN equals nothing, not even itself, so it cannot be a row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(number(NAME, 2.5, {.refuse = true})));
  set(std::nullopt);
}

TEST(Env, RefusalNamesTheVariableAndTheText) {
  set("lots");
  try {
    integer(NAME, 16, {.refuse = true});
    // Without this, a call that throws nothing would pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Invalid ") + NAME +
                                         "='lots': invalid literal for int() with base 10: 'lots'");
  }
  set(std::nullopt);
}

}  // namespace
}  // namespace twk::env
