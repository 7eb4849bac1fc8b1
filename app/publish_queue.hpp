#pragma once
// Stands for the application's publish queue: pieces handed to a few
// publishing threads while the producer goes on with the next one.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/threads.hpp"

namespace twk::app::publish_queue {

// Each piece put is handed to `publish` on one of `workers` threads (named
// `name`, each running `initializer` once as it starts); with the default one
// worker, pieces are published in the order they were put. The first failure of
// `publish` is thrown by the next put or by close(), so a producer never
// finishes believing everything went out; the pieces still queued behind a
// failure are dropped. close() returns once every piece put before it has been
// published or dropped. The destructor, on a queue not closed (a failure left
// the producer's scope), drops what is queued and joins the threads; it never
// throws.
template <class Piece>
class PublishQueue {
 public:
  PublishQueue(std::function<void(Piece&)> publish, std::string name, int workers = 1,
               std::function<void()> initializer = {})
      : publish_(std::move(publish)), pieces_(static_cast<std::size_t>(std::max(workers, 1)) * 2) {
    for (int i = 0; i < std::max(workers, 1); ++i) {
      threads_.emplace_back([this, name, initializer] {
        threads::set_thread_name(name);
        if (initializer) initializer();
        work();
      });
    }
  }

  ~PublishQueue() {
    if (!closed_) {
      stop_ = true;
      end_workers();
    }
  }
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;

  void put(Piece piece) {
    rethrow_failure();
    pieces_.put(std::optional<Piece>(std::move(piece)));
  }

  void close() {
    closed_ = true;
    end_workers();
    rethrow_failure();
  }

 private:
  void work() {
    while (std::optional<Piece> piece = pieces_.get()) {
      if (stop_ || failed()) continue;
      try {
        publish_(*piece);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_ != nullptr;
  }

  void rethrow_failure() {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

  void end_workers() {
    for (std::size_t i = 0; i < threads_.size(); ++i) pieces_.put(std::nullopt);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  std::function<void(Piece&)> publish_;
  threads::BlockingQueue<std::optional<Piece>> pieces_;
  std::mutex mutex_;
  std::exception_ptr failure_;  // mutex_
  std::atomic<bool> stop_{false};
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace twk::app::publish_queue
