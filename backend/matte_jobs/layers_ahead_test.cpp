// The layer read-ahead: depth gating, failures at their item, the stop and the
// thread left behind.

#include <gtest/gtest.h>

#include <atomic>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/pools.hpp"
#include "core/clock.hpp"
#include "core/threads.hpp"

namespace twk::matte_jobs {
namespace {

using Ahead = detail::LayersAhead<int, int>;
using namespace std::chrono_literals;

// Analyses that record which items they began, and wait for the test's word.
struct Analyses {
  // Guards begun, which the read-ahead thread appends to while the test reads it. finished needs
  // no lock because it is atomic.
  std::mutex mutex;
  std::vector<int> begun;
  std::atomic<int> finished{0};

  // Hands out a copy made under the lock, so a test compares a fixed snapshot even if the thread
  // begins another item meanwhile.
  std::vector<int> seen() {
    std::lock_guard lock(mutex);
    return begun;
  }
  void begin(int item) {
    std::lock_guard lock(mutex);
    begun.push_back(item);
  }
};

// Waits (briefly) until `ready` holds.
template <class F>
bool eventually(F ready) {
  // At most 400 sleeps of 5 ms, so about 2 s in all. The condition is asked once more after the
  // loop, so a change during the last sleep still counts.
  for (int i = 0; i < 400 && !ready(); ++i) std::this_thread::sleep_for(5ms);
  return ready();
}

TEST(LayersAhead, NoItemsYieldNothingAndCloseQuietly) {
  log::Capture log;
  Ahead ahead({}, [](const int& item, const Ahead::StopTest&) { return item; });
  ahead.start();
  EXPECT_FALSE(ahead.ready_next());
  // With no items next() has to answer at once with an empty optional; there is no analysis whose
  // result it could wait for.
  EXPECT_FALSE(ahead.next());
  ahead._close();
  EXPECT_TRUE(log.messages("WARNING").empty());
}

TEST(LayersAhead, DepthGatesTheThreadAndItemsComeInOrder) {
  auto analyses = std::make_shared<Analyses>();
  Ahead ahead({0, 1, 2, 3, 4}, [analyses](const int& item, const Ahead::StopTest&) {
    analyses->begin(item);
    return item * 10;
  });
  ahead.start();
  // Nothing has been taken yet, so the thread may begin two items and must then hold.
  ASSERT_TRUE(eventually([&] { return analyses->seen().size() == 2; }));
  // Gives the thread time to overrun its depth. Without the pause the check below could pass only
  // because item 2 had not begun yet.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(analyses->seen(), (std::vector<int>{0, 1}));  // item 2 waits for the pass
  // ready_next() only looks: the same pair {0, 0} is still there for next() on the following line.
  EXPECT_EQ(ahead.ready_next(), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(ahead.next(), (std::pair<int, int>{0, 0}));
  // Taking item 0 frees one place, so exactly one more analysis, that of item 2, begins without a
  // further call.
  ASSERT_TRUE(eventually([&] { return analyses->seen().size() == 3; }));
  for (int item = 1; item < 5; ++item) EXPECT_EQ(ahead.next(), (std::pair<int, int>{item, item * 10}));
  EXPECT_FALSE(ahead.next());
}

TEST(LayersAhead, AFailureAtItemTwoComesAfterItemsZeroAndOne) {
  auto analyses = std::make_shared<Analyses>();
  struct Broken : std::runtime_error {
    Broken() : std::runtime_error("mask 2 unreadable") {}
  };
  Ahead ahead({0, 1, 2, 3, 4}, [analyses](const int& item, const Ahead::StopTest&) {
    analyses->begin(item);
    // The throw happens on the read-ahead thread. It has to be kept there and raised again on the
    // caller's side, with its type intact, once the caller reaches item 2.
    if (item == 2) throw Broken();
    return item;
  });
  ahead.start();
  EXPECT_EQ(ahead.next()->first, 0);
  EXPECT_EQ(ahead.next()->first, 1);
  // Waits until item 2 has begun, so the checks below meet the failing item and not one still
  // queued.
  ASSERT_TRUE(eventually([&] { return analyses->seen().size() == 3; }));
  EXPECT_FALSE(ahead.ready_next());  // item 2 failed: nothing ready
  // ready_next() did not use up the failure; next() is the call that raises it.
  EXPECT_THROW(ahead.next(), Broken);
  // Time for the thread to go on to items 3 and 4 if the failure had not ended its work.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(analyses->seen(), (std::vector<int>{0, 1, 2}));
}

TEST(LayersAhead, ReadyNextNeverWaits) {
  auto release = std::make_shared<threads::Event>();
  // The analysis is held on an event that is set only after the first ready_next(). If that call
  // waited for a result, the test would hang here.
  Ahead ahead({7}, [release](const int& item, const Ahead::StopTest&) {
    release->wait();
    return item + 1;
  });
  ahead.start();
  EXPECT_FALSE(ahead.ready_next());
  release->set();
  // Asking again and again takes nothing away, so the pair {7, 8} is still there for both calls
  // below.
  ASSERT_TRUE(eventually([&] { return ahead.ready_next().has_value(); }));
  EXPECT_EQ(ahead.ready_next(), (std::pair<int, int>{7, 8}));
  EXPECT_EQ(ahead.next(), (std::pair<int, int>{7, 8}));
}

TEST(LayersAhead, LeavingThePassStopsTheAnalysisAtItsNextStopTest) {
  log::Capture log;
  auto analyses = std::make_shared<Analyses>();
  {
    // The inner scope stands for the pass: leaving it destroys ahead, which has to stop the thread
    // and wait for it before the checks after the scope read the counters.
    Ahead ahead({0, 1, 2}, [analyses](const int& item, const Ahead::StopTest& should_stop) {
      analyses->begin(item);
      // Only item 1 loops, for at least 4 s if nothing stops it. should_stop() leaves the analysis
      // by throwing, so a stopped item never reaches the increment of finished.
      for (int step = 0; item == 1 && step < 4000; ++step) {
        should_stop();
        std::this_thread::sleep_for(1ms);
      }
      ++analyses->finished;
      return item;
    });
    ahead.start();
    EXPECT_EQ(ahead.next()->first, 0);
    ASSERT_TRUE(eventually([&] { return analyses->seen().size() == 2; }));
  }  // the pass ends while item 1 is read
  // Item 0 finished and item 1 was cut short, so the count is 1. Had item 1 run to its end, it
  // would be 2.
  EXPECT_EQ(analyses->finished.load(), 1);
  EXPECT_EQ(analyses->seen(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(log.messages("WARNING").empty());
}

TEST(LayersAhead, AnAnalysisPastTheTimeOutIsLeftBehindWithOneWarning) {
  log::Capture log;
  // The events and the record are shared pointers that the analysis captures by value. The thread
  // outlives the call below, so references to locals of that call would not do.
  auto release = std::make_shared<threads::Event>();
  auto finished = std::make_shared<threads::Event>();
  auto analyses = std::make_shared<Analyses>();
  const auto started = std::chrono::steady_clock::now();
  // Runs the body with a started read-ahead and closes it when the body returns, so the time
  // measured includes the wait for the thread.
  detail::_layers_ahead<int, int>(
      {0, 1}, [release, finished, analyses](const int& item, const Ahead::StopTest&) {
        analyses->begin(item);
        if (item == 1) {  // never asks its stop test
          release->wait();
          finished->set();
        }
        return item;
      },
      [&](Ahead& ahead) {
        EXPECT_EQ(ahead.next()->first, 0);
        // Makes sure item 1 is already blocked when the body returns; otherwise the close could
        // find a thread that is still able to stop. A failed ASSERT here leaves only the lambda,
        // not the test.
        ASSERT_TRUE(eventually([&] { return analyses->seen().size() == 2; }));
      });
  const double waited = clock::seconds_since(started);
  // The close must use up its whole time-out before it gives the thread up.
  EXPECT_GE(waited, READER_JOIN_TIMEOUT);
  EXPECT_EQ(log.messages("WARNING"),
            (std::vector<std::string>{"matte-read-ahead did not stop within 5 s of the pass ending; "
                                      "a mask read is still running and is left behind"}));
  // The abandoned thread still runs on state it shares; it ends once released.
  release->set();
  // Waiting for the event shows that the abandoned analysis really runs on to its end after the
  // release.
  EXPECT_TRUE(finished->wait_for(2s));
}

}  // namespace
}  // namespace twk::matte_jobs
