/*
 * Caches frames in a list ordered by use, with a map from each key to its list node. The two
 * change together under one mutex, and held_ stays equal to the bytes of the frames in the list. A
 * hit moves its node to the front, and eviction takes nodes from the back.
 */
#include "app/image/matte_review/frame_store.hpp"

#include <unistd.h>

namespace twk::app::matte_review::frame_store {
namespace {

std::size_t bytes_of(const cv::Mat& frame) { return frame.total() * frame.elemSize(); }

}  // namespace

std::size_t budget_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::size_t{1} << 30;  // unknown: 1 GiB
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4;
}

FrameStore::FrameStore(std::size_t budget) : budget_(budget) {}

std::optional<cv::Mat> FrameStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  // Splicing relinks the node without copying the frame, and the iterator in index_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->frame.clone();
}

cv::Mat FrameStore::get(const std::string& key, const std::function<cv::Mat()>& loader) {
  // The lock is free between this miss and the put, so two threads may load the same key; the
  // later put replaces the earlier frame.
  if (std::optional<cv::Mat> held = get(key)) return std::move(*held);
  cv::Mat loaded = loader();
  put(key, loaded);
  return loaded;
}

void FrameStore::put(const std::string& key, const cv::Mat& frame) {
  const bool fits = bytes_of(frame) <= budget_;
  // Cloned before locking, so copying pixels does not hold up other threads.
  cv::Mat copy = fits ? frame.clone() : cv::Mat();
  std::lock_guard lock(mutex_);
  if (const auto it = index_.find(key); it != index_.end()) {
    // Subtracted while the node still exists; erasing it destroys the frame being measured.
    held_ -= bytes_of(it->second->frame);
    order_.erase(it->second);
    index_.erase(it);
  }
  if (!fits) return;
  held_ += bytes_of(copy);
  order_.push_front({key, std::move(copy)});
  index_.emplace(key, order_.begin());
  // The new frame is at the front and fits alone, so eviction stops before reaching it.
  drop_over_budget();
}

std::size_t FrameStore::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t FrameStore::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

Json FrameStore::stats() const {
  std::lock_guard lock(mutex_);
  return {{"frames", order_.size()}, {"held_bytes", held_}, {"budget_bytes", budget_}, {"hits", hits_},
          {"misses", misses_}};
}

void FrameStore::drop_over_budget() {
  while (held_ > budget_ && !order_.empty()) {
    held_ -= bytes_of(order_.back().frame);
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

}  // namespace twk::app::matte_review::frame_store
