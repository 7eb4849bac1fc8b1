#pragma once
// For tests: what a session announces on its notifier, as (signal, layer,
// frame) triples in the order sent. The headless notifier is inert, so there
// EXPECT_ANNOUNCED checks nothing and the behaviour checks still run.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "backend/seg_session/session_notifier.hpp"

namespace twk::seg_session {

struct Announcement {
  std::string signal;
  long long layer;
  long long frame;
  bool operator==(const Announcement&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Announcement& a) {
  return out << a.signal << "(" << a.layer << ", " << a.frame << ")";
}

class SignalRecorder {
 public:
  explicit SignalRecorder(SessionNotifier& notifier) {
#ifdef TWK_SESSION_QT
    auto record = [this](const char* name) {
      return [this, name](long long layer, long long frame) {
        seen_.push_back({name, layer, frame});
      };
    };
    connections_ = {
        QObject::connect(&notifier, &SessionNotifier::prompt_added, record("prompt_added")),
        QObject::connect(&notifier, &SessionNotifier::prompt_removed, record("prompt_removed")),
        QObject::connect(&notifier, &SessionNotifier::keyframe_cleared,
                         record("keyframe_cleared"))};
#else
    (void)notifier;
#endif
  }
  ~SignalRecorder() {
#ifdef TWK_SESSION_QT
    for (const auto& connection : connections_) QObject::disconnect(connection);
#endif
  }
  SignalRecorder(const SignalRecorder&) = delete;
  SignalRecorder& operator=(const SignalRecorder&) = delete;

  // What was announced since the last call.
  std::vector<Announcement> take() { return std::exchange(seen_, {}); }

 private:
  std::vector<Announcement> seen_;
#ifdef TWK_SESSION_QT
  std::vector<QMetaObject::Connection> connections_;
#endif
};

// Checks (and forgets) what was announced since the last check.
#define EXPECT_ANNOUNCED(recorder, ...)                              \
  do {                                                               \
    const std::vector<Announcement> seen_now = (recorder).take();    \
    if (detail::HAS_QT) {                                            \
      EXPECT_EQ(seen_now, (std::vector<Announcement>{__VA_ARGS__})); \
    }                                                                \
  } while (false)

}  // namespace twk::seg_session
