#pragma once
// Stands for the application's backend.cpu_budget module: how many CPU threads an
// engine host may use.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::cpu_budget {

// The host's thread count; also read from this process's environment, where it
// overrides the default budget.
inline constexpr std::string_view CPU_THREADS_SETTING_ENV = "TARNWICK_CPU_THREADS";

// A host is granted TARNWICK_CPU_THREADS threads when that holds a positive whole
// number, else all cores but one (at least one).

// The variables that carry the budget into the host's environment, with
// OpenMP's threads told to sleep, not spin, when they have nothing to do.
std::map<std::string, std::string> host_env(std::string_view server);

// The budget as sent with every request: {"threads": n}.
Json request_fields(std::string_view server);

// Preparation kinds: what a pool's width is for.
inline constexpr std::string_view ENGINE_PREPARE = "ENGINE_PREPARE";
inline constexpr std::string_view MEMATTE_PREPARE = "MEMATTE_PREPARE";
inline constexpr std::string_view MASK_SCAN = "MASK_SCAN";                          // per-frame mask checks
inline constexpr std::string_view EDGE_LIGHT_MASK_LOAD = "EDGE_LIGHT_MASK_LOAD";    // mask summaries
inline constexpr std::string_view DIS_FLOW = "DIS_FLOW";                  // optical-flow pairs
inline constexpr std::string_view ALPHA_MAP = "ALPHA_MAP";                // per-frame alpha arithmetic
inline constexpr std::string_view MEMATTE_PUBLISH = "MEMATTE_PUBLISH";    // MEMatte alpha writers
inline constexpr std::string_view SAM3_STAGE = "SAM3_STAGE";              // cropped-frame staging

// The kind of that name; ValueError naming it for a name that is no kind.
std::string_view kind(std::string_view name);

// Threads a pool of `kind` may use: the host's thread count, no more than
// `total` items when given, at least 1. Inside a pool thread (one that ran its
// pool_initializer) it is 1, so pools inside pools never multiply the budget.
int workers(std::string_view kind, std::optional<long long> total = std::nullopt);

// What each thread of a pool of `kind` runs once as it starts.
std::function<void()> pool_initializer(std::string_view kind);

// Threads of `kind` held for the length of a scope: the width is what workers
// gives, less what other leases hold now (at least 1), and goes back when the
// lease goes, also when a failure or a stop leaves the scope.
class Lease {
 public:
  explicit Lease(std::string_view kind, std::optional<long long> total = std::nullopt);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  int width() const noexcept { return width_; }

 private:
  int width_;
};

// Threads the leases alive now hold.
int leased();

}  // namespace twk::app::cpu_budget
