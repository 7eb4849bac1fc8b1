#pragma once
// Stands for the application's segmentation wrapper: the object through which
// the tracking code drives the segmentation host sam3_host, and the one that
// starts `sam3_host --checkpoint-dir <folder> --server` and speaks its line
// protocol.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "app/engine_host/host_child.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"

namespace twk::app::segmentation_wrapper {

using OnProgress = MessageProgress;
// One "frame_mask" event of a propagation, whole.
using OnFrameMask = std::function<void(const Json& event)>;

// The wrapper's configuration, the keys the farm worker's configuration reuses.
struct WrapperConfig {
  std::string sam3_host;  // empty: process::program_beside("sam3_host")
  std::string checkpoint_dir;

  // From a JSON object with "sam3_host" and "sam3_checkpoint_dir" (each may be
  // missing). ValueError naming a key that is no text.
  static WrapperConfig from_json(const Json& config);
};

// Drives one `sam3_host --server` child, started at the first request and again
// after it was cancelled or ended; the child is registered with proc_handles while it runs.
// One request at a time; events are relayed on the calling thread. A request
// the host fails raises RuntimeError with the host's text; a callback's own
// exception comes out unchanged and stops the child.
class Sam3HostWrapper {
 public:
  // The child is asked to shut down at the end, and stopped when it does not.
  explicit Sam3HostWrapper(const WrapperConfig& config);

  // The reply's data of each video command.
  Json start_video_session(const Json& params, const OnProgress& on_progress = {});
  Json add_prompt(const Json& params);
  Json propagate(const Json& params, const OnProgress& on_progress, const OnFrameMask& on_frame_mask);
  Json close_video_session(const Json& params = Json::object());

  // Any command: the reply's data.
  Json request(const std::string& command, const Json& params, const OnProgress& on_progress = {},
               const OnFrameMask& on_frame_mask = {});

  // Stops the child's process tree; the request in flight fails and the next
  // one starts a fresh child. Any thread.
  void cancel();

  // The running child's process id; none without one.
  std::optional<pid_t> child_pid() const;

 private:
  engine_host::host_child::HostChild host_;
};

}  // namespace twk::app::segmentation_wrapper
