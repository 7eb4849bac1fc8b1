#pragma once
// Stands for the application's backend.cpu_budget module: how many CPU threads an
// engine host may use.

#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace twk::app::cpu_budget {

// The host's thread count; also read from this process's environment, where it
// overrides the default budget.
inline constexpr std::string_view CPU_THREADS_SETTING_ENV = "TARNWICK_CPU_THREADS";

// A host is granted TARNWICK_CPU_THREADS threads when that holds a positive whole
// number, else all cores but one (at least one).

// The variables that carry the budget into the host's environment.
std::map<std::string, std::string> host_env(std::string_view server);

// The budget as sent with every request: {"threads": n}.
Json request_fields(std::string_view server);

}  // namespace twk::app::cpu_budget
