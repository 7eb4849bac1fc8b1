#pragma once
// Stands for the application's backend.engine_host.job_object module. The job
// object is the host's own process group here: whatever the host starts stays in
// it, and stopping the group stops them all.

#include <sys/types.h>

namespace twk::app::engine_host::job_object {

// Makes sure the started child leads its own process group.
void adopt_child(pid_t pid);

}  // namespace twk::app::engine_host::job_object
