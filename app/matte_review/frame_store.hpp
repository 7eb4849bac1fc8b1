#pragma once
// Stands for the application's matte_review.frame_store module: decoded frames
// kept in memory under a byte budget, so a frame read again is not decoded again.

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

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
  explicit FrameStore(std::size_t budget);

  std::optional<cv::Mat> get(const std::string& key);
  void put(const std::string& key, const cv::Mat& frame);

  std::size_t budget() const noexcept { return budget_; }
  std::size_t held_bytes() const;
  std::size_t size() const;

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
};

}  // namespace twk::app::matte_review::frame_store
