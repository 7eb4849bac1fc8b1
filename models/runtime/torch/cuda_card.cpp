// The real card: LibTorch's CUDA caching allocator on device 0. Built only
// against a LibTorch with CUDA.

#include <ATen/cuda/CUDAContext.h>
#include <ATen/detail/CUDAHooksInterface.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAFunctions.h>
#include <c10/cuda/CUDAGuard.h>
#include <cuda_runtime_api.h>

#include <atomic>

#include "models/runtime/card_backend.hpp"

namespace twk::models::runtime::detail {
namespace {

namespace allocator = c10::cuda::CUDACachingAllocator;

// CUDA numbers its devices from 0, and the calls below that take a device name this one.
constexpr int DEVICE = 0;

class CudaCard final : public CardBackend {
 public:
  bool simulated() const override { return false; }

  std::string name() override { return at::cuda::getDeviceProperties(DEVICE)->name; }

  // Asks whether the device already has a context, without creating one. The counts, the peak
  // reset and the cache release check this first, so that a look at the figures does not start
  // CUDA.
  bool is_initialized() override { return at::detail::getCUDAHooks().hasPrimaryContext(DEVICE); }

  void set_memory_fraction(double fraction) override {
    // The allocator takes the limit first: should it throw, fraction_ keeps the last value that
    // was accepted.
    allocator::setMemoryFraction(fraction, DEVICE);
    fraction_.store(fraction);
  }

  double memory_fraction() override { return fraction_.load(); }

  MemInfo mem_get_info() override {
    // cudaMemGetInfo answers for the thread's current device, so the guard selects this one and
    // puts the caller's back on return.
    const c10::cuda::CUDAGuard guard(DEVICE);
    std::size_t free = 0;
    std::size_t total = 0;
    C10_CUDA_CHECK(cudaMemGetInfo(&free, &total));
    return {.free = static_cast<std::int64_t>(free), .total = static_cast<std::int64_t>(total)};
  }

  std::int64_t device_total() override {
    return static_cast<std::int64_t>(at::cuda::getDeviceProperties(DEVICE)->totalGlobalMem);
  }

  MemoryCounts counts() override {
    if (!is_initialized()) return {};
    const allocator::DeviceStats stats = allocator::getDeviceStats(DEVICE);
    const auto all = static_cast<std::size_t>(allocator::StatType::AGGREGATE);
    return {.allocated = stats.allocated_bytes[all].current,
            .reserved = stats.reserved_bytes[all].current,
            .max_allocated = stats.allocated_bytes[all].peak,
            .max_reserved = stats.reserved_bytes[all].peak};
  }

  void reset_peak_memory_stats() override {
    if (is_initialized()) allocator::resetPeakStats(DEVICE);
  }

  void empty_cache() override {
    if (is_initialized()) allocator::emptyCache();
  }

  void synchronize() override { c10::cuda::device_synchronize(); }

  void* allocate(std::size_t bytes) override {
    const c10::cuda::CUDAGuard guard(DEVICE);
    try {
      return allocator::raw_alloc(bytes);
    } catch (const c10::OutOfMemoryError& e) {
      // Turned into the type the simulated card throws too, so a caller can catch one type for
      // both; other exceptions pass through unchanged.
      throw OutOfMemoryError(e.what_without_backtrace());
    }
  }

  void release(void* data, std::size_t /*bytes*/) noexcept override { allocator::raw_delete(data); }

 private:
  std::atomic<double> fraction_{1.0};
};

}  // namespace
}  // namespace twk::models::runtime::detail

extern "C" twk::models::runtime::detail::CardBackend* twk_cuda_card() {
  // Decided once, on the first call: later calls get the same pointer, or the same null where CUDA
  // was not available. The card is never deleted, so it outlasts static objects destroyed at exit.
  static twk::models::runtime::detail::CardBackend* const card =
      at::cuda::is_available() ? new twk::models::runtime::detail::CudaCard : nullptr;
  return card;
}
