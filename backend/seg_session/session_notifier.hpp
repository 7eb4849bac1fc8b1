#pragma once
// The change-notification hub of one segmentation session. The session's
// edits announce themselves here and the application's views listen, so no
// view polls the session.
//
// With Qt 6 Core (TWK_SESSION_QT) it is a QObject with seven real signals.
// Without Qt (the command line, the farm worker) every signal is a silent
// no-op of the same name. Either way the session emits the same way:
//   notifier.layer_added(object_id);

#include <string_view>

#ifdef TWK_SESSION_QT
#include <QObject>
#endif

namespace twk::seg_session {

namespace detail {
#ifdef TWK_SESSION_QT
inline constexpr bool HAS_QT = true;
#else
inline constexpr bool HAS_QT = false;
#endif
}  // namespace detail

#ifdef TWK_SESSION_QT

class SessionNotifier : public QObject {
  Q_OBJECT

 public:
  SessionNotifier() : QObject(nullptr) {}

 Q_SIGNALS:
  void prompt_added(long long layer_id, long long frame_index);
  void prompt_removed(long long layer_id, long long frame_index);
  void keyframe_cleared(long long layer_id, long long frame_index);
  void layer_added(long long layer_id);
  void layer_removed(long long layer_id);
  void layer_changed(long long layer_id);
  void session_reset();
};

#else

// A signal that accepts anything and does nothing.
class NullSignal {
 public:
  template <class... Args>
  void operator()(Args&&...) const noexcept {}
  template <class... Args>
  void emit(Args&&...) const noexcept {}
  template <class... Args>
  void connect(Args&&...) const noexcept {}
  template <class... Args>
  void disconnect(Args&&...) const noexcept {}
};

class SessionNotifier {
 public:
  NullSignal prompt_added;
  NullSignal prompt_removed;
  NullSignal keyframe_cleared;
  NullSignal layer_added;
  NullSignal layer_removed;
  NullSignal layer_changed;
  NullSignal session_reset;

  // Any signal by name, known or not: a fresh no-op signal each time.
  NullSignal signal(std::string_view /*name*/) const noexcept { return {}; }
};

#endif

}  // namespace twk::seg_session
