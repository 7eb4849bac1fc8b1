/*
 * Checks the hint text StderrTail builds: which lines it quotes, what bind drops and where a long
 * line is cut.
 */
#include "app/engine_host/stderr_tail.hpp"

#include <gtest/gtest.h>

#include <string>

namespace twk::app::engine_host::stderr_tail {
namespace {

TEST(StderrTail, HintQuotesTheLastLinesOfTheBoundChild) {
  StderrTail tail;
  EXPECT_EQ(tail.hint("/logs/a.log"), "");
  // Seven lines exceed HINT_LINES but not KEPT_LINES, so the first two are missing from the hint
  // although still kept.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(tail.add("line " + std::to_string(i)), std::nullopt);
  EXPECT_EQ(tail.hint("/logs/a.log"),
            "; stderr tail: line 3 | line 4 | line 5 | line 6 | line 7 (log: /logs/a.log)");
  EXPECT_EQ(tail.hint(std::nullopt), "; stderr tail: line 3 | line 4 | line 5 | line 6 | line 7");
  tail.bind(std::make_shared<threads::Event>());
  EXPECT_EQ(tail.hint("/logs/a.log"), "");
  EXPECT_EQ(tail.add("RuntimeError: CUDA out of memory"), "the host reports running out of memory");
}

TEST(StderrTail, LongLinesAreCutBeforeAWholeCharacter) {
  StderrTail tail;
  // The two-byte character fills bytes 299 and 300, so a cut at 300 would split it and moves back
  // to 299.
  tail.add(std::string(StderrTail::HINT_LINE_CHARS - 1, 'x') + "\u00e9tail");
  EXPECT_EQ(tail.hint("l"),
            "; stderr tail: " + std::string(StderrTail::HINT_LINE_CHARS - 1, 'x') + "... (log: l)");
}

}  // namespace
}  // namespace twk::app::engine_host::stderr_tail
