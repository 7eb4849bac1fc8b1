/*
 * Remakes R for one layer once new MEMatte frames exist. begin() has to come before finish(),
 * since it settles the mix without which finish() returns 0. Reports gather in between, and
 * finish() chooses the frame list and passes it to strands_mix::remake_frames(). Once abandoned, a
 * follower ignores later reports and makes nothing.
 */
#include "app/image/matte_review/follow_r.hpp"

#include "backend/clip_layout/clip_layout.hpp"

namespace twk::app::matte_review::follow_r {

FollowR::FollowR(stdfs::path root, long long layer_id, FollowSettings settings)
    : root_(std::move(root)), layer_id_(layer_id), settings_(std::move(settings)) {}

void FollowR::begin() {
  // A carried mix wins, and the layer's own is then not looked up.
  mix_ = settings_.carry ? settings_.carry : strands_mix::layer_mix(root_, layer_id_);
  refusal_ = mix_ ? std::nullopt : std::optional<std::string>("the layer has no published strands mix");
}

void FollowR::frames_done(const std::vector<long long>& disks) {
  if (!abandoned_) reported_.insert(reported_.end(), disks.begin(), disks.end());
}

std::vector<long long> FollowR::frames_to_make() const {
  if (settings_.only) return *settings_.only;
  if (!reported_.empty() || !settings_.expected) return reported_;
  std::vector<long long> range;
  // Both ends are included: 5 and 7 give 5, 6, 7.
  for (long long disk = settings_.expected->first; disk <= settings_.expected->second; ++disk) range.push_back(disk);
  return range;
}

long long FollowR::finish(const Progress& progress) {
  if (abandoned_ || !mix_) return 0;
  const std::vector<long long> disks = frames_to_make();
  const auto total = static_cast<long long>(disks.size());
  long long done = 0;
  const strands_mix::OnFrame on_frame = [&](long long) {
    // Runs for written frames only, so `done` can end below `total` when frames are skipped.
    ++done;
    if (progress) progress(done, total);
  };
  return strands_mix::remake_frames(*mix_, mematte_dir(), disks, settings_.lease, settings_.check, on_frame);
}

void FollowR::abandon() {
  abandoned_ = true;
  reported_.clear();
}

stdfs::path FollowR::mematte_dir() const {
  if (settings_.source_dir) return *settings_.source_dir;
  if (settings_.hand_dir) return *settings_.hand_dir;
  if (mix_) return mix_->mematte_dir;
  return root_ / clip_layout::alpha_layer_subdir("mematte", layer_id_);
}

}  // namespace twk::app::matte_review::follow_r
