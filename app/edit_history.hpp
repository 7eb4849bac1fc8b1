#pragma once
// Stands for the application's backend.edit_history module, as far as a job's
// edit lease goes: an edit of a clip (a brush stroke, say) leases the right to
// publish its result, and a newer edit of the same target overtakes it.

#include <functional>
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
  virtual ~EditLease() = default;
  EditLease(const EditLease&) = delete;
  EditLease& operator=(const EditLease&) = delete;

  // True while no newer edit of the same target has begun.
  virtual bool current() const;
  // The guard held around a commit: no newer edit can begin while it is held,
  // so an edit found current inside it stays current until the guard ends.
  std::unique_lock<std::mutex> publishing();
  // Runs `body` inside the publishing guard.
  virtual void publish(const std::function<void()>& body);

  const std::string& target() const noexcept { return target_; }

 protected:
  // A lease another edit history keeps (the application's own, handed in
  // from Python): it answers current and publish itself, and publishing()
  // guards only the publications made through this object.
  explicit EditLease(std::string target);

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
