/*
 * Checks the job type lookups in both directions, how layer ids are read from parameters, and the
 * queue's order. The queue tests use real threads and poll flags and has_pending, so each step
 * starts only once the one before it has taken effect.
 */
#include "app/job_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/errors.hpp"

namespace twk::app::job_queue {
namespace {

TEST(JobType, ValuesRoundTripAndAnUnknownOneIsRefusedNamingIt) {
  for (const JobTypeName& entry : JOB_TYPES) EXPECT_EQ(job_type(entry.value), entry.type);
  EXPECT_EQ(value(JobType::MEMATTE_ALPHA), "mematte_alpha");
  EXPECT_EQ(name(JobType::SAM3_KEYFRAME), "SAM3_KEYFRAME");
  try {
    job_type("MEMATTE_ALPHA");
    FAIL() << "a member's name was taken for its value";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'MEMATTE_ALPHA' is not a valid JobType");
  }
}

TEST(JobType, NamesRoundTripAndAnUnknownOneIsRefusedNamingIt) {
  for (const JobTypeName& entry : JOB_TYPES) EXPECT_EQ(job_type_named(entry.name), entry.type);
  // The first is a valid value but not a name, the second only the start of one: the match is
  // exact and case-sensitive.
  for (const std::string_view unknown : {"mematte_alpha", "MEMATTE"}) {
    try {
      job_type_named(unknown);
      ADD_FAILURE() << unknown;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "'" + std::string(unknown) + "' names no job type");
    }
  }
}

TEST(NamedLayerIds, ReadTheListThenTheOneId) {
  struct Case {
    Json params;
    std::vector<long long> ids;
  };
  // The string "7" and the float 3.0 both convert to whole numbers. An empty or null list gives
  // way to layer_id, while a filled list wins, so 9 is ignored.
  const std::vector<Case> cases = {
      {Json::object(), {}},
      {{{"layer_ids", {4, "7"}}}, {4, 7}},
      {{{"layer_ids", Json::array()}, {"layer_id", 3}}, {3}},
      {{{"layer_ids", nullptr}, {"layer_id", 3.0}}, {3}},
      {{{"layer_id", nullptr}}, {}},
      {{{"layer_ids", {2}}, {"layer_id", 9}}, {2}},
  };
  for (const Case& c : cases) EXPECT_EQ(named_layer_ids(c.params), c.ids) << c.params.dump();
  // A non-empty string is truthy, so it reaches the array check and is refused instead of being
  // read as one id.
  EXPECT_THROW(named_layer_ids({{"layer_ids", "4"}}), TypeError);
  EXPECT_THROW(named_layer_ids({{"layer_id", "four"}}), ValueError);
}

TEST(JobQueue, RunsOneJobAtATimeInOrderAndSaysWhatWaits) {
  JobQueue queue;
  EXPECT_FALSE(queue.current_job());
  EXPECT_FALSE(queue.has_pending());
  std::atomic<bool> release{false};
  std::atomic<bool> first_running{false};
  std::vector<int> order;
  std::jthread first([&] {
    queue.run({JobType::MEMATTE_ALPHA, {{"n", 1}}}, [&] {
      first_running = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      order.push_back(1);
    });
  });
  while (!first_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started only once the first body runs, so this job surely gets the later ticket and has to
  // wait.
  std::jthread second([&] { queue.run({JobType::VOID_CLEANUP}, [&] { order.push_back(2); }); });
  while (!queue.has_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first body is still held by release, so the current job cannot change between these
  // checks.
  ASSERT_TRUE(queue.current_job());
  EXPECT_EQ(queue.current_job()->type, JobType::MEMATTE_ALPHA);
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(queue.current_job());
  EXPECT_FALSE(queue.has_pending());
}

TEST(JobQueue, AFailingJobLetsTheNextOneRun) {
  JobQueue queue;
  // Ticket 0 fails here. Had its turn not ended during unwinding, the run below would hold ticket
  // 1 and wait forever.
  EXPECT_THROW(queue.run({JobType::SAM3_TRACK}, [] { throw ValueError("bad"); }), ValueError);
  bool ran = false;
  queue.run({JobType::SAM3_TRACK}, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace twk::app::job_queue
