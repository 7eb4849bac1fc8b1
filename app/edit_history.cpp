/*
 * Numbers the edits of each target so that only the latest counts as current. An EditHistory and
 * the leases it begins share one History, which lives as long as any of them. publish does not
 * check currency itself: a body that must not commit a stale result calls current inside the
 * guard.
 */
#include "app/edit_history.hpp"

#include <map>
#include <utility>

namespace twk::app::edit_history {

namespace detail {

struct History {
  std::mutex publish_mutex;  // held by a publication, and by the start of an edit
  std::mutex mutex;          // guards latest
  std::map<std::string, long long, std::less<>> latest;
};

}  // namespace detail

EditLease::EditLease(std::shared_ptr<detail::History> history, std::string target,
                     long long generation)
    : history_(std::move(history)), target_(std::move(target)), generation_(generation) {}

// This fresh History has no entry for the target, so the base current() answers false until a
// derived class overrides it.
EditLease::EditLease(std::string target)
    : EditLease(std::make_shared<detail::History>(), std::move(target), 0) {}

bool EditLease::current() const {
  std::lock_guard lock(history_->mutex);
  const auto it = history_->latest.find(target_);
  return it != history_->latest.end() && it->second == generation_;
}

std::unique_lock<std::mutex> EditLease::publishing() {
  return std::unique_lock(history_->publish_mutex);
}

void EditLease::publish(const std::function<void()>& body) {
  const auto guard = publishing();
  body();
}

EditHistory::EditHistory() : history_(std::make_shared<detail::History>()) {}

std::shared_ptr<EditLease> EditHistory::begin(const std::string& target) {
  // Taken before the map's mutex. Calling begin from inside a publish body would lock this mutex
  // twice on one thread.
  std::lock_guard publication(history_->publish_mutex);
  std::lock_guard lock(history_->mutex);
  const long long generation = ++history_->latest[target];
  return std::make_shared<EditLease>(history_, target, generation);
}

}  // namespace twk::app::edit_history
