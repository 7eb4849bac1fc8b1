/*
 * Tests the thread helpers with real threads, a real affinity mask and cgroup files written into a
 * temporary folder. Events, latches and joins fix the order that a check depends on; short
 * timeouts serve where nothing is expected to arrive, and PATIENCE bounds waits that should
 * succeed. State is held by shared pointers where a thread body may outlive its owner.
 */
#include "core/threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace twk::threads {
namespace {

using namespace std::chrono_literals;

// Generous: the CI machine may be loaded; nothing here waits this long unless broken.
constexpr auto PATIENCE = 30s;

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The first `count` CPUs of the calling thread's mask.
cpu_set_t first_cpus(std::size_t count) {
  cpu_set_t all;
  CPU_ZERO(&all);
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  // Picks only from CPUs the thread already has, and may end with fewer than asked: a request for
  // 3 on a 2-CPU mask gives 2, so the caller counts the result.
  for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<std::size_t>(CPU_COUNT(&chosen)) < count; ++cpu) {
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &chosen);
  }
  return chosen;
}

TEST(UsableCpus, FollowTheAffinityMask) {
  const std::optional<std::size_t> quota = detail::cgroup_cpu_limit("/");
  for (const std::size_t wanted : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    std::size_t seen = 0;
    std::size_t masked = 0;
    // A thread of its own: the mask set here must not narrow the other tests.
    std::thread([&] {
      const cpu_set_t chosen = first_cpus(wanted);
      masked = static_cast<std::size_t>(CPU_COUNT(&chosen));
      // ASSERT leaves only this lambda; `seen` then stays 0 and the comparison after the join
      // fails.
      ASSERT_EQ(sched_setaffinity(0, sizeof chosen, &chosen), 0);
      seen = usable_cpus();
    }).join();
    // The process's own quota may be the smaller bound: with 3 CPUs masked and a quota of 2 the
    // answer is 2.
    EXPECT_EQ(seen, std::min(masked, quota.value_or(masked))) << wanted;
  }
  EXPECT_LE(usable_cpus(), std::thread::hardware_concurrency());
  EXPECT_GE(usable_cpus(), 1U);
}

TEST(UsableCpus, ReadTheCgroupQuotaOfEitherHierarchy) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string cgroup;     // proc/self/cgroup
    std::string mountinfo;  // proc/self/mountinfo
    Files files;
    std::optional<std::size_t> expected;
  };
  // Field four is the cgroup path mounted, field five the mount point; after the lone dash come
  // the type, the source and the options.
  const std::string v2_mount = "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // In the first row 250000/100000 rounds up to 3 and 400000/100000 is 4, so the parent's 3 wins.
  // In the container row the cgroup path equals the mount's root, so the quota is read at the
  // mount point itself, and 1.5 CPUs become 2. In the hybrid row cpuacct must not match cpu, the
  // job's half CPU becomes 1, and the v2 line adds nothing because no cpu.max is there.
  const std::vector<Case> cases = {
      {"v2, the smallest quota on the path, rounded up", "0::/a/b\n", v2_mount,
       Files{{"sys/fs/cgroup/cpu.max", "max 100000\n"},
             {"sys/fs/cgroup/a/cpu.max", "250000 100000\n"},
             {"sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}},
       3},
      {"v2, no quota anywhere", "0::/a\n", v2_mount,
       Files{{"sys/fs/cgroup/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v1 in a container that sees its own cgroup as the mount's root",
       "5:memory:/docker/c1\n4:cpu,cpuacct:/docker/c1\n",
       "31 22 0:28 /docker/c1 /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       Files{{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
             {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1, quota -1 is none", "4:cpu:/\n", "32 22 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       Files{{"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: the quota is on the v1 cpu hierarchy, not cpuacct", "2:cpuacct:/\n1:cpu:/job\n0::/\n",
       "33 22 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
       "32 22 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "41 22 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       Files{{"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "50000\n"},
             {"sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
       1},
      {"no cgroup files at all", "", "", Files{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::TempDir root;
    Files files = c.files;
    // Both files are written for each row, so the last row reads two empty ones.
    files.emplace_back("proc/self/cgroup", c.cgroup);
    files.emplace_back("proc/self/mountinfo", c.mountinfo);
    for (const auto& [name, text] : files) {
      std::filesystem::create_directories((root.path() / name).parent_path());
      std::ofstream(root.path() / name) << text;
    }
    EXPECT_EQ(detail::cgroup_cpu_limit(root.path()), c.expected) << c.name;
  }
}

TEST(ThreadName, IsCutTo15BytesWithoutSplittingACharacter) {
  struct Case {
    std::string given;
    std::string kept;
  };
  // The limit counts bytes. In the fourth row the cut at 15 falls just before a two-byte letter,
  // so nothing more is lost; in the last row it would fall inside the eighth letter, so the cut
  // moves back to 14 bytes, seven letters.
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-char", "exactly-15-char"},
      {"matting-first-request", "matting-first-r"},
      {"caf\xc3\xa9-caf\xc3\xa9-caf\xc3\xa9", "caf\xc3\xa9-caf\xc3\xa9-caf"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string seen;
    std::jthread([&] {
      set_thread_name(c.given);
      seen = current_thread_name();
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

TEST(Event, WaitForTimesOutUnlessSet) {
  Event event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait_for(10ms));

  event.set();
  EXPECT_TRUE(event.is_set());
  // A set flag is seen even with no time to wait, and waiting does not lower it, so the plain wait
  // below returns at once.
  EXPECT_TRUE(event.wait_for(0ms));
  event.wait();

  event.clear();
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait_for(1ms));
}

TEST(Event, SetFromAnotherThreadWakesWaiters) {
  Event go;
  Event done;
  std::jthread waiter([&] {
    go.wait();
    done.set();
  });
  std::jthread setter([&] { go.set(); });
  EXPECT_TRUE(done.wait_for(PATIENCE));
  EXPECT_TRUE(go.wait_for(PATIENCE));
}

TEST(BlockingQueue, GetForReturnsAnItemOrNothingAfterTheTimeout) {
  BlockingQueue<std::string> queue;
  EXPECT_EQ(queue.get_for(10ms), std::nullopt);
  EXPECT_EQ(queue.try_get(), std::nullopt);

  queue.put("a");
  queue.put("b");
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.get_for(0ms), "a");
  EXPECT_EQ(queue.try_get(), "b");
  EXPECT_TRUE(queue.empty());
}

TEST(BlockingQueue, KeepsOrderAcrossThreads) {
  // Items that can only be moved: the queue must not copy them anywhere.
  BlockingQueue<std::unique_ptr<int>> queue;
  constexpr int count = 2000;
  std::jthread producer([&] {
    for (int i = 0; i < count; ++i) queue.put(std::make_unique<int>(i));
  });
  for (int i = 0; i < count; ++i) {
    auto item = i % 2 ? queue.get() : queue.get_for(PATIENCE).value();
    ASSERT_EQ(*item, i);
  }
}

TEST(BlockingQueue, ABoundedQueueHoldsPutsUntilThereIsRoom) {
  BlockingQueue<std::unique_ptr<int>> queue(2);
  auto item = std::make_unique<int>(1);
  ASSERT_TRUE(queue.put_for(item, 0ms));
  EXPECT_FALSE(item);
  queue.put(std::make_unique<int>(2));
  item = std::make_unique<int>(3);
  EXPECT_FALSE(queue.put_for(item, 10ms));
  ASSERT_TRUE(item);  // refused: still the caller's

  // A blocked put goes in once a get makes room, and order is kept.
  std::jthread putter([&] { queue.put(std::make_unique<int>(3)); });
  EXPECT_EQ(*queue.get(), 1);
  putter.join();
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(*queue.get(), 2);
  EXPECT_EQ(*queue.get(), 3);
}

TEST(BlockingQueue, ClearDropsTheItemsAndLetsAWaitingPutIn) {
  BlockingQueue<int> queue(1);
  queue.put(1);
  std::atomic<bool> accepted = false;
  std::jthread putter([&] {
    int item = 2;
    accepted = queue.put_for(item, PATIENCE);
  });
  // The put can succeed only after this, since the 1 fills the queue until then, so the 2 is never
  // dropped with it, whether the putter was already waiting or not.
  queue.clear();
  putter.join();
  EXPECT_TRUE(accepted);
  EXPECT_EQ(queue.try_get(), 2);
  EXPECT_TRUE(queue.empty());
}

TEST(SleepFor, EndsEarlyOnAStop) {
  std::stop_source source;
  EXPECT_TRUE(sleep_for(source.get_token(), 1ms));
  std::jthread stopper([&] { source.request_stop(); });
  // The stop may come before the sleep or during it; either way the result is false.
  EXPECT_FALSE(sleep_for(source.get_token(), PATIENCE));
}

// A body that ends in time is joined; one that does not is let go, goes on
// with what it shares after its owner is gone, and ends on its own.
TEST(OutlivingThread, JoinsABodyThatEndsAndLetsGoOneThatDoesNot) {
  auto name = std::make_shared<std::string>();
  OutlivingThread quick("quick-reader", [name] { *name = current_thread_name(); });
  EXPECT_TRUE(quick.join_for(PATIENCE));
  EXPECT_EQ(*name, "quick-reader");
  EXPECT_EQ(name.use_count(), 1) << "the joined body still holds its state";

  auto release = std::make_shared<Event>();
  auto done = std::make_shared<Event>();
  {
    OutlivingThread stuck("stuck-reader", [release, done] {
      release->wait();
      done->set();
    });
    EXPECT_FALSE(stuck.join_for(10ms));
    // The first call detached the thread, so this one answers from the ended flag without waiting.
    EXPECT_FALSE(stuck.join_for(0ms)) << "a thread let go has not ended";
  }
  release->set();
  EXPECT_TRUE(done->wait_for(PATIENCE));

  // The owner's end lets a running body go instead of waiting for it.
  auto held = std::make_shared<Event>();
  { OutlivingThread left("left-reader", [held] { held->wait(); }); }
  // The body waits for this event, so a destructor that joined would never let the test get here.
  held->set();

  EXPECT_TRUE(OutlivingThread().join_for(0ms));
}

TEST(OutlivingThread, AStopReachesTheBodyAndJoinWaitsForItsEnd) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  OutlivingThread reader("stoppable", [stopped](std::stop_token stop) {
    while (sleep_for(stop, 1ms)) {
    }
    *stopped = true;
  });
  reader.request_stop();
  reader.join();
  EXPECT_TRUE(*stopped);
}

TEST(ThreadPool, RunsEveryTaskAndReturnsItsResult) {
  ThreadPool pool(3, "sum");
  EXPECT_EQ(pool.size(), 3u);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 200; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[i].get(), i * i);
}

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
  std::vector<int> order;
  {
    ThreadPool pool(1, "order");
    // The vector needs no lock: one worker writes it and the pool's destructor joins that worker
    // before it is read. The dropped futures do not block, as those of std::async would.
    for (int i = 0; i < 100; ++i) pool.submit([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadPool, ExceptionReachesTheCallerAndTheWorkerCarriesOn) {
  ThreadPool pool(1, "throws");
  auto failed = pool.submit([]() -> int { throw ValueError("bad frame"); });
  try {
    failed.get();
    FAIL() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "bad frame");
  }
  // The only worker must have outlived the throw to run this.
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(ThreadPool, WorkersAreNamedAfterThePool) {
  struct Case {
    std::string pool;
    std::set<std::string> workers;
  };
  // The index goes after the pool's name and is cut off with it: both workers of the long name end
  // up the same, so the set holds one.
  const Case cases[] = {
      {"mat", {"mat-0", "mat-1"}},
      {"a-very-long-pool-name", {"a-very-long-poo"}},
  };
  for (const auto& c : cases) {
    ThreadPool pool(2, c.pool);
    // Both tasks must be running at once, so each lands on its own worker.
    std::latch both(2);
    auto name = [&] {
      both.arrive_and_wait();
      return current_thread_name();
    };
    auto first = pool.submit(name);
    auto second = pool.submit(name);
    EXPECT_EQ((std::set<std::string>{first.get(), second.get()}), c.workers) << c.pool;
  }
}

TEST(ThreadPool, DestructorFinishesQueuedTasks) {
  std::atomic<int> done = 0;
  Event gate;
  {
    ThreadPool pool(1, "drain");
    // Holds the only worker, so the fifty tasks are still queued when the gate opens.
    pool.submit([&] { gate.wait(); });
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
    gate.set();
  }
  EXPECT_EQ(done, 50);
}

TEST(ThreadPool, EachWorkerRunsTheInitializerBeforeItsTasks) {
  // One flag per thread, so a task sees true only if the initializer ran on its own worker.
  static thread_local bool initialised = false;
  std::atomic<int> calls = 0;
  ThreadPool pool(3, "init", [&] {
    initialised = true;
    ++calls;
  });
  std::vector<std::future<bool>> seen;
  for (int i = 0; i < 30; ++i) seen.push_back(pool.submit([] { return initialised; }));
  for (auto& s : seen) EXPECT_TRUE(s.get());
  // A worker may not have started yet when the others have done all the tasks; joining them all
  // makes the count final.
  pool.shutdown();
  EXPECT_EQ(calls, 3);
}

TEST(ThreadPool, ShutdownDropsPendingTasksOnAskAndRefusesNewOnes) {
  for (const bool drop : {false, true}) {
    ThreadPool pool(1, "drop");
    Event started;
    Event gate;
    auto running = pool.submit([&] {
      started.set();
      gate.wait();
      return 1;
    });
    auto queued = pool.submit([] { return 2; });
    // Without this wait a dropping shutdown could discard the first task too, and its future would
    // throw.
    ASSERT_TRUE(started.wait_for(PATIENCE));
    // The running task is let go once the pool refuses tasks, that is once
    // the queue has been dealt with.
    std::jthread opener([&] {
      // The pool closes and clears its queue under one lock, so the first refusal shows that the
      // drop is done. Probes accepted earlier are dropped or run with the rest.
      for (;;) {
        try {
          pool.submit([] { return 0; });
        } catch (const RuntimeError&) {
          break;
        }
        std::this_thread::sleep_for(1ms);
      }
      gate.set();
    });
    // Blocks until the running task ends, so the gate has to be opened from another thread.
    pool.shutdown(drop);
    EXPECT_EQ(running.get(), 1) << drop;  // the running task always finishes
    if (drop) {
      EXPECT_THROW(queued.get(), std::future_error);
    } else {
      EXPECT_EQ(queued.get(), 2);
    }
    EXPECT_THROW(pool.submit([] { return 3; }), RuntimeError) << drop;
  }
}

TEST(ThreadPool, NeedsAWorker) { EXPECT_THROW(ThreadPool(0, "none"), ValueError); }

}  // namespace
}  // namespace twk::threads
