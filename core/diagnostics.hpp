#pragma once
// The one writer of the hosts' tagged diagnostic lines on standard error.

#include <string_view>

namespace twk::diagnostics {

// "<tag><text>" and a line end, written to standard error with one write, so
// lines from several threads never mix. Any thread may call. A line that cannot
// be written (standard error closed, its reader gone) is dropped: hosts write
// diagnostics while they handle failures, and a diagnostic must never become a
// failure of its own.
void write_line(std::string_view tag, std::string_view text) noexcept;

}  // namespace twk::diagnostics
