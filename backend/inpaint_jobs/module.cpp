// The module's logger.

#include "backend/inpaint_jobs/inpaint_jobs.hpp"

namespace twk::inpaint_jobs {

std::shared_ptr<log::Logger> logger() {
  static const std::shared_ptr<log::Logger> instance = log::get(LOGGER_NAME);
  return instance;
}

}  // namespace twk::inpaint_jobs
