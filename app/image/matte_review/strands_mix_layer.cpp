// A layer's published strands mix and R remade on its frames.

#include "app/clip/matte_review/paths.hpp"
#include "app/errors.hpp"
#include "app/image/alpha_publish.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/matte_review/recover_frame.hpp"
#include "app/image/matte_review/strands_mix_layer.hpp"
#include "app/names.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"

namespace twk::app::matte_review::strands_mix {
namespace {

std::optional<stdfs::path> source_dir(const stdfs::path& root, const Json& sources, std::string_view key) {
  const Json* value = json::find(sources, key);
  // An empty entry must count as absent, since joining it to `root` would name the root folder
  // itself.
  if (value == nullptr || !value->is_string() || value->get<std::string>().empty()) return std::nullopt;
  return root / value->get<std::string>();  // an absolute path stays itself
}

std::optional<cv::Mat> frame_of(const stdfs::path& folder, long long disk) {
  return frame_io::read_mask_frame(folder / names::seq_name(folder, disk, "png"));
}

}  // namespace

// Follows the layer's review folder to its report and takes both source folders from there. Any
// missing link gives none, because a mix needs MEMatte and Edge Light alike.
std::optional<LayerMix> layer_mix(const stdfs::path& root, long long layer_id) {
  const std::optional<stdfs::path> review = review_dir_for_layer(root, layer_id);
  if (!review) return std::nullopt;
  const std::optional<ReviewReport> report = load_report(*review);
  if (!report) return std::nullopt;
  const std::optional<stdfs::path> mematte = source_dir(root, report->sources, "mematte");
  const std::optional<stdfs::path> edge_light = source_dir(root, report->sources, "edge_light");
  if (!mematte || !edge_light) return std::nullopt;
  return LayerMix{*mematte, *edge_light, *review / clip_layout::REVIEW_FIX};
}

// Each frame is read and mixed before the publishing lock is taken, so the lock covers only the
// lease test and the write. An exception ends the run, but frames already published stay.
long long remake_frames(const LayerMix& mix, const stdfs::path& mematte_dir, const std::vector<long long>& disks,
                        const std::shared_ptr<edit_history::EditLease>& lease, const FrameCheck& check,
                        const OnFrame& on_frame) {
  long long written = 0;
  for (const long long disk : disks) {
    // Comes before any reading, so a check that throws stops the run between frames.
    if (check) check(disk);
    const std::optional<cv::Mat> mematte = frame_of(mematte_dir, disk);
    const std::optional<cv::Mat> edge_light = frame_of(mix.edge_light_dir, disk);
    // A frame lacking either input is passed over: it is not counted and on_frame is not called
    // for it.
    if (!mematte || !edge_light) continue;
    // With no hand area or trimap given, the MEMatte alpha alone sets the weight.
    const std::optional<cv::Mat> picture = recover_frame(*mematte, *edge_light, std::nullopt, std::nullopt).picture;
    if (!picture) continue;
    // Stays empty without a lease, and the frame is then published unguarded.
    std::unique_lock<std::mutex> guard;
    if (lease) {
      guard = lease->publishing();
      // Asked with the lock held; asking earlier would leave a gap between the test and the write.
      if (!lease->current()) {
        throw SupersededEdit("A newer edit of " + lease->target() + " began; R of frame " +
                             std::to_string(disk) + " is not published");
      }
    }
    std::error_code ec;
    // The error code only keeps this from throwing; whether the frame failed is decided by the
    // publish below.
    stdfs::create_directories(mix.result_dir, ec);
    const stdfs::path path = mix.result_dir / names::seq_name(mix.result_dir, disk, "png");
    if (!alpha_publish::publish_alpha_frame(path, *picture)) {
      throw OSError("could not write the R frame " + path.string(), std::make_error_code(std::errc::io_error));
    }
    // Assigning an empty lock releases the mutex, so on_frame does not run with it held.
    guard = {};
    ++written;
    if (on_frame) on_frame(disk);
  }
  return written;
}

long long refresh_layer_r(const stdfs::path& root, long long layer_id, const std::vector<long long>& disks,
                          const std::shared_ptr<edit_history::EditLease>& publication_lease,
                          const FrameCheck& check, const OnFrame& on_frame) {
  const std::optional<LayerMix> mix = layer_mix(root, layer_id);
  // A layer without a mix gives 0, the same as a run in which every frame was skipped.
  if (!mix) return 0;
  // Reads MEMatte from the mix's own folder, whereas a direct caller of remake_frames() may name
  // another.
  return remake_frames(*mix, mix->mematte_dir, disks, publication_lease, check, on_frame);
}

}  // namespace twk::app::matte_review::strands_mix
