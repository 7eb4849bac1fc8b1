#pragma once
// Thread helpers: the usable CPU count, an event, an interruptible sleep, a
// thread its owner may leave behind, a blocking queue, a small named pool.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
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

// CPUs the calling thread may run on: those of its affinity mask, fewer when
// its cgroup (v2 cpu.max, or v1 cpu.cfs_quota_us) grants less CPU time, a
// fraction rounded up; at least 1. Every pool and thread budget sizes itself
// from this, so a pinned or CPU-limited process does not oversubscribe.
// Reads the mask and the cgroup files on each call.
std::size_t usable_cpus();

namespace detail {
// The CPUs the cgroup quota of this process grants, read below `root` (the
// filesystem root in use; a test passes a folder holding proc/self/cgroup,
// proc/self/mountinfo and the cgroup files); none where no quota is set.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root);
}  // namespace detail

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

// Sleeps for `duration` unless a stop is asked first; false when it was.
bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration);

// A thread that its owner may leave behind: a read stuck on a slow disk must
// not hold the request or the engine that gave it up. The body runs on a
// thread of the given name and holds what it uses by shared ownership; the
// owner waits for it a while and, when it has not ended, lets it go to end on
// its own (and says so in its own words). A body takes the thread's stop
// token or nothing, and must not throw. Move only; the object's end lets a
// thread still running go.
class OutlivingThread {
 public:
  OutlivingThread() = default;
  template <class Body>
  OutlivingThread(std::string_view name, Body body);
  OutlivingThread(OutlivingThread&& other) noexcept = default;
  OutlivingThread& operator=(OutlivingThread&& other) noexcept;
  ~OutlivingThread();

  // Asks the body to stop through its stop token.
  void request_stop();
  // Waits for the body's end, however long, and joins the thread.
  void join();
  // Waits at most `timeout` for the body's end: true once it has ended (the
  // thread joined) or when none was started, false when the thread is let go.
  bool join_for(std::chrono::nanoseconds timeout);

 private:
  void let_go();

  std::jthread thread_;
  std::shared_ptr<Event> ended_;
};

template <class Body>
OutlivingThread::OutlivingThread(std::string_view name, Body body) : ended_(std::make_shared<Event>()) {
  thread_ = std::jthread([name = std::string(name), body = std::move(body), ended = ended_](std::stop_token stop) mutable {
    set_thread_name(name);
    if constexpr (std::is_invocable_v<Body&, std::stop_token>) {
      body(stop);
    } else {
      body();
    }
    ended->set();
  });
}

// A FIFO queue between threads; with a capacity, a put waits for room.
template <class T>
class BlockingQueue {
 public:
  // 0: no bound.
  explicit BlockingQueue(std::size_t capacity = 0) : capacity_(capacity) {}

  void put(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return has_room(); });
    push(std::move(item));
  }

  // Puts `item` when there is room within `timeout`; false, with `item` left
  // with the caller, when there was none.
  bool put_for(T& item, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!room_.wait_for(lock, timeout, [&] { return has_room(); })) return false;
    push(std::move(item));
    return true;
  }

  T get() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    return pop_front();
  }

  std::optional<T> get_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return pop_front();
  }

  std::optional<T> try_get() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return pop_front();
  }

  // Drops every item; waiting puts find room.
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
    room_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

 private:
  bool has_room() const { return capacity_ == 0 || items_.size() < capacity_; }

  void push(T item) {
    items_.push_back(std::move(item));
    ready_.notify_one();
  }

  // Called with the lock held.
  T pop_front() {
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
};

// A fixed set of worker threads named "<name>-<i>" (cut to 15 characters), each
// running `initializer` (when given) once as it starts. Tasks run in submission
// order; the destructor finishes queued tasks and joins.
class ThreadPool {
 public:
  ThreadPool(std::size_t workers, std::string_view name, std::function<void()> initializer = {});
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

  // Takes no more tasks (submit raises RuntimeError from now on) and waits for
  // the workers. With `drop_pending` the queued tasks not yet started are
  // dropped (their futures report a broken promise); otherwise they run first.
  // Call it from one thread, never from a task.
  void shutdown(bool drop_pending = false);

 private:
  void enqueue(std::function<void()> job);
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;  // mutex_
  std::vector<std::jthread> threads_;
};

}  // namespace twk::threads
