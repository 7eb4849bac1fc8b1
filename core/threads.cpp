#include "core/threads.hpp"

#include <pthread.h>

#include "core/errors.hpp"

namespace twk::threads {
namespace {

constexpr std::size_t MAX_THREAD_NAME = 15;

bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

void set_thread_name(std::string_view name) {
  if (name.size() > MAX_THREAD_NAME) {
    std::size_t cut = MAX_THREAD_NAME;
    while (cut > 0 && is_utf8_continuation(name[cut])) --cut;
    name = name.substr(0, cut);
  }
  pthread_setname_np(pthread_self(), std::string(name).c_str());
}

void Event::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The wait gives false both on a stop and at the end of the time.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

ThreadPool::ThreadPool(std::size_t workers, std::string_view name,
                       std::function<void()> initializer) {
  if (workers == 0) throw ValueError("ThreadPool needs at least one worker");
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    std::string thread_name = std::string(name) + "-" + std::to_string(i);
    threads_.emplace_back([this, thread_name, initializer](std::stop_token stop) {
      set_thread_name(thread_name);
      if (initializer) initializer();
      run(stop);
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown(bool drop_pending) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (drop_pending) jobs_.clear();
  }
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();
}

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw RuntimeError("the thread pool is shut down");
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// Workers leave only when asked to stop and nothing is left to do, so the
// destructor finishes every queued task.
void ThreadPool::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace twk::threads
