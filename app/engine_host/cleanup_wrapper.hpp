#pragma once
// Stands for the application's clean-up engine wrapper: the object through
// which the clean-up job drives the video-inpainting host void_host, and the
// one that starts `void_host --server` and speaks its line protocol.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine_host/host_child.hpp"
#include "core/json.hpp"
#include "core/progress.hpp"

namespace twk::app::cleanup_wrapper {

// The engine host the wrapper starts, and the label its child is known by.
inline constexpr std::string_view HOST = "void_host";

// What a pass gives back.
struct PassResult {
  double elapsed_sec = 0.0;
};
using OnProgress = MessageProgress;
using OnStage = std::function<void(const std::string& line)>;

// The wrapper as the clean-up job drives it. Every call is made outside the
// service's GPU lock; an exception a callback raises comes out of the pass
// unchanged.
class VoidWrapper {
 public:
  virtual ~VoidWrapper() = default;
  // Starts the engine and loads its pipeline for the mode and the sample size.
  virtual void preload(const std::string& gpu_memory_mode, const std::string& sample_size) = 0;
  // Whether the second pass's weights are there.
  virtual bool pass2_available() const = 0;
  // A pass with its named arguments (a "delivery" map of "dir", "stem",
  // "first" and "count" among them); none when the engine gave no result.
  virtual std::optional<PassResult> predict(const Json& named, const OnProgress& on_progress,
                                            const OnStage& on_stage) = 0;
  virtual std::optional<PassResult> predict_pass2(const Json& named, const OnProgress& on_progress,
                                                  const OnStage& on_stage) = 0;
  // Stops the engine's work.
  virtual void cancel() = 0;
};

// The wrapper's configuration, the keys the farm worker's configuration reuses.
struct WrapperConfig {
  std::string void_host;  // empty: process::program_beside("void_host")
  std::string void_root;
  std::string model_path;
  std::string transformer_path;
  std::optional<std::string> transformer_path_pass2;
  std::optional<std::string> raft_weights;

  // From a JSON object of those keys. ValueError naming a key that is no text.
  static WrapperConfig from_json(const Json& config);

  bool operator==(const WrapperConfig&) const = default;
};

// Drives one `void_host --server` child, started at the first call and again
// after it was cancelled or ended; the child is registered with proc_handles while it runs.
class VoidHostWrapper : public VoidWrapper {
 public:
  // The child is asked to shut down at the end, and stopped when it does not.
  explicit VoidHostWrapper(WrapperConfig config);

  void preload(const std::string& gpu_memory_mode, const std::string& sample_size) override;
  bool pass2_available() const override;
  std::optional<PassResult> predict(const Json& named, const OnProgress& on_progress,
                                    const OnStage& on_stage) override;
  std::optional<PassResult> predict_pass2(const Json& named, const OnProgress& on_progress,
                                          const OnStage& on_stage) override;
  // Stops the child's process tree; the next call starts a fresh child. Any thread.
  void cancel() override;

  // The running child's process id; none without one.
  std::optional<pid_t> child_pid() const;

 private:
  // Sends one request and reads its events up to the reply: progress and
  // stage lines to the callbacks, on the calling thread. The reply's data; a
  // failure's text raised (an out-of-memory text as an error is_oom accepts).
  Json request(const std::string& command, const Json& params, const OnProgress& on_progress,
               const OnStage& on_stage);
  std::optional<PassResult> pass(const std::string& command, const Json& params, const OnProgress& on_progress,
                                 const OnStage& on_stage);

  WrapperConfig config_;
  engine_host::host_child::HostChild host_;
};

}  // namespace twk::app::cleanup_wrapper
