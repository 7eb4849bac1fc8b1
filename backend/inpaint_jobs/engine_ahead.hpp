#pragma once
// The engine loaded ahead of a clean-up run, internal to the library.

#include <memory>
#include <string>

#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "core/threads.hpp"

namespace twk::inpaint_jobs::detail {

// ---- Engine load-ahead ----

// Loads the engine on a "void-load-ahead" thread while the run encodes its
// movies: the wrapper is fetched under the service's GPU lock (held for that
// alone), then preloaded on the thread, which holds it by shared ownership and
// ends on its own when nobody joins it. A failed preload is logged, not raised.
class EngineAhead {
 public:
  EngineAhead(VoidService& service, const std::string& gpu_memory_mode, const std::string& sample_size);
  // The thread's body.
  static void _run(const std::shared_ptr<VoidWrapper>& wrapper, const std::string& gpu_memory_mode,
                   const std::string& sample_size);
  // Waits for the preload to end, with no time limit.
  void join();

 private:
  threads::OutlivingThread _thread;
};

}  // namespace twk::inpaint_jobs::detail
