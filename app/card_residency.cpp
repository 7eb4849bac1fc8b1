#include "app/card_residency.hpp"

namespace twk::app::card_residency {

ShortageGuard::ShortageGuard(const std::function<std::optional<pid_t>()>& /*child_pid*/,
                             const std::function<void(const Json&)>& /*report*/) {}

std::optional<std::string> ShortageGuard::poll() { return std::nullopt; }

void ShortageGuard::progress(long long /*current*/) {}

void ShortageGuard::end() {}

}  // namespace twk::app::card_residency
