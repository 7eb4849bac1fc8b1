#include "app/cpu_budget.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::app::cpu_budget {
namespace {

int host_threads() {
  if (const char* setting = std::getenv(std::string(CPU_THREADS_SETTING_ENV).c_str())) {
    try {
      const long long threads = values::to_int(std::string_view(setting));
      if (threads > 0 && threads <= 4096) return static_cast<int>(threads);
    } catch (const Error&) {
      // Not a whole number: the default budget.
    }
  }
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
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

}  // namespace twk::app::cpu_budget
