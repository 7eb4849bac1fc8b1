#pragma once
// Inside the card layer: what the real card and the simulated one each provide.
// The free functions of card.hpp choose one and call it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "models/runtime/card.hpp"

namespace twk::models::runtime::detail {

struct MemoryCounts {
  std::int64_t allocated = 0;
  std::int64_t reserved = 0;
  std::int64_t max_allocated = 0;
  std::int64_t max_reserved = 0;
};

class CardBackend {
 public:
  virtual ~CardBackend() = default;
  virtual bool simulated() const = 0;
  virtual std::string name() = 0;
  virtual bool is_initialized() = 0;
  virtual void set_memory_fraction(double fraction) = 0;
  virtual double memory_fraction() = 0;
  virtual MemInfo mem_get_info() = 0;
  virtual std::int64_t device_total() = 0;
  virtual MemoryCounts counts() = 0;
  virtual void reset_peak_memory_stats() = 0;
  virtual void empty_cache() = 0;
  virtual void synchronize() = 0;
  // Never null for a size above 0; OutOfMemoryError when there is no room.
  virtual void* allocate(std::size_t bytes) = 0;
  virtual void release(void* data, std::size_t bytes) noexcept = 0;
};

// The simulated card of `capacity` bytes, in host memory.
std::unique_ptr<CardBackend> make_simulated_card(std::int64_t capacity);

}  // namespace twk::models::runtime::detail

// The real card, exported by twk_torch when its LibTorch has CUDA: null when
// no device is there.
extern "C" twk::models::runtime::detail::CardBackend* twk_cuda_card();
