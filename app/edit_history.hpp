#pragma once
// Stands for the application's backend.edit_history module, as far as a job's
// edit lease goes: an edit of a clip (a brush stroke, say) leases the right to
// publish its result, and a newer edit of the same target overtakes it.

#include <memory>
#include <mutex>
#include <string>

namespace twk::app::edit_history {

namespace detail {
struct History;
}  // namespace detail

// One edit's lease.
class EditLease {
 public:
  EditLease(std::shared_ptr<detail::History> history, std::string target, long long generation);

  // True while no newer edit of the same target has begun.
  bool current() const;
  // The guard held around a commit: no newer edit can begin while it is held,
  // so an edit found current inside it stays current until the guard ends.
  std::unique_lock<std::mutex> publishing();

  const std::string& target() const noexcept { return target_; }

 private:
  std::shared_ptr<detail::History> history_;
  std::string target_;
  long long generation_;
};

// The edits of every target of one application.
class EditHistory {
 public:
  EditHistory();
  // A new edit of `target`; every earlier lease of it stops being current
  // (waiting for a publication in progress to end first).
  std::shared_ptr<EditLease> begin(const std::string& target);

 private:
  std::shared_ptr<detail::History> history_;
};

}  // namespace twk::app::edit_history
