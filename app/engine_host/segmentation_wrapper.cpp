/*
 * Turns the tracking code's calls into requests on one HostChild and sorts the events that come
 * back. The four video commands only fix a command name and hand over to request(), which passes
 * progress and mask events to the caller's callbacks and returns what the host child returns.
 * Process handling stays in host_.
 */
#include "app/engine_host/segmentation_wrapper.hpp"

#include "app/engine_host/protocol.hpp"
#include "core/errors.hpp"

namespace twk::app::segmentation_wrapper {

namespace host_child = engine_host::host_child;
namespace protocol = engine_host::protocol;

WrapperConfig WrapperConfig::from_json(const Json& config) {
  if (!config.is_object()) throw ValueError("the wrapper configuration must be a JSON object");
  // A missing key becomes an empty text here, so the constructor still passes "--checkpoint-dir",
  // followed by an empty argument.
  return {.sam3_host = host_child::config_path(config, "sam3_host").value_or(""),
          .checkpoint_dir = host_child::config_path(config, "sam3_checkpoint_dir").value_or("")};
}

Sam3HostWrapper::Sam3HostWrapper(const WrapperConfig& config)
    : host_("sam3_host", config.sam3_host, {"--checkpoint-dir", config.checkpoint_dir, "--server"}) {}

std::optional<pid_t> Sam3HostWrapper::child_pid() const { return host_.pid(); }

void Sam3HostWrapper::cancel() { host_.cancel(); }

Json Sam3HostWrapper::request(const std::string& command, const Json& params, const OnProgress& on_progress,
                              const OnFrameMask& on_frame_mask) {
  // The lambda borrows the caller's callbacks by reference, which holds because events are relayed
  // before this call returns.
  return host_.request(command, params, [&](const Json& event) {
    const std::string_view type = protocol::event_type(event);
    // Events of another type, or whose callback is empty, are dropped. A progress event lacking
    // its numbers is relayed as 0 of 1.
    if (type == protocol::PROGRESS && on_progress) {
      const protocol::Progress progress = protocol::read_progress(event);
      on_progress(progress.current, progress.total, progress.message);
    } else if (type == protocol::FRAME_MASK && on_frame_mask) {
      on_frame_mask(event);
    }
  });
}

Json Sam3HostWrapper::start_video_session(const Json& params, const OnProgress& on_progress) {
  return request("start_video_session", params, on_progress);
}

Json Sam3HostWrapper::add_prompt(const Json& params) { return request("add_prompt", params); }

Json Sam3HostWrapper::propagate(const Json& params, const OnProgress& on_progress, const OnFrameMask& on_frame_mask) {
  return request("propagate", params, on_progress, on_frame_mask);
}

Json Sam3HostWrapper::close_video_session(const Json& params) { return request("close_video_session", params); }

}  // namespace twk::app::segmentation_wrapper
