#pragma once
// Stands for the application's matte-review frame pool: per-frame work on a
// few threads whose results come back in frame order.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <future>
#include <type_traits>
#include <vector>

#include "core/threads.hpp"

namespace twk::app::matte_review::frame_pool {

// Runs `fn(item)` for every item on up to `workers` threads with at most
// `window` items in flight, and calls `take(item, result)` on the calling
// thread in item order. A failure of `fn` (a stop among them) is thrown here
// when its item's turn to be taken comes, so nothing after it is taken and a
// caller never finishes with an item missing; the pool is ended first (items
// not started are dropped, running ones waited for). A failure of `take` ends
// the pool the same way.
template <class Item, class Fn, class Take>
void ordered(Fn fn, const std::vector<Item>& items, int workers, int window, Take take) {
  using Result = std::invoke_result_t<Fn&, const Item&>;
  const std::size_t width = static_cast<std::size_t>(std::max(workers, 1));
  const std::size_t ahead = static_cast<std::size_t>(std::max(window, 1));
  threads::ThreadPool pool(width, "frame-pool");
  std::deque<std::future<Result>> in_flight;
  std::size_t submitted = 0;
  const auto fill = [&] {
    while (submitted < items.size() && in_flight.size() < ahead) {
      const Item* item = &items[submitted++];
      in_flight.push_back(pool.submit([&fn, item] { return fn(*item); }));
    }
  };
  try {
    fill();
    for (const Item& item : items) {
      Result result = in_flight.front().get();
      in_flight.pop_front();
      fill();
      take(item, result);
    }
  } catch (...) {
    pool.shutdown(/*drop_pending=*/true);
    throw;
  }
}

}  // namespace twk::app::matte_review::frame_pool
