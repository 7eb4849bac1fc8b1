// The module's logger and application folder.

#include <unistd.h>

#include "backend/matte_jobs/matte_jobs.hpp"
#include "backend/matte_jobs/pools.hpp"

namespace twk::matte_jobs {

std::shared_ptr<log::Logger> logger() {
  // A function-local static is initialised once, even when several threads make the first call
  // together, so later calls share the same logger.
  static const std::shared_ptr<log::Logger> instance = log::get(LOGGER_NAME);
  return instance;
}

const stdfs::path& base_dir() {
  // The folder is resolved on the first call and then kept, so when the link cannot be read the
  // fallback is the working directory of that moment.
  static const stdfs::path folder = [] {
    std::error_code error;
    const stdfs::path program = stdfs::read_symlink("/proc/self/exe", error);
    return error ? stdfs::current_path() : program.parent_path();
  }();
  return folder;
}

namespace detail {

void warn_reader_left_behind() {
  logger()->warn(
      "matte-read-ahead did not stop within {:.0f} s of the pass ending; a mask read is still "
      "running and is left behind",
      READER_JOIN_TIMEOUT);
}

}  // namespace detail
}  // namespace twk::matte_jobs
