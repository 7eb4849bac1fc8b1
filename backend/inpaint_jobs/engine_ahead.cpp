// The engine loaded ahead of the run's passes, while the run encodes its movies.

#include "backend/inpaint_jobs/engine_ahead.hpp"
#include "backend/inpaint_jobs/inpaint_jobs.hpp"
#include "core/errors.hpp"
#include "core/threads.hpp"

namespace twk::inpaint_jobs::detail {

EngineAhead::EngineAhead(VoidService& service, const std::string& gpu_memory_mode, const std::string& sample_size) {
  std::shared_ptr<VoidWrapper> wrapper;
  {
    const std::lock_guard lock(service._gpu_lock());
    wrapper = service._get_void_wrapper();
  }
  // Nobody need join it: a run that fails before its passes leaves it to end
  // its preload on its own, holding what it uses.
  _thread = threads::OutlivingThread("void-load-ahead", [wrapper, gpu_memory_mode, sample_size] {
    _run(wrapper, gpu_memory_mode, sample_size);
  });
}

void EngineAhead::_run(const std::shared_ptr<VoidWrapper>& wrapper, const std::string& gpu_memory_mode,
                       const std::string& sample_size) {
  try {
    wrapper->preload(gpu_memory_mode, sample_size);
  } catch (const std::exception& e) {
    const auto* own = dynamic_cast<const Error*>(&e);
    logger()->info("cleanup engine was not loaded ahead; the run loads it\n{}: {}",
                   own != nullptr ? own->kind() : "Exception", e.what());
  }
}

void EngineAhead::join() { _thread.join(); }

}  // namespace twk::inpaint_jobs::detail
