#pragma once
// Stands for the application's natural-sort module: names in the order an
// operator reads them, numbers inside names compared by value.

#include <string>
#include <vector>

namespace twk::app::natural_sort {

// A new list in natural order ("frame_2" before "frame_10"); names whose keys
// are equal keep their order.
std::vector<std::string> natsorted(std::vector<std::string> names);

}  // namespace twk::app::natural_sort
