#pragma once
// Stands for the application's matte-review follow module: R brought up to
// date behind a layer's new MEMatte frames. A follower is made before or after
// the MEMatte work, told the frames that work wrote, and finished (R remade on
// them) or abandoned.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/edit_history.hpp"
#include "app/image/matte_review/strands_mix_layer.hpp"
#include "core/progress.hpp"

namespace twk::app::progress_context {
class ProgressContext;
}

namespace twk::app::matte_review::follow_r {

namespace stdfs = std::filesystem;

// The job parameter that asks for R to follow a layer's new MEMatte frames.
inline constexpr std::string_view FOLLOW_PARAM = "follow_r";

struct FollowSettings {
  std::string matte_mode;
  progress_context::ProgressContext* ctx = nullptr;  // outlives the follower
  long long temporal_smoothing = 0;
  // The first and last disk number the MEMatte work is about to write.
  std::optional<std::pair<long long, long long>> expected;
  // A published mix carried onto the new frames (none: the layer's own mix).
  std::optional<strands_mix::LayerMix> carry;
  // Exactly the frames to make R on (none: the frames the work reports).
  std::optional<std::vector<long long>> only;
  std::shared_ptr<edit_history::EditLease> lease;
  strands_mix::FrameCheck check;
  // Where the new MEMatte frames are read from (none: the mix's own folder).
  std::optional<stdfs::path> source_dir;
  // A folder the frames are handed into before R is made from them.
  std::optional<stdfs::path> hand_dir;
};

class FollowR {
 public:
  FollowR(stdfs::path root, long long layer_id, FollowSettings settings);

  // Looks up the mix to follow; a layer without one is refused.
  void begin();
  // Why the follower will not work; none when it can.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // The frames the MEMatte work has just written, in order.
  void frames_done(const std::vector<long long>& disks);
  // Remakes R on the frames to make: `only`, else those reported, else the
  // expected range; `progress` after each frame. The frames written.
  long long finish(const Progress& progress = {});
  // Drops the frames reported; nothing more is made.
  void abandon();
  bool abandoned() const { return abandoned_; }
  // The folder the follower reads MEMatte frames from.
  stdfs::path mematte_dir() const;

  long long layer_id() const { return layer_id_; }
  const FollowSettings& settings() const { return settings_; }

 private:
  std::vector<long long> frames_to_make() const;

  stdfs::path root_;
  long long layer_id_;
  FollowSettings settings_;
  std::optional<strands_mix::LayerMix> mix_;
  std::optional<std::string> refusal_;
  std::vector<long long> reported_;
  bool abandoned_ = false;
};

}  // namespace twk::app::matte_review::follow_r
