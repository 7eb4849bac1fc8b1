#include "app/cpu_budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/values.hpp"

namespace twk::app::cpu_budget {
namespace {

thread_local bool in_budget_pool = false;

int host_threads() {
  if (const char* setting = std::getenv(std::string(CPU_THREADS_SETTING_ENV).c_str())) {
    try {
      const long long threads = values::to_int(std::string_view(setting));
      if (threads > 0 && threads <= 4096) return static_cast<int>(threads);
    } catch (const Error&) {
      // Not a whole number: the default budget.
    }
  }
  // Read once: each reading of the core count is a file read, and every engine
  // request asks for the budget.
  static const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores - 1);
}

}  // namespace

std::map<std::string, std::string> host_env(std::string_view /*server*/) {
  const std::string threads = std::to_string(host_threads());
  return {{std::string(CPU_THREADS_SETTING_ENV), threads},
          {"OMP_NUM_THREADS", threads},
          {"MKL_NUM_THREADS", threads}};
}

Json request_fields(std::string_view /*server*/) {
  Json fields = Json::object();
  fields["threads"] = host_threads();
  return fields;
}

std::string_view kind(std::string_view name) {
  for (const std::string_view known : {ENGINE_PREPARE, MEMATTE_PREPARE}) {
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

}  // namespace twk::app::cpu_budget
