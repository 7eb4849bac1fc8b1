/*
 * Redirects descriptor 2 to a pipe, or closes it, around calls of write_line, then checks the
 * bytes that arrived or merely that the call returned.
 */
#include "core/diagnostics.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace twk::diagnostics {
namespace {

// Runs `write` with standard error pointed at `target` (closed when negative),
// then puts standard error back.
template <class F>
void with_stderr(int target, F write) {
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  if (target < 0) {
    ::close(STDERR_FILENO);
  } else {
    ::dup2(target, STDERR_FILENO);
  }
  // `write` must return normally, since an exception would skip the two calls that put standard
  // error back.
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

TEST(DiagnosticsTest, EachLineIsTheTagTheTextAndALineEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  with_stderr(ends[1], [] {
    write_line("[host] ", "ready");
    write_line({}, "untagged");
    write_line("[host] ", "");
  });
  ::close(ends[1]);
  std::string got;
  char buf[256];
  // read reaches 0 only because no write end is left: restoring descriptor 2 dropped one, closing
  // ends[1] the other.
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(ends[0]);
  EXPECT_EQ(got, "[host] ready\nuntagged\n[host] \n");
}

TEST(DiagnosticsTest, ALineWithNowhereToGoIsDropped) {
  with_stderr(-1, [] { write_line("[host] ", "lost"); });
  SUCCEED();
}

}  // namespace
}  // namespace twk::diagnostics
