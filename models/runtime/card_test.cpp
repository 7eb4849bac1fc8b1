/*
 * Checks the card layer's accounting, limits, error texts and test hooks through the free
 * functions of card.hpp. The tests on the Card fixture share one process-wide card, so each begins
 * with use(), which sets the two environment variables and then makes the layer forget its card;
 * the next call chooses one from those settings. A block frees its memory when it goes, so the
 * scopes of the blocks decide the figures expected. The last two tests stand apart from the
 * fixture and cover loading the tensor runtime and writing sizes.
 */
#include "models/runtime/card.hpp"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/build_paths.hpp"

namespace twk::models::runtime {
namespace {

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

// A card chosen afresh from the settings given, forgotten again at the end.
class Card : public ::testing::Test {
 protected:
  // Runs after the test body's own blocks are gone, which it relies on: reset_card throws while a
  // block is alive.
  void TearDown() override { use(std::nullopt, std::nullopt); }

  // Both variables must be in place before the reset, as the card chosen next reads them. A
  // nullopt unsets its variable, so the default applies.
  static void use(std::optional<std::string> on, std::optional<std::string> bytes) {
    set(SIMULATED_CARD_ENV, on);
    set(SIMULATED_CARD_BYTES_ENV, bytes);
    runtime::testing::reset_card();
  }

  // The name is copied to a std::string because setenv needs a terminated string, which a
  // string_view does not promise.
  static void set(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(std::string(name).c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(std::string(name).c_str());
    }
  }

  // On success the returned block is a temporary that dies at once, so nothing stays allocated.
  // Errors other than OutOfMemoryError pass through to the test.
  static std::string failure_of(std::size_t bytes) {
    try {
      allocate(bytes);
    } catch (const OutOfMemoryError& e) {
      return e.what();
    }
    return "no failure";
  }
};

TEST_F(Card, AllocateFreeReuseAndEmptyCacheAccounting) {
  use("1", std::to_string(64 * MiB));
  // Each step, then allocated and reserved after it.
  struct Step {
    std::string what;
    std::int64_t allocated;
    std::int64_t reserved;
  };
  // The steps share this vector and build on each other, so their order matters. For instance,
  // erasing the first block caches its 1024 bytes, and 513 rounds up to 1024 and takes them back.
  // In the last step 48 MiB cached and 32 MiB asked make 80 MiB, over the card's 64, so the cache
  // is dropped and 32 MiB stay reserved.
  std::vector<CardBlock> held;
  const auto take = [&](std::size_t bytes) { held.push_back(allocate(bytes)); };
  const std::vector<std::pair<std::function<void()>, Step>> steps = {
      {[&] { take(1000); }, {"1000 bytes round up to 1024", KiB, KiB}},
      {[&] { take(MiB); }, {"1 MiB more", MiB + KiB, MiB + KiB}},
      {[&] { held.erase(held.begin()); }, {"a freed block stays reserved", MiB, MiB + KiB}},
      {[&] { take(513); }, {"the same rounded size takes it back", MiB + KiB, MiB + KiB}},
      {[&] { take(512); }, {"another size takes new memory", MiB + KiB + 512, MiB + KiB + 512}},
      {[&] { held.clear(); }, {"all freed", 0, MiB + KiB + 512}},
      {[&] { empty_cache(); }, {"the cache goes back", 0, 0}},
      {[&] { take(48 * MiB); held.clear(); take(32 * MiB); },
       {"no room beside the cache: it goes back first", 32 * MiB, 32 * MiB}},
  };
  for (const auto& [act, step] : steps) {
    act();
    EXPECT_EQ(memory_allocated(), step.allocated) << step.what;
    EXPECT_EQ(memory_reserved(), step.reserved) << step.what;
  }
  EXPECT_EQ(mem_get_info().free, 32 * MiB);
  EXPECT_EQ(mem_get_info().total, 64 * MiB);
}

TEST_F(Card, PeaksAndTheirReset) {
  use(std::nullopt, std::to_string(64 * MiB));
  CardBlock small = allocate(10 * MiB);
  // Held in an optional so that it can be freed in mid-test while the small block lives on.
  std::optional<CardBlock> large = allocate(20 * MiB);
  large.reset();
  EXPECT_EQ(max_memory_allocated(), 30 * MiB);
  EXPECT_EQ(max_memory_reserved(), 30 * MiB);
  reset_peak_memory_stats();
  EXPECT_EQ(max_memory_allocated(), 10 * MiB);
  EXPECT_EQ(max_memory_reserved(), 30 * MiB);  // the freed block is still reserved
  // This lowers the reserved bytes from 30 MiB to 10, but the peak keeps 30 until the next reset.
  empty_cache();
  EXPECT_EQ(max_memory_reserved(), 30 * MiB);
  reset_peak_memory_stats();
  EXPECT_EQ(memory_stats(), (std::map<std::string, std::int64_t>{
                                {"allocated_bytes.all.current", 10 * MiB},
                                {"allocated_bytes.all.peak", 10 * MiB},
                                {"reserved_bytes.all.current", 10 * MiB},
                                {"reserved_bytes.all.peak", 10 * MiB}}));
}

TEST_F(Card, OutOfMemoryTexts) {
  struct Case {
    double fraction;
    std::int64_t held;
    std::int64_t asked;
    std::string text;
  };
  // The first request fails on capacity, as 48 + 32 is over 64 MiB. The second fails on the cap:
  // 0.75 of 64 is 48 MiB, and 32 + 20 is 52, although 32 MiB are free. The third is one byte over
  // a 32 MiB cap, a difference that two decimals do not show. The "allowed" part appears in the
  // two capped cases.
  const std::vector<Case> cases = {
      {1.0, 48 * MiB, 32 * MiB,
       "CUDA out of memory. Tried to allocate 32.00 MiB (GPU 0; 64.00 MiB total capacity; 48.00 "
       "MiB already allocated; 16.00 MiB free; 48.00 MiB reserved in total by the simulated card)"},
      {0.75, 32 * MiB, 20 * MiB,
       "CUDA out of memory. Tried to allocate 20.00 MiB (GPU 0; 64.00 MiB total capacity; 32.00 "
       "MiB already allocated; 32.00 MiB free; 48.00 MiB allowed; 32.00 MiB reserved in total by "
       "the simulated card)"},
      {0.5, 0, 32 * MiB + 1,
       "CUDA out of memory. Tried to allocate 32.00 MiB (GPU 0; 64.00 MiB total capacity; 0 bytes "
       "already allocated; 64.00 MiB free; 32.00 MiB allowed; 0 bytes reserved in total by the "
       "simulated card)"},
  };
  for (const Case& c : cases) {
    use(std::nullopt, std::to_string(64 * MiB));
    set_memory_fraction(c.fraction);
    EXPECT_EQ(memory_fraction(), c.fraction);
    {
      std::optional<CardBlock> held;
      if (c.held > 0) held = allocate(static_cast<std::size_t>(c.held));
      EXPECT_EQ(failure_of(static_cast<std::size_t>(c.asked)), c.text);
      EXPECT_EQ(memory_allocated(), c.held);  // a refusal takes nothing
    }
    // Below its room the same request goes through.
    if (c.held > 0) {
      // The held block has gone with its scope and is only cached now. In the first case 48 MiB
      // cached and 32 asked exceed 64, so the cache must give way. The third case is left out
      // because its request alone is over the cap.
      EXPECT_EQ(allocate(static_cast<std::size_t>(c.asked)).size(), static_cast<std::size_t>(c.asked));
    }
  }
  // Sizes past the whole card, up to the largest a caller can ask for.
  for (const std::size_t bytes : {std::size_t{1} << 30, SIZE_MAX - 100, SIZE_MAX}) {
    // The two largest sizes have no multiple of 512 above them that fits in size_t: rounding up
    // would wrap to 0 and look like a tiny request. They have to be refused like any other size
    // that is too large.
    EXPECT_THAT(failure_of(bytes), ::testing::StartsWith("CUDA out of memory. Tried to allocate "));
    EXPECT_EQ(memory_allocated(), 0);
    EXPECT_EQ(memory_reserved(), 0);
  }
  try {
    // Caught as the base type, so kind() must come from the override.
    allocate(1 << 30);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.kind(), "OutOfMemoryError");  // a RuntimeError kind
  }
}

TEST_F(Card, TheContextComesWithTheFirstAllocationCapOrMemInfo) {
  const std::vector<std::pair<std::string, std::function<void()>>> openers = {
      {"allocate", [] { allocate(1); }},
      {"set_memory_fraction", [] { set_memory_fraction(0.5); }},
      {"mem_get_info", [] { mem_get_info(); }},
  };
  for (const auto& [name, open] : openers) {
    // A new card for each opener, since a context stays once made. The three calls after it must
    // not open one.
    use(std::nullopt, std::to_string(MiB));
    memory_allocated();
    max_memory_reserved();
    empty_cache();
    EXPECT_FALSE(is_initialized()) << name;
    EXPECT_TRUE(memory_stats().empty()) << name;
    open();
    EXPECT_TRUE(is_initialized()) << name;
  }
}

TEST_F(Card, SettingsOnOffAndCapacity) {
  use(std::nullopt, std::nullopt);
  EXPECT_TRUE(device_present());
  EXPECT_TRUE(is_simulated());
  EXPECT_EQ(mem_get_info().total, DEFAULT_SIMULATED_CARD_BYTES);
  EXPECT_EQ(card_name(), "simulated card (8.00 GiB of host memory)");

  // The padded upper-case value shows that blanks and case are ignored.
  for (const char* off : {"0", "false", "no", "off", " OFF "}) {
    use(off, std::nullopt);
    EXPECT_FALSE(device_present()) << off;
    EXPECT_FALSE(is_initialized());
    EXPECT_EQ(memory_allocated(), 0);
    EXPECT_TRUE(memory_stats().empty());
    empty_cache();
    for (const auto& refused : std::vector<std::function<void()>>{
             [] { set_memory_fraction(0.5); }, [] { allocate(1); }, [] { mem_get_info(); }}) {
      try {
        refused();
        ADD_FAILURE() << off;
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "no CUDA device is available");
      }
    }
  }

  // A suffix, a sign, zero, an exponent and a number too large for 64 bits are each refused, with
  // the text quoted in the error.
  for (const char* bad : {"8G", "-5", "0", "1e9", "99999999999999999999"}) {
    use("1", bad);
    EXPECT_TRUE(device_present());  // refused at first use, not before
    try {
      allocate(1);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "TARNWICK_SIMULATED_CARD_BYTES must be a whole number of bytes above 0, "
                          "not '" + std::string(bad) + "'");
    }
  }
}

TEST_F(Card, FractionOutsideTheRangeIsRefused) {
  use(std::nullopt, std::to_string(MiB));
  // NaN compares false with both bounds, so a test for "too low or too high" alone would let it
  // through.
  for (const double fraction : {0.0, -0.25, 1.5, std::nan("")}) {
    EXPECT_THROW(set_memory_fraction(fraction), ValueError) << fraction;
  }
  EXPECT_EQ(memory_fraction(), 1.0);
  set_memory_fraction(1.0);
  // The fraction is valid here; it is device 1 that is refused.
  EXPECT_THROW(set_memory_fraction(0.5, 1), RuntimeError);
}

TEST_F(Card, BlocksMoveLiveListAndTestHooks) {
  use(std::nullopt, std::to_string(MiB));
  CardBlock a = allocate(100);
  const void* address = a.data();
  CardBlock b = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.data(), address);
  EXPECT_EQ(memory_allocated(), 512);
  // The new block is allocated before the assignment frees the old one, so the old 512 bytes end
  // up cached beside 2048 live ones.
  b = allocate(2000);
  EXPECT_EQ(memory_allocated(), 2048);
  ASSERT_EQ(live_blocks().size(), 1u);
  EXPECT_EQ(live_blocks()[0].address, b.data());
  EXPECT_EQ(live_blocks()[0].size, 2000u);
  EXPECT_FALSE(allocate(0));
  EXPECT_THROW(runtime::testing::reset_card(), RuntimeError);

  runtime::testing::fail_mem_get_info("driver lost");
  // The inner catch checks the text and rethrows, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          mem_get_info();
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), "driver lost");
          throw;
        }
      },
      RuntimeError);
  runtime::testing::fail_mem_get_info(std::nullopt);
  // Cached bytes do not count as free: 1048576 - 2048 - 512 = 1046016.
  EXPECT_EQ(mem_get_info().free, MiB - 2048 - 512);  // the first block is cached

  EXPECT_EQ(device_total(), MiB);
  runtime::testing::report_device_total(8 * MiB);
  EXPECT_EQ(device_total(), 8 * MiB);
  EXPECT_EQ(mem_get_info().total, MiB);  // the driver's own figure stays
  runtime::testing::fail_device_total("no properties");
  EXPECT_THROW(device_total(), RuntimeError);
  runtime::testing::fail_device_total(std::nullopt);
  runtime::testing::report_device_total(std::nullopt);
  EXPECT_EQ(device_total(), MiB);
  b = CardBlock();
  EXPECT_TRUE(live_blocks().empty());
}

TEST_F(Card, ThreadsShareTheCard) {
  use(std::nullopt, std::to_string(64 * MiB));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<CardBlock> mine;
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 512 to 3584 bytes in seven steps, shifted by thread, so the threads
        // compete for cached blocks of the same sizes.
        mine.push_back(allocate(static_cast<std::size_t>(512 * (1 + (i + t) % 7))));
        if (mine.size() > 8) mine.erase(mine.begin());
      }
    });
  }
  // Destroying a jthread joins it, so every thread has finished and dropped its blocks before the
  // counts are read.
  threads.clear();
  EXPECT_EQ(memory_allocated(), 0);
  EXPECT_TRUE(live_blocks().empty());
}

TEST(TensorRuntime, LoadsOnceBesideTheCardLayer) {
  // RTLD_NOLOAD gives a handle only for a library already in the process. Null here means that
  // nothing run earlier, the card layer included, has brought it in.
  EXPECT_EQ(::dlopen((twk::test_support::build_dir() / "lib" / "libtwk_torch.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  load_tensor_runtime();
  load_tensor_runtime();
  void* loaded = ::dlopen((twk::test_support::build_dir() / "lib" / "libtwk_torch.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(loaded, nullptr);
  // Gives back the reference that the probe above took.
  if (loaded != nullptr) ::dlclose(loaded);
}

TEST(CardSizes, FormatSize) {
  // The unit is chosen from the byte count before rounding, so 1048575 bytes stay in KiB and print
  // as 1024.00.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 bytes"},           {1023, "1023 bytes"},       {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},       {MiB - 1, "1024.00 KiB"},   {MiB, "1.00 MiB"},
      {3 * (MiB << 10), "3.00 GiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace twk::models::runtime
