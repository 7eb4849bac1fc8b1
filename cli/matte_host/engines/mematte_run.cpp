// The MEMatte engine's run, frame by frame, and its publishing pool: each alpha
// softened at its seam, laid into the plate, kept as it was where its trimap
// did not change, published whole, and the trimaps it was made from kept.

#include <fmt/format.h>

#include "app/cpu_budget.hpp"
#include "app/image/alpha_publish.hpp"
#include "app/image/atomic_io.hpp"
#include "app/image/trimap_mark_pictures.hpp"
#include "app/names.hpp"
#include "app/publish_queue.hpp"
#include "app/twk_text.hpp"
#include "backend/clip_layout/clip_layout.hpp"
#include "cli/matte_host/engines/mematte.hpp"
#include "core/text.hpp"

namespace twk::matte_host {
namespace {

namespace crop_window = app::crop_window;
namespace marks = app::trimap_marks;
using Kept = std::pair<std::optional<cv::Mat>, std::optional<cv::Mat>>;

}  // namespace

long long MEMattePublisher::written() const {
  // The publishing threads raise the count under the same lock.
  std::lock_guard lock(written_lock_);
  return written_;
}

stdfs::path MEMattePublisher::kept_path(std::string_view kind, long long number) const {
  const stdfs::path folder = clip_layout::mematte_view_dir(out_dir_, kind);
  return folder / app::names::seq_name(folder, number, "png");
}

Kept MEMattePublisher::_pictures_under(const std::string& out_name) const {
  const std::optional<long long> number = app::names::parse_trailing(out_name);
  if (!number || !plate_) return {std::nullopt, std::nullopt};
  // The plate size is height first and cv::Size is width first, so a plate of (1080, 1920) becomes
  // Size(1920, 1080).
  const cv::Size shape(static_cast<int>(plate_->second), static_cast<int>(plate_->first));
  std::optional<cv::Mat> trimap =
      marks::read_kept_trimap(kept_path(clip_layout::MEMATTE_VIEW_TRIMAP, *number), shape);
  std::optional<cv::Mat> base = marks::read_kept_trimap(kept_path(clip_layout::MEMATTE_TRIMAP_BASE, *number), shape);
  // A frame published without marks has no base file, because _keep_view removes it; its trimap is
  // then its own base.
  return {trimap, base ? base : trimap};
}

std::optional<cv::Mat> MEMattePublisher::_laid_in(const cv::Mat& picture, const crop_window::Window& win,
                                                  const std::optional<cv::Mat>& onto) const {
  const crop_window::CropWindow& box = crop_window::box(win);
  if (!plate_ || picture.rows != box.height() || picture.cols != box.width()) return std::nullopt;
  if (!onto || onto->rows != plate_->first || onto->cols != plate_->second) {
    return crop_window::paste(box, picture, plate_->first, plate_->second);
  }
  // The copy matters: the caller still compares against the earlier picture and uses it again for
  // the kept views. Writing into it directly would make old and new look the same.
  cv::Mat laid = onto->clone();
  picture.copyTo(laid(cv::Rect(static_cast<int>(box.x0), static_cast<int>(box.y0), static_cast<int>(box.width()),
                               static_cast<int>(box.height()))));
  return laid;
}

// Needs local_margin_ to be set, which _publish checks before calling. Whenever a comparison is
// impossible, for want of a number, plate, trimap or fitting earlier picture, the new alpha is
// returned whole.
cv::Mat MEMattePublisher::_only_where_changed(const std::string& out_name, const cv::Mat& alpha,
                                              std::optional<cv::Mat> trimap_used,
                                              const std::optional<crop_window::Window>& win,
                                              const std::optional<Kept>& under) const {
  const std::optional<long long> number = app::names::parse_trailing(out_name);
  if (!number || !plate_ || !trimap_used) return alpha;
  const std::optional<cv::Mat> before = under ? under->first : std::nullopt;
  if (win) {
    // Laid over the earlier trimap, so outside the box old and new are equal and only differences
    // within the box count as change. Without a fitting earlier one, a fresh plate is used and the
    // check below returns the new alpha.
    trimap_used = _laid_in(*trimap_used, *win, before);
    if (!trimap_used) return alpha;
  }
  // This reads the alpha now on disk under the frame's own name, so it has to happen before the
  // new one is published there.
  const std::optional<cv::Mat> earlier = marks::read_alpha_frame(_alpha_out_path(out_dir_, out_name));
  if (!before || !earlier || earlier->size() != trimap_used->size() || earlier->channels() != 1 ||
      alpha.size() != earlier->size() || alpha.channels() != 1 || alpha.depth() != CV_32F) {
    return alpha;
  }
  return marks::paste_where_changed(alpha, *earlier, *trimap_used, *before,
                                    marks::local_margin_pixels(*local_margin_, *plate_));
}

void MEMattePublisher::_keep_view(std::string_view kind, const std::string& out_name,
                                  std::optional<cv::Mat> picture, const std::optional<crop_window::Window>& win,
                                  const std::optional<cv::Mat>& onto) const {
  const std::optional<long long> number = app::names::parse_trailing(out_name);
  if (!number) return;
  const stdfs::path path = kept_path(kind, *number);
  if (picture && win) picture = _laid_in(*picture, *win, onto);
  // A picture left from an earlier run must not survive, or _pictures_under would later take it
  // for the trimap of the alpha just published. The error code keeps a failed removal from
  // throwing.
  if (!picture) {
    std::error_code gone;
    stdfs::remove(path, gone);
    return;
  }
  stdfs::create_directories(path.parent_path());
  // A picture that is a view into a larger one has gaps between its rows; cloning packs it before
  // the write.
  if (!app::atomic_io::atomic_imwrite(path, picture->isContinuous() ? *picture : picture->clone())) {
    throw EngineError("could not publish " + path.filename().string());
  }
}

// The order is fixed by sizes and files. The seam is softened while alpha and trimap are both
// window-sized, then the alpha is pasted into the plate and compared with the earlier one, and
// only then are the files replaced.
void MEMattePublisher::_publish(MEMattePiece& piece) {
  cv::Mat alpha = piece.alpha;
  if (piece.trimap_used) alpha = marks::soften_seam(alpha, *piece.trimap_used, piece.marks);
  // A piece with a window needs plate_ to be set; run fills it from the crop arguments.
  if (piece.win) alpha = crop_window::paste(*piece.win, alpha, plate_->first, plate_->second);
  std::optional<Kept> under;
  if (local_margin_) {
    // Read once, before anything is written: the first _keep_view below replaces the very trimap
    // that the second may need as its base.
    under = _pictures_under(piece.out_name);
    alpha = _only_where_changed(piece.out_name, alpha, piece.trimap_used, piece.win, under);
  }
  const stdfs::path path = _alpha_out_path(out_dir_, piece.out_name);
  if (!app::alpha_publish::publish_alpha_frame(path, alpha, plate_)) {
    throw EngineError("could not publish " + path.filename().string());
  }
  {
    // The lock covers only the count, so the pool's threads can write their pictures side by side.
    std::lock_guard lock(written_lock_);
    ++written_;
  }
  _keep_view(clip_layout::MEMATTE_VIEW_TRIMAP, piece.out_name, piece.trimap_used, piece.win,
             under ? under->first : std::nullopt);
  _keep_view(clip_layout::MEMATTE_TRIMAP_BASE, piece.out_name, piece.base, piece.win,
             under ? under->second : std::nullopt);
}

long long MEMatteEngine::run(const RunArgs& args) {
  if (_proc == nullptr) throw EngineError("run before load");
  const std::optional<PlateSize> plate = args.crop ? std::optional(args.crop->plate_size) : std::nullopt;
  // Declared outside the queue's block because the queue's callback holds a reference to it, so it
  // must outlive the queue.
  MEMattePublisher publisher(args.out_dir, plate, args.kwargs.local_margin);
  std::optional<std::string> last_status;
  long long marked = 0;
  {
    app::publish_queue::PublishQueue<MEMattePiece> queue(
        [&publisher](MEMattePiece& piece) { publisher._publish(piece); }, "mematte-publish",
        app::cpu_budget::workers(app::cpu_budget::MEMATTE_PUBLISH),
        app::cpu_budget::pool_initializer(app::cpu_budget::MEMATTE_PUBLISH));
    while (std::optional<FrameItem> item = args.source->next()) {
      MEMattePrepared prepared = std::any_cast<MEMattePrepared>(std::move(*item->prepared));
      // Only a change of status is reported: A, A, B, A gives three messages.
      if (prepared.status != last_status && args.kwargs.on_status) {
        args.kwargs.on_status(app::twk_text::tr(
            "Adaptive trimap - {frame}: {status}", {{"frame", item->name}, {"status", prepared.status}},
            "{frame} is a frame's file name; {status} says how its trimap was made (in English: the app reads it)."));
      }
      last_status = prepared.status;
      std::optional<cv::Mat> base;
      if (prepared.marks) {
        // Marks need a trimap to be painted on, so a fixed fallback is made here, from the mask
        // already cut to the window.
        if (!prepared.trimap) prepared.trimap = _proc->_trimap_for(prepared.mask);
        // Cloned to keep a state without the marks, apart from the picture that carries them.
        base = prepared.trimap->clone();
        prepared.trimap = marks::apply_marks_map(*prepared.trimap, *prepared.marks);
        ++marked;
        std::vector<std::string> counts;
        for (const auto& [kind, pixels] : marks::painted_pixels(*prepared.marks)) {
          counts.push_back(kind + " " + std::to_string(pixels));
        }
        _debug(item->name + ": trimap marks painted " + text::join(counts, ", ") + " px");
      }
      const std::optional<PlateSize> within = prepared.window ? plate : std::nullopt;
      cv::Mat alpha;
      // Here the processor makes its own trimap and the piece carries none, so publishing skips
      // the seam and the comparison and removes the frame's earlier kept views.
      if (!prepared.trimap) {
        alpha = _proc->run_object({prepared.frame}, {prepared.mask}, "matting_host", within).front();
      } else {
        _proc->_ensure_loaded();
        alpha = _proc->_infer_single(prepared.frame, *prepared.trimap, within, prepared.mask);
      }
      queue.put(MEMattePiece{.out_name = item->name,
                             .alpha = std::move(alpha),
                             .win = prepared.window,
                             .trimap_used = prepared.trimap,
                             .base = std::move(base),
                             .marks = prepared.marks});
      // Reported once the piece is queued, which can be before its file is written.
      args.on_frame(item->index + 1, item->name);
    }
    queue.close();
  }
  if (marked > 0) _debug("run done: operator trimap marks on " + std::to_string(marked) + " frames");
  // Read only after the queue is closed and destroyed, since its threads are what raise the count.
  return publisher.written();
}

}  // namespace twk::matte_host
