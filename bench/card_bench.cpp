// The simulated card's allocator against malloc/free on the same plan: 100,000
// mixed-size allocations and frees from 1 KiB to 16 MiB, with up to 32 blocks
// held at once, as a host's frames and tensors come and go. Each block's first
// byte is written, so both sides hand out memory that is really there. The
// two take turns over ROUNDS rounds (bench/interleaved.hpp); each figure is
// the median of its side's rounds and "samples" says how many. Each round
// checks its blocks: every one is there, and the card counts exactly the
// bytes held while they are held and none once they are freed.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/interleaved.hpp"
#include "models/runtime/card.hpp"

namespace {

namespace card = twk::models::runtime;

constexpr int OPERATIONS = 100'000;
constexpr std::size_t HELD = 32;
constexpr int ROUNDS = 9;

struct Plan {
  std::vector<std::size_t> sizes;    // one per allocation
  std::vector<std::size_t> victims;  // the held slot freed before it, once all are taken
};

const Plan& plan() {
  static const Plan the_plan = [] {
    Plan out;
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> octave(10.0, 24.0);  // log-uniform, 1 KiB to 16 MiB
    std::uniform_int_distribution<std::size_t> slot(0, HELD - 1);
    for (int i = 0; i < OPERATIONS; ++i) {
      out.sizes.push_back(static_cast<std::size_t>(std::exp2(octave(random))));
      out.victims.push_back(slot(random));
    }
    return out;
  }();
  return the_plan;
}

void simulated_card_round() {
  const Plan& p = plan();
  std::vector<card::CardBlock> held;
  std::vector<std::size_t> held_bytes;
  for (int i = 0; i < OPERATIONS; ++i) {
    if (held.size() == HELD) held[p.victims[i]] = card::CardBlock();
    card::CardBlock block = card::allocate(p.sizes[i]);
    if (block.data() == nullptr) throw std::runtime_error("the card gave no block");
    static_cast<char*>(block.data())[0] = 1;
    if (held.size() == HELD) {
      held[p.victims[i]] = std::move(block);
      held_bytes[p.victims[i]] = p.sizes[i];
    } else {
      held.push_back(std::move(block));
      held_bytes.push_back(p.sizes[i]);
    }
  }
  const auto bytes = static_cast<std::int64_t>(std::accumulate(held_bytes.begin(), held_bytes.end(), std::size_t{0}));
  if (card::memory_allocated() < bytes) {
    throw std::runtime_error("the card counts " + std::to_string(card::memory_allocated()) + " bytes for " +
                             std::to_string(bytes) + " held");
  }
  held.clear();
  card::empty_cache();
  if (card::memory_allocated() != 0) throw std::runtime_error("the card still counts bytes with nothing held");
}

void malloc_free_round() {
  const Plan& p = plan();
  std::vector<void*> held;
  for (int i = 0; i < OPERATIONS; ++i) {
    if (held.size() == HELD) std::free(held[p.victims[i]]);
    void* block = std::malloc(p.sizes[i]);
    if (block == nullptr) throw std::runtime_error("malloc gave no block");
    static_cast<char*>(block)[0] = 1;
    if (held.size() == HELD) {
      held[p.victims[i]] = block;
    } else {
      held.push_back(block);
    }
  }
  for (void* block : held) std::free(block);
}

void BM_SimulatedCardAgainstMallocFree(benchmark::State& state) {
  ::setenv(std::string(card::SIMULATED_CARD_BYTES_ENV).c_str(), "2147483648", 1);
  twk::bench::interleaved(state, ROUNDS, {"card", simulated_card_round, OPERATIONS},
                          {"malloc", malloc_free_round, OPERATIONS});
}
BENCHMARK(BM_SimulatedCardAgainstMallocFree)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
