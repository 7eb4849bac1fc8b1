#pragma once
// Stands for the application's backend.job_queue module: the kinds of GPU job,
// the layer ids a job names, and the queue that runs one job at a time and
// tells the matting jobs whether the card is theirs to use outside a job.

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace twk::app::job_queue {

// The seven kinds the job dispatch routes, then the one the GPU worker still
// runs itself.
enum class JobType {
  SAM3_TRACK,
  EDGE_LIGHT_ALPHA,
  MEMATTE_ALPHA,
  VOID_CLEANUP,
  EDGE_EXTEND,
  CORRIDORKEY,
  MATTE_REVIEW,
  SAM3_KEYFRAME,
};

struct JobTypeName {
  JobType type;
  std::string_view name;   // the member's name, "MEMATTE_ALPHA"
  std::string_view value;  // its value, "mematte_alpha"
};

inline constexpr std::array<JobTypeName, 8> JOB_TYPES = {{
    {JobType::SAM3_TRACK, "SAM3_TRACK", "sam3_track"},
    {JobType::EDGE_LIGHT_ALPHA, "EDGE_LIGHT_ALPHA", "edge_light_alpha"},
    {JobType::MEMATTE_ALPHA, "MEMATTE_ALPHA", "mematte_alpha"},
    {JobType::VOID_CLEANUP, "VOID_CLEANUP", "void_cleanup"},
    {JobType::EDGE_EXTEND, "EDGE_EXTEND", "edge_extend"},
    {JobType::CORRIDORKEY, "CORRIDORKEY", "corridorkey"},
    {JobType::MATTE_REVIEW, "MATTE_REVIEW", "matte_review"},
    {JobType::SAM3_KEYFRAME, "SAM3_KEYFRAME", "sam3_keyframe"},
}};

std::string_view name(JobType type);
std::string_view value(JobType type);
// The member of that value; ValueError "'<value>' is not a valid JobType".
JobType job_type(std::string_view value);
// The member of that name ("MEMATTE_ALPHA"), as farm tasks name their job;
// ValueError "'<name>' names no job type".
JobType job_type_named(std::string_view name);

// The layer ids a job names, as whole numbers: its "layer_ids" list when that
// is set, else its one "layer_id" when set, else none.
std::vector<long long> named_layer_ids(const Json& params);

struct Job {
  JobType type;
  Json params = Json::object();
};

// The GPU jobs of one application: each runs on the thread that hands it in,
// one at a time, in the order they came.
class JobQueue {
 public:
  // Waits for the jobs that came earlier, then runs `body` as the current job.
  // What `body` throws passes on; the next job runs either way.
  void run(Job job, const std::function<void()>& body);

  // The job running now; none between jobs.
  std::optional<Job> current_job() const;
  // Whether a job waits for its turn.
  bool has_pending() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  long long next_ticket_ = 0;
  long long serving_ = 0;
  long long waiting_ = 0;
  std::optional<Job> current_;
};

}  // namespace twk::app::job_queue
