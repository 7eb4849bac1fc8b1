/*
 * Gives the guard and the memory reader bodies that do no work: callbacks and progress are
 * dropped, and poll and read return none. The process id is stored but does not affect the
 * reading.
 */
#include "app/card_residency.hpp"

namespace twk::app::card_residency {

ShortageGuard::ShortageGuard(const std::function<std::optional<pid_t>()>& /*child_pid*/,
                             const std::function<void(const Json&)>& /*report*/) {}

std::optional<std::string> ShortageGuard::poll() { return std::nullopt; }

void ShortageGuard::progress(long long /*current*/) {}

void ShortageGuard::end() {}

ProcessCardMemory::ProcessCardMemory(pid_t pid_) : pid(pid_) {}

std::optional<std::pair<std::int64_t, std::int64_t>> ProcessCardMemory::read() const { return std::nullopt; }

}  // namespace twk::app::card_residency
