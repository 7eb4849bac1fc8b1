/*
 * Looks job types up in the JOB_TYPES table, reads layer ids from job parameters, and runs jobs in
 * turn. A caller of run takes a ticket under the mutex, waits until serving_ reaches it, then runs
 * its body unlocked on its own thread, so current_job and has_pending can answer meanwhile.
 */
#include "app/job_queue.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::app::job_queue {

namespace {

const JobTypeName& entry(JobType type) {
  // Every JobType needs its row in JOB_TYPES, as the result is dereferenced without an end check.
  return *std::ranges::find(JOB_TYPES, type, &JobTypeName::type);
}

}  // namespace

std::string_view name(JobType type) { return entry(type).name; }

std::string_view value(JobType type) { return entry(type).value; }

JobType job_type(std::string_view value) {
  const auto it = std::ranges::find(JOB_TYPES, value, &JobTypeName::value);
  if (it == JOB_TYPES.end()) throw ValueError(text::repr(value) + " is not a valid JobType");
  return it->type;
}

JobType job_type_named(std::string_view name) {
  const auto it = std::ranges::find(JOB_TYPES, name, &JobTypeName::name);
  if (it == JOB_TYPES.end()) throw ValueError(text::repr(name) + " names no job type");
  return it->type;
}

std::vector<long long> named_layer_ids(const Json& params) {
  std::vector<long long> ids;
  const Json* many = json::find(params, "layer_ids");
  // An empty list is falsy and falls through to layer_id.
  if (many != nullptr && values::truthy(*many)) {
    if (!many->is_array()) throw TypeError("layer_ids must be a list, not " + values::repr(*many));
    for (const Json& id : *many) ids.push_back(values::to_int(id));
    return ids;
  }
  const Json* one = json::find(params, "layer_id");
  if (one != nullptr && !one->is_null()) ids.push_back(values::to_int(*one));
  return ids;
}

void JobQueue::run(Job job, const std::function<void()>& body) {
  {
    std::unique_lock lock(mutex_);
    const long long ticket = next_ticket_++;
    ++waiting_;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    --waiting_;
    current_ = std::move(job);
  }
  // The turn ends in a destructor so that it also ends when body throws.
  struct Done {
    JobQueue& queue;
    ~Done() {
      {
        std::lock_guard lock(queue.mutex_);
        queue.current_.reset();
        ++queue.serving_;
      }
      // Wakes all waiters, since notify_one could pick one whose ticket is not next.
      queue.turn_.notify_all();
    }
  } done{*this};
  body();
}

std::optional<Job> JobQueue::current_job() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool JobQueue::has_pending() const {
  std::lock_guard lock(mutex_);
  return waiting_ > 0;
}

}  // namespace twk::app::job_queue
