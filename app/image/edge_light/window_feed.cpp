/*
 * Pulls frames on a worker thread ahead of the consumer, and counts the run's progress. start()
 * hands over the windows and launches work(), which pulls up to the limit given by want_until()
 * and then sleeps; take() waits for its window's frames, copies them out and advances taken_,
 * which raises that limit and wakes the worker. One mutex and one condition variable carry both
 * directions. WorkProgress is separate and guards its counters with its own lock.
 */
#include "app/image/edge_light/window_feed.hpp"

#include <algorithm>
#include <optional>

#include "core/errors.hpp"
#include "core/threads.hpp"

namespace twk::app::edge_light::window_feed {

PrefetchFeed::PrefetchFeed(long long total, Pull pull, FeedOptions options)
    : total_(std::max(total, 0LL)), pull_(std::move(pull)), options_(std::move(options)) {}

PrefetchFeed::~PrefetchFeed() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // stop_ is set under the lock so the worker cannot miss it between its test and its sleep. The
  // join comes after the lock is released, because the worker needs the mutex to leave.
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefetchFeed::start(std::vector<Span> windows) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) throw RuntimeError("the window feed was started twice");
  windows_ = std::move(windows);
  thread_ = std::thread([this] {
    threads::set_thread_name("edge-light-feed");
    work();
  });
}

long long PrefetchFeed::window_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<long long>(windows_.size());
}

long long PrefetchFeed::pulled() const {
  std::lock_guard lock(mutex_);
  return pulled_;
}

// The window being worked on and the next one: the network never waits
// between windows, and no more than two windows of frames are held.
long long PrefetchFeed::want_until() const {
  // With nothing left to take, the limit equals pulled_, so the worker's wait condition stays
  // false until stop_ is set.
  if (windows_.empty() || taken_ >= windows_.size()) return pulled_;
  return std::min(windows_[taken_].end, total_);
}

void PrefetchFeed::work() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || (pulled_ < total_ && pulled_ < want_until()); });
      if (stop_) return;
    }
    std::optional<FeedFrame> frame;
    try {
      // Pulled without the lock, so a slow pull does not block take() or the counters. An
      // exception from on_prepared ends the pulling just like one from the pull itself.
      frame = pull_();
      if (options_.on_prepared) options_.on_prepared();
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      changed_.notify_all();
      return;
    }
    std::lock_guard lock(mutex_);
    frames_[pulled_++] = std::move(*frame);
    changed_.notify_all();
  }
}

std::vector<FeedFrame> PrefetchFeed::take(std::size_t index) {
  std::vector<FeedFrame> frames;
  bool last = false;
  {
    std::unique_lock lock(mutex_);
    if (index != taken_ || index >= windows_.size()) {
      throw RuntimeError("window " + std::to_string(index) + " taken where " + std::to_string(taken_) +
                         " was next");
    }
    const Span span = windows_[index];
    const long long until = std::min(span.end, total_);
    changed_.wait(lock, [&] { return pulled_ >= until || failure_ != nullptr; });
    // A failure matters only if this window is short of frames; a window pulled in full before it
    // is still delivered.
    if (pulled_ < until) std::rethrow_exception(failure_);
    for (long long position = span.start; position < until; ++position) frames.push_back(frames_.at(position));
    ++taken_;
    last = taken_ == windows_.size();
    // Frames before the next window are the network's alone now.
    const long long keep_from = last ? span.start : windows_[taken_].start;
    // Overlapping windows share frames: after [0, 8) with [6, 14) next, frames 6 and 7 stay in the
    // map.
    frames_.erase(frames_.begin(), frames_.lower_bound(keep_from));
  }
  changed_.notify_all();
  // Called with the mutex released, so the callback may query the feed without deadlock.
  if (last && options_.on_last_window) options_.on_last_window();
  return frames;
}

WorkProgress::WorkProgress(long long total, OnFrame on_frame, std::function<void(double)> on_window_fraction)
    : total_(total), on_frame_(std::move(on_frame)), on_window_fraction_(std::move(on_window_fraction)) {}

void WorkProgress::prepared() {
  std::lock_guard lock(mutex_);
  ++prepared_;
}

void WorkProgress::on_status(double fraction) {
  if (on_window_fraction_) on_window_fraction_(std::clamp(fraction, 0.0, 1.0));
}

void WorkProgress::window_started(long long index, long long /*count*/) {
  std::lock_guard lock(mutex_);
  window_ = index;
}

void WorkProgress::published(const std::string& name) {
  // Under the lock, so the counts reach on_frame in order.
  std::lock_guard lock(mutex_);
  done_ = std::min(done_ + 1, total_);
  // on_frame must not call back into the locking methods of this object, as the mutex is not
  // recursive.
  if (on_frame_) on_frame_(done_, name);
}

void WorkProgress::finished() {
  bool any_window = false;
  {
    std::lock_guard lock(mutex_);
    // window_ stays -1 until a window starts, so a run without windows reports no decode share.
    any_window = window_ >= 0;
  }
  if (any_window) on_status(1.0);
}

long long WorkProgress::frames_prepared() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}

long long WorkProgress::frames_done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

}  // namespace twk::app::edge_light::window_feed
