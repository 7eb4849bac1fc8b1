#pragma once
// Thread helpers: an event, a blocking queue, a small named pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace twk::threads {

// Name the calling thread; Linux keeps at most 15 characters, so the name is cut.
void set_thread_name(std::string_view name);

// A flag that threads set, clear and wait for.
class Event {
 public:
  // Sets the flag and wakes every waiter.
  void set();
  // Lowers the flag.
  void clear();
  // Whether the flag is set.
  bool is_set() const;
  // Waits until the flag is set.
  void wait() const;
  // True when the event was set within `timeout`.
  bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

template <class T>
class BlockingQueue {
 public:
  void put(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  T get() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    return pop_front();
  }

  std::optional<T> get_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return pop_front();
  }

  std::optional<T> try_get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return pop_front();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

 private:
  T pop_front() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// A fixed set of worker threads named "<name>-<i>" (cut to 15 characters). Tasks
// run in submission order; the destructor finishes queued tasks and joins.
class ThreadPool {
 public:
  ThreadPool(std::size_t workers, std::string_view name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t size() const noexcept { return threads_.size(); }

  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    std::future<R> result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

 private:
  void enqueue(std::function<void()> job);
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
};

}  // namespace twk::threads
