#include "app/image/cpu_budget_pin.hpp"

#include <opencv2/core.hpp>

#include "app/cpu_budget.hpp"

namespace twk::app::cpu_budget {

// The image library's threads are held to the host's own thread count, not
// to one: the engine's solve is the library's work, and on one thread it
// would leave the budget's other cores idle. A pool's threads that call the
// library share its one set of threads, so pools do not multiply the count.
void pin_library_threads() { cv::setNumThreads(workers(ENGINE_PREPARE)); }

}  // namespace twk::app::cpu_budget
