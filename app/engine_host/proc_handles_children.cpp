// The engine children the application started, and the wait for them to end
// before their run folders are removed.

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "app/engine_host/proc_handles.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace twk::app::engine_host::proc_handles {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL{20};

struct Children {
  std::mutex mutex;
  std::map<pid_t, std::string> labels;
};

Children& children() {
  static Children held;
  return held;
}

// "label (pid N)" of every child labelled `label` (empty: any) still running;
// the ended ones are let go.
std::vector<std::string> still_running(std::string_view label) {
  Children& all = children();
  const std::lock_guard lock(all.mutex);
  std::vector<std::string> alive;
  for (auto it = all.labels.begin(); it != all.labels.end();) {
    if (!process::is_running(it->first)) {
      it = all.labels.erase(it);
      continue;
    }
    if (!label.empty() && it->second != label) {
      ++it;
      continue;
    }
    alive.push_back(it->second + " (pid " + std::to_string(it->first) + ")");
    ++it;
  }
  return alive;
}

}  // namespace

void register_child(pid_t pid, std::string label) {
  Children& all = children();
  const std::lock_guard lock(all.mutex);
  all.labels[pid] = std::move(label);
}

void unregister_child(pid_t pid) {
  Children& all = children();
  const std::lock_guard lock(all.mutex);
  all.labels.erase(pid);
}

std::string wait_for_ended(double seconds, std::string_view label) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(seconds, 0.0)));
  for (;;) {
    const std::vector<std::string> alive = still_running(label);
    if (alive.empty()) return "";
    if (Clock::now() >= deadline) return text::join(alive, ", ");
    std::this_thread::sleep_for(POLL);
  }
}

}  // namespace twk::app::engine_host::proc_handles
