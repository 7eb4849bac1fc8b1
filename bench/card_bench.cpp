// The simulated card's allocator against malloc/free on the same plan: 100,000
// mixed-size allocations and frees from 1 KiB to 16 MiB, with up to 32 blocks
// held at once, as a host's frames and tensors come and go. Each block's first
// byte is written, so both sides hand out memory that is really there.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "models/runtime/card.hpp"

namespace {

namespace card = twk::models::runtime;

constexpr int OPERATIONS = 100'000;
constexpr std::size_t HELD = 32;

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

void BM_SimulatedCard(benchmark::State& state) {
  ::setenv(std::string(card::SIMULATED_CARD_BYTES_ENV).c_str(), "2147483648", 1);
  const Plan& p = plan();
  for (auto _ : state) {
    std::vector<card::CardBlock> held;
    for (int i = 0; i < OPERATIONS; ++i) {
      card::CardBlock block;
      if (held.size() == HELD) held[p.victims[i]] = card::CardBlock();
      block = card::allocate(p.sizes[i]);
      static_cast<char*>(block.data())[0] = 1;
      if (held.size() == HELD) {
        held[p.victims[i]] = std::move(block);
      } else {
        held.push_back(std::move(block));
      }
    }
    state.PauseTiming();
    held.clear();
    card::empty_cache();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * OPERATIONS);
}
BENCHMARK(BM_SimulatedCard)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MallocFree(benchmark::State& state) {
  const Plan& p = plan();
  for (auto _ : state) {
    std::vector<void*> held;
    for (int i = 0; i < OPERATIONS; ++i) {
      if (held.size() == HELD) std::free(held[p.victims[i]]);
      void* block = std::malloc(p.sizes[i]);
      static_cast<char*>(block)[0] = 1;
      if (held.size() == HELD) {
        held[p.victims[i]] = block;
      } else {
        held.push_back(block);
      }
    }
    state.PauseTiming();
    for (void* block : held) std::free(block);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * OPERATIONS);
}
BENCHMARK(BM_MallocFree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
