#pragma once
// The graphics card as the engine hosts see it, under the names of LibTorch's
// CUDA memory calls. With a LibTorch that has CUDA and a device, these drive the
// real card's allocator. Otherwise a simulated card stands in: real host memory
// with the card's accounting (sizes rounded up to 512 bytes, freed blocks kept
// reserved for a later request of the same size until empty_cache, peaks, a
// per-process cap and an out-of-memory failure past it), so residency, memory
// guards and engines run here as they would on a card.
//
// TARNWICK_SIMULATED_CARD = 0, false, no or off turns the simulated card off:
// then there is no card. TARNWICK_SIMULATED_CARD_BYTES is its capacity in
// whole bytes (default 8 GiB). Any thread may call.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace twk::models::runtime {

inline constexpr std::string_view SIMULATED_CARD_ENV = "TARNWICK_SIMULATED_CARD";
inline constexpr std::string_view SIMULATED_CARD_BYTES_ENV = "TARNWICK_SIMULATED_CARD_BYTES";
inline constexpr std::int64_t DEFAULT_SIMULATED_CARD_BYTES = std::int64_t{8} << 30;

// An allocation the card has no room for, even after its cache went back.
class OutOfMemoryError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "OutOfMemoryError"; }
};

namespace detail {
class CardBackend;
}

// Card memory, handed back when the block goes. Move-only; an empty block
// (default or moved from) holds nothing.
class CardBlock {
 public:
  CardBlock() = default;
  ~CardBlock();
  CardBlock(CardBlock&& other) noexcept;
  CardBlock& operator=(CardBlock&& other) noexcept;
  CardBlock(const CardBlock&) = delete;
  CardBlock& operator=(const CardBlock&) = delete;

  void* data() const noexcept { return data_; }
  // The bytes asked for (the card may hold a few more).
  std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  friend CardBlock allocate(std::size_t bytes);
  CardBlock(void* data, std::size_t size, detail::CardBackend* card) noexcept
      : data_(data), size_(size), card_(card) {}
  // Hands the memory back now; the block is then empty.
  void release() noexcept;

  void* data_ = nullptr;
  std::size_t size_ = 0;
  detail::CardBackend* card_ = nullptr;
};

// Whether a card is there (the real one, else the simulated one when it is on).
bool device_present();
// True when the card is the simulated one.
bool is_simulated();
// The card's name; the simulated card's says so. RuntimeError without a card.
std::string card_name();
// Whether this process holds a context on the card: from the first allocation,
// memory-fraction cap or mem_get_info on.
bool is_initialized();

// Caps the share of device `device`'s memory that this process's allocator may
// take. RuntimeError without a card, ValueError for a fraction outside (0, 1].
void set_memory_fraction(double fraction, int device = 0);
// The cap last set; 1.0 until one is.
double memory_fraction();

struct MemInfo {
  std::int64_t free = 0;
  std::int64_t total = 0;
};
// The card's free and total bytes. RuntimeError without a card.
MemInfo mem_get_info();
// The total bytes of device 0 as its properties give them (no context is
// made for it). RuntimeError without a card.
std::int64_t device_total();

// Bytes of live blocks, bytes the allocator holds (live and cached), and their
// highest values since the start or the last reset. 0 before a context exists.
std::int64_t memory_allocated();
// Bytes the allocator holds, live and cached.
std::int64_t memory_reserved();
// The highest memory_allocated since the start or the last reset.
std::int64_t max_memory_allocated();
// The highest memory_reserved since the start or the last reset.
std::int64_t max_memory_reserved();
// Starts both highest values afresh from the current ones.
void reset_peak_memory_stats();
// "allocated_bytes.all.current", "allocated_bytes.all.peak",
// "reserved_bytes.all.current", "reserved_bytes.all.peak"; empty before a
// context exists.
std::map<std::string, std::int64_t> memory_stats();

// Hands cached card memory back to the driver.
void empty_cache();
// Waits for the card's queued work.
void synchronize();

// `bytes` of card memory. RuntimeError without a card; OutOfMemoryError when
// it has no room.
CardBlock allocate(std::size_t bytes);

// The blocks alive now, by address; for finding memory nobody lets go of.
struct LiveBlock {
  const void* address = nullptr;
  std::size_t size = 0;
};
std::vector<LiveBlock> live_blocks();

// Brings the tensor runtime (twk_torch, with LibTorch behind it) into the
// process; once, later calls return at once. RuntimeError with the loader's
// text when it cannot be loaded.
void load_tensor_runtime();

// Sizes as the card's diagnostics write them: "N bytes", or two decimals in
// KiB, MiB or GiB.
std::string format_size(std::int64_t bytes);

namespace testing {
// Forgets the card chosen so far: the next call chooses again from the
// environment. RuntimeError while blocks are alive.
void reset_card();
// Makes mem_get_info fail with RuntimeError(text); none: it works again.
void fail_mem_get_info(std::optional<std::string> text);
// Makes device_total fail with RuntimeError(text); none: it works again.
void fail_device_total(std::optional<std::string> text);
// Makes device_total report `bytes`; none: the card's own total again.
void report_device_total(std::optional<std::int64_t> bytes);
}  // namespace testing

}  // namespace twk::models::runtime
