#pragma once
// The pools and the read-ahead thread of the matting pipelines, internal to
// the library. Each is made inside one call and closed before it answers.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cpu_budget.hpp"
#include "app/image/frame_sequence.hpp"
#include "backend/matte_jobs/matte_jobs.hpp"
#include "core/threads.hpp"

namespace twk::matte_jobs {

inline constexpr double READER_JOIN_TIMEOUT = app::frame_sequence::READER_JOIN_TIMEOUT;

// ---- Pools

namespace detail {

// Runs `fn(i)` for i in 0..count on a pool of threads named `name` sized by the
// CPU budget for `kind` (at most `count`), each thread starting with the kind's
// initializer; the results in input order. The pool is closed before this
// answers, also on a failure: queued work is dropped, running work awaited, and
// the first failure in input order is raised.
template <class R>
std::vector<R> ordered_pool(std::string_view kind, std::string_view name, std::size_t count,
                            const std::function<R(std::size_t)>& fn);

}  // namespace detail

// ---- Layers read ahead

namespace detail {

// The stop test of an analysis raises this once the pass no longer wants the layer.
class LookaheadStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "LookaheadStopped"; }
};

// Analyses a pass's items on one thread ("matte-readahead"), at most `depth`
// beyond those the pass has taken, handing them over in item order. The
// analysis and everything it reads are held by shared ownership: a thread still
// inside an analysis when the pass ends is left behind after
// READER_JOIN_TIMEOUT and frees nothing under itself.
template <class Item, class Record>
class LayersAhead {
 public:
  using StopTest = std::function<void()>;
  using Analyse = std::function<Record(const Item&, const StopTest&)>;

  LayersAhead(std::vector<Item> items, Analyse analyse, long long depth = 2);
  ~LayersAhead() { _close(); }
  LayersAhead(const LayersAhead&) = delete;
  LayersAhead& operator=(const LayersAhead&) = delete;

  // Starts the thread.
  void start();
  // The next (item, record) in item order, waiting for its analysis; none after
  // the last. An analysis's failure is raised at its item.
  std::optional<std::pair<Item, Record>> next();
  // Without waiting: the next item and its record when its analysis has ended
  // without error; none otherwise. It does not take the item.
  std::optional<std::pair<Item, Record>> ready_next() const;
  // The stop test handed to the analysis: LookaheadStopped once the pass ended.
  void _should_stop() const { state_->should_stop(); }
  // Ends the read-ahead, waiting at most READER_JOIN_TIMEOUT for the thread.
  void _close();

 private:
  struct Box {
    std::optional<Record> record;
    std::exception_ptr error;
  };
  struct State {
    std::vector<Item> items;
    Analyse analyse;
    std::size_t depth = 2;
    mutable std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;      // mutex
    std::map<std::size_t, Box> done;  // mutex
    std::size_t taken = 0;  // mutex

    void should_stop() const {
      std::lock_guard lock(mutex);
      if (stop) throw LookaheadStopped();
    }
  };
  static void _run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  threads::OutlivingThread thread_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// Runs `body` with a started read-ahead over `items`, closing it when `body`
// returns or raises.
template <class Item, class Record>
void _layers_ahead(std::vector<Item> items, typename LayersAhead<Item, Record>::Analyse analyse,
                   const std::function<void(LayersAhead<Item, Record>&)>& body,
                   long long depth = 2) {
  LayersAhead<Item, Record> ahead(std::move(items), std::move(analyse), depth);
  ahead.start();
  body(ahead);
}

}  // namespace detail

// ---- Templates

namespace detail {

template <class R>
std::vector<R> ordered_pool(std::string_view kind, std::string_view name, std::size_t count,
                            const std::function<R(std::size_t)>& fn) {
  std::vector<R> results;
  if (count == 0) return results;
  const int width = app::cpu_budget::workers(kind, static_cast<long long>(count));
  threads::ThreadPool pool(static_cast<std::size_t>(width), name, app::cpu_budget::pool_initializer(kind));
  // Closes the pool on every way out: queued work dropped, running work awaited.
  struct Closer {
    threads::ThreadPool& pool;
    ~Closer() { pool.shutdown(/*drop_pending=*/true); }
  } closer{pool};
  std::vector<std::future<R>> futures;
  futures.reserve(count);
  for (std::size_t i = 0; i < count; ++i) futures.push_back(pool.submit([&fn, i] { return fn(i); }));
  results.reserve(count);
  for (auto& future : futures) results.push_back(future.get());
  return results;
}


template <class Item, class Record>
LayersAhead<Item, Record>::LayersAhead(std::vector<Item> items, Analyse analyse, long long depth)
    : state_(std::make_shared<State>()) {
  state_->items = std::move(items);
  state_->analyse = std::move(analyse);
  state_->depth = static_cast<std::size_t>(std::max(depth, 1LL));
}

template <class Item, class Record>
void LayersAhead<Item, Record>::start() {
  thread_ = threads::OutlivingThread("matte-readahead", [state = state_] { _run(state); });
}

template <class Item, class Record>
void LayersAhead<Item, Record>::_run(const std::shared_ptr<State>& state) {
  for (std::size_t index = 0; index < state->items.size(); ++index) {
    {
      std::unique_lock lock(state->mutex);
      state->cond.wait(lock, [&] { return state->stop || index - state->taken < state->depth; });
      if (state->stop) break;
    }
    Box box;
    try {
      box.record.emplace(state->analyse(state->items[index], [state] { state->should_stop(); }));
    } catch (...) {
      box.error = std::current_exception();
    }
    const bool failed = box.error != nullptr;
    {
      std::lock_guard lock(state->mutex);
      state->done.emplace(index, std::move(box));
    }
    state->cond.notify_all();
    if (failed) break;
  }
}

template <class Item, class Record>
std::optional<std::pair<Item, Record>> LayersAhead<Item, Record>::next() {
  if (next_ >= state_->items.size()) return std::nullopt;
  const std::size_t index = next_++;
  Box box;
  {
    std::unique_lock lock(state_->mutex);
    state_->cond.wait(lock, [&] { return state_->done.count(index) > 0; });
    auto node = state_->done.extract(index);
    box = std::move(node.mapped());
    state_->taken = index + 1;
  }
  state_->cond.notify_all();
  if (box.error) std::rethrow_exception(box.error);
  return std::pair<Item, Record>(state_->items[index], std::move(*box.record));
}

template <class Item, class Record>
std::optional<std::pair<Item, Record>> LayersAhead<Item, Record>::ready_next() const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->done.find(state_->taken);
  if (it == state_->done.end() || it->second.error) return std::nullopt;
  return std::pair<Item, Record>(state_->items[it->first], *it->second.record);
}

void warn_reader_left_behind();

template <class Item, class Record>
void LayersAhead<Item, Record>::_close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->cond.notify_all();
  // A thread left behind keeps the state alive; it ends at its next stop test.
  const auto timeout = std::chrono::duration<double>(READER_JOIN_TIMEOUT);
  if (!thread_.join_for(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout))) warn_reader_left_behind();
}

}  // namespace detail

}  // namespace twk::matte_jobs
