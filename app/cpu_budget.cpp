#include "app/cpu_budget.hpp"

#include <algorithm>
#include <atomic>

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"

namespace twk::app::cpu_budget {
namespace {

constexpr std::string_view LOGGER = "backend.cpu_budget";

thread_local bool in_budget_pool = false;
std::atomic<int> leased_threads{0};

int host_threads() {
  // Read once: each reading of the usable CPUs is a few file reads, and every
  // engine request asks for the budget.
  static const int cores = static_cast<int>(threads::usable_cpus());
  const int fallback = std::max(1, cores - 1);
  // A budget that does not read must not stop a host from starting.
  const long long threads = env::integer(CPU_THREADS_SETTING_ENV, fallback, {.logger = LOGGER});
  return threads > 0 && threads <= 4096 ? static_cast<int>(threads) : fallback;
}

}  // namespace

std::map<std::string, std::string> host_env(std::string_view /*server*/) {
  const std::string threads = std::to_string(host_threads());
  // The hosts' tensor runtime and OpenCV's pool take turns on the cores: an
  // OpenMP thread left spinning after its share takes a core from the pool
  // that works next.
  return {{std::string(CPU_THREADS_SETTING_ENV), threads},
          {"OMP_NUM_THREADS", threads},
          {"MKL_NUM_THREADS", threads},
          {"OMP_WAIT_POLICY", "PASSIVE"}};
}

Json request_fields(std::string_view /*server*/) {
  Json fields = Json::object();
  fields["threads"] = host_threads();
  return fields;
}

std::string_view kind(std::string_view name) {
  for (const std::string_view known :
       {ENGINE_PREPARE, MEMATTE_PREPARE, MASK_SCAN, EDGE_LIGHT_MASK_LOAD, DIS_FLOW, ALPHA_MAP,
        MEMATTE_PUBLISH, SAM3_STAGE}) {
    if (name == known) return known;
  }
  throw ValueError("unknown cpu_budget kind " + text::repr(name));
}

int workers(std::string_view kind_name, std::optional<long long> total) {
  kind(kind_name);
  if (in_budget_pool) return 1;
  long long width = host_threads();
  if (total) width = std::min(width, *total);
  return static_cast<int>(std::max(width, 1LL));
}

std::function<void()> pool_initializer(std::string_view kind_name) {
  kind(kind_name);
  return [] { in_budget_pool = true; };
}

Lease::Lease(std::string_view kind_name, std::optional<long long> total)
    : width_(std::max(1, workers(kind_name, total) - leased_threads.load())) {
  leased_threads += width_;
}

Lease::~Lease() { leased_threads -= width_; }

int leased() { return leased_threads.load(); }

}  // namespace twk::app::cpu_budget
