// The simulated card: real host memory behind the accounting of a card's
// caching allocator, so memory guards meet the numbers and failures they would
// meet on a card. A freed block stays reserved in the accounting and serves a
// later request of its rounded size, but its host memory goes back at once:
// the process never holds host memory for a cache that only a card needs.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "models/runtime/card_backend.hpp"

namespace twk::models::runtime::detail {
namespace {

// The card's allocation granule.
constexpr std::size_t GRANULE = 512;

std::size_t rounded(std::size_t bytes) { return (bytes + GRANULE - 1) / GRANULE * GRANULE; }

class SimulatedCard final : public CardBackend {
 public:
  explicit SimulatedCard(std::int64_t capacity) : capacity_(capacity) {}

  bool simulated() const override { return true; }

  std::string name() override {
    return "simulated card (" + format_size(capacity_) + " of host memory)";
  }

  bool is_initialized() override {
    std::lock_guard lock(mutex_);
    return initialized_;
  }

  void set_memory_fraction(double fraction) override {
    std::lock_guard lock(mutex_);
    initialized_ = true;
    fraction_ = fraction;
  }

  double memory_fraction() override {
    std::lock_guard lock(mutex_);
    return fraction_;
  }

  MemInfo mem_get_info() override {
    std::lock_guard lock(mutex_);
    initialized_ = true;
    return {.free = capacity_ - reserved_, .total = capacity_};
  }

  std::int64_t device_total() override { return capacity_; }

  MemoryCounts counts() override {
    std::lock_guard lock(mutex_);
    return {.allocated = allocated_, .reserved = reserved_, .max_allocated = max_allocated_,
            .max_reserved = max_reserved_};
  }

  void reset_peak_memory_stats() override {
    std::lock_guard lock(mutex_);
    max_allocated_ = allocated_;
    max_reserved_ = reserved_;
  }

  void empty_cache() override {
    std::lock_guard lock(mutex_);
    drop_cache();
  }

  void synchronize() override {}

  void* allocate(std::size_t bytes) override {
    if (bytes > static_cast<std::size_t>(capacity_)) {
      // Past the whole card: refused before its size is rounded, which could wrap.
      std::lock_guard lock(mutex_);
      initialized_ = true;
      throw OutOfMemoryError(out_of_memory_text(
          static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX))));
    }
    const std::size_t size = rounded(bytes);
    const auto wanted = static_cast<std::int64_t>(size);
    {
      std::lock_guard lock(mutex_);
      initialized_ = true;
      if (!take_cached(size)) {
        if (reserved_ + wanted > allowed()) drop_cache();
        if (reserved_ + wanted > allowed()) throw OutOfMemoryError(out_of_memory_text(wanted));
        reserved_ += wanted;
        max_reserved_ = std::max(max_reserved_, reserved_);
      }
      allocated_ += wanted;
      max_allocated_ = std::max(max_allocated_, allocated_);
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
      release_counts(size);
      throw OutOfMemoryError("host memory exhausted behind the simulated card: tried to allocate " +
                             format_size(wanted));
    }
    return block;
  }

  void release(void* data, std::size_t bytes) noexcept override {
    std::free(data);
    release_counts(rounded(bytes));
  }

 private:
  // mutex_ held from here on.
  std::int64_t allowed() const {
    return static_cast<std::int64_t>(static_cast<double>(capacity_) * fraction_);
  }

  bool take_cached(std::size_t size) {
    const auto it = cache_.find(size);
    if (it == cache_.end()) return false;
    if (--it->second == 0) cache_.erase(it);
    cached_ -= static_cast<std::int64_t>(size);
    return true;
  }

  void drop_cache() {
    cache_.clear();
    reserved_ -= cached_;
    cached_ = 0;
  }

  std::string out_of_memory_text(std::int64_t size) const {
    const std::string allowed_text =
        fraction_ < 1.0 ? "; " + format_size(allowed()) + " allowed" : std::string();
    return fmt::format(
        "CUDA out of memory. Tried to allocate {} (GPU 0; {} total capacity; {} already "
        "allocated; {} free{}; {} reserved in total by the simulated card)",
        format_size(size), format_size(capacity_), format_size(allocated_),
        format_size(capacity_ - reserved_), allowed_text, format_size(reserved_));
  }

  // A freed block: no longer allocated, still reserved.
  void release_counts(std::size_t size) noexcept {
    std::lock_guard lock(mutex_);
    allocated_ -= static_cast<std::int64_t>(size);
    try {
      ++cache_[size];
      cached_ += static_cast<std::int64_t>(size);
    } catch (const std::bad_alloc&) {
      reserved_ -= static_cast<std::int64_t>(size);  // no room to remember it: it goes back
    }
  }

  const std::int64_t capacity_;
  std::mutex mutex_;
  bool initialized_ = false;
  double fraction_ = 1.0;
  std::int64_t allocated_ = 0;
  std::int64_t reserved_ = 0;
  std::int64_t max_allocated_ = 0;
  std::int64_t max_reserved_ = 0;
  // How many freed blocks of each rounded size the reservation still holds.
  std::unordered_map<std::size_t, std::int64_t> cache_;
  std::int64_t cached_ = 0;
};

}  // namespace

std::unique_ptr<CardBackend> make_simulated_card(std::int64_t capacity) {
  return std::make_unique<SimulatedCard>(capacity);
}

}  // namespace twk::models::runtime::detail
