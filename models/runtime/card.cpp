// Which card the process has, and the free functions over it.

#include "models/runtime/card.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"
#include "models/runtime/card_backend.hpp"

namespace twk::models::runtime {
namespace {

using detail::CardBackend;

constexpr std::string_view NO_CARD = "no CUDA device is available";

// Tells an unset variable (nullopt) from one set to an empty text, and copies the value, since
// getenv's pointer may not outlast a later change to the environment.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool simulated_card_on() {
  const std::optional<std::string> value = env_text(SIMULATED_CARD_ENV);
  if (!value) return true;
  // Only these four words switch the simulated card off, in either case and with spaces around
  // them: " Off " does. Any other text leaves it on.
  const std::string word = text::lower(text::trim(*value));
  return word != "0" && word != "false" && word != "no" && word != "off";
}

std::int64_t simulated_card_bytes() {
  const std::optional<std::string> value = env_text(SIMULATED_CARD_BYTES_ENV);
  if (!value || text::trim(*value).empty()) return DEFAULT_SIMULATED_CARD_BYTES;
  const std::string digits = text::trim(*value);
  std::int64_t bytes = 0;
  bool whole = true;
  for (const char c : digits) {
    // Tested before the multiplication, so the sum cannot overflow: the largest value let through
    // is 922337203685477579, and ten times that plus 9 still fits in 64 bits. Signs, inner spaces
    // and unit suffixes are refused as non-digits.
    if (c < '0' || c > '9' || bytes > (INT64_MAX - 9) / 10) {
      whole = false;
      break;
    }
    bytes = bytes * 10 + (c - '0');
  }
  // Zero is refused along with malformed text, so a capacity that is returned is at least 1.
  if (!whole || bytes == 0) {
    throw ValueError(fmt::format("{} must be a whole number of bytes above 0, not {}",
                                 SIMULATED_CARD_BYTES_ENV, text::repr(*value)));
  }
  return bytes;
}

CardBackend* find_real_card() {
#ifdef TWK_CARD_CUDA
  try {
    // Loaded first because dlsym below searches only what is already in the process. A library
    // that will not load means no real card rather than an error, and so does a missing symbol.
    load_tensor_runtime();
  } catch (const RuntimeError&) {
    return nullptr;
  }
  using Finder = CardBackend* (*)();
  const auto finder = reinterpret_cast<Finder>(::dlsym(RTLD_DEFAULT, "twk_cuda_card"));
  return finder == nullptr ? nullptr : finder();
#else
  return nullptr;
#endif
}

// The card chosen for the process. Never destroyed: blocks held by statics
// may go back after the end of main.
struct Choice {
  // Guards every field below. It is not recursive, so the functions here let existing_card or
  // required_card return before they lock it themselves.
  std::mutex mutex;
  bool decided = false;
  CardBackend* real = nullptr;
  bool simulated_on = false;
  std::unique_ptr<CardBackend> simulated;  // made at first use
  std::optional<std::string> mem_info_failure;
  std::optional<std::string> device_total_failure;
  std::optional<std::int64_t> device_total_reported;
  // Blocks handed out by allocate and not yet released, size by address; reset_card refuses while
  // any remain.
  std::map<const void*, std::size_t> live;
};

Choice& choice() {
  static Choice* const the_choice = new Choice;
  return *the_choice;
}

// mutex held.
void decide(Choice& c) {
  // The search and the environment switch are read once, so later changes to the environment have
  // no effect until reset_card clears the flag. A real card takes precedence, and the switch is
  // not even read when one is found.
  if (c.decided) return;
  c.real = find_real_card();
  c.simulated_on = c.real == nullptr && simulated_card_on();
  c.decided = true;
}

// The card once it exists (no context is made for a query); null otherwise.
CardBackend* existing_card() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  decide(c);
  // A simulated card that nobody has needed yet gives null here, even though device_present()
  // already says true.
  return c.real != nullptr ? c.real : c.simulated.get();
}

// The card, made now if need be. RuntimeError without one; ValueError for a
// bad capacity setting.
CardBackend* required_card() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  decide(c);
  if (c.real != nullptr) return c.real;
  if (!c.simulated_on) throw RuntimeError(std::string(NO_CARD));
  // If the capacity setting is bad this throws with simulated still null, so the next call reads
  // the setting again.
  if (!c.simulated) c.simulated = detail::make_simulated_card(simulated_card_bytes());
  return c.simulated.get();
}

detail::MemoryCounts counts() {
  CardBackend* card = existing_card();
  // Without a card the counts are a default MemoryCounts, so memory queries answer instead of
  // throwing.
  return card == nullptr ? detail::MemoryCounts{} : card->counts();
}

}  // namespace

CardBlock::~CardBlock() { release(); }

// The source is left empty, so its destructor gives nothing back and the block has one owner.
CardBlock::CardBlock(CardBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      card_(std::exchange(other.card_, nullptr)) {}

CardBlock& CardBlock::operator=(CardBlock&& other) noexcept {
  // Without this test a self-move would release the block and then keep an empty one.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    card_ = std::exchange(other.card_, nullptr);
  }
  return *this;
}

void CardBlock::release() noexcept {
  if (data_ == nullptr) return;
  {
    Choice& c = choice();
    std::lock_guard lock(c.mutex);
    // Erased before the card gets the memory back. In the other order, another thread could be
    // given the same address in between, and its new entry would be the one erased.
    c.live.erase(data_);
  }
  card_->release(data_, size_);
  data_ = nullptr;
  size_ = 0;
  card_ = nullptr;
}

bool device_present() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  decide(c);
  return c.real != nullptr || c.simulated_on;
}

bool is_simulated() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  decide(c);
  return c.real == nullptr && c.simulated_on;
}

std::string card_name() { return required_card()->name(); }

bool is_initialized() {
  CardBackend* card = existing_card();
  return card != nullptr && card->is_initialized();
}

void set_memory_fraction(double fraction, int device) {
  CardBackend* card = required_card();
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The card
  // is required first, so without one the error is about the card, whatever the fraction.
  if (!(fraction > 0.0 && fraction <= 1.0)) {
    throw ValueError(fmt::format("memory fraction {} is outside (0, 1]", fraction));
  }
  if (device != 0) {
    throw RuntimeError(fmt::format("invalid device ordinal {}: the card layer drives device 0",
                                   device));
  }
  card->set_memory_fraction(fraction);
}

double memory_fraction() {
  CardBackend* card = existing_card();
  return card == nullptr ? 1.0 : card->memory_fraction();
}

MemInfo mem_get_info() {
  CardBackend* card = required_card();
  {
    Choice& c = choice();
    std::lock_guard lock(c.mutex);
    // A failure planted through testing::fail_mem_get_info takes the place of the card's answer.
    // The lock ends before the card is asked.
    if (c.mem_info_failure) throw RuntimeError(*c.mem_info_failure);
  }
  return card->mem_get_info();
}

std::int64_t device_total() {
  CardBackend* card = required_card();
  {
    Choice& c = choice();
    std::lock_guard lock(c.mutex);
    // A planted failure wins over a planted total, and either one over the card's own figure.
    if (c.device_total_failure) throw RuntimeError(*c.device_total_failure);
    if (c.device_total_reported) return *c.device_total_reported;
  }
  return card->device_total();
}

std::int64_t memory_allocated() { return counts().allocated; }
std::int64_t memory_reserved() { return counts().reserved; }
std::int64_t max_memory_allocated() { return counts().max_allocated; }
std::int64_t max_memory_reserved() { return counts().max_reserved; }

void reset_peak_memory_stats() {
  if (CardBackend* card = existing_card()) card->reset_peak_memory_stats();
}

std::map<std::string, std::int64_t> memory_stats() {
  // Empty until the card is initialised, whereas memory_allocated() and its siblings return a
  // number at any time.
  if (!is_initialized()) return {};
  const detail::MemoryCounts now = counts();
  return {{"allocated_bytes.all.current", now.allocated},
          {"allocated_bytes.all.peak", now.max_allocated},
          {"reserved_bytes.all.current", now.reserved},
          {"reserved_bytes.all.peak", now.max_reserved}};
}

void empty_cache() {
  if (CardBackend* card = existing_card()) card->empty_cache();
}

void synchronize() {
  if (CardBackend* card = existing_card()) card->synchronize();
}

CardBlock allocate(std::size_t bytes) {
  CardBackend* card = required_card();
  // Zero bytes gives an empty block that is not tracked, but only after the card was required, so
  // even this throws when there is none.
  if (bytes == 0) return {};
  void* data = card->allocate(bytes);
  // Owned before it is recorded: if emplace throws, the destructor returns the memory. The block
  // is declared ahead of the lock and so destroyed after it, which lets release() take the mutex.
  CardBlock block(data, bytes, card);
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  c.live.emplace(data, bytes);
  return block;
}

std::vector<LiveBlock> live_blocks() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  // A copy taken under the lock, in address order; blocks may come and go once it is returned.
  std::vector<LiveBlock> blocks;
  blocks.reserve(c.live.size());
  for (const auto& [address, size] : c.live) blocks.push_back({address, size});
  return blocks;
}

void load_tensor_runtime() {
  static std::mutex mutex;
  static void* handle = nullptr;
  std::lock_guard lock(mutex);
  // A failed load leaves the handle null, so a later call tries again. A successful one is kept
  // for the life of the process.
  if (handle != nullptr) return;
  // twk_torch sits beside this library, wherever the build or install put it.
  Dl_info self{};
  std::filesystem::path library = "libtwk_torch.so";
  if (::dladdr(reinterpret_cast<void*>(&load_tensor_runtime), &self) != 0 &&
      self.dli_fname != nullptr) {
    // From /opt/lib/libx.so this makes /opt/lib/libtwk_torch.so. If the path is not known, the
    // bare name is left to the loader's search.
    library = std::filesystem::path(self.dli_fname).parent_path() / library;
  }
  // RTLD_GLOBAL is what makes the library's symbols visible to the dlsym lookup in find_real_card.
  handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw RuntimeError(reason != nullptr ? reason : "cannot load " + library.string());
  }
}

std::string format_size(std::int64_t bytes) {
  const auto value = static_cast<double>(bytes);
  // The unit goes by magnitude, so -2048 gives "-2.00 KiB". It is picked before rounding: 1536
  // gives "1.50 KiB", and 1048575, one short of a MiB, gives "1024.00 KiB".
  if (std::llabs(bytes) < (std::int64_t{1} << 10)) return fmt::format("{} bytes", bytes);
  if (std::llabs(bytes) < (std::int64_t{1} << 20)) return fmt::format("{:.2f} KiB", value / 1024.0);
  if (std::llabs(bytes) < (std::int64_t{1} << 30)) {
    return fmt::format("{:.2f} MiB", value / 1048576.0);
  }
  return fmt::format("{:.2f} GiB", value / 1073741824.0);
}

namespace testing {

void reset_card() {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  // A live block points at its card and calls it on release, so the simulated card must not be
  // destroyed under it.
  if (!c.live.empty()) throw RuntimeError("card blocks are still alive");
  c.simulated.reset();
  c.real = nullptr;
  // The next query decides afresh and reads the environment again. Planted failures and a reported
  // total are not cleared here.
  c.decided = false;
}

void fail_mem_get_info(std::optional<std::string> text) {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  c.mem_info_failure = std::move(text);
}

void fail_device_total(std::optional<std::string> text) {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  c.device_total_failure = std::move(text);
}

void report_device_total(std::optional<std::int64_t> bytes) {
  Choice& c = choice();
  std::lock_guard lock(c.mutex);
  // Passing nullopt takes the planted value away, as it does for the two failures above.
  c.device_total_reported = bytes;
}

}  // namespace testing

}  // namespace twk::models::runtime
