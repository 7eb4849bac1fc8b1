// Built twice: into seg_session_test (the Qt form when the build has Qt) and
// into seg_session_headless_notifier_test (always the headless form).

#include "backend/seg_session/session_notifier.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace twk::seg_session {
namespace {

#ifdef TWK_SESSION_QT

TEST(SessionNotifierQt, ReceiversGetTheArguments) {
  static_assert(detail::HAS_QT);
  SessionNotifier notifier;
  std::vector<long long> changed;
  std::vector<std::pair<long long, long long>> added;
  int resets = 0;
  QObject::connect(&notifier, &SessionNotifier::layer_changed,
                   [&](long long id) { changed.push_back(id); });
  QObject::connect(&notifier, &SessionNotifier::prompt_added,
                   [&](long long id, long long frame) { added.emplace_back(id, frame); });
  // The connection handle is kept so that this one receiver can be cut off later while the
  // notifier lives on.
  const auto reset =
      QObject::connect(&notifier, &SessionNotifier::session_reset, [&] { ++resets; });
  notifier.layer_changed(4);
  notifier.prompt_added(4, 12);
  // No receiver is connected to this signal, so emitting it must leave both vectors and the
  // counter as they were.
  notifier.layer_added(5);
  notifier.session_reset();
  QObject::disconnect(reset);
  // Emitted after the disconnect, so the count stays at 1 although the signal fires twice.
  notifier.session_reset();
  EXPECT_EQ(changed, std::vector<long long>{4});
  EXPECT_EQ(added, (std::vector<std::pair<long long, long long>>{{4, 12}}));
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(notifier.parent(), nullptr);
}

TEST(SessionNotifierQt, ANewNotifierHasNoReceivers) {
  auto first = std::make_unique<SessionNotifier>();
  int calls = 0;
  QObject::connect(first.get(), &SessionNotifier::layer_removed, [&](long long) { ++calls; });
  // Both notifiers are alive at once, which shows that connections belong to one object: the
  // receiver on the first hears nothing from the second.
  SessionNotifier second;
  second.layer_removed(1);
  EXPECT_EQ(calls, 0);
}

#else

TEST(SessionNotifierHeadless, EverySignalIsASilentNoOp) {
  static_assert(!detail::HAS_QT);
  SessionNotifier notifier;
  int calls = 0;
  auto receiver = [&](long long) { ++calls; };
  notifier.layer_changed.connect(receiver);
  notifier.layer_changed(4);
  notifier.layer_changed.emit(4);
  notifier.prompt_added(1, 2);
  // The no-op signal takes any number and type of arguments, so a call that does not fit the Qt
  // signature still compiles here.
  notifier.prompt_added.emit();
  notifier.prompt_added.emit("named", 3.5, nullptr);
  notifier.session_reset();
  notifier.keyframe_cleared.disconnect(receiver);
  // The misspelt name is deliberate: the lookup ignores its argument and hands back a no-op signal
  // for any text.
  notifier.signal("layer_chnaged").emit(1, 2, 3);
  notifier.signal("prompt_added").connect(receiver);
  EXPECT_EQ(calls, 0);
}

#endif

}  // namespace
}  // namespace twk::seg_session
