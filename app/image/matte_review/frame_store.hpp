#pragma once
// Stands for the application's matte_review.frame_store module: decoded frames
// kept in memory under a byte budget, so a frame read again is not decoded again.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "core/json.hpp"

namespace twk::app::matte_review::frame_store {

// The host's memory budget for decoded frames: a quarter of the machine's
// physical memory.
std::size_t budget_bytes();

// Frames by key, the least recently used going first once the held bytes pass
// the budget. A frame larger than the whole budget is not kept, and its key
// then holds nothing. Callers get and give copies, so no caller's changes reach
// the store. Safe from any thread.
class FrameStore {
 public:
  // The budget is budget_bytes() when none is given.
  explicit FrameStore(std::size_t budget = budget_bytes());

  std::optional<cv::Mat> get(const std::string& key);
  // The frame under `key`, from `loader` when none is held (it runs outside
  // the store's lock, so threads load different frames at once); the loaded
  // frame is kept. The loader's failure goes to the caller, keeping nothing.
  cv::Mat get(const std::string& key, const std::function<cv::Mat()>& loader);
  void put(const std::string& key, const cv::Mat& frame);

  std::size_t budget() const noexcept { return budget_; }
  std::size_t held_bytes() const;
  std::size_t size() const;
  // {"frames", "held_bytes", "budget_bytes", "hits", "misses"}.
  Json stats() const;

 private:
  struct Entry {
    std::string key;
    cv::Mat frame;
  };
  using Order = std::list<Entry>;  // most recently used first

  void drop_over_budget();

  const std::size_t budget_;
  mutable std::mutex mutex_;
  Order order_;
  std::map<std::string, Order::iterator, std::less<>> index_;
  std::size_t held_ = 0;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

}  // namespace twk::app::matte_review::frame_store
