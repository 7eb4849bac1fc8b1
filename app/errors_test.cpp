/*
 * Checks how failures are classified from their text and how the application's error types word
 * their messages. The context tests cover both outcomes of exit_if_context_poisoned, the quiet
 * return and the process exit.
 */
#include "app/errors.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace twk::app {
namespace {

TEST(IsOom, JudgesByTextAndAllocationFailure) {
  struct Case {
    const char* text;
    bool oom;
  };
  // The spellings cover words with spaces, joined words and underscores, in mixed case. The empty
  // text must match nothing.
  const Case cases[] = {
      {"CUDA out of memory. Tried to allocate 2.00 GiB", true},
      {"torch.OutOfMemoryError: CUDA error", true},
      {"RuntimeError: CUDA_ERROR_OUT_OF_MEMORY", true},
      {"Server died (exit -9); stderr tail: ... Out Of Memory", true},
      {"No masks found for layer 3", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Wrapped in a plain runtime_error, so the answer can rest on the text alone.
    EXPECT_EQ(is_oom(std::runtime_error(c.text)), c.oom) << c.text;
  }
  // Recognized by its type, whatever its text says.
  EXPECT_TRUE(is_oom(std::bad_alloc()));
}

TEST(AppErrors, ContextPoisoningIsToldByTheFailureText) {
  EXPECT_TRUE(is_context_poisoned_text("CUDA error: an illegal memory access was encountered"));
  EXPECT_TRUE(is_context_poisoned_text("CUDA error: device-side assert triggered"));
  EXPECT_TRUE(is_context_poisoned_text("CUDA error: unspecified launch failure"));
  // Running out of memory must not count as a lost context, or a host would exit over a failure it
  // can survive.
  EXPECT_FALSE(is_context_poisoned_text("CUDA out of memory. Tried to allocate 2.00 GiB"));
  EXPECT_FALSE(is_context_poisoned_text(""));
  std::vector<std::string> said;
  // Returning is itself part of the check, because a match would end the test process.
  exit_if_context_poisoned(std::runtime_error("No masks found"),
                           [&](std::string_view text) { said.emplace_back(text); });
  EXPECT_TRUE(said.empty());
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the tests. The callback
  // prints to standard error because that is where the expected text is looked for, and it passes
  // a length because a string_view need not end in a null.
  EXPECT_EXIT(exit_if_context_poisoned(std::runtime_error("device-side assert triggered"),
                                       [](std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }),
              ::testing::ExitedWithCode(3), "unusable after: device-side assert triggered");
}

TEST(AppErrors, ReportTheirKind) {
  // text() puts the kind before the message.
  EXPECT_EQ(VorlaneError("Clip 'a' has no masks").text(), "VorlaneError: Clip 'a' has no masks");
  EXPECT_EQ(JobCancelledError().text(), "JobCancelledError: Job cancelled");
  const JobCancelledError stopped("Shot 7", 12);
  EXPECT_EQ(stopped.text(), "JobCancelledError: Job cancelled for 'Shot 7' after 12 frames");
  EXPECT_EQ(stopped.clip_name(), "Shot 7");
  EXPECT_EQ(stopped.frames(), 12);
  const VorlaneError translated("MEMatte failed", std::make_exception_ptr(std::runtime_error("e")));
  // An exception_ptr cannot be read directly, so the cause is thrown again and caught by its type.
  try {
    std::rethrow_exception(translated.cause());
  } catch (const std::runtime_error& cause) {
    EXPECT_STREQ(cause.what(), "e");
  }
  // Without a cause the pointer is null, which a caller must check before rethrowing.
  EXPECT_EQ(VorlaneError("x").cause(), nullptr);
  const InvalidStateTransitionError refused("Shot 7", "COMPLETE", "ERROR");
  EXPECT_EQ(refused.text(),
            "InvalidStateTransitionError: Clip 'Shot 7': invalid state transition COMPLETE -> ERROR");
  EXPECT_EQ(refused.clip(), "Shot 7");
  EXPECT_EQ(refused.from_state(), "COMPLETE");
  EXPECT_EQ(refused.to_state(), "ERROR");
}

}  // namespace
}  // namespace twk::app
