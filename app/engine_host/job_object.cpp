#include "app/engine_host/job_object.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.hpp"

namespace twk::app::engine_host::job_object {

void adopt_child(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group == pid || group < 0) return;  // already leads one, or already gone
  // Too late once the child runs its program (EACCES): it then stays where it is
  // and only the child itself is stopped.
  if (::setpgid(pid, pid) != 0) {
    log::get("backend.engine_host.job_object")
        ->warn("process {} does not lead its own process group: {}", pid, std::strerror(errno));
  }
}

}  // namespace twk::app::engine_host::job_object
