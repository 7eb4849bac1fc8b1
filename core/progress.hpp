#pragma once
// How far a long task has come, as the tasks that report it tell their callers.

#include <functional>

namespace twk {

// Told `done` of `total` steps (frames, files, units of work) as a task goes;
// an empty function asks for no reports.
using Progress = std::function<void(long long done, long long total)>;

}  // namespace twk
