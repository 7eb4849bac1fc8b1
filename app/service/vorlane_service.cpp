#include "app/service/vorlane_service.hpp"

#include <utility>

namespace twk::app::service {

VorlaneService::VorlaneService(ServiceOptions options)
    : matting_({.matte_host = std::move(options.matte_host),
                .repo_root = std::move(options.repo_root)}) {}

std::vector<std::string> VorlaneService::_selected_sequence_files(
    const clip_status::ClipEntry& clip) const {
  const std::optional<clip_status::ClipAsset> asset = clip_status::model_asset_of(clip);
  if (!asset) return {};
  std::vector<std::string> files = asset->get_frame_files();
  if (!clip.in_out_range) return files;
  std::vector<std::string> selected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (clip.in_out_range->contains(static_cast<int>(i))) selected.push_back(std::move(files[i]));
  }
  return selected;
}

void VorlaneService::run_job(job_queue::Job job, const std::function<void()>& body) {
  queue_.run(std::move(job), body);
}

}  // namespace twk::app::service
