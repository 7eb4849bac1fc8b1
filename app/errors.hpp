#pragma once
// Stands for the application's error module: the failure kinds the clip record
// and the pipelines raise, and the out-of-memory test.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"

namespace twk::app {

// Begins the text of every engine failure that a stall of the engine caused, so
// the application can tell a stall from other failures.
inline constexpr std::string_view STALL_MARKER = "[engine stalled]";

// A failure meant for the operator to read. It may carry the failure it was
// made from (an engine's ServerError, say), so a log can show both.
class VorlaneError : public Error {
 public:
  explicit VorlaneError(const std::string& message, std::exception_ptr cause = nullptr)
      : Error(message), cause_(std::move(cause)) {}
  const char* kind() const noexcept override { return "VorlaneError"; }
  // The failure this one was made from; null when none.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A job stopped by the operator. Made with the clip and the frames finished
// before the stop, it names both: "Job cancelled for 'Shot 7' after 12 frames".
class JobCancelledError : public Error {
 public:
  explicit JobCancelledError(const std::string& message = "Job cancelled") : Error(message) {}
  JobCancelledError(const std::string& clip_name, long long frames);
  const char* kind() const noexcept override { return "JobCancelledError"; }
  // The clip the stopped job worked on (empty when not given).
  const std::string& clip_name() const noexcept { return clip_name_; }
  // Frames finished before the stop.
  long long frames() const noexcept { return frames_; }

 private:
  std::string clip_name_;
  long long frames_ = 0;
};

// An edit overtaken by a newer one before its result could be kept.
class SupersededEdit : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "SupersededEdit"; }
};

// A clip asked to move between two states its state machine does not join.
class InvalidStateTransitionError : public Error {
 public:
  InvalidStateTransitionError(std::string clip, std::string from_state, std::string to_state);
  const char* kind() const noexcept override { return "InvalidStateTransitionError"; }
  const std::string& clip() const noexcept { return clip_; }
  const std::string& from_state() const noexcept { return from_state_; }
  const std::string& to_state() const noexcept { return to_state_; }

 private:
  std::string clip_;
  std::string from_state_;
  std::string to_state_;
};

// A clip or project folder in which the scan finds no input to work on.
class ClipScanError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ClipScanError"; }
};

// Whether a failure is an out-of-memory one. Judged by the failure's text (an
// engine's failure text carries the tail of its host's standard error), and by
// std::bad_alloc for this process's own allocations.
bool is_oom(const std::exception& error);
bool is_oom_text(const std::string& text);

// Whether a failure's text says the card's context can no longer be used (an
// illegal memory access, a device-side assert, a launch failure): then nothing
// later on that card can succeed.
bool is_context_poisoned_text(const std::string& text);
// The same, asked of a failure.
bool is_cuda_context_poisoned(const std::exception& error);

// Ends the process (status 3) after `debug` has said why, when `error` left the
// card's context unusable; returns otherwise. A host calls it after every failed
// request, so the parent starts a fresh host instead of feeding a dead one.
void exit_if_context_poisoned(const std::exception& error,
                              const std::function<void(std::string_view)>& debug);

}  // namespace twk::app
