/*
 * Builds the messages of application failures and classifies failures by their text. The
 * classifiers lower the text and search it for fixed markers, and the forms that take an exception
 * pass its what() to the text forms. exit_if_context_poisoned acts on such a match by ending the
 * process.
 */
#include "app/errors.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace twk::app {

// The base is initialized before the members, so the message is built from the three strings
// before they are moved away.
InvalidStateTransitionError::InvalidStateTransitionError(std::string clip, std::string from_state,
                                                         std::string to_state)
    : Error("Clip " + text::repr(clip) + ": invalid state transition " + from_state + " -> " +
            to_state),
      clip_(std::move(clip)),
      from_state_(std::move(from_state)),
      to_state_(std::move(to_state)) {}

// A count of 1 reads "after 1 frame"; 0 reads "after 0 frames".
JobCancelledError::JobCancelledError(const std::string& clip_name, long long frames)
    : Error("Job cancelled for " + text::repr(clip_name) + " after " + std::to_string(frames) +
            (frames == 1 ? " frame" : " frames")),
      clip_name_(clip_name),
      frames_(frames) {}

bool is_oom_text(const std::string& text) {
  // Markers must be lower case, because they are compared with lowered text.
  static constexpr std::array<std::string_view, 5> markers = {
      "out of memory", "outofmemoryerror", "cuda_error_out_of_memory",
      "cublas_status_alloc_failed", "failed to allocate memory"};
  const std::string folded = text::lower(text);
  for (std::string_view marker : markers) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_oom(const std::exception& error) {
  // Tested by type first, since the text of a bad_alloc need not hold a marker.
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
  return is_oom_text(error.what());
}

bool is_context_poisoned_text(const std::string& text) {
  static constexpr std::array<std::string_view, 5> markers = {
      "illegal memory access", "device-side assert", "unspecified launch failure",
      "misaligned address", "an illegal instruction was encountered"};
  const std::string folded = text::lower(text);
  for (std::string_view marker : markers) {
    if (folded.find(marker) != std::string::npos) return true;
  }
  return false;
}

bool is_cuda_context_poisoned(const std::exception& error) {
  return is_context_poisoned_text(error.what());
}

// `debug` must hold a callable when the text matches; calling an empty std::function throws.
void exit_if_context_poisoned(const std::exception& error,
                              const std::function<void(std::string_view)>& debug) {
  if (!is_context_poisoned_text(error.what())) return;
  debug(std::string("the card's context is unusable after: ") + error.what() + "; exiting");
  // _Exit runs no destructors or exit handlers and need not flush streams, so standard error is
  // flushed by hand.
  std::fflush(stderr);
  std::_Exit(3);
}

}  // namespace twk::app
