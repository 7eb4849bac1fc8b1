#pragma once
// Stands for the application's cli.sam3_object_score_guard module: clears
// stray small masks of objects the tracker is not sure are present.

#include <functional>

namespace twk::models::sam3 {
class Sam3VideoModel;
}

namespace twk::app::cli::sam3_object_score_guard {

// Told how many stray masks it cleared and the pixel size they fell under.
using OnSuppress = std::function<void(long long count, long long px)>;

bool guard_enabled();
// Installs the guard on the tracker; true once installed.
bool install_object_presence_guard(models::sam3::Sam3VideoModel& model, OnSuppress on_suppress);

}  // namespace twk::app::cli::sam3_object_score_guard
