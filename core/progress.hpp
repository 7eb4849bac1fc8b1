#pragma once
// How far a long task has come, as the tasks that report it tell their callers.

#include <functional>
#include <string>

namespace twk {

// Told `done` of `total` steps (frames, files, units of work) as a task goes;
// an empty function asks for no reports.
using Progress = std::function<void(long long done, long long total)>;

// As Progress, with a word of what the step was (a frame's name, "pair"), as
// a host's progress events carry it.
using MessageProgress = std::function<void(long long done, long long total, const std::string& message)>;

}  // namespace twk
