// The matting host's side of the temporal smoothing module: a layer's MEMatte
// alpha averaged in time along the plate's optical flow, one target at a time.

#include "app/cli/matting/temporal_smoothing.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "app/image/atomic_io.hpp"
#include "app/image/frame_io.hpp"
#include "app/image/temporal_smoothing.hpp"
#include "app/image/trimap_mark_local_flow.hpp"
#include "app/names.hpp"
#include "core/errors.hpp"
#include "core/values.hpp"
#include "models/runtime/card.hpp"

namespace twk::app::temporal_smoothing {
namespace {

namespace flow = trimap_mark_local_flow;
using stdpath = std::filesystem::path;

// A picture the averaging works in: host memory, or card memory that the
// matrix only views.
struct Buffer {
  // On the card, `mat` is only a header over this block, so the two must stay together; in host
  // memory `mat` owns its pixels and the block is left as default-made.
  models::runtime::CardBlock block;
  cv::Mat mat;
};

Buffer buffer(cv::Size size, bool on_card) {
  Buffer made;
  if (on_card) {
    // One float per pixel with no padding between rows, as the matrix header below assumes: 1920 x
    // 1080 takes 8,294,400 bytes.
    made.block = models::runtime::allocate(static_cast<std::size_t>(size.area()) * sizeof(float));
    made.mat = cv::Mat(size, CV_32FC1, made.block.data());
    // A matrix laid over existing memory does not clear it, so this matches the zeros of the host
    // branch.
    made.mat.setTo(0);
  } else {
    made.mat = cv::Mat::zeros(size, CV_32FC1);
  }
  return made;
}

// The request, parsed and checked once when built and only read afterwards. Pictures are loaded on
// demand by disk number and brought to the working size, so the averaging can combine them pixel
// by pixel.
class Layer {
 public:
  explicit Layer(const Json& request)
      : mematte_dir_(values::path_param(json::required(request, "mematte_dir"), "mematte_dir")),
        plates_(json::required(request, "plates")),
        cache_dir_(values::path_param(json::required(request, "cache_dir"), "cache_dir")) {
    // Every picture path is checked before the first target is worked.
    if (plates_.is_object()) {
      for (const Json& plate : plates_) values::path_param(plate, "plates");
    }
    const Json& size = json::required(request, "size");
    std::vector<long long> hw;
    for (const Json& v : size) hw.push_back(values::to_int(v));
    size_ = flow::flow_size(hw);
    if (const Json* mattes = json::find(request, "mattes"); mattes != nullptr && !mattes->is_null()) {
      // Created before it is filled, so an empty list still counts as a list and means that no
      // neighbour has a matte. When the list is absent or null, holds_matte looks on disk instead.
      mattes_.emplace();
      for (const Json& disk : *mattes) mattes_->insert(values::to_int(disk));
    }
    if (const Json* painted = json::find(request, "painted"); painted != nullptr && painted->is_object()) {
      for (const Json& marks : *painted) {
        if (!marks.is_null()) values::path_param(marks, "painted");
      }
      painted_ = *painted;
    }
    rect_ = cv::Rect(0, 0, size_.width, size_.height);
    if (const Json* rect = json::find(request, "rect"); rect != nullptr && !rect->is_null()) {
      if (!rect->is_array() || rect->size() != 4) throw ValueError("rect is [x0, y0, x1, y1]: " + json::dumps(*rect));
      const int x0 = static_cast<int>(values::to_int((*rect)[0]));
      const int y0 = static_cast<int>(values::to_int((*rect)[1]));
      const int x1 = static_cast<int>(values::to_int((*rect)[2]));
      const int y1 = static_cast<int>(values::to_int((*rect)[3]));
      // The corners are inclusive, hence the + 1, and the result is clipped to the picture: on a
      // 100 x 100 frame, [90, 0, 120, 9] is 31 wide and becomes 10 x 10.
      rect_ = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1) & rect_;
    }
  }

  stdpath alpha_path(long long disk) const {
    return mematte_dir_ / names::seq_name(mematte_dir_, disk, "png");
  }

  bool holds_matte(long long disk) const {
    if (mattes_) return mattes_->contains(disk);
    // With the error code, a path that cannot be examined counts as no matte instead of throwing.
    std::error_code missing;
    return std::filesystem::is_regular_file(alpha_path(disk), missing);
  }

  cv::Mat alpha(long long disk) const {
    const stdpath path = alpha_path(disk);
    std::optional<cv::Mat> alpha = frame_io::read_mask_frame(path);
    if (!alpha) throw ValueError("no MEMatte alpha for frame " + std::to_string(disk) + ": " + path.string());
    // Alpha is continuous, so blending between pixels is fine here, unlike for the marks below.
    if (alpha->size() != size_) cv::resize(*alpha, *alpha, size_, 0, 0, cv::INTER_LINEAR);
    return *alpha;
  }

  stdpath plate(long long disk) const {
    const Json* entry = json::find(plates_, std::to_string(disk));
    if (entry == nullptr || !entry->is_string()) {
      throw ValueError("no plate for frame " + std::to_string(disk));
    }
    return entry->get<std::string>();
  }

  std::optional<cv::Mat> marks(long long disk) const {
    if (!painted_) return std::nullopt;
    const Json* entry = json::find(*painted_, std::to_string(disk));
    // No entry means a frame without marks, given as an all-zero map. That differs from the
    // nullopt above, which switches the comparison of marks off for the whole layer.
    if (entry == nullptr || entry->is_null()) return cv::Mat::zeros(size_, CV_8UC1);
    const stdpath path = values::str(*entry);
    std::optional<cv::Mat> map = frame_io::read_mask_u8(path);
    if (!map) throw ValueError("could not read the marks map " + path.string());
    // Marks are compared for equality, and blending would create values that nobody painted.
    if (map->size() != size_) cv::resize(*map, *map, size_, 0, 0, cv::INTER_NEAREST);
    return map;
  }

  cv::Mat flow_between(long long from, long long to) const {
    return flow::cached_flow(cache_dir_, plate(from), plate(to), size_);
  }

  cv::Size size() const { return size_; }
  cv::Rect rect() const { return rect_; }
  const stdpath& mematte_dir() const { return mematte_dir_; }

 private:
  stdpath mematte_dir_;
  Json plates_;
  stdpath cache_dir_;
  cv::Size size_;
  cv::Rect rect_;
  std::optional<std::set<long long>> mattes_;
  std::optional<Json> painted_;
};

// The target's alpha averaged with its neighbours' inside the rect.
cv::Mat smoothed(const Layer& layer, long long target, long long radius, bool on_card) {
  const cv::Mat own = layer.alpha(target);
  Buffer sum = buffer(layer.size(), on_card);
  Buffer weight = buffer(layer.size(), on_card);
  // copyTo reuses the destination's memory when size and type already match, which is what keeps a
  // card buffer in use.
  own.copyTo(sum.mat);
  // The target itself counts once, so no pixel is ever divided by zero.
  weight.mat.setTo(1.0F);
  const std::optional<cv::Mat> own_marks = layer.marks(target);
  const cv::Mat ones(layer.size(), CV_8UC1, cv::Scalar(1));
  // Radius 2 around 1005 visits 1003 to 1007; neighbours without a matte are skipped and simply do
  // not count.
  for (long long n = target - radius; n <= target + radius; ++n) {
    if (n == target || !layer.holds_matte(n)) continue;
    const cv::Mat along = layer.flow_between(target, n);
    const cv::Mat there = flow::pull(layer.alpha(n), along, false);
    // Ones pulled along the same flow as the alpha give the mask of pixels this neighbour may
    // contribute to.
    cv::Mat valid = flow::pull(ones, along, true);
    if (own_marks) {
      // The comparison gives 255 where the marks agree, so its inverse clears the pixels marked
      // differently in the two frames. marks(n) has a value whenever own_marks does, since both
      // depend only on painted_.
      const cv::Mat same = flow::pull(*layer.marks(n), along, true) == *own_marks;
      valid.setTo(0, ~same);
    }
    // Sum and weight must use the same mask; otherwise the division would no longer give an
    // average.
    cv::add(sum.mat, there, sum.mat, valid);
    cv::add(weight.mat, 1.0, weight.mat, valid);
  }
  // Outside the rect the target keeps its own alpha; the division writes through a view into this
  // copy.
  cv::Mat out = own.clone();
  const cv::Rect rect = layer.rect();
  cv::divide(sum.mat(rect), weight.mat(rect), out(rect));
  return out;
}

}  // namespace

long long run_layer(const Json& request, std::string_view device, const Check& check,
                    const Progress& progress) {
  const Layer layer(request);
  // A negative radius is treated as 0, which writes each target's own alpha without averaging.
  const long long radius = std::max(0LL, json::get_int(request, "radius", 1));
  std::vector<long long> targets;
  // All targets are converted before the folder is made, so a malformed number stops the work
  // before any output.
  for (const Json& disk : json::required(request, "targets")) targets.push_back(values::to_int(disk));
  const stdpath out_dir = smoothed_dir(layer.mematte_dir());
  std::filesystem::create_directories(out_dir);
  const long long total = static_cast<long long>(targets.size());
  long long written = 0;
  for (const long long target : targets) {
    cv::Mat sixteen;
    // Scales 0 to 1 onto the full 16-bit range, so 0.2 becomes 13107; values beyond the range are
    // clamped by the conversion.
    smoothed(layer, target, radius, device == "cuda").convertTo(sixteen, CV_16U, 65535.0);
    const stdpath out = out_dir / names::seq_name(out_dir, target, "png");
    if (!atomic_io::atomic_imwrite(out, sixteen)) {
      throw OSError("could not write " + out.string());
    }
    // Counted only after the write succeeded. The check also runs after the last target, so a
    // throw there loses the returned count although every file is written.
    ++written;
    if (progress) progress(written, total);
    if (check) check();
  }
  return written;
}

}  // namespace twk::app::temporal_smoothing
